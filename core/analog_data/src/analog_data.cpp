/*
 * Turns a run of 16-bit codes into a chunk that answers range and search queries without reading
 * each code. A constructor first sizes the levels from the code count, since that total decides
 * how much memory to get, then puts the codes in place, then fills the tree bottom up. After that
 * the queries only read: they handle loose codes at the edges of a range one by one and climb the
 * levels for the whole blocks between.
 */
#include "analog_data/analog_data.h"

#include "packed_data_collection/block_arena.h"
#include "varnel_base/assertions.h"
#include "varnel_base/type_name.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Varnel::Graph {
namespace {

// BlockMinMax reads exactly this many codes as two vectors of eight, so the two must change
// together.
constexpr uint32_t kBlockSize = 16;
// The control block std::make_shared puts beside the object it makes: its
// table pointer and the two counts.
constexpr uint64_t kControlBlockBytes = 16;

// Zero stays zero, which is why the arena constructor still takes the larger of this and one
// alignment for an empty chunk.
uint64_t RoundToAlignment(uint64_t bytes)
{
    return (bytes + BlockArena::kAlignment - 1) / BlockArena::kAlignment * BlockArena::kAlignment;
}

// Eight codes in one 128-bit vector (GCC vector extension; portable lanes).
using Lanes = int16_t __attribute__((vector_size(16)));
using LaneIndexes = int16_t __attribute__((vector_size(16)));

inline Lanes Smaller(Lanes a, Lanes b)
{
    return a < b ? a : b;
}

inline Lanes Larger(Lanes a, Lanes b)
{
    return a > b ? a : b;
}

inline AcquisitionInfo MakeRange(int16_t minimum, int16_t maximum)
{
    AcquisitionInfo range;
    range.mMinAdcCode = minimum;
    range.mMaxAdcCode = maximum;
    return range;
}

// The smallest and largest of 16 codes: lane-wise over the two halves, then
// across the lanes by halving (4 apart, 2 apart, 1 apart).
AcquisitionInfo BlockMinMax(const int16_t* codes)
{
    Lanes low;
    Lanes high;
    // memcpy lets the codes start at an address that is not aligned for a vector, as a vector's
    // data or a later block may be.
    std::memcpy(&low, codes, sizeof(Lanes));
    std::memcpy(&high, codes + 8, sizeof(Lanes));
    Lanes minimum = Smaller(low, high);
    Lanes maximum = Larger(low, high);
    const LaneIndexes four{4, 5, 6, 7, 0, 1, 2, 3};
    const LaneIndexes two{2, 3, 0, 1, 6, 7, 4, 5};
    const LaneIndexes one{1, 0, 3, 2, 5, 4, 7, 6};
    // Lane 0 now covers lanes 0 and 4, after the next step 0, 2, 4 and 6, and after the last one
    // all eight, so reading lane 0 at the end is enough.
    minimum = Smaller(minimum, __builtin_shuffle(minimum, four));
    maximum = Larger(maximum, __builtin_shuffle(maximum, four));
    minimum = Smaller(minimum, __builtin_shuffle(minimum, two));
    maximum = Larger(maximum, __builtin_shuffle(maximum, two));
    minimum = Smaller(minimum, __builtin_shuffle(minimum, one));
    maximum = Larger(maximum, __builtin_shuffle(maximum, one));
    return MakeRange(minimum[0], maximum[0]);
}

AcquisitionInfo Merge(const AcquisitionInfo& a, const AcquisitionInfo& b)
{
    return MakeRange(std::min(a.mMinAdcCode, b.mMinAdcCode), std::max(a.mMaxAdcCode, b.mMaxAdcCode));
}

void ExtendByCodes(AcquisitionInfo& range, const int16_t* codes, uint32_t begin, uint32_t end)
{
    for (uint32_t i = begin; i < end; ++i) {
        range.mMinAdcCode = std::min(range.mMinAdcCode, codes[i]);
        range.mMaxAdcCode = std::max(range.mMaxAdcCode, codes[i]);
    }
}

} // namespace

// The maximum is itself a code of the block, so a true answer means that the block really holds a
// match. FindFirst relies on this when it scans from the block it was given. The two "less"
// predicates use the minimum in the same way.
bool AnalogData::GreaterOrEqual(int16_t, int16_t maximum, int16_t value)
{
    return maximum >= value;
}

bool AnalogData::Greater(int16_t, int16_t maximum, int16_t value)
{
    return maximum > value;
}

bool AnalogData::LessOrEqual(int16_t minimum, int16_t, int16_t value)
{
    return minimum <= value;
}

bool AnalogData::Less(int16_t minimum, int16_t, int16_t value)
{
    return minimum < value;
}

VARNEL_DEFINE_TYPE_NAME(AnalogData, "Varnel::Graph::AnalogData")

AnalogData::AnalogData() : Data(TypeName()) {}

// The code pointer is taken from the vector before its shared pointer is moved. It stays valid
// because only the ownership moves, not the vector.
AnalogData::AnalogData(std::shared_ptr<const std::vector<int16_t>> samples) : Data(TypeName())
{
    if (!samples) {
        samples = std::make_shared<const std::vector<int16_t>>();
    }
    mCodes = samples->data();
    mCount = samples->size();
    const uint64_t capacity = samples->capacity();
    mSamplesOwner = std::move(samples);
    const uint32_t entries = LayOutLevels();
    std::shared_ptr<AcquisitionInfo[]> tree;
    // Fewer than 16 codes give no entries. The tree pointer then stays null, and BuildTree has
    // nothing to write through it.
    if (entries > 0) {
        tree = std::make_shared_for_overwrite<AcquisitionInfo[]>(entries);
    }
    BuildTree(tree.get());
    mTreeOwner = std::move(tree);
    mExactSizeInBytes = ObjectBytes() + 2 * mCount + sizeof(AcquisitionInfo) * uint64_t{entries};
    mSizeInBytes = mExactSizeInBytes + 2 * (capacity - mCount);
}

AnalogData::AnalogData(std::span<const int16_t> samples, BlockArena& arena)
    : AnalogData(samples.size(), arena, [samples](int16_t* codes) {
          // An empty span may have a null data pointer, which memcpy must not be given even for
          // zero bytes.
          if (!samples.empty()) {
              std::memcpy(codes, samples.data(), samples.size() * sizeof(int16_t));
          }
      })
{
}

AnalogData::AnalogData(uint64_t count, BlockArena& arena, const std::function<void(int16_t* codes)>& write)
    : Data(TypeName())
{
    mCount = count;
    // The level layout depends on mCount alone, so it can run before there are any codes; its
    // total is needed to size the block.
    const uint32_t entries = LayOutLevels();
    // The codes, then the tree at the next aligned offset.
    const uint64_t treeOffset = RoundToAlignment(mCount * sizeof(int16_t));
    const uint64_t blockBytes = treeOffset + uint64_t{entries} * sizeof(AcquisitionInfo);
    std::shared_ptr<uint8_t> block = arena.Allocate(blockBytes);
    auto* codes = reinterpret_cast<int16_t*>(block.get());
    // The codes must be complete before BuildTree reads them.
    write(codes);
    mCodes = codes;
    BuildTree(reinterpret_cast<AcquisitionInfo*>(block.get() + treeOffset));
    // Both owners share the one block, so the codes and the tree live equally long, in copies of
    // the chunk too.
    mSamplesOwner = block;
    mTreeOwner = std::move(block);
    // 100 codes make 6 blocks and levels of 6, 3 and 1 entries, so this adds 200 bytes of codes
    // and 40 bytes of tree to the object's own.
    mExactSizeInBytes = ObjectBytes() + 2 * mCount + sizeof(AcquisitionInfo) * uint64_t{entries};
    // The block as the arena hands it out: the codes' padding to the tree and
    // the block's to the next one count too.
    mSizeInBytes = ObjectBytes() + std::max(RoundToAlignment(blockBytes), BlockArena::kAlignment);
}

// Moving the base first leaves the members declared here untouched, so they can still be taken
// afterwards. The exchanges reset the source to the state of a default chunk: no codes, no levels,
// size 0, and no pointer into memory it no longer owns.
AnalogData::AnalogData(AnalogData&& other) noexcept
    : Data(std::move(other)),
      mSamplesOwner(std::move(other.mSamplesOwner)),
      mTreeOwner(std::move(other.mTreeOwner)),
      mCodes(std::exchange(other.mCodes, nullptr)),
      mCount(std::exchange(other.mCount, 0)),
      mTree(std::exchange(other.mTree, nullptr)),
      mLevelBegin(std::exchange(other.mLevelBegin, {})),
      mLevelCount(std::exchange(other.mLevelCount, 0)),
      mBlocksWritten(std::exchange(other.mBlocksWritten, 0)),
      mSizeInBytes(std::exchange(other.mSizeInBytes, 0)),
      mExactSizeInBytes(std::exchange(other.mExactSizeInBytes, 0))
{
}

AnalogData& AnalogData::operator=(AnalogData&& other) noexcept
{
    Data::operator=(std::move(other));
    mSamplesOwner = std::move(other.mSamplesOwner);
    mTreeOwner = std::move(other.mTreeOwner);
    mCodes = std::exchange(other.mCodes, nullptr);
    mCount = std::exchange(other.mCount, 0);
    mTree = std::exchange(other.mTree, nullptr);
    mLevelBegin = std::exchange(other.mLevelBegin, {});
    mLevelCount = std::exchange(other.mLevelCount, 0);
    mBlocksWritten = std::exchange(other.mBlocksWritten, 0);
    mSizeInBytes = std::exchange(other.mSizeInBytes, 0);
    mExactSizeInBytes = std::exchange(other.mExactSizeInBytes, 0);
    return *this;
}

AnalogData::~AnalogData() = default;

// Stores where each level starts in one flat array. 5 blocks give levels of 5, 2 and 1 entries,
// bounds 0, 5, 7, 8 and a return value of 8. mCount must be set before the call.
uint32_t AnalogData::LayOutLevels()
{
    VARNEL_ASSERT(mCount <= std::numeric_limits<uint32_t>::max(), "An analog chunk holds {} codes", mCount);
    const uint64_t blocks = mCount / kBlockSize;
    // Level 0, then halvings until one is made from a level of fewer than 4.
    uint64_t entries = 0;
    mLevelCount = 0;
    const auto add = [&](uint64_t size) {
        mLevelBegin[mLevelCount++] = static_cast<uint32_t>(entries);
        entries += size;
    };
    add(blocks);
    for (uint64_t n = blocks;; n /= 2) {
        add(n / 2);
        // Tested after the add, so even 0 or 1 blocks get a second, empty level, and a level of
        // two or more entries has a parent for FirstBlock to climb to.
        if (n < 4) {
            break;
        }
    }
    // The closing bound lets the size of the last level be read as a difference, like that of the
    // others.
    mLevelBegin[mLevelCount] = static_cast<uint32_t>(entries);
    return static_cast<uint32_t>(entries);
}

// Needs mCodes, mCount and the level bounds to be set, and room for as many entries as
// LayOutLevels returned. The memory may arrive uninitialised.
void AnalogData::BuildTree(AcquisitionInfo* tree)
{
    mTree = tree;
    const uint64_t blocks = mCount / kBlockSize;
    // Level 0 block by block, then each level from the one below: entry j
    // merges entries 2j and 2j + 1, every entry of every level is written.
    AcquisitionInfo* level0 = tree;
    for (uint64_t b = 0; b < blocks; ++b) {
        level0[b] = BlockMinMax(mCodes + b * kBlockSize);
    }
    mBlocksWritten = static_cast<int32_t>(blocks);
    // Levels go upwards because each reads the finished one below. A level has half the entries of
    // that one, rounded down, so 2j + 1 stays inside it.
    for (std::size_t k = 1; k < mLevelCount; ++k) {
        const AcquisitionInfo* below = tree + mLevelBegin[k - 1];
        AcquisitionInfo* level = tree + mLevelBegin[k];
        const std::size_t size = mLevelBegin[k + 1] - mLevelBegin[k];
        for (std::size_t j = 0; j < size; ++j) {
            level[j] = Merge(below[2 * j], below[2 * j + 1]);
        }
    }
}

uint64_t AnalogData::ObjectBytes()
{
    return sizeof(AnalogData) + kControlBlockBytes;
}

uint64_t AnalogData::SizeInBytes() const
{
    return mSizeInBytes;
}

uint64_t AnalogData::ExactSizeInBytes() const
{
    return mExactSizeInBytes;
}

std::span<const int16_t> AnalogData::GetSamples() const
{
    return {mCodes, mCount};
}

std::vector<std::span<const AcquisitionInfo>> AnalogData::GetLevels() const
{
    std::vector<std::span<const AcquisitionInfo>> levels;
    levels.reserve(mLevelCount);
    for (std::size_t k = 0; k < mLevelCount; ++k) {
        levels.push_back(GetLevel(k));
    }
    return levels;
}

int64_t AnalogData::GetSampleCount() const
{
    return static_cast<int64_t>(mCount);
}

int16_t AnalogData::At(uint64_t index) const
{
    // A default chunk has count 0, so each index throws here before the null code pointer is read.
    if (index >= static_cast<uint64_t>(GetSampleCount())) {
        throw std::out_of_range("invalid vector subscript");
    }
    return mCodes[index];
}

AcquisitionInfo AnalogData::GetMinMax(uint32_t begin, uint32_t end) const
{
    AcquisitionInfo range = AcquisitionInfo::MakeEmpty();
    if (end <= begin) {
        return range;
    }
    const int16_t* codes = mCodes;
    // Shorter ranges may hold no block boundary: [3, 10) would give head 16 and tail 0. From 16
    // codes on, head never passes tail, and begin + 15 stays below end, so it can't wrap.
    if (end - begin < kBlockSize) {
        ExtendByCodes(range, codes, begin, end);
        return range;
    }
    const uint32_t head = (begin + kBlockSize - 1) / kBlockSize * kBlockSize;
    const uint32_t tail = end / kBlockSize * kBlockSize;
    ExtendByCodes(range, codes, begin, head);
    ExtendByCodes(range, codes, tail, end);

    uint64_t b = head / kBlockSize;
    uint64_t d = tail / kBlockSize;
    // Without this return, b and d both at 1 would step past each other to 2 and 0 and take in
    // blocks outside the range.
    if (b == d) {
        return range;
    }
    if (b % 2 == 1) {
        range.Extend(GetLevel(0)[b++]);
    }
    if (d % 2 == 1) {
        range.Extend(GetLevel(0)[--d]);
    }
    // Whole pairs below are covered by their parents one level up.
    for (size_t level = 1, i = b / 2, e = d / 2; i != e; ++level, i /= 2, e /= 2) {
        // An odd start is a right child whose parent also covers an entry before the range, so it
        // is taken alone; an odd end is a left child, likewise. For [5, 100) blocks 1 to 5 remain:
        // block 1 is taken on level 0, then entries 1 and 2 of level 1 cover blocks 2 to 5.
        if (i % 2 == 1) {
            range.Extend(GetLevel(level)[i++]);
        }
        if (e % 2 == 1) {
            range.Extend(GetLevel(level)[--e]);
        }
    }
    return range;
}

// Returns the first matching entry at or after `from`, or `count`, which must be the size of the
// level. The parents skip pairs without a match, so the recursion goes at most one call deep per
// level.
uint64_t AnalogData::FirstBlock(size_t level, uint64_t from, uint64_t count, int16_t value,
                                Predicate predicate) const
{
    const std::span<const AcquisitionInfo> entries = GetLevel(level);
    uint64_t i = from;
    if (i >= count) {
        return count;
    }
    // The parent of an odd entry also covers its left neighbour, which lies before `from` and
    // could give a false hit, so this entry is tested by itself.
    if (i % 2 == 1) {
        if (predicate(entries[i].mMinAdcCode, entries[i].mMaxAdcCode, value)) {
            return i;
        }
        ++i;
    }
    if (count - std::min(i, count) >= 2) {
        // A level with two or more entries always has a parent level.
        i = 2 * FirstBlock(level + 1, i / 2, count / 2, value, predicate);
    }
    // Tests the two children of the parent found. When no parent matched, i is twice the parent
    // count, so only an unpaired last entry is left: with 5 entries, i is 4.
    for (; i < count; ++i) {
        if (predicate(entries[i].mMinAdcCode, entries[i].mMaxAdcCode, value)) {
            return i;
        }
    }
    return count;
}

int64_t AnalogData::FindFirst(uint32_t start, int16_t value, Predicate predicate) const
{
    const uint64_t size = static_cast<uint64_t>(GetSampleCount());
    // This also stops a default chunk, which has no level 0 to ask for.
    if (start >= size) {
        return kNotFound;
    }
    const int16_t* codes = mCodes;
    const auto scan = [&](uint64_t from, uint64_t to) -> int64_t {
        for (uint64_t i = from; i < to; ++i) {
            if (predicate(codes[i], codes[i], value)) {
                return static_cast<int64_t>(i);
            }
        }
        return kNotFound;
    };
    if (size - start <= 32) {
        return scan(start, size);
    }
    // Computed in 64 bits, because rounding up a start close to 2^32 would wrap in 32.
    const uint64_t aligned = (uint64_t{start} + kBlockSize - 1) / kBlockSize * kBlockSize;
    if (const int64_t found = scan(start, aligned); found != kNotFound) {
        return found;
    }
    const uint64_t blocks = GetLevel(0).size();
    const uint64_t block = FirstBlock(0, aligned / kBlockSize, blocks, value, predicate);
    // Inside the block found, or among the codes after the last whole block.
    return scan(block * kBlockSize, size);
}

} // namespace Varnel::Graph
