#include "waveform_data/waveform_data_collection.h"

#include "allocators/data_reservation.h"
#include "varnel_base/assertions.h"

#include <algorithm>
#include <cstring>

namespace Varnel::Graph {
namespace {

constexpr uint64_t kDefaultSlabSize = 0x2000000;
// Address space reserved per chunk record: a 16-byte key and an 8-byte pointer.
constexpr uint64_t kBytesPerRecord = 24;
constexpr uint64_t kSamplesPerBlock = 16;

void WritePair(uint8_t* out, const AnalogStats& stats)
{
    std::memcpy(out, &stats.mMin, sizeof(int16_t));
    std::memcpy(out + sizeof(int16_t), &stats.mMax, sizeof(int16_t));
}

// Fills the five summary levels of `groups` whole 256-sample groups.
uint64_t BuildSummary(const int16_t* samples, uint64_t groups, uint8_t* out)
{
    uint64_t written = 0;
    std::vector<AnalogStats> level(groups * 16);
    for (uint64_t b = 0; b < level.size(); ++b) {
        AnalogStats stats;
        for (uint64_t i = 0; i < kSamplesPerBlock; ++i) {
            stats.Add(samples[b * kSamplesPerBlock + i]);
        }
        level[b] = stats;
    }
    for (int l = 0; l < 5; ++l) {
        if (l > 0) {
            // A block of level l is the two blocks of level l - 1 it covers.
            for (uint64_t b = 0; b < level.size() / 2; ++b) {
                AnalogStats merged = level[2 * b];
                merged.Combine(level[2 * b + 1]);
                level[b] = merged;
            }
            level.resize(level.size() / 2);
        }
        for (const AnalogStats& stats : level) {
            WritePair(out + written, stats);
            written += 4;
        }
    }
    return written;
}

const std::shared_ptr<Slab::Manager>& CheckedAllocator(
    const WaveformDataCollection::Configuration& configuration)
{
    VARNEL_ASSERT(configuration.mAllocator != nullptr);
    return configuration.mAllocator;
}

} // namespace

WaveformDataCollection::Configuration::Configuration()
    : mAllocator(std::make_shared<Slab::Manager>(kDefaultSlabSize))
{
}

// ---- Writer ---------------------------------------------------------------

WaveformDataCollection::Writer::Writer(WaveformDataCollection* collection, Map::Writer writer)
    : mCollection(collection), mWriter(std::move(writer))
{
}

WaveformDataCollection::Writer::Writer(Writer&& other) noexcept
    : mCollection(std::exchange(other.mCollection, nullptr)), mWriter(std::move(other.mWriter))
{
}

WaveformDataCollection::Writer::~Writer()
{
    if (mCollection != nullptr) {
        mCollection->UpdateMemoryUsage();
    }
}

void WaveformDataCollection::Writer::SetWriteAllowed(bool allowed)
{
    VARNEL_ASSERT(mCollection != nullptr);
    mCollection->mWriteAllowed = allowed;
}

void WaveformDataCollection::Writer::PushBack(const RawWaveformData& data)
{
    VARNEL_ASSERT(mCollection != nullptr);
    WaveformDataCollection& collection = *mCollection;
    if (!collection.mWriteAllowed) {
        return;
    }
    VARNEL_ASSERT(!collection.mTrimmedEnd.load(std::memory_order_acquire),
                  "Cannot push data on to WDC after it has been trimmed from the end");
    VARNEL_ASSERT(data.mTotalChunksInWaveform > 0);
    VARNEL_ASSERT(data.mWaveformChunkIndex < data.mTotalChunksInWaveform);
    VARNEL_ASSERT(data.mSampleInterval.Length() == data.GetSampleCount());
    if (mWriter.Begin() != mWriter.End()) {
        const PackedWaveformData* end = *(mWriter.End() - 1);
        VARNEL_ASSERT(end->GetGraphInterval().mEnd <= data.GetGraphInterval().mBegin,
                      "WaveformDataCollection chunks must be inserted in time order: {} <= {}",
                      end->GetGraphInterval().mEnd, data.GetGraphInterval().mBegin);
        if (data.mWaveformId == end->mWaveformId) {
            VARNEL_ASSERT(data.mWaveformChunkIndex == end->mWaveformChunkIndex + 1);
        } else {
            VARNEL_ASSERT(data.mWaveformId > end->mWaveformId);
            VARNEL_ASSERT(data.mWaveformChunkIndex == 0);
        }
    }
    // Checked before anything is allocated, so a refused chunk leaves no trace.
    const uint64_t triggerId = data.mTriggerId.value();

    const SharedSpanList samples = data.GetSamples();
    const uint64_t sampleBytes = samples.Size();
    auto* sampleBlock = collection.mSampleArena.AllocateContiguous(sampleBytes);
    samples.Copy(sampleBlock, 0, sampleBytes);
    const auto* sampleCodes = reinterpret_cast<const int16_t*>(sampleBlock);
    const uint64_t sampleCount = sampleBytes / 2;

    std::span<const int16_t> summary;
    if (const std::optional<SharedSpanList> stats = data.GetAnalogStats()) {
        const uint64_t statsBytes = stats->Size();
        uint8_t* statsBlock = collection.mStatsArena.AllocateContiguous(statsBytes);
        stats->Copy(statsBlock, 0, statsBytes);
        summary = {reinterpret_cast<const int16_t*>(statsBlock), statsBytes / 2};
    } else if (sampleBytes >= 2 * kSamplesPerGroup) {
        const uint64_t groups = sampleBytes / (2 * kSamplesPerGroup);
        const uint64_t expected = groups * kSummaryBytesPerGroup;
        uint8_t* statsBlock = collection.mStatsArena.AllocateContiguous(expected);
        const uint64_t written = BuildSummary(sampleCodes, groups, statsBlock);
        VARNEL_ASSERT(written == expected);
        summary = {reinterpret_cast<const int16_t*>(statsBlock), expected / 2};
    }

    PackedWaveformData record;
    record.mWaveformId = data.mWaveformId;
    record.mWaveformChunkIndex = data.mWaveformChunkIndex;
    record.mTotalChunksInWaveform = data.mTotalChunksInWaveform;
    record.mSampleInterval = data.mSampleInterval;
    record.mTransform = data.mTransform;
    record.mSamples = {sampleCodes, sampleCount};
    record.mAnalogStats = summary;
    record.mTriggerSample = data.mTriggerSample;
    record.mTriggerSampleFraction = data.mTriggerSampleFraction;
    record.mTriggerFlag = data.mTriggerFlag ? 1 : 0;
    record.mTriggerId = triggerId;
    record.mSamplingConfiguration = data.mSamplingConfiguration;
    record.mConfigurationCallId = data.mConfigurationCallId;
    record.mProducerValue = data.mProducerValue;
    mWriter.PushBack(data.GetGraphInterval().mBegin, std::move(record));
}

// ---- Collection -----------------------------------------------------------

WaveformDataCollection::WaveformDataCollection(Configuration configuration)
    : mSampleArena(CheckedAllocator(configuration)), mStatsArena(configuration.mAllocator)
{
    mTimeMap = std::make_unique<Map>(DataReservationBytes() / kBytesPerRecord,
                                     configuration.mAllocator);
    // Both run with the map's two locks held.
    mTimeMap->mOnReleaseBefore = [this](PackedWaveformData* firstKept) {
        if (firstKept == nullptr) {
            mSampleArena.Clear();
            mStatsArena.Clear();
        } else {
            if (firstKept->mSamples.data() != nullptr) {
                mSampleArena.FreeBefore(firstKept->mSamples.data());
            }
            if (!firstKept->mAnalogStats.empty()) {
                mStatsArena.FreeBefore(firstKept->mAnalogStats.data());
            }
        }
        UpdateMemoryUsage();
    };
    mTimeMap->mOnReleaseAtAndAfter = [this](PackedWaveformData* firstReleased) {
        if (firstReleased == nullptr) {
            mSampleArena.Clear();
            mStatsArena.Clear();
        } else {
            if (firstReleased->mSamples.data() != nullptr) {
                mSampleArena.FreeAfter(firstReleased->mSamples.data());
            }
            if (!firstReleased->mAnalogStats.empty()) {
                mStatsArena.FreeAfter(firstReleased->mAnalogStats.data());
            }
        }
        UpdateMemoryUsage();
    };
}

WaveformDataCollection::~WaveformDataCollection()
{
    // The map goes first: its records point into the arenas.
    mTimeMap.reset();
}

void WaveformDataCollection::UpdateMemoryUsage()
{
    const uint64_t total =
        mSampleArena.SizeBytes() + mStatsArena.SizeBytes() + mTimeMap->MemoryUsageBytes();
    mMemoryUsageBytes.store(total);
    mMemoryUsageCallbacks.InvokeCallbacks(total);
}

WaveformDataCollection::Writer WaveformDataCollection::GetWriter()
{
    return Writer(this, mTimeMap->GetWriter());
}

WaveformDataCollection::Reader WaveformDataCollection::GetReader()
{
    return Reader(this, mTimeMap->GetReader([](const Map::Reader&) {}));
}

void WaveformDataCollection::ReleaseBeforeThisTime(const GraphTime& time)
{
    Map::Reader reader = mTimeMap->GetReader([](const Map::Reader&) {});
    const Map::Iterator it = reader.FindIntersectingLowerBound(time);
    Map::Writer writer = mTimeMap->GetWriter();
    {
        auto readersLock = writer.LockReaders();
        writer.ReleaseBeforeWithoutLock(it);
    }
    // The writer ends before the temporary reader.
}

void WaveformDataCollection::ReleaseAtAndAfterThisTime(const GraphTime& time)
{
    Map::Reader reader = mTimeMap->GetReader([](const Map::Reader&) {});
    const Map::Iterator it = reader.FindIntersectingUpperBound(time);
    Map::Writer writer = mTimeMap->GetWriter();
    mTrimmedEnd.store(true);
    {
        auto readersLock = writer.LockReaders();
        writer.ReleaseAtAndAfterWithoutLock(it);
    }
}

} // namespace Varnel::Graph
