#include "collection_bodies.h"

#include "digital/rle.h"
#include "digital_data/digital_data_collection2.h"
#include "digital_data/raw_digital_data.h"
#include "varnel_base/varnel_exception.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <vector>

namespace Varnel::CollectionBodies {

using Digital::BitState;
using Graph::RawDigitalData;
using Graph::SampleInterval;
using Graph::SamplingConfiguration;

namespace {

// Run entries per loaded chunk: a chunk's entries must fit its 16-bit byte count.
constexpr int64_t kMaxChunkBytes = 60'000;

struct Run {
    uint8_t mLevel = 0;
    int64_t mLength = 0;
};

// The runs of the reader's samples, neighbours of one level merged.
std::vector<Run> CollectRuns(const DigitalDataCollection2::Reader& reader) {
    std::vector<Run> runs;
    const SampleInterval interval = reader.GetSampleInterval();
    if (interval.mEnd <= interval.mBegin) {
        return runs;
    }
    auto edge = reader.EdgeBegin();
    int64_t position = interval.mBegin;
    while (position < interval.mEnd) {
        const uint8_t level = edge.Bit() == BitState::High ? 1 : 0;
        const int64_t next = edge.Next() ? edge.GetSampleNumber() : interval.mEnd;
        const int64_t length = std::min(next, interval.mEnd) - position;
        if (length <= 0) {
            break;
        }
        if (!runs.empty() && runs.back().mLevel == level) {
            runs.back().mLength += length;
        } else {
            runs.push_back({level, length});
        }
        position += length;
    }
    return runs;
}

class RawChunkBuilder {
public:
    RawChunkBuilder(DigitalDataCollection2::Writer& writer, SamplingConfiguration configuration,
                    int64_t start)
        : mWriter(writer), mConfiguration(configuration), mStart(start) {}

    void Add(uint8_t level, int64_t length) {
        if (mBytes && mUsed + static_cast<int64_t>(Digital::kMaxRleEntryBytes) > kMaxChunkBytes) {
            Flush();
        }
        if (!mBytes) {
            mBytes = std::make_shared<std::vector<uint8_t>>(kMaxChunkBytes);
            mInitial = level == 1 ? BitState::High : BitState::Low;
            mUsed = 0;
            mSamples = 0;
        }
        Digital::AppendRle(mBytes->data(), mUsed, length);
        mSamples += length;
    }

    void Flush() {
        if (!mBytes) {
            return;
        }
        RawDigitalData chunk;
        chunk.mData.PushBack(SharedSpan{gsl::span<uint8_t>(mBytes->data(), mBytes->size()), mBytes});
        chunk.mInitialBitState = mInitial;
        chunk.mSamplingConfiguration = mConfiguration;
        chunk.mSampleInterval = {mStart, mStart + mSamples};
        chunk.mRleByteOffset = 0;
        chunk.mRleByteCount = static_cast<uint16_t>(mUsed);
        mWriter.PushBack(chunk);
        mStart += mSamples;
        mBytes.reset();
    }

private:
    DigitalDataCollection2::Writer& mWriter;
    SamplingConfiguration mConfiguration;
    int64_t mStart = 0;
    std::shared_ptr<std::vector<uint8_t>> mBytes;
    BitState mInitial = BitState::Low;
    int64_t mUsed = 0;
    int64_t mSamples = 0;
};

} // namespace

BinaryFileType FileTypeOf(const DigitalDataCollection2& /*collection*/) {
    return BinaryFileType::Digital;
}

// Body: ready (uint8); when ready: rate (double), sample-zero time (int64 ms,
// double fraction), the kept samples' first and end numbers (int64), the run
// count (uint64) and per run its level (uint8, 0 or 1) and length (int64).
// Neighbouring runs have different levels and the lengths add up to the
// kept samples.
void WriteBody(DigitalDataCollection2& collection, VarnelBinaryOutputArchive& archive) {
    // The reader's own copy of the configuration decides readiness, so the
    // flag and the samples written come from one snapshot.
    const auto reader = collection.GetReader();
    const std::optional<SamplingConfiguration>& readerConfiguration = reader.GetSamplingConfiguration();
    const uint8_t ready = readerConfiguration.has_value() ? 1 : 0;
    archive(ready);
    if (ready == 0) {
        return;
    }
    const SamplingConfiguration configuration = *readerConfiguration;
    archive(configuration.mSampleRate, configuration.mSampleZeroTime.mUnixTimeMilliseconds,
            configuration.mSampleZeroTime.mFractionalMilliseconds);
    const SampleInterval interval = reader.GetSampleInterval();
    archive(interval.mBegin, interval.mEnd);
    const std::vector<Run> runs = CollectRuns(reader);
    archive(static_cast<uint64_t>(runs.size()));
    for (const Run& run : runs) {
        archive(run.mLevel, run.mLength);
    }
}

void ReadBody(DigitalDataCollection2& collection, VarnelBinaryInputArchive& archive) {
    uint8_t ready = 0;
    archive(ready);
    if (ready > 1) {
        throw SerializationError("Invalid digital ready flag");
    }
    if (ready == 0) {
        return;
    }
    SamplingConfiguration configuration;
    archive(configuration.mSampleRate, configuration.mSampleZeroTime.mUnixTimeMilliseconds,
            configuration.mSampleZeroTime.mFractionalMilliseconds);
    CheckSamplingConfiguration(configuration);
    int64_t begin = 0;
    int64_t end = 0;
    uint64_t runCount = 0;
    archive(begin, end, runCount);
    CheckSampleNumber(begin, configuration.mSampleRate);
    CheckSampleNumber(end, configuration.mSampleRate);
    if (end < begin) {
        throw SerializationError("Invalid digital sample interval");
    }
    const auto total = static_cast<uint64_t>(end) - static_cast<uint64_t>(begin);
    if (runCount > total) {
        throw SerializationError("Invalid digital run count");
    }

    auto writer = collection.GetWriter();
    writer.SetSamplingConfiguration(configuration);
    writer.SetNextSampleNumber(begin);
    RawChunkBuilder builder(writer, configuration, begin);
    uint64_t covered = 0;
    std::optional<uint8_t> previousLevel;
    for (uint64_t i = 0; i < runCount; ++i) {
        uint8_t level = 0;
        int64_t length = 0;
        archive(level, length);
        if (level > 1 || length <= 0 || static_cast<uint64_t>(length) > total - covered ||
            (previousLevel && *previousLevel == level)) {
            throw SerializationError(fmt::format("Invalid digital run {}", i));
        }
        builder.Add(level, length);
        covered += static_cast<uint64_t>(length);
        previousLevel = level;
    }
    if (covered != total) {
        throw SerializationError("Digital runs do not cover the sample interval");
    }
    builder.Flush();
}

void FinishDigitalLoad(DigitalDataCollection2& collection) {
    if (!collection.IsDone()) {
        collection.GetWriter().SetDone();
    }
}

std::optional<DataInterval> DescribeDigital(DigitalDataCollection2& collection) {
    if (!collection.IsReady()) {
        return std::nullopt;
    }
    DataInterval interval;
    {
        const auto reader = collection.GetReader();
        interval.mGraphInterval = reader.GetGraphInterval();
        if (const auto& configuration = reader.GetSamplingConfiguration()) {
            interval.mSampleRateHz = configuration->mSampleRate;
        }
    }
    interval.mMemoryUsageBytes = collection.GetMemoryUsageBytes();
    return interval;
}

void TrimDigital(DigitalDataCollection2& collection, const std::optional<GraphTime>& begin,
                 const std::optional<GraphTime>& end) {
    if (!collection.IsReady()) {
        return;
    }
    std::optional<SamplingConfiguration> configuration;
    {
        const auto reader = collection.GetReader();
        configuration = reader.GetSamplingConfiguration();
    }
    if (!configuration) {
        return;
    }
    if (begin) {
        collection.ReleaseBeforeThisSampleNumber(std::llround(
            configuration->mSampleRate * (*begin - configuration->mSampleZeroTime)));
    }
    if (end) {
        const double offset = (*end - configuration->mSampleZeroTime) + 1e-15;
        collection.ReleaseAtAndAfterThisSampleNumber(
            static_cast<int64_t>(std::floor(configuration->mSampleRate * offset)) + 1);
    }
}

} // namespace Varnel::CollectionBodies
