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
// The codes and the tree are held either by a shared vector of codes (the
// tree then in memory of its own) or, codes and tree together, by one block
// of a BlockArena. Built once in the constructor, then read-only: shared
// between threads as std::shared_ptr<const AnalogData>. Code positions are
// 32-bit (a chunk holds fewer than 2^32 codes, asserted).

#include "graph_data/data.h"
#include "varnel_base/value_records.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace Varnel::Graph {

class BlockArena;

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
    // Copies the codes into one block of `arena` and builds the tree beside
    // them. Throws as BlockArena::Allocate does.
    AnalogData(std::span<const int16_t> samples, BlockArena& arena);
    // `count` codes that `write` puts straight into one block of `arena`:
    // it gets room for exactly `count` codes and must write them all; the
    // tree is built once it returns. Throws as BlockArena::Allocate does,
    // and passes on what `write` throws (the block is then dropped).
    AnalogData(uint64_t count, BlockArena& arena, const std::function<void(int16_t* codes)>& write);
    AnalogData(const AnalogData&) = default;
    AnalogData& operator=(const AnalogData&) = default;
    AnalogData(AnalogData&& other) noexcept;
    AnalogData& operator=(AnalogData&& other) noexcept;
    ~AnalogData() override;

    // The bytes the chunk holds; 0 for a default chunk. Codes in a vector:
    // ObjectBytes() + 2 x the vector's capacity + 4 x the number of tree
    // entries. Codes in an arena block: ObjectBytes() + the block as the
    // arena hands it out (codes, tree and their padding to
    // BlockArena::kAlignment; at least one alignment).
    [[nodiscard]] uint64_t SizeInBytes() const override;
    // ObjectBytes() + 2 x the count + 4 x the number of tree entries: the
    // size with neither spare capacity nor padding; 0 for a default chunk.
    [[nodiscard]] uint64_t ExactSizeInBytes() const;
    // What a chunk takes besides its codes and tree: the object and the
    // control block std::make_shared makes beside it.
    [[nodiscard]] static uint64_t ObjectBytes();

    [[nodiscard]] std::span<const int16_t> GetSamples() const;
    [[nodiscard]] int64_t GetSampleCount() const;
    // Throws std::out_of_range "invalid vector subscript" at or beyond the count.
    [[nodiscard]] int16_t At(uint64_t index) const;

    // Smallest and largest code of [begin, end); {32767, -32768} when empty.
    // The range must lie within the chunk.
    [[nodiscard]] AcquisitionInfo GetMinMax(uint32_t begin, uint32_t end) const;
    // The first index at or after `start` whose code satisfies
    // predicate(code, code, value), or kNotFound.
    [[nodiscard]] int64_t FindFirst(uint32_t start, int16_t value, Predicate predicate) const;

    [[nodiscard]] std::size_t GetLevelCount() const { return mLevelCount; }
    // Level `level` < GetLevelCount() of the tree.
    [[nodiscard]] std::span<const AcquisitionInfo> GetLevel(std::size_t level) const
    {
        return {mTree + mLevelBegin[level], mTree + mLevelBegin[level + 1]};
    }
    // Every level in order.
    [[nodiscard]] std::vector<std::span<const AcquisitionInfo>> GetLevels() const;

private:
    // Room for the levels of 2^32 codes.
    static constexpr std::size_t kMaxLevels = 31;

    // Sets the level bounds for mCount codes; returns the entry count.
    uint32_t LayOutLevels();
    void BuildTree(AcquisitionInfo* tree);
    [[nodiscard]] uint64_t FirstBlock(size_t level, uint64_t from, uint64_t count,
                                      int16_t value, Predicate predicate) const;

    std::shared_ptr<const void> mSamplesOwner;  // null for a default chunk
    std::shared_ptr<const void> mTreeOwner;
    const int16_t* mCodes = nullptr;
    uint64_t mCount = 0;
    const AcquisitionInfo* mTree = nullptr;
    // Level k holds entries [mLevelBegin[k], mLevelBegin[k + 1]) of mTree.
    std::array<uint32_t, kMaxLevels + 1> mLevelBegin{};
    uint32_t mLevelCount = 0;
    int32_t mBlocksWritten = 0;
    uint64_t mSizeInBytes = 0;
    uint64_t mExactSizeInBytes = 0;
};

} // namespace Varnel::Graph
