#pragma once

// One chunk of raw analog samples: a shared, immutable vector of signed 16-bit
// ADC codes with a minimum/maximum tree over blocks of 16 codes, which makes
// range minimum/maximum and first-code-beyond-a-level queries logarithmic.
//
// The tree: with S codes, B = floor(S / 16) blocks. Level 0 has B entries;
// entry b is the {min, max} of codes [16b, 16b + 16). Level k + 1 has
// floor(size of level k / 2) entries, entry j merging entries 2j and 2j + 1 of
// level k. Levels are added after level 0 until one is made from a level of
// fewer than 4 entries, so the top level has 0 or 1 entries (B = 4: 4, 2, 1;
// B = 3: 3, 1; B = 0: two empty levels). The last S mod 16 codes belong to no
// block, and an unpaired last entry of an odd level has no parent.
//
// Built once in the constructor, then read-only: shared between threads as
// std::shared_ptr<const AnalogData>. Code positions are 32-bit.

#include "graph_data/data.h"
#include "varnel_base/value_records.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace Varnel::Graph {

class AnalogData : public Data {
public:
    // Tells whether a block with codes in [minimum, maximum] may hold a code
    // that matches `value`; for a single code minimum == maximum. Must hold for
    // a block whenever it holds for one of its codes.
    using Predicate = bool (*)(int16_t minimum, int16_t maximum, int16_t value);
    static constexpr int64_t kNotFound = std::numeric_limits<int64_t>::max();

    // The four predicates of the value searches.
    static bool GreaterOrEqual(int16_t minimum, int16_t maximum, int16_t value);
    static bool Greater(int16_t minimum, int16_t maximum, int16_t value);
    static bool LessOrEqual(int16_t minimum, int16_t maximum, int16_t value);
    static bool Less(int16_t minimum, int16_t maximum, int16_t value);

    static TypeId TypeName();

    // No samples, no levels, size 0.
    AnalogData();
    // Takes the codes (a null pointer counts as none) and builds the tree.
    explicit AnalogData(std::shared_ptr<const std::vector<int16_t>> samples);
    AnalogData(const AnalogData&) = default;
    AnalogData& operator=(const AnalogData&) = default;
    AnalogData(AnalogData&& other) noexcept;
    AnalogData& operator=(AnalogData&& other) noexcept;
    ~AnalogData() override;

    // 80 + 2 x sample capacity + 24 x level-vector capacity + 4 x the sum of
    // the level capacities; 0 for a default chunk.
    [[nodiscard]] uint64_t SizeInBytes() const override;

    // Never null (an empty vector for a chunk without samples).
    [[nodiscard]] const std::vector<int16_t>* GetSamples() const;
    [[nodiscard]] int64_t GetSampleCount() const;
    // Throws std::out_of_range "invalid vector subscript" at or beyond the count.
    [[nodiscard]] int16_t At(uint64_t index) const;

    // Smallest and largest code of [begin, end); {32767, -32768} when empty.
    // The range must lie within the chunk.
    [[nodiscard]] AcquisitionInfo GetMinMax(uint32_t begin, uint32_t end) const;
    // The first index at or after `start` whose code satisfies
    // predicate(code, code, value), or kNotFound.
    [[nodiscard]] int64_t FindFirst(uint32_t start, int16_t value, Predicate predicate) const;

    [[nodiscard]] const std::vector<std::vector<AcquisitionInfo>>& GetLevels() const
    {
        return mLevels;
    }

private:
    void BuildTree();
    [[nodiscard]] uint64_t FirstBlock(size_t level, uint64_t from, uint64_t count,
                                      int16_t value, Predicate predicate) const;

    std::shared_ptr<const std::vector<int16_t>> mSamples;
    std::vector<std::vector<AcquisitionInfo>> mLevels;
    int32_t mBlocksWritten = 0;
    uint64_t mSizeInBytes = 0;
};

} // namespace Varnel::Graph
