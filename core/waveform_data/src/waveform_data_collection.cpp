#include "waveform_data/waveform_data_collection.h"

#include "allocators/data_reservation.h"
#include "varnel_base/assertions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace Varnel::Graph {
namespace {

constexpr uint64_t kDefaultSlabSize = 0x2000000;
// Address space reserved per chunk record: a 16-byte key and an 8-byte pointer.
constexpr uint64_t kBytesPerRecord = 24;
constexpr uint64_t kSamplesPerBlock = 16;
constexpr uint64_t kBlocksPerGroup = kSamplesPerGroup / kSamplesPerBlock;
constexpr uint64_t kGroupBytes = kSamplesPerGroup * sizeof(int16_t);
// Samples copied at a time before their summary is built: well within L1.
constexpr uint64_t kGroupsPerPiece = 16;

// The shared memory of waveform collections: 4 MiB slabs, 1 MiB segments, up
// to 64 MiB kept for later chunks once given back.
constexpr uint64_t kSharedSlabBytes = 4 << 20;
constexpr uint64_t kSharedSegmentBytes = kSharedSlabBytes / 4;
constexpr uint64_t kSharedKeptBytes = 64 << 20;

static_assert(sizeof(AnalogStats) == 4, "a summary pair is {int16 min, int16 max}");

const std::shared_ptr<BlockArena>& SharedSampleMemory()
{
    static const std::shared_ptr<BlockArena> arena = BlockArena::Create(kSharedSlabBytes, kSharedKeptBytes);
    return arena;
}

// Writes the summary pairs of group `group` (of `groups`) of `samples` into
// the five levels at `out`: 16 blocks of level 0, 8 of level 1, ... 1 of level 4.
void SummarizeGroup(const int16_t* samples, uint64_t group, uint64_t groups, uint8_t* out)
{
    std::array<AnalogStats, kBlocksPerGroup> level;
    for (uint64_t b = 0; b < kBlocksPerGroup; ++b) {
        const int16_t* block = samples + b * kSamplesPerBlock;
        int16_t low = INT16_MAX;
        int16_t high = INT16_MIN;
        for (uint64_t i = 0; i < kSamplesPerBlock; ++i) {
            low = std::min(low, block[i]);
            high = std::max(high, block[i]);
        }
        level[b] = {low, high};
    }
    uint64_t count = kBlocksPerGroup;
    for (int l = 0; l < 5; ++l) {
        if (l > 0) {
            // A block of level l is the two blocks of level l - 1 it covers.
            count /= 2;
            for (uint64_t b = 0; b < count; ++b) {
                level[b] = {std::min(level[2 * b].mMin, level[2 * b + 1].mMin),
                            std::max(level[2 * b].mMax, level[2 * b + 1].mMax)};
            }
        }
        std::memcpy(out + SummaryLevelOffset(l, groups) + group * count * sizeof(AnalogStats), level.data(),
                    count * sizeof(AnalogStats));
    }
}

// The summary of `groups` groups from group `first` on, of `summary`, a
// summary of `totalGroups` groups: each level's blocks of those groups.
std::vector<int16_t> SummaryOfGroups(std::span<const int16_t> summary, uint64_t totalGroups, uint64_t first,
                                     uint64_t groups)
{
    std::vector<int16_t> kept(groups * kSummaryBytesPerGroup / sizeof(int16_t));
    if (groups == 0) {
        return kept;
    }
    auto* out = reinterpret_cast<uint8_t*>(kept.data());
    const auto* in = reinterpret_cast<const uint8_t*>(summary.data());
    for (int level = 0; level < 5; ++level) {
        const uint64_t groupBytes = (kBlocksPerGroup >> level) * sizeof(AnalogStats);
        std::memcpy(out + SummaryLevelOffset(level, groups),
                    in + SummaryLevelOffset(level, totalGroups) + first * groupBytes, groups * groupBytes);
    }
    return kept;
}

const std::shared_ptr<Slab::Manager>& CheckedAllocator(
    const WaveformDataCollection::Configuration& configuration)
{
    VARNEL_ASSERT(configuration.mAllocator != nullptr);
    return configuration.mAllocator;
}

DequeArena MakeArena(const WaveformDataCollection::Configuration& configuration, uint64_t segmentBytes)
{
    if (configuration.mSampleMemory) {
        return DequeArena(configuration.mSampleMemory, std::max<uint64_t>(segmentBytes, 1));
    }
    return DequeArena(CheckedAllocator(configuration));
}

} // namespace

WaveformDataCollection::Configuration::Configuration()
    : mAllocator(std::make_shared<Slab::Manager>(kDefaultSlabSize)),
      mSampleMemory(SharedSampleMemory()),
      mSegmentBytes(kSharedSegmentBytes)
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

    // Copied straight from the chunk's buffers, without a list of their shares.
    const uint64_t sampleBytes = uint64_t{data.GetSampleCount()} * sizeof(int16_t);
    // A long chunk gets slabs of its own, which a cut gives back.
    uint8_t* const sampleBlock = collection.mSampleArena.AllocateApart(sampleBytes);
    const auto* sampleCodes = reinterpret_cast<const int16_t*>(sampleBlock);
    const uint64_t sampleCount = sampleBytes / sizeof(int16_t);

    std::span<const int16_t> summary;
    if (data.mHasStats) {
        const uint64_t statsBytes = data.mStatsSize;
        data.mSampleBuffers.Copy(sampleBlock, data.mSamplesOffset, sampleBytes);
        uint8_t* statsBlock = collection.mStatsArena.AllocateApart(statsBytes);
        data.mSampleBuffers.Copy(statsBlock, data.mStatsOffset, statsBytes);
        summary = {reinterpret_cast<const int16_t*>(statsBlock), statsBytes / sizeof(int16_t)};
    } else {
        const uint64_t groups = sampleCount / kSamplesPerGroup;
        const uint64_t summaryBytes = groups * kSummaryBytesPerGroup;
        uint8_t* statsBlock = groups == 0 ? nullptr : collection.mStatsArena.AllocateApart(summaryBytes);
        // Each piece is summarised right after its copy, while it is in cache.
        for (uint64_t first = 0; first < groups; first += kGroupsPerPiece) {
            const uint64_t end = std::min(groups, first + kGroupsPerPiece);
            data.mSampleBuffers.Copy(sampleBlock + first * kGroupBytes, data.mSamplesOffset + first * kGroupBytes,
                                     (end - first) * kGroupBytes);
            for (uint64_t group = first; group < end; ++group) {
                SummarizeGroup(sampleCodes + group * kSamplesPerGroup, group, groups, statsBlock);
            }
        }
        const uint64_t summarised = groups * kGroupBytes;
        data.mSampleBuffers.Copy(sampleBlock + summarised, data.mSamplesOffset + summarised,
                                 sampleBytes - summarised);
        if (groups > 0) {
            summary = {reinterpret_cast<const int16_t*>(statsBlock), summaryBytes / sizeof(int16_t)};
        }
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
    : mSampleArena(MakeArena(configuration, configuration.mSegmentBytes)),
      mStatsArena(MakeArena(configuration, configuration.mSegmentBytes / 4))
{
    mTimeMap = std::make_unique<Map>(DataReservationBytes() / kBytesPerRecord, CheckedAllocator(configuration));
    // A slab holds many short chunks (a fast scope's stream comes a few ms
    // at a time): a front trim frees the bytes of the chunks it releases
    // inside the slab it falls in, so that what the collection counts is
    // what it keeps, and a buffer held to the count keeps what it can.
    mTimeMap->SetFreeWithinSlabs(true);
    mSampleArena.SetFreeWithinSlabs(true);
    mStatsArena.SetFreeWithinSlabs(true);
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
    // What a trim gave up stops counting at once, also where a reader still
    // holds it.
    mTimeMap->mRecordDataBytes = [](const PackedWaveformData& chunk) {
        return chunk.mSamples.size_bytes() + chunk.mAnalogStats.size_bytes();
    };
    mTimeMap->mOnReaderHeldBytesChanged = [this] { UpdateMemoryUsage(); };
}

WaveformDataCollection::~WaveformDataCollection()
{
    // The map goes first: its records point into the arenas.
    mTimeMap.reset();
}

void WaveformDataCollection::UpdateMemoryUsage()
{
    const uint64_t held = mSampleArena.UsedBytes() + mStatsArena.UsedBytes() + mTimeMap->MemoryUsageBytes();
    const uint64_t total = held - std::min(held, mTimeMap->ReaderHeldBytes());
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

void WaveformDataCollection::CutBeforeThisTime(const GraphTime& time)
{
    ReleaseBeforeThisTime(time);
    CutChunkAt(time, true);
}

void WaveformDataCollection::CutAtAndAfterThisTime(const GraphTime& time)
{
    ReleaseAtAndAfterThisTime(time);
    CutChunkAt(time, false);
}

void WaveformDataCollection::CutChunkAt(const GraphTime& time, bool front)
{
    Map::Writer writer = mTimeMap->GetWriter();
    {
        auto readersLock = writer.LockReaders();
        const std::optional<Map::Iterator> found = writer.FindContainingWithoutLock(time);
        // The chunk must be the first (last) one held: the memory of those
        // before (after) it is given up with the cut.
        if (!found || writer.IsReadWithoutLock(*found) || (front ? writer.Begin() : writer.End() - 1) != *found) {
            return;
        }
        const PackedWaveformData& chunk = ***found;
        const SampleInterval interval = chunk.mSampleInterval;
        const uint64_t count = chunk.mSamples.size();
        const uint64_t groups = count / kSamplesPerGroup;
        if (!(chunk.mSamplingConfiguration.mSampleRate > 0.0) || count != static_cast<uint64_t>(interval.Length()) ||
            chunk.mAnalogStats.size() != groups * kSummaryBytesPerGroup / sizeof(int16_t)) {
            return;
        }
        const int64_t sample =
            std::clamp(SampleAtOrAfter(time, chunk.mSamplingConfiguration), interval.mBegin, interval.mEnd);
        SampleInterval kept = interval;
        if (front) {
            kept.mBegin = sample;
        } else {
            kept.mEnd = sample;
        }
        if (kept == interval || kept.Length() <= 0) {
            return;
        }

        const auto offset = static_cast<uint64_t>(kept.mBegin - interval.mBegin);
        const auto keptCount = static_cast<uint64_t>(kept.Length());
        const uint64_t keptGroups = keptCount / kSamplesPerGroup;
        std::vector<int16_t> summary;
        if (offset % kSamplesPerGroup == 0 || groups == 0) {
            summary = SummaryOfGroups(chunk.mAnalogStats, groups, offset / kSamplesPerGroup, keptGroups);
        } else {
            // The groups begin at the chunk's first sample: a cut inside one
            // summarises the samples kept anew. They are no more groups than
            // the old summary's from the cut on, so they fit where it lay.
            summary.resize(keptGroups * kSummaryBytesPerGroup / sizeof(int16_t));
            for (uint64_t group = 0; group < keptGroups; ++group) {
                SummarizeGroup(chunk.mSamples.data() + offset + group * kSamplesPerGroup, group, keptGroups,
                               reinterpret_cast<uint8_t*>(summary.data()));
            }
        }
        const uint64_t statsBytes = chunk.mAnalogStats.size_bytes();
        const uint64_t summaryBytes = summary.size() * sizeof(int16_t);
        PackedWaveformData cut = chunk;
        cut.mSampleInterval = kept;
        cut.mAnalogStats = {};
        const uint8_t* stats = nullptr;
        // The summary's memory, which no reader holds.
        auto* oldStats = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(chunk.mAnalogStats.data()));
        if (front) {
            const uint8_t* samples = mSampleArena.ShrinkFront(chunk.mSamples.data(), count * sizeof(int16_t),
                                                              offset * sizeof(int16_t));
            cut.mSamples = {reinterpret_cast<const int16_t*>(samples), keptCount};
            if (statsBytes > 0) {
                // The summary kept goes to the end of the old one, which is
                // then cut to it.
                if (summaryBytes > 0) {
                    std::memcpy(oldStats + statsBytes - summaryBytes, summary.data(), summaryBytes);
                }
                stats = mStatsArena.ShrinkFront(oldStats, statsBytes, statsBytes - summaryBytes);
            }
        } else {
            const uint8_t* samples =
                mSampleArena.ShrinkBack(chunk.mSamples.data(), count * sizeof(int16_t), keptCount * sizeof(int16_t));
            cut.mSamples = {reinterpret_cast<const int16_t*>(samples), keptCount};
            if (statsBytes > 0) {
                if (summaryBytes > 0) {
                    std::memcpy(oldStats, summary.data(), summaryBytes);
                }
                stats = mStatsArena.ShrinkBack(oldStats, statsBytes, summaryBytes);
            }
        }
        if (summaryBytes > 0) {
            cut.mAnalogStats = {reinterpret_cast<const int16_t*>(stats), summary.size()};
        }
        writer.EditWithoutLock(*found, cut.GetGraphInterval().mBegin) = cut;
    }
    UpdateMemoryUsage();
}

} // namespace Varnel::Graph
