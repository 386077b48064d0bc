#include "collection_bodies.h"

#include "analog_data/analog_data_collection.h"
#include "varnel_base/varnel_exception.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace Varnel::CollectionBodies {

using Graph::AnalogData;
using Graph::SampleInterval;
using Graph::SamplingConfiguration;

namespace {

// Chunk sample positions are 32-bit inside AnalogData.
constexpr uint64_t kMaxSamplesPerChunk = std::numeric_limits<int32_t>::max();
// Samples are read in blocks of this many, so a damaged count never makes
// the loader allocate more than the file actually holds (plus one block).
constexpr uint64_t kReadBlockSamples = 1 << 16;

[[noreturn]] void Refuse(const std::string& message) {
    throw SerializationError(message);
}

// Reads `count` samples, growing the vector only as data arrives.
std::vector<int16_t> ReadSamples(VarnelBinaryInputArchive& archive, uint64_t count) {
    std::vector<int16_t> samples;
    while (samples.size() < count) {
        const uint64_t block = std::min<uint64_t>(kReadBlockSamples, count - samples.size());
        const std::size_t offset = samples.size();
        samples.resize(offset + block);
        archive.loadBinary(samples.data() + offset,
                           static_cast<std::streamsize>(block * sizeof(int16_t)));
    }
    return samples;
}

} // namespace

BinaryFileType FileTypeOf(const AnalogDataCollection& /*collection*/) {
    return BinaryFileType::Analog;
}

// Body: ready (uint8); when ready: rate (double), sample-zero time (int64 ms,
// double fraction), then the chunk part: two optional int64 values (uint8
// presence flag, value; written absent: the chunks are clipped to the kept
// samples instead), the chunk count (int64) and per chunk its first and end
// sample numbers (int64), the sample count (uint64) and the samples (int16).
void WriteBody(AnalogDataCollection& collection, VarnelBinaryOutputArchive& archive) {
    const auto reader = collection.GetReader();
    const uint8_t ready = collection.IsReady() ? 1 : 0;
    archive(ready);
    if (ready == 0) {
        return;
    }
    const SamplingConfiguration& configuration = reader.GetSamplingConfiguration();
    archive(configuration.mSampleRate, configuration.mSampleZeroTime.mUnixTimeMilliseconds,
            configuration.mSampleZeroTime.mFractionalMilliseconds);
    const uint8_t absent = 0;
    archive(absent, absent);

    const SampleInterval kept = reader.GetSampleInterval();
    const auto& chunks = reader.GetChunksReader();
    std::vector<uint64_t> indices;
    for (uint64_t index = chunks.GetBeginIndex(); index < chunks.GetEndIndex(); ++index) {
        const SampleInterval interval = chunks[index].mSampleInterval;
        if (interval.mEnd > kept.mBegin && interval.mBegin < kept.mEnd) {
            indices.push_back(index);
        }
    }
    archive(static_cast<int64_t>(indices.size()));
    for (const uint64_t index : indices) {
        const auto& chunk = chunks[index];
        const int64_t begin = std::max(chunk.mSampleInterval.mBegin, kept.mBegin);
        const int64_t end = std::min(chunk.mSampleInterval.mEnd, kept.mEnd);
        const std::vector<int16_t>& samples = *chunk.mData->GetSamples();
        const auto first = static_cast<std::size_t>(begin - chunk.mSampleInterval.mBegin);
        const auto count = static_cast<uint64_t>(end - begin);
        archive(begin, end, count);
        archive.saveBinary(samples.data() + first,
                           static_cast<std::streamsize>(count * sizeof(int16_t)));
    }
}

void ReadBody(AnalogDataCollection& collection, VarnelBinaryInputArchive& archive) {
    uint8_t ready = 0;
    archive(ready);
    if (ready > 1) {
        Refuse("Invalid analog ready flag");
    }
    if (ready == 0) {
        return;
    }
    SamplingConfiguration configuration;
    archive(configuration.mSampleRate, configuration.mSampleZeroTime.mUnixTimeMilliseconds,
            configuration.mSampleZeroTime.mFractionalMilliseconds);
    CheckSamplingConfiguration(configuration);
    if (archive.mVersion > 0) {
        for (int i = 0; i < 2; ++i) {
            uint8_t present = 0;
            archive(present);
            if (present > 1) {
                Refuse("Invalid analog trim flag");
            }
            if (present == 1) {
                int64_t ignored = 0;  // the chunks below hold exactly the kept samples
                archive(ignored);
            }
        }
    }
    int64_t chunkCount = 0;
    archive(chunkCount);
    if (chunkCount < 0) {
        Refuse("Invalid analog chunk count");
    }

    bool configured = false;
    int64_t expectedBegin = 0;
    for (int64_t i = 0; i < chunkCount; ++i) {
        int64_t begin = 0;
        int64_t end = 0;
        uint64_t count = 0;
        archive(begin, end, count);
        if (end <= begin || count > kMaxSamplesPerChunk ||
            static_cast<uint64_t>(end) - static_cast<uint64_t>(begin) != count) {
            Refuse(fmt::format("Invalid analog chunk {}: samples [{}, {}) with count {}", i, begin,
                               end, count));
        }
        CheckSampleNumber(begin, configuration.mSampleRate);
        CheckSampleNumber(end, configuration.mSampleRate);
        if (configured && begin != expectedBegin) {
            Refuse(fmt::format("Invalid analog chunk {}: starts at {} instead of {}", i, begin,
                               expectedBegin));
        }
        if (!configured) {
            // The collection numbers its samples from 0: the sampling
            // configuration moves to the first stored sample, so every sample
            // keeps its time.
            SamplingConfiguration shifted = configuration;
            if (begin != 0) {
                shifted.mSampleZeroTime = configuration.mSampleZeroTime.AddMilliseconds(
                    static_cast<double>(begin) / configuration.mSampleRate * 1000.0);
            }
            collection.SetSamplingConfiguration(shifted);
            configured = true;
        }
        auto samples = std::make_shared<const std::vector<int16_t>>(ReadSamples(archive, count));
        if (!collection.PushBack(std::make_shared<const AnalogData>(std::move(samples)))) {
            Refuse("Analog collection refused a loaded chunk");
        }
        expectedBegin = end;
    }
    if (!configured) {
        collection.SetSamplingConfiguration(configuration);
    }
}

std::shared_ptr<AnalogDataCollection> MakeManagedAnalogCollection(std::function<void()> onRelease) {
    AnalogDataCollection::Configuration configuration;
    configuration.mGetSize = [](const AnalogDataCollection::Chunk& chunk) -> int64_t {
        return chunk.mData ? static_cast<int64_t>(chunk.mData->SizeInBytes()) : 0;
    };
    configuration.mReleaseCallback =
        [onRelease = std::move(onRelease)](const auto& /*store*/) { onRelease(); };
    return std::make_shared<AnalogDataCollection>(configuration);
}

std::optional<DataInterval> DescribeAnalog(AnalogDataCollection& collection) {
    if (!collection.IsReady()) {
        return std::nullopt;
    }
    DataInterval interval;
    {
        const auto reader = collection.GetReader();
        interval.mGraphInterval = reader.GetGraphInterval();
        interval.mSampleRateHz = reader.GetSamplingConfiguration().mSampleRate;
    }
    interval.mMemoryUsageBytes = static_cast<uint64_t>(std::max<int64_t>(0, collection.GetSizeInBytes()));
    return interval;
}

void TrimAnalog(AnalogDataCollection& collection, const std::optional<GraphTime>& begin,
                const std::optional<GraphTime>& end) {
    if (begin) {
        const SamplingConfiguration configuration = collection.GetSamplingConfiguration();
        collection.ReleaseBefore(
            std::llround((*begin - configuration.mSampleZeroTime) * configuration.mSampleRate));
    }
    if (end) {
        const SamplingConfiguration configuration = collection.GetSamplingConfiguration();
        const int64_t first =
            std::llround((*end - configuration.mSampleZeroTime) * configuration.mSampleRate);
        // The collection keeps the sample it is given; everything from
        // `first` on is to go.
        collection.ReleaseAtAndAfter(first - 1);
    }
}

} // namespace Varnel::CollectionBodies
