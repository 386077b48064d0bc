#include "analog_data/analog_data.h"

#include "varnel_base/type_name.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Varnel::Graph {
namespace {

constexpr uint32_t kBlockSize = 16;
constexpr size_t kReservedLevels = 32;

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
    std::memcpy(&low, codes, sizeof(Lanes));
    std::memcpy(&high, codes + 8, sizeof(Lanes));
    Lanes minimum = Smaller(low, high);
    Lanes maximum = Larger(low, high);
    const LaneIndexes four{4, 5, 6, 7, 0, 1, 2, 3};
    const LaneIndexes two{2, 3, 0, 1, 6, 7, 4, 5};
    const LaneIndexes one{1, 0, 3, 2, 5, 4, 7, 6};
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

const std::vector<int16_t>& EmptySamples()
{
    static const std::vector<int16_t> empty;
    return empty;
}

} // namespace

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

AnalogData::AnalogData(std::shared_ptr<const std::vector<int16_t>> samples)
    : Data(TypeName()), mSamples(std::move(samples))
{
    if (!mSamples) {
        mSamples = std::make_shared<const std::vector<int16_t>>();
    }
    BuildTree();
}

AnalogData::AnalogData(AnalogData&& other) noexcept
    : Data(std::move(other)),
      mSamples(std::move(other.mSamples)),
      mLevels(std::move(other.mLevels)),
      mBlocksWritten(std::exchange(other.mBlocksWritten, 0)),
      mSizeInBytes(std::exchange(other.mSizeInBytes, 0))
{
}

AnalogData& AnalogData::operator=(AnalogData&& other) noexcept
{
    Data::operator=(std::move(other));
    mSamples = std::move(other.mSamples);
    mLevels = std::move(other.mLevels);
    mBlocksWritten = std::exchange(other.mBlocksWritten, 0);
    mSizeInBytes = std::exchange(other.mSizeInBytes, 0);
    return *this;
}

AnalogData::~AnalogData() = default;

void AnalogData::BuildTree()
{
    const std::vector<int16_t>& codes = *mSamples;
    const uint64_t blocks = codes.size() / kBlockSize;

    mLevels.reserve(kReservedLevels);
    mLevels.emplace_back(blocks, AcquisitionInfo::MakeEmpty());
    for (uint64_t n = blocks;; n /= 2) {
        mLevels.emplace_back(n / 2, AcquisitionInfo::MakeEmpty());
        if (n < 4) {
            break;
        }
    }

    // Level 0 block by block, then each level from the one below: entry j
    // merges entries 2j and 2j + 1, every entry of every level is written.
    AcquisitionInfo* level0 = mLevels[0].data();
    for (uint64_t b = 0; b < blocks; ++b) {
        level0[b] = BlockMinMax(codes.data() + b * kBlockSize);
    }
    mBlocksWritten = static_cast<int32_t>(blocks);
    for (std::size_t k = 1; k < mLevels.size(); ++k) {
        const AcquisitionInfo* below = mLevels[k - 1].data();
        AcquisitionInfo* level = mLevels[k].data();
        for (std::size_t j = 0; j < mLevels[k].size(); ++j) {
            level[j] = Merge(below[2 * j], below[2 * j + 1]);
        }
    }

    uint64_t levelCapacities = 0;
    for (const auto& level : mLevels) {
        levelCapacities += level.capacity();
    }
    mSizeInBytes = 80 + 2 * codes.capacity() + 24 * mLevels.capacity() + 4 * levelCapacities;
}

uint64_t AnalogData::SizeInBytes() const
{
    return mSizeInBytes;
}

const std::vector<int16_t>* AnalogData::GetSamples() const
{
    return mSamples ? mSamples.get() : &EmptySamples();
}

int64_t AnalogData::GetSampleCount() const
{
    return mSamples ? static_cast<int64_t>(mSamples->size()) : 0;
}

int16_t AnalogData::At(uint64_t index) const
{
    if (index >= static_cast<uint64_t>(GetSampleCount())) {
        throw std::out_of_range("invalid vector subscript");
    }
    return (*mSamples)[index];
}

AcquisitionInfo AnalogData::GetMinMax(uint32_t begin, uint32_t end) const
{
    AcquisitionInfo range = AcquisitionInfo::MakeEmpty();
    if (end <= begin) {
        return range;
    }
    const int16_t* codes = mSamples->data();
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
    if (b == d) {
        return range;
    }
    if (b % 2 == 1) {
        range.Extend(mLevels[0][b++]);
    }
    if (d % 2 == 1) {
        range.Extend(mLevels[0][--d]);
    }
    // Whole pairs below are covered by their parents one level up.
    for (size_t level = 1, i = b / 2, e = d / 2; i != e; ++level, i /= 2, e /= 2) {
        if (i % 2 == 1) {
            range.Extend(mLevels[level][i++]);
        }
        if (e % 2 == 1) {
            range.Extend(mLevels[level][--e]);
        }
    }
    return range;
}

uint64_t AnalogData::FirstBlock(size_t level, uint64_t from, uint64_t count, int16_t value,
                                Predicate predicate) const
{
    const std::vector<AcquisitionInfo>& entries = mLevels[level];
    uint64_t i = from;
    if (i >= count) {
        return count;
    }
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
    if (start >= size) {
        return kNotFound;
    }
    const int16_t* codes = mSamples->data();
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
    const uint64_t aligned = (uint64_t{start} + kBlockSize - 1) / kBlockSize * kBlockSize;
    if (const int64_t found = scan(start, aligned); found != kNotFound) {
        return found;
    }
    const uint64_t blocks = mLevels[0].size();
    const uint64_t block = FirstBlock(0, aligned / kBlockSize, blocks, value, predicate);
    // Inside the block found, or among the codes after the last whole block.
    return scan(block * kBlockSize, size);
}

} // namespace Varnel::Graph
