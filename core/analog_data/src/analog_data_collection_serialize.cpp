#include "analog_data/analog_data_collection.h"

#include "varnel_base/binary_archive.h"
#include "varnel_base/varnel_exception.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace Varnel::Graph {

namespace {

// Samples per chunk are addressed with 32-bit positions.
constexpr int64_t kMaxSamplesPerItem = std::numeric_limits<int32_t>::max();
// A chunk's pyramid has about log2(S / 16) levels; anything beyond is damage.
constexpr int64_t kMaxLevels = 64;
// A sample block grows by at most this many bytes ahead of the data that
// arrived, so a damaged count never allocates much more than the file holds.
constexpr uint64_t kFirstReadBytes = uint64_t{1} << 20;

void CheckConfiguration(const SamplingConfiguration& configuration)
{
    const double rate = configuration.mSampleRate;
    const double fraction = configuration.mSampleZeroTime.mFractionalMilliseconds;
    if (!std::isfinite(rate) || rate <= 0.0 || !std::isfinite(fraction) ||
        std::fabs(fraction) >= 1.0) {
        throw SerializationError("Invalid sampling configuration in analog body");
    }
}

// Reads `count` samples. The vector grows geometrically as bytes arrive, so a
// count far beyond the file's end fails at the first short block.
std::vector<int16_t> ReadSamples(VarnelBinaryInputArchive& archive, uint64_t count)
{
    std::vector<int16_t> samples;
    uint64_t step = kFirstReadBytes / sizeof(int16_t);
    while (samples.size() < count) {
        const uint64_t offset = samples.size();
        const uint64_t block = std::min<uint64_t>(step, count - offset);
        samples.resize(offset + block);
        archive.loadBinary(samples.data() + offset,
                           static_cast<std::streamsize>(block * sizeof(int16_t)));
        step = offset + block;
    }
    return samples;
}

// Reads and drops `bytes` bytes through a small scratch block.
void SkipBytes(VarnelBinaryInputArchive& archive, uint64_t bytes)
{
    std::array<char, 4096> scratch{};
    while (bytes > 0) {
        const uint64_t block = std::min<uint64_t>(bytes, scratch.size());
        archive.loadBinary(scratch.data(), static_cast<std::streamsize>(block));
        bytes -= block;
    }
}

void WriteItem(VarnelBinaryOutputArchive& archive, const AnalogDataCollection::Chunk& item)
{
    archive(item.mSampleInterval.mBegin, item.mSampleInterval.mEnd);
    const AnalogData& data = *item.mData;
    const std::span<const int16_t> samples = data.GetSamples();
    const auto count = static_cast<int64_t>(samples.size());
    archive(count);
    archive.saveBinary(samples.data(), static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
    const auto blocks = static_cast<int32_t>(count / 16);
    // The stored size is that of the chunk with its samples held exactly, as
    // a load makes it: a chunk's vector of codes can have room to spare,
    // which must not change the file.
    const auto size = static_cast<int64_t>(data.ExactSizeInBytes());
    const auto levels = data.GetLevels();
    const auto levelCount = static_cast<int64_t>(levels.size());
    archive(blocks, size, levelCount);
    // Each entry is (minimum, maximum); a level moves as one block.
    std::vector<int16_t> entries;
    for (const auto& level : levels) {
        const auto entryCount = static_cast<int64_t>(level.size());
        archive(entryCount);
        entries.resize(level.size() * 2);
        for (size_t j = 0; j < level.size(); ++j) {
            entries[2 * j] = level[j].mMinAdcCode;
            entries[2 * j + 1] = level[j].mMaxAdcCode;
        }
        archive.saveBinary(entries.data(), static_cast<std::streamsize>(entries.size() * sizeof(int16_t)));
    }
}

struct LoadedItem {
    SampleInterval mInterval;
    std::shared_ptr<const AnalogData> mData;
};

LoadedItem ReadItem(VarnelBinaryInputArchive& archive, int64_t index)
{
    int64_t begin = 0;
    int64_t end = 0;
    int64_t count = 0;
    archive(begin, end, count);
    if (count < 0 || count > kMaxSamplesPerItem || begin > std::numeric_limits<int64_t>::max() - count ||
        begin + count != end) {
        throw SerializationError(fmt::format(
            "Invalid analog item {}: samples [{}, {}) with count {}", index, begin, end, count));
    }
    auto samples = std::make_shared<const std::vector<int16_t>>(
        ReadSamples(archive, static_cast<uint64_t>(count)));
    int32_t blocks = 0;
    int64_t size = 0;
    int64_t levelCount = 0;
    archive(blocks, size, levelCount);
    if (levelCount < 0 || levelCount > kMaxLevels) {
        throw SerializationError(fmt::format("Invalid analog item {}: {} levels", index, levelCount));
    }
    // The stored pyramid and size are not trusted: both are rebuilt below.
    for (int64_t level = 0; level < levelCount; ++level) {
        int64_t entryCount = 0;
        archive(entryCount);
        if (entryCount < 0 || entryCount > count / 16) {
            throw SerializationError(fmt::format("Invalid analog item {}: level {} has {} entries",
                                                 index, level, entryCount));
        }
        SkipBytes(archive, static_cast<uint64_t>(entryCount) * 2 * sizeof(int16_t));
    }
    return {{begin, end}, std::make_shared<const AnalogData>(std::move(samples))};
}

} // namespace

void AnalogDataCollection::serialize(VarnelBinaryOutputArchive& archive)
{
    bool ready = false;
    SamplingConfiguration configuration;
    {
        std::lock_guard lock(mMutex);
        ready = mReady;
        configuration = mSamplingConfiguration;
    }
    const uint8_t readyFlag = ready ? 1 : 0;
    archive(readyFlag);
    if (!ready) {
        return;
    }
    archive(configuration.mSampleRate, configuration.mSampleZeroTime.mUnixTimeMilliseconds,
            configuration.mSampleZeroTime.mFractionalMilliseconds);
    WriteOptionalInt64(archive, mChunks->GetLeftTrim());
    WriteOptionalInt64(archive, mChunks->GetRightTrim());

    // The reader keeps its items alive and unchanged while they are written.
    const Chunks::Reader reader = mChunks->GetReader();
    const auto count = static_cast<int64_t>(reader.GetEndIndex() - reader.GetBeginIndex());
    archive(count);
    for (uint64_t index = reader.GetBeginIndex(); index < reader.GetEndIndex(); ++index) {
        WriteItem(archive, reader[index]);
    }
}

void AnalogDataCollection::serialize(VarnelBinaryInputArchive& archive)
{
    uint8_t ready = 0;
    archive(ready);
    if (ready == 0) {
        return;
    }
    SamplingConfiguration configuration;
    archive(configuration.mSampleRate, configuration.mSampleZeroTime.mUnixTimeMilliseconds,
            configuration.mSampleZeroTime.mFractionalMilliseconds);
    CheckConfiguration(configuration);
    SetSamplingConfiguration(configuration);

    if (archive.mVersion >= 1) {
        if (const std::optional<int64_t> first = ReadOptionalInt64(archive)) {
            std::lock_guard lock(mMutex);
            mChunks->ReleaseBeforeThisSampleNumber(*first);
        }
        if (const std::optional<int64_t> last = ReadOptionalInt64(archive)) {
            std::lock_guard lock(mMutex);
            mChunks->ReleaseAfterThisSampleNumber(*last);
        }
    }

    // Items continue the stored ones and follow each other without holes, so
    // readers can find every sample by its number.
    std::optional<int64_t> storedEnd;
    if (mChunks->GetStoredEndIndex() > mChunks->GetStoredBeginIndex()) {
        storedEnd = mChunks->GetSampleInterval().mEnd;
    }
    std::optional<int64_t> previousEnd;
    int64_t itemCount = 0;
    archive(itemCount);
    for (int64_t i = 0; i < itemCount; ++i) {
        LoadedItem item = ReadItem(archive, i);
        if (item.mInterval.mBegin == item.mInterval.mEnd) {
            continue;
        }
        if ((previousEnd && item.mInterval.mBegin != *previousEnd) ||
            (storedEnd && item.mInterval.mBegin < *storedEnd)) {
            throw SerializationError(fmt::format(
                "Invalid analog item {}: starts at {} after data ending at {}", i,
                item.mInterval.mBegin, previousEnd ? *previousEnd : storedEnd.value_or(0)));
        }
        previousEnd = item.mInterval.mEnd;
        std::lock_guard lock(mMutex);
        mChunks->PushBack(Chunk{std::move(item.mData), item.mInterval});
    }

    std::lock_guard lock(mMutex);
    mNextSampleNumber = mChunks->GetReader().GetSampleInterval().mEnd;
}

} // namespace Varnel::Graph
