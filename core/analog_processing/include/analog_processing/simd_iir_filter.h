#pragma once

// The IIR engine of the analog calibration filter: a cascade of second-order
// sections (direct form I, coefficients b0, b1, b2, a1, a2 per section, a0 = 1)
// run over 16-bit samples four at a time.
//
// SimdIirFilterPrototype knows the cascade in double precision and steps it on
// coefficient vectors; SimdIirFilterBuilder drives one block of the prototype
// symbolically into block state-space matrices and checks their structure;
// SimdStatic2By3IirFilter is the runtime kernel (five sections, four lanes,
// twelve states) and SimdIirFilter the holder its users keep.
//
// Coefficient vectors: during a build every value is a vector of B + S
// doubles (B block samples, S actual states): element k < B is the value's
// coefficient on block input k, element B + a its coefficient on actual state
// a as it stood at the start of the block.
//
// None of these classes locks: one thread uses a holder at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Varnel::Graph {

class SimdIirFilterBuilder;

class SimdIirFilterPrototype {
public:
    SimdIirFilterPrototype(uint64_t sectionCount, const double* coefficients);
    virtual ~SimdIirFilterPrototype();

    // Declares the state counts and the internal-to-actual state mapping.
    virtual void DefineStateMap(SimdIirFilterBuilder& builder) = 0;
    // Advances the cascade by one sample; `result` is the last section's output.
    virtual void Step(std::vector<double>& result, std::vector<double> input,
                      std::vector<std::vector<double>>& internalStates) = 0;

protected:
    uint64_t mSectionCount;
    std::vector<double> mCoefficients;  // five per section
};

// The cascade in direct form I: internal states 4k..4k+3 of section k are its
// x[n-1], x[n-2], y[n-1], y[n-2]; actual states are 0 = x[n-1], 1 = x[n-2] of
// the raw input and 2k+2, 2k+3 = y[n-1], y[n-2] of section k.
class SimdPrototype_Static2By3IirFilter : public SimdIirFilterPrototype {
public:
    SimdPrototype_Static2By3IirFilter(uint64_t sectionCount, const double* coefficients);

    void DefineStateMap(SimdIirFilterBuilder& builder) override;
    void Step(std::vector<double>& result, std::vector<double> input,
              std::vector<std::vector<double>>& internalStates) override;
};

class SimdIirFilterBuilder {
public:
    struct StateMapping {
        uint64_t mActual = 0;
        double mScale = 0.0;  // 0: not mapped
    };

    // Keeps a reference to `prototype`, which must outlive the builder, and
    // lets it define its state map.
    SimdIirFilterBuilder(uint64_t blockLength, SimdIirFilterPrototype& prototype);

    void SetStateCounts(uint64_t internalCount, uint64_t actualCount);
    // Ignored unless both indexes are in range.
    void MapInternalState(uint64_t internal, uint64_t actual, bool canonical, double scale);
    // `actual` below the actual state count.
    void SetDependencyLimit(uint64_t actual, uint64_t limit);
    // The state map checks; prints each failure to standard output.
    [[nodiscard]] bool ValidateStateMap() const;
    // Output rows (B rows) and state rows (S rows) of n = B + S elements each.
    // False, with a message on standard output, when the map or the block
    // structure does not hold within 10^(thresholdDb / 20).
    [[nodiscard]] bool Build(std::vector<std::vector<double>>& outputRows,
                             std::vector<std::vector<double>>& stateRows, int32_t thresholdDb);

private:
    uint64_t mBlockLength;
    SimdIirFilterPrototype& mPrototype;
    uint64_t mInternalStateCount = 0;
    uint64_t mActualStateCount = 0;
    std::vector<StateMapping> mStateMapping;
    std::vector<uint64_t> mCanonicalInternalState;
    std::vector<uint64_t> mDependencyLimit;
};

// Five sections, blocks of four samples, twelve states in three groups of
// four. Each table column holds one coefficient per lane; columns list the
// block inputs x0..x3 first, then the states in index order. Table 1 covers
// x0..x3, s0..s3; table 2 runs through s7; table 3 and the output table
// through s11.
class alignas(16) SimdStatic2By3IirFilter {
public:
    static constexpr std::size_t kCoefficientCount = 25;

    explicit SimdStatic2By3IirFilter(const double* coefficients);

    [[nodiscard]] bool IsOk() const { return mOk; }
    // Filters `blockCount` blocks of four samples; `input` and `output` may be
    // the same buffer. Outputs are truncated toward zero and saturate to the
    // int16 range; NaN gives 0. Where the processor has 512-bit vectors a
    // block's four sums go in one step, with the same results bit for bit.
    void ProcessBlocks(const int16_t* input, int16_t* output, uint64_t blockCount);
    // ProcessBlocks on two filters (two different objects) over the same
    // number of blocks, with the same results bit for bit; where the
    // processor has 256-bit vectors both run at once, one per half.
    static void ProcessBlockPairs(SimdStatic2By3IirFilter& first, const int16_t* firstInput, int16_t* firstOutput,
                                  SimdStatic2By3IirFilter& second, const int16_t* secondInput,
                                  int16_t* secondOutput, uint64_t blockCount);
    void Reset();

private:
    struct alignas(16) Column {
        float mLanes[4];
    };

    static constexpr std::size_t kPackedFloats = 16 * 16;
    // The tables in the layout of the AVX-512 kernel (simd_iir_pair_kernel.h)
    // into `packed`, 64-byte aligned.
    void PackColumns(float* packed) const;
    // ProcessBlocks in 128-bit steps, on any x86-64 processor.
    void ProcessBlocksSse(const int16_t* input, int16_t* output, uint64_t blockCount);

    bool mOk = false;
    Column mOutputTable[16];
    Column mStateTable1[8];
    Column mStateTable2[12];
    Column mStateTable3[16];
    Column mState[3];
};

// The holder CalibrationFilterCore keeps, one per filtered stream.
class SimdIirFilter {
public:
    static constexpr int32_t kStatic2By3 = 1;

    // `coefficients`: 25 doubles, five sections of b0, b1, b2, a1, a2.
    explicit SimdIirFilter(const double* coefficients);
    ~SimdIirFilter();
    SimdIirFilter(const SimdIirFilter&) = delete;
    SimdIirFilter& operator=(const SimdIirFilter&) = delete;

    // Whether the holder has a filter that runs (runFilter refuses nothing
    // but counts that are not multiples of 8).
    [[nodiscard]] bool IsUsable() const;
    // False, touching nothing, when `sampleCount` is not a multiple of 8 or the
    // holder has no usable filter. `input` and `output` may be the same buffer.
    [[nodiscard]] bool runFilter(const int16_t* input, int16_t* output, uint64_t sampleCount);
    // runFilter on two holders (two different objects) over `sampleCount`
    // samples each, with the same results; both run at once where they can.
    // False, touching nothing, when either would refuse.
    [[nodiscard]] static bool runFilterPair(SimdIirFilter& first, const int16_t* firstInput, int16_t* firstOutput,
                                            SimdIirFilter& second, const int16_t* secondInput,
                                            int16_t* secondOutput, uint64_t sampleCount);
    void Reset();

private:
    int32_t mKind = 0;
    std::unique_ptr<SimdStatic2By3IirFilter> mFilter;
};

} // namespace Varnel::Graph
