/*
 * Turns filter coefficients into float tables and hands sample blocks to the vector kernel that
 * suits the processor. On construction the prototype's Step is run on coefficient vectors instead
 * of samples, so four steps yield the weight of each block input and old state in each output and
 * new state. The builder checks those weights, and SimdStatic2By3IirFilter stores them column by
 * column. At run time the tables are rearranged for the chosen kernel at each call, while mState
 * carries the stream's history from one call to the next.
 */
#include "analog_processing/simd_iir_filter.h"

#include "simd_iir_pair_kernel.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

namespace Varnel::Graph {

bool Detail::HasAvx()
{
    return __builtin_cpu_supports("avx");
}

bool Detail::HasAvx512()
{
    return __builtin_cpu_supports("avx512f");
}

namespace {

// One switch for the whole process, set from the processor's abilities on first use. A
// function-local static is initialized once even when threads race to it.
std::atomic<bool>& WideKernels()
{
    static std::atomic<bool> allowed{Detail::HasAvx512()};
    return allowed;
}

} // namespace

bool Detail::UseWideKernels()
{
    // Relaxed order is enough: the flag guards no other data, and both kernels give the same
    // results, so a thread that sees a change late still filters correctly.
    return WideKernels().load(std::memory_order_relaxed);
}

// Can turn the wide kernels off anywhere, but on only where the processor has them.
void Detail::AllowWideKernels(bool allowed)
{
    WideKernels().store(allowed && HasAvx512(), std::memory_order_relaxed);
}

// Copies five values per section, so the caller's array is not needed afterwards.
SimdIirFilterPrototype::SimdIirFilterPrototype(uint64_t sectionCount, const double* coefficients)
    : mSectionCount(sectionCount), mCoefficients(coefficients, coefficients + sectionCount * 5)
{
}

SimdIirFilterPrototype::~SimdIirFilterPrototype() = default;

SimdPrototype_Static2By3IirFilter::SimdPrototype_Static2By3IirFilter(uint64_t sectionCount,
                                                                     const double* coefficients)
    : SimdIirFilterPrototype(sectionCount, coefficients)
{
}

void SimdPrototype_Static2By3IirFilter::DefineStateMap(SimdIirFilterBuilder& builder)
{
    const uint64_t n = mSectionCount;
    // Five sections have 20 internal states but only 12 actual ones, because each section's input
    // history is the output history of the section before.
    builder.SetStateCounts(4 * n, 2 * (n + 1));
    for (uint64_t i = 0; i < 4; ++i) {
        builder.MapInternalState(i, i, true, 1.0);
    }
    for (uint64_t k = 1; k < n; ++k) {
        // Section 2, for example, maps internal 8 and 9 to actual 4 and 5, which are section 1's
        // outputs. These two are marked as copies; the section's own outputs, internal 10 and 11
        // at actual 6 and 7, are the canonical ones.
        builder.MapInternalState(4 * k, 2 * k, false, 1.0);
        builder.MapInternalState(4 * k + 1, 2 * k + 1, false, 1.0);
        builder.MapInternalState(4 * k + 2, 2 * k + 2, true, 1.0);
        builder.MapInternalState(4 * k + 3, 2 * k + 3, true, 1.0);
    }
}

void SimdPrototype_Static2By3IirFilter::Step(std::vector<double>& result, std::vector<double> input,
                                             std::vector<std::vector<double>>& internalStates)
{
    std::vector<double> x = std::move(input);
    const std::size_t n = x.size();
    std::vector<double> y(n);
    for (uint64_t k = 0; k < mSectionCount; ++k) {
        const double* c = &mCoefficients[k * 5];
        auto& s0 = internalStates[4 * k];
        auto& s1 = internalStates[4 * k + 1];
        auto& s2 = internalStates[4 * k + 2];
        auto& s3 = internalStates[4 * k + 3];
        for (std::size_t e = 0; e < n; ++e) {
            // Computes b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2] for each vector
            // element separately. That works on coefficient vectors because the filter is linear.
            double acc = c[0] * x[e];
            acc = c[1] * s0[e] + acc;
            acc = c[2] * s1[e] + acc;
            double fb = c[3] * s2[e];
            fb = c[4] * s3[e] + fb;
            y[e] = acc - fb;
        }
        // The older value is moved first; writing s0 or s2 before copying it would lose x[n-1] or
        // y[n-1].
        s1 = s0;
        s0 = x;
        s3 = s2;
        s2 = y;
        // This section's output is the next section's input.
        x = y;
    }
    result = std::move(x);
}

SimdIirFilterBuilder::SimdIirFilterBuilder(uint64_t blockLength, SimdIirFilterPrototype& prototype)
    : mBlockLength(blockLength), mPrototype(prototype)
{
    // The map calls back into this object, which is possible here because the members are
    // initialized before the constructor body runs.
    mPrototype.DefineStateMap(*this);
}

// Discards any earlier map and limits, so it must come before MapInternalState and
// SetDependencyLimit. The default limit, the full state count, restricts nothing.
void SimdIirFilterBuilder::SetStateCounts(uint64_t internalCount, uint64_t actualCount)
{
    mInternalStateCount = internalCount;
    mActualStateCount = actualCount;
    mStateMapping.assign(internalCount, StateMapping{});
    mCanonicalInternalState.assign(actualCount, 0);
    mDependencyLimit.assign(actualCount, actualCount);
    // With equal counts, each internal state starts out as its own actual state.
    if (internalCount == actualCount && internalCount != 0) {
        for (uint64_t i = 0; i < internalCount; ++i) {
            mStateMapping[i] = {i, 1.0};
            mCanonicalInternalState[i] = i;
        }
    }
}

void SimdIirFilterBuilder::MapInternalState(uint64_t internal, uint64_t actual, bool canonical, double scale)
{
    if (internal >= mInternalStateCount || actual >= mActualStateCount) {
        return;
    }
    mStateMapping[internal] = {actual, scale};
    if (canonical) {
        mCanonicalInternalState[actual] = internal;
    }
}

void SimdIirFilterBuilder::SetDependencyLimit(uint64_t actual, uint64_t limit)
{
    mDependencyLimit[actual] = limit;
}

// Goes through all states instead of stopping at the first failure, so each problem is printed.
bool SimdIirFilterBuilder::ValidateStateMap() const
{
    bool ok = true;
    for (uint64_t i = 0; i < mInternalStateCount; ++i) {
        if (mStateMapping[i].mScale == 0.0) {
            std::printf("Internal state %u does not appear to be mapped\n", static_cast<unsigned>(i));
            ok = false;
        }
    }
    for (uint64_t a = 0; a < mActualStateCount; ++a) {
        // An actual state that was never given a canonical one still points at internal state 0,
        // whose mapping names another actual state, unless it is state 0 itself. The scale must be
        // 1 because Build takes the canonical vector as the state row without rescaling.
        const StateMapping& m = mStateMapping[mCanonicalInternalState[a]];
        if (m.mActual != a) {
            std::printf("Actual state %u does not have a canonical internal state mapped\n",
                        static_cast<unsigned>(a));
            ok = false;
        } else if (m.mScale != 1.0) {
            std::printf("Actual state %u has a non-unity scale on its canonical internal state mapping\n",
                        static_cast<unsigned>(a));
            ok = false;
        }
    }
    return ok;
}

bool SimdIirFilterBuilder::Build(std::vector<std::vector<double>>& outputRows,
                                 std::vector<std::vector<double>>& stateRows, int32_t thresholdDb)
{
    if (!ValidateStateMap()) {
        return false;
    }
    const uint64_t b = mBlockLength;
    const uint64_t s = mActualStateCount;
    const uint64_t n = b + s;
    outputRows.resize(b);
    stateRows.resize(s);

    std::vector<std::vector<double>> states(mInternalStateCount, std::vector<double>(n, 0.0));
    for (uint64_t i = 0; i < mInternalStateCount; ++i) {
        // At the start of the block each internal state is just its scaled actual state, so its
        // vector has a single nonzero element, after the b inputs.
        states[i][b + mStateMapping[i].mActual] = mStateMapping[i].mScale;
    }
    for (uint64_t i = 0; i < b; ++i) {
        std::vector<double> unit(n, 0.0);
        unit[i] = 1.0;
        // Input i has weight 1 on itself and 0 elsewhere. The states carry over between steps, so
        // row i gathers the effect of inputs 0 to i and of the starting states.
        mPrototype.Step(outputRows[i], unit, states);
    }
    for (uint64_t a = 0; a < s; ++a) {
        // After the last step the canonical vectors describe the state at the end of the block. In
        // the cascade, state 0 is then x3 and state 1 is x2, so their rows hold a single 1 at
        // elements 3 and 2.
        stateRows[a] = states[mCanonicalInternalState[a]];
    }

    // -120 dB gives 10^-6.
    const double threshold = static_cast<double>(std::pow(10.0f, static_cast<float>(thresholdDb) / 20.0f));
    // Each copy must still match its canonical state at the end of the block; otherwise the
    // smaller set of actual states could not start the next block correctly.
    for (uint64_t i = 0; i < mInternalStateCount; ++i) {
        const StateMapping& m = mStateMapping[i];
        const uint64_t c = mCanonicalInternalState[m.mActual];
        if (c == i) {
            continue;
        }
        for (uint64_t k = 0; k < n; ++k) {
            if (std::fabs(states[i][k] - states[c][k] * m.mScale) > threshold) {
                std::printf("ERROR: Mapped state %u != %u * %lf\n", static_cast<unsigned>(i),
                            static_cast<unsigned>(c), m.mScale);
                return false;
            }
        }
    }
    for (uint64_t a = 0; a < s; ++a) {
        // State a may use only old states below its limit. A larger weight beyond it would have no
        // column in the shortened tables and would be lost.
        for (uint64_t k = mDependencyLimit[a]; k < s; ++k) {
            if (std::fabs(stateRows[a][b + k]) > threshold) {
                std::printf("ERROR: Actual state %u depends on state %u\n", static_cast<unsigned>(a),
                            static_cast<unsigned>(k));
                return false;
            }
        }
    }
    return true;
}

SimdStatic2By3IirFilter::SimdStatic2By3IirFilter(const double* coefficients)
{
    SimdPrototype_Static2By3IirFilter prototype(5, coefficients);
    SimdIirFilterBuilder builder(4, prototype);
    // Each section depends only on itself and earlier ones. States 0 to 3 belong to the raw input
    // and section 0, states 4 to 7 to sections 1 and 2, so these limits match the 8 columns of
    // table 1 and the 12 of table 2.
    for (uint64_t a = 0; a < 4; ++a) {
        builder.SetDependencyLimit(a, 4);
    }
    for (uint64_t a = 4; a < 8; ++a) {
        builder.SetDependencyLimit(a, 8);
    }
    std::vector<std::vector<double>> outputRows;
    std::vector<std::vector<double>> stateRows;
    mOk = builder.Build(outputRows, stateRows, -120);
    // The tables and the state stay unset here; SimdIirFilter checks IsOk before it runs a filter.
    if (!mOk) {
        return;
    }
    // Transposes rows into columns and narrows them to float: outputRows[2][5], the weight of
    // state 1 in output 2, goes to lane 2 of column 5. A column times its input or state then adds
    // that value's share to all four lanes.
    for (std::size_t j = 0; j < 4; ++j) {
        for (std::size_t c = 0; c < 16; ++c) {
            mOutputTable[c].mLanes[j] = static_cast<float>(outputRows[j][c]);
            mStateTable3[c].mLanes[j] = static_cast<float>(stateRows[8 + j][c]);
        }
        for (std::size_t c = 0; c < 8; ++c) {
            mStateTable1[c].mLanes[j] = static_cast<float>(stateRows[j][c]);
        }
        for (std::size_t c = 0; c < 12; ++c) {
            mStateTable2[c].mLanes[j] = static_cast<float>(stateRows[4 + j][c]);
        }
    }
    Reset();
}

void SimdStatic2By3IirFilter::ProcessBlockPairs(SimdStatic2By3IirFilter& first, const int16_t* firstInput,
                                                int16_t* firstOutput, SimdStatic2By3IirFilter& second,
                                                const int16_t* secondInput, int16_t* secondOutput,
                                                uint64_t blockCount)
{
    VARNEL_ASSERT(&first != &second, "a pair of filters needs two filters");
    // Asked once per process, since the answer cannot change while it runs.
    static const bool avx = Detail::HasAvx();
    if (!avx) {
        first.ProcessBlocks(firstInput, firstOutput, blockCount);
        second.ProcessBlocks(secondInput, secondOutput, blockCount);
        return;
    }
    // The two streams' tables side by side, column by column.
    alignas(32) float columns[52 * 8];
    std::size_t at = 0;
    // `at` runs on across the four calls below, so their order fixes the layout: 16 output columns
    // from float 0, then table 1 from 128, table 2 from 192 and table 3 from 288, ending at 52 * 8
    // = 416.
    const auto interleave = [&](const Column* a, const Column* b, std::size_t count) {
        for (std::size_t c = 0; c < count; ++c, at += 8) {
            std::copy(a[c].mLanes, a[c].mLanes + 4, columns + at);
            std::copy(b[c].mLanes, b[c].mLanes + 4, columns + at + 4);
        }
    };
    interleave(first.mOutputTable, second.mOutputTable, 16);
    interleave(first.mStateTable1, second.mStateTable1, 8);
    interleave(first.mStateTable2, second.mStateTable2, 12);
    interleave(first.mStateTable3, second.mStateTable3, 16);
    // The three state groups lie back to back, so a pointer to the first lane reaches all twelve
    // states.
    Detail::ProcessBlockPairsAvx(columns, first.mState[0].mLanes, second.mState[0].mLanes, firstInput, firstOutput,
                                 secondInput, secondOutput, blockCount);
}

void SimdStatic2By3IirFilter::ProcessBlocks(const int16_t* input, int16_t* output, uint64_t blockCount)
{
    // The switch is read once per call, so one call stays on one kernel. Packing costs the same
    // however many blocks follow, which favours long runs over many short ones.
    if (Detail::UseWideKernels()) {
        alignas(64) float columns[kPackedFloats];
        PackColumns(columns);
        Detail::ProcessBlocksAvx512(columns, mState[0].mLanes, input, output, blockCount);
        return;
    }
    ProcessBlocksSse(input, output, blockCount);
}

void SimdStatic2By3IirFilter::PackColumns(float* packed) const
{
    // Per group of four lanes: the table and how many columns it has.
    const Column* const tables[4] = {mStateTable1, mStateTable2, mStateTable3, mOutputTable};
    const std::size_t columnCounts[4] = {8, 12, 16, 16};
    for (std::size_t column = 0; column < 16; ++column) {
        for (std::size_t group = 0; group < 4; ++group) {
            // A packed column is 16 floats: four lanes each for tables 1, 2, 3 and the output
            // table. Column 9, the weights of state 5, has its table 2 lanes at 9 * 16 + 4 = 148.
            float* at = packed + column * 16 + group * 4;
            if (column < columnCounts[group]) {
                std::copy(tables[group][column].mLanes, tables[group][column].mLanes + 4, at);
            } else {
                // Tables 1 and 2 have no column here because their states do not depend on this
                // one, so the weight is zero.
                std::fill(at, at + 4, 0.0f);
            }
        }
    }
}

// Clears the history as if only zeros had come before; the tables stay valid.
void SimdStatic2By3IirFilter::Reset()
{
    for (Column& group : mState) {
        for (float& lane : group.mLanes) {
            lane = 0.0f;
        }
    }
}

SimdIirFilter::SimdIirFilter(const double* coefficients)
    : mKind(kStatic2By3), mFilter(std::make_unique<SimdStatic2By3IirFilter>(coefficients))
{
}

SimdIirFilter::~SimdIirFilter() = default;

bool SimdIirFilter::IsUsable() const
{
    return mKind == kStatic2By3 && mFilter && mFilter->IsOk();
}

bool SimdIirFilter::runFilter(const int16_t* input, int16_t* output, uint64_t sampleCount)
{
    if (sampleCount % 8 != 0 || !IsUsable()) {
        return false;
    }
    // Sixteen samples make 4 blocks. A count of 0 passes the check above and succeeds with no
    // blocks to run.
    mFilter->ProcessBlocks(input, output, sampleCount / 4);
    return true;
}

bool SimdIirFilter::runFilterPair(SimdIirFilter& first, const int16_t* firstInput, int16_t* firstOutput,
                                  SimdIirFilter& second, const int16_t* secondInput, int16_t* secondOutput,
                                  uint64_t sampleCount)
{
    // Both holders are checked before either runs, so a refusal cannot leave one stream ahead of
    // the other.
    if (sampleCount % 8 != 0 || !first.IsUsable() || !second.IsUsable()) {
        return false;
    }
    SimdStatic2By3IirFilter::ProcessBlockPairs(*first.mFilter, firstInput, firstOutput, *second.mFilter, secondInput,
                                               secondOutput, sampleCount / 4);
    return true;
}

void SimdIirFilter::Reset()
{
    if (mFilter) {
        mFilter->Reset();
    }
}

} // namespace Varnel::Graph
