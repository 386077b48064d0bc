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

AcquisitionInfo BlockMinMax(const int16_t* codes)
{
    Lanes low;
    Lanes high;
    std::memcpy(&low, codes, sizeof(Lanes));
    std::memcpy(&high, codes + 8, sizeof(Lanes));
    const Lanes minimum = low < high ? low : high;
    const Lanes maximum = low > high ? low : high;
    int16_t lo = minimum[0];
    int16_t hi = maximum[0];
    for (int lane = 1; lane < 8; ++lane) {
        lo = std::min<int16_t>(lo, minimum[lane]);
        hi = std::max<int16_t>(hi, maximum[lane]);
    }
    return AcquisitionInfo(lo, hi);
}

AcquisitionInfo Merge(const AcquisitionInfo& a, const AcquisitionInfo& b)
{
    return AcquisitionInfo(std::min(a.mMinAdcCode, b.mMinAdcCode),
                           std::max(a.mMaxAdcCode, b.mMaxAdcCode));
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

    std::vector<uint64_t> cursors(mLevels.size(), 0);
    for (uint64_t b = 0; b < blocks; ++b) {
        mLevels[0][cursors[0]++] = BlockMinMax(codes.data() + b * kBlockSize);
        const uint64_t count = static_cast<uint64_t>(++mBlocksWritten);
        // Carry upward while the count is a multiple of 2^k.
        for (size_t k = 1; k < mLevels.size() && count % (uint64_t{1} << k) == 0; ++k) {
            const std::vector<AcquisitionInfo>& below = mLevels[k - 1];
            const uint64_t last = cursors[k - 1] - 1;
            mLevels[k][cursors[k]++] = Merge(below[last - 1], below[last]);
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
