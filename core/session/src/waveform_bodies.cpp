/*
 * Saves, loads, trims and describes waveform collections, and derives trigger records from them.
 * WriteBody and ReadBody mirror each other field by field, so a change to one needs the same
 * change in the other, plus a version test where older files lack the field. ReadBody takes each
 * chunk through value, size, key and order checks before the writer appends it, and later code
 * leans on that order: DescribeWaveform reads only the first and last chunk, and RebuildTriggers
 * merges several collections by ascending waveform id. Readers and writers are scoped objects, so
 * where they are declared decides when they are released.
 */
#include "collection_bodies.h"

#include "allocators/data_reservation.h"
#include "trigger_data/trigger_data_collection.h"
#include "varnel_base/varnel_exception.h"
#include "varnel_base/varnel_log.h"
#include "waveform_data/waveform_data_collection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Varnel::CollectionBodies {

using Graph::GraphInterval;
using Graph::PackedWaveformData;
using Graph::RawWaveformData;
using Graph::TriggerData;

namespace {

// Bounds what one chunk may claim before its bytes are read: samples and
// statistics each occupy one contiguous slab block.
constexpr uint64_t kMaxSamplesPerChunk = uint64_t{1} << 24;
// 65536 values, or 128 KiB, are the most ReadValues allocates ahead of the bytes that back them.
constexpr uint64_t kReadBlockValues = uint64_t{1} << 16;
// Bytes of the collection's time map per chunk (its capacity is the data
// reservation divided by this).
constexpr uint64_t kMapBytesPerChunk = 24;

// The index in the message is the chunk's position in the file, not its index within the waveform.
// Being noreturn, it lets the checks below go on as if the condition had been ruled out.
[[noreturn]] void Refuse(int64_t chunk, const std::string& what) {
    throw SerializationError(fmt::format("Invalid waveform chunk {}: {}", chunk, what));
}

// The min/max summary the collection keeps for a chunk of `samples` codes, in
// int16 values.
uint64_t ExpectedStatsValues(uint64_t samples) {
    // The division comes first and rounds down, so an incomplete last group gets no summary, and a
    // chunk shorter than one group expects 0 values. Reordering the arithmetic would change the
    // result for such chunks.
    return samples / Graph::kSamplesPerGroup * Graph::kSummaryBytesPerGroup / 2;
}

// Appends to what `values` already holds, which lets ReadBody put statistics behind samples in one
// vector. Growing block by block means a false count fails at the first short read instead of
// allocating everything up front: 100000 values are read as 65536 and then 34464.
void ReadValues(VarnelBinaryInputArchive& archive, std::vector<int16_t>& values, uint64_t count) {
    const uint64_t target = values.size() + count;
    while (values.size() < target) {
        const uint64_t block = std::min(kReadBlockValues, target - values.size());
        const std::size_t offset = values.size();
        values.resize(offset + block);
        archive.loadBinary(values.data() + offset,
                           static_cast<std::streamsize>(block * sizeof(int16_t)));
    }
}

} // namespace

BinaryFileType FileTypeOf(const WaveformDataCollection& /*collection*/) {
    return BinaryFileType::Waveform;
}

void WriteBody(WaveformDataCollection& collection, VarnelBinaryOutputArchive& archive) {
    // The reader stays open until the last chunk is written, so the count at the head and the
    // chunks that follow come from the same range.
    const WaveformDataCollection::Reader reader = collection.GetReader();
    const auto begin = reader.ChunkBegin();
    const auto end = reader.ChunkEnd();
    const int64_t count = end - begin;
    archive(count);
    for (auto chunk = begin; chunk != end; ++chunk) {
        const PackedWaveformData& data = *chunk;
        // The start time can be computed from the chunk, yet it is stored as well; ReadBody
        // compares the two to detect damage.
        const Graph::GraphTime key = data.GetGraphInterval().mBegin;
        archive(key.mUnixTimeMilliseconds, key.mFractionalMilliseconds);
        archive(data.mWaveformId, data.mWaveformChunkIndex, data.mTotalChunksInWaveform,
                data.mTriggerId);
        archive(data.mSampleInterval.mBegin, data.mSampleInterval.mEnd);
        archive(data.mTransform.mScale, data.mTransform.mTranslation);
        archive(data.mTriggerSample);
        // Any nonzero flag is stored as 1, because ReadBody refuses values above 1.
        const uint8_t flag = data.mTriggerFlag != 0 ? 1 : 0;
        archive(flag);
        archive(data.mSamplingConfiguration.mSampleRate,
                data.mSamplingConfiguration.mSampleZeroTime.mUnixTimeMilliseconds,
                data.mSamplingConfiguration.mSampleZeroTime.mFractionalMilliseconds);
        archive(data.mConfigurationCallId, data.mProducerValue[0], data.mProducerValue[1]);
        const auto samples = static_cast<uint64_t>(data.mSamples.size());
        archive(samples);
        archive.saveBinary(data.mSamples.data(),
                           static_cast<std::streamsize>(samples * sizeof(int16_t)));
        // Counted in int16 values like the samples, not in bytes or groups; ReadBody compares it
        // with ExpectedStatsValues.
        const auto stats = static_cast<uint64_t>(data.mAnalogStats.size());
        archive(stats);
        archive.saveBinary(data.mAnalogStats.data(),
                           static_cast<std::streamsize>(stats * sizeof(int16_t)));
    }
}

// Every chunk is checked as the collection's writer would check it (its
// checks are assertions, and the file comes from outside) before it is
// appended through that writer.
void ReadBody(WaveformDataCollection& collection, VarnelBinaryInputArchive& archive) {
    int64_t count = 0;
    archive(count);
    if (count <= 0) {
        return;
    }
    // Room is counted in chunks, by the map space they take, not by their sample data.
    const uint64_t capacity = DataReservationBytes() / kMapBytesPerChunk;
    uint64_t stored = 0;
    {
        // Before the writer: releasing a reader takes the writer's lock.
        const WaveformDataCollection::Reader reader = collection.GetReader();
        stored = static_cast<uint64_t>(reader.ChunkEnd() - reader.ChunkBegin());
    }
    // The inner min keeps the unsigned subtraction from wrapping: with a capacity of 100 and 120
    // stored, the room is 100 - 100 = 0 and any count is refused. The cast is fine here because
    // counts of zero or less have already returned.
    if (static_cast<uint64_t>(count) > capacity - std::min(capacity, stored)) {
        throw SerializationError(
            fmt::format("Waveform chunk count {} exceeds the collection's room", count));
    }
    // Held for the whole loop. Chunks are appended one at a time, so when a later one is refused,
    // this function does not take back those already pushed.
    WaveformDataCollection::Writer writer = collection.GetWriter();

    std::optional<RawWaveformData> previous;
    for (int64_t i = 0; i < count; ++i) {
        int64_t keyMilliseconds = 0;
        double keyFraction = 0.0;
        archive(keyMilliseconds, keyFraction);

        RawWaveformData chunk;
        archive(chunk.mWaveformId, chunk.mWaveformChunkIndex, chunk.mTotalChunksInWaveform);
        // Files before version 3 carry no trigger id; the waveform's own id stands in for it.
        uint64_t triggerId = chunk.mWaveformId;
        if (archive.mVersion >= 3) {
            archive(triggerId);
        }
        chunk.mTriggerId = triggerId;
        archive(chunk.mSampleInterval.mBegin, chunk.mSampleInterval.mEnd);
        archive(chunk.mTransform.mScale, chunk.mTransform.mTranslation);
        archive(chunk.mTriggerSample);
        uint8_t flag = 0;
        archive(flag);
        archive(chunk.mSamplingConfiguration.mSampleRate,
                chunk.mSamplingConfiguration.mSampleZeroTime.mUnixTimeMilliseconds,
                chunk.mSamplingConfiguration.mSampleZeroTime.mFractionalMilliseconds);
        archive(chunk.mConfigurationCallId, chunk.mProducerValue[0], chunk.mProducerValue[1]);

        if (flag > 1) {
            Refuse(i, "trigger flag is not 0 or 1");
        }
        chunk.mTriggerFlag = flag == 1;
        // The configuration goes first because its sample rate is an input to the three sample
        // number checks. All of them run before GetGraphInterval is called on the chunk below.
        CheckSamplingConfiguration(chunk.mSamplingConfiguration);
        const double rate = chunk.mSamplingConfiguration.mSampleRate;
        CheckSampleNumber(chunk.mSampleInterval.mBegin, rate);
        CheckSampleNumber(chunk.mSampleInterval.mEnd, rate);
        CheckSampleNumber(chunk.mTriggerSample, rate);
        // Written as a negated "less than" so that NaN is refused too: every ordered comparison
        // with NaN is false, and `>= 1.0` would let it through.
        if (!(std::fabs(keyFraction) < 1.0) ||
            std::fabs(static_cast<double>(keyMilliseconds)) > 1e15 ||
            !std::isfinite(chunk.mTransform.mScale) ||
            !std::isfinite(chunk.mTransform.mTranslation)) {
            Refuse(i, "value is not finite");
        }
        // With a total of 2, the indices 0 and 1 pass. A total of 0 is tested separately for
        // clarity, though no index could be below it.
        if (chunk.mTotalChunksInWaveform == 0 ||
            chunk.mWaveformChunkIndex >= chunk.mTotalChunksInWaveform) {
            Refuse(i, "chunk index outside its waveform");
        }

        uint64_t samples = 0;
        archive(samples);
        // The order of the tests matters. Once the end is known not to lie before the beginning,
        // the unsigned difference is the true length even where a signed one could overflow: -5 to
        // 3 gives 8. The size limit also has to hold before ReadValues allocates anything.
        if (chunk.mSampleInterval.mEnd < chunk.mSampleInterval.mBegin ||
            samples > kMaxSamplesPerChunk ||
            static_cast<uint64_t>(chunk.mSampleInterval.mEnd) -
                    static_cast<uint64_t>(chunk.mSampleInterval.mBegin) !=
                samples) {
            Refuse(i, "sample count differs from its sample interval");
        }
        // One buffer holds the samples followed by the statistics. Its address is taken only after
        // both reads, since growing the vector may move it.
        auto values = std::make_shared<std::vector<int16_t>>();
        ReadValues(archive, *values, samples);
        uint64_t stats = 0;
        archive(stats);
        if (stats != ExpectedStatsValues(samples)) {
            Refuse(i, "statistics do not fit its samples");
        }
        ReadValues(archive, *values, stats);

        const GraphInterval interval = chunk.GetGraphInterval();
        // The comparison is exact, so the start time computed on load has to reproduce the one
        // computed on save.
        if (interval.mBegin != Graph::GraphTime(keyMilliseconds, keyFraction)) {
            Refuse(i, "key is not the chunk's start time");
        }
        if (previous) {
            // Chunks may touch, one ending exactly where the next begins, but not overlap.
            if (!(previous->GetGraphInterval().mEnd <= interval.mBegin)) {
                Refuse(i, "chunks out of time order");
            }
            // Written as (waveform, index), the sequence (1,0) (1,1) (2,0) passes, while (1,0)
            // (1,2) skips an index and (1,1) (2,1) starts a new waveform in its middle. The first
            // chunk of a file has no predecessor, so its index may be above 0.
            if (chunk.mWaveformId == previous->mWaveformId) {
                if (chunk.mWaveformChunkIndex != previous->mWaveformChunkIndex + 1) {
                    Refuse(i, "chunk index does not follow the previous chunk");
                }
            } else if (chunk.mWaveformId < previous->mWaveformId ||
                       chunk.mWaveformChunkIndex != 0) {
                Refuse(i, "waveform ids out of order");
            }
        }

        const auto bytes = static_cast<std::size_t>(values->size() * sizeof(int16_t));
        auto* data = reinterpret_cast<uint8_t*>(values->data());
        // The span is stored together with the shared vector that owns its bytes, so the memory
        // lives as long as the buffer entry does.
        chunk.mSampleBuffers.PushBack(SharedSpan{gsl::span<uint8_t>(data, bytes), values});
        chunk.mSamplesOffset = 0;
        chunk.mHasStats = stats > 0;
        // Offsets and sizes are in bytes: 300 samples put the statistics at offset 600. The sample
        // limit of 2^24 keeps the offset at 2^25 or below, well within 32 bits.
        chunk.mStatsOffset = static_cast<uint32_t>(samples * sizeof(int16_t));
        chunk.mStatsSize = static_cast<uint32_t>(stats * sizeof(int16_t));
        writer.PushBack(chunk);
        // Only the times, id and index of the previous chunk are needed for the order checks.
        // Dropping the buffer reference here keeps `previous` from holding a whole chunk of
        // samples through the next iteration.
        chunk.mSampleBuffers = {};
        previous = std::move(chunk);
    }
}

std::shared_ptr<WaveformDataCollection> MakeWaveformCollection(
    std::shared_ptr<Graph::Slab::Manager> allocator) {
    WaveformDataCollection::Configuration configuration;
    configuration.mAllocator = std::move(allocator);
    return std::make_shared<WaveformDataCollection>(configuration);
}

// Relies on chunks being in time and id order, so the two outer ones bound everything between
// them. Both ids are inclusive: chunks of waveforms 3 to 9 give {3, 9}. For an empty collection
// the interval and ids keep their defaults and only the memory usage is filled in.
std::pair<DataInterval, WaveformIdInterval> DescribeWaveform(WaveformDataCollection& collection) {
    DataInterval interval;
    WaveformIdInterval ids;
    {
        const WaveformDataCollection::Reader reader = collection.GetReader();
        const auto begin = reader.ChunkBegin();
        const auto end = reader.ChunkEnd();
        if (begin != end) {
            const auto last = end - 1;
            interval.mGraphInterval = {begin->GetGraphInterval().mBegin,
                                       last->GetGraphInterval().mEnd};
            ids = {begin->mWaveformId, last->mWaveformId};
        }
    }
    interval.mMemoryUsageBytes = collection.GetMemoryUsageBytes();
    return {interval, ids};
}

// A bound that is not given leaves its side untouched; `cut` selects the kind of trimming for both
// sides.
void TrimWaveform(WaveformDataCollection& collection, const std::optional<GraphTime>& begin,
                  const std::optional<GraphTime>& end, bool cut) {
    if (begin) {
        if (cut) {
            collection.CutBeforeThisTime(*begin);
        } else {
            collection.ReleaseBeforeThisTime(*begin);
        }
    }
    if (end) {
        if (cut) {
            collection.CutAtAndAfterThisTime(*end);
        } else {
            collection.ReleaseAtAndAfterThisTime(*end);
        }
    }
}

// Merges the waveforms of all collections by id and pushes one trigger per id. With ids 1, 3 in
// the first collection and 1, 2 in the second, it yields triggers 1, 2 and 3, the first taken from
// the first collection.
void RebuildTriggers(TriggerDataCollection& triggers,
                     const std::vector<std::shared_ptr<WaveformDataCollection>>& waveforms) {
    // Declared before the writer and therefore destroyed after it, which matters if releasing a
    // reader needs the writer's lock, as ReadBody notes for waveforms.
    const TriggerDataCollection::Reader triggerReader = triggers.GetReader();
    // These readers stay alive for the whole merge because the iterators below walk the ranges
    // they hold.
    std::vector<WaveformDataCollection::Reader> readers;
    readers.reserve(waveforms.size());
    for (const auto& collection : waveforms) {
        readers.push_back(collection->GetReader());
    }
    std::vector<WaveformDataCollection::WaveformIterator> positions;
    std::vector<WaveformDataCollection::WaveformIterator> ends;
    for (const auto& reader : readers) {
        positions.push_back(reader.WaveformBegin());
        ends.push_back(reader.WaveformEnd());
    }

    TriggerDataCollection::Writer writer = triggers.GetWriter();
    std::optional<TriggerData> last;
    // Triggers already present set the starting point, so new ones can only be added after them.
    // If the last one has id 5, waveforms up to 5 are skipped with a warning.
    if (writer.Begin() != writer.End()) {
        last = **(writer.End() - 1);
    }
    while (true) {
        std::optional<std::size_t> picked;
        for (std::size_t i = 0; i < positions.size(); ++i) {
            if (positions[i] == ends[i]) {
                continue;
            }
            // The strict comparison makes the earliest collection in the list win when several
            // have the same id, and that one supplies the trigger's time and flag.
            if (!picked || positions[i].GetWaveformId() < positions[*picked].GetWaveformId()) {
                picked = i;
            }
        }
        if (!picked) {
            break;
        }
        const PackedWaveformData& first = *positions[*picked].ChunksBegin();
        TriggerData trigger;
        trigger.mId = first.mWaveformId;
        trigger.mTime = first.GetTimeOfFractionalSample();
        trigger.mSourceType = Graph::TriggerSourceType::Oscilloscope;
        trigger.mIsReal = first.mTriggerFlag != 0;
        trigger.mWaveform = Graph::Waveform_DataAvailable{first.mWaveformId};
        // The collection requires strictly growing ids and times.
        if (!last || (last->mId < trigger.mId && last->mTime < trigger.mTime)) {
            writer.PushTriggerWithManualId(trigger);
            last = trigger;
        } else {
            VARNEL_LOG_WARN(Loggers::main,
                            "Skipping trigger of waveform {} at {}: not after trigger {} at {}",
                            trigger.mId, trigger.mTime, last->mId, last->mTime);
        }
        // Every collection moves past the picked id, whether or not the trigger was pushed. This
        // drops duplicates of the same waveform, and since at least the picked position advances,
        // the loop ends.
        const uint64_t pickedId = first.mWaveformId;
        for (std::size_t i = 0; i < positions.size(); ++i) {
            while (positions[i] != ends[i] && positions[i].GetWaveformId() <= pickedId) {
                ++positions[i];
            }
        }
    }
}

} // namespace Varnel::CollectionBodies
