#pragma once

// The oscilloscope waveforms of one channel of a capture. Each chunk's samples
// are copied into slab memory (mSampleArena) with a min/max summary
// (mStatsArena, layout in waveform_data.h), and a PackedWaveformData record is
// filed in a PackedTimeMap keyed by the chunk's start time. The arenas' slabs
// are blocks of a BlockArena (by default one the process's collections share,
// so memory a finished or trimmed capture gives back serves the next chunks
// without page faults or clearing), or slabs of the configuration's manager.
//
// Chunk order (asserted on push): start times never before the previous
// chunk's end; within a waveform, chunk indices consecutive; a new waveform
// has a larger id and starts at chunk 0.
//
// One Writer at a time (it holds the map's allocations lock); any number of
// Readers, each a registered snapshot read without locks by one thread at a
// time. Trims wait for the writer: a thread that holds a Writer must not trim
// or take another Writer. Memory-use callbacks run on the thread that destroys
// a writer or causes a release; from a release, with the map's two locks held,
// so they must not take a writer or reader of this collection.
//
// Owned through std::shared_ptr by the session's DataCollectionManager.

#include "waveform_data/waveform_data.h"

#include "graph_data/callback_provider.h"
#include "packed_data_collection/block_arena.h"
#include "packed_data_collection/deque_arena.h"
#include "packed_data_collection/packed_time_map.h"
#include "packed_data_collection/slab.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Varnel::Graph {

// A copied block of codes of one waveform with the time of its first code.
struct WaveformAnalogValueSet {
    std::vector<int16_t> mValues;
    GraphTime mFirstValueTime;
    double mSampleRate = 0.0;
};

class WaveformDataCollection {
public:
    using Map = PackedTimeMap<GraphTime, PackedWaveformData>;
    using MemoryUsageCallbacks = CallbackProvider<std::function<void(uint64_t)>>;

    struct Configuration {
        // A new slab manager with 32 MiB slabs for the records; samples and
        // summaries in the shared block arena.
        Configuration();
        std::shared_ptr<Slab::Manager> mAllocator;
        // The samples' slabs, of at least mSegmentBytes (the summaries': a
        // quarter of it); when null, slabs of mAllocator.
        std::shared_ptr<BlockArena> mSampleMemory;
        uint64_t mSegmentBytes = 0;
    };

    class Writer {
    public:
        Writer(Writer&& other) noexcept;
        Writer& operator=(Writer&&) = delete;
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;
        // Updates the memory use, then publishes, unlocks and releases.
        ~Writer();

        // Copies and files one chunk, building its summary while the copied
        // samples are still in cache unless the chunk brings one; nothing
        // while writes are not allowed.
        // The chunk order rules are asserted; a chunk without a trigger id
        // throws std::bad_optional_access before anything is stored; after a
        // trim from the end a chunk is a failed assertion.
        void PushBack(const RawWaveformData& data);
        void SetWriteAllowed(bool allowed);

    private:
        friend class WaveformDataCollection;
        Writer(WaveformDataCollection* collection, Map::Writer writer);

        WaveformDataCollection* mCollection;
        Map::Writer mWriter;
    };

    class Reader;
    class WaveformIterator;

    // Chunk position in a reader's range; dereferences to the record.
    class ChunkIterator {
    public:
        ChunkIterator() = default;
        [[nodiscard]] const PackedWaveformData& operator*() const { return **mIterator; }
        [[nodiscard]] const PackedWaveformData* operator->() const { return *mIterator; }
        ChunkIterator& operator++();
        ChunkIterator& operator--();
        [[nodiscard]] ChunkIterator operator+(int64_t n) const;
        [[nodiscard]] ChunkIterator operator-(int64_t n) const;
        [[nodiscard]] int64_t operator-(const ChunkIterator& other) const
        {
            return mIterator - other.mIterator;
        }
        [[nodiscard]] bool operator==(const ChunkIterator& other) const
        {
            return mIterator == other.mIterator;
        }
        [[nodiscard]] uint64_t Index() const { return mIterator.Index(); }

        // Min/max over `interval` (within this chunk). Asserts a non-empty
        // interval ("Cannot GetStats for 0 samples").
        [[nodiscard]] AnalogStats GetStats(const SampleInterval& interval) const;

        const Reader* mReader = nullptr;

    private:
        friend class Reader;
        ChunkIterator(const Reader* reader, Map::Iterator iterator)
            : mReader(reader), mIterator(iterator)
        {
        }
        Map::Iterator mIterator;
    };

    // Walks the samples of one waveform across its chunks.
    class SampleIterator {
    public:
        SampleIterator() = default;
        // At the end of a chunk, moves into the next chunk of the same
        // waveform when the reader has it; otherwise stays one past the end.
        SampleIterator& operator++();
        // Asserts that the previous chunk exists and has the same waveform.
        SampleIterator& operator--();
        [[nodiscard]] int16_t operator*() const { return *mCurrent; }
        // The current code through its own chunk's transform.
        [[nodiscard]] double GetVoltage() const;
        [[nodiscard]] bool AtEnd() const { return mCurrent == mEnd; }
        // On the first code of the waveform among the reader's chunks: the
        // first code of a chunk that is the reader's first or follows a chunk
        // of another waveform. False for a default iterator.
        [[nodiscard]] bool AtWaveformBegin() const;
        [[nodiscard]] int64_t GetSampleNumber() const;
        [[nodiscard]] bool operator==(const SampleIterator& other) const
        {
            return mCurrent == other.mCurrent;
        }

    private:
        friend class WaveformIterator;
        SampleIterator(ChunkIterator chunk, int64_t sampleNumber);

        ChunkIterator mChunkIterator;
        const int16_t* mCurrent = nullptr;
        const int16_t* mEnd = nullptr;
    };

    // The chunks of one waveform that lie in the reader's range:
    // [mChunksBegin, mChunksEnd). WaveformEnd() has both at ChunkEnd().
    class WaveformIterator {
    public:
        WaveformIterator() = default;
        // Assert "Cannot move past end of sequence" / "Cannot move before
        // beginning of sequence".
        WaveformIterator& operator++();
        WaveformIterator& operator--();
        [[nodiscard]] bool operator==(const WaveformIterator& other) const
        {
            return mChunksBegin == other.mChunksBegin && mChunksEnd == other.mChunksEnd;
        }

        [[nodiscard]] uint64_t GetWaveformId() const { return mChunksBegin->mWaveformId; }
        // First chunk's begin to last chunk's end; {0, 0} when empty.
        [[nodiscard]] SampleInterval GetSampleInterval() const;
        // The first chunk's; rate 1.0 and time 0 when empty.
        [[nodiscard]] SamplingConfiguration GetSamplingConfiguration() const;
        [[nodiscard]] ChunkIterator ChunksBegin() const { return mChunksBegin; }
        [[nodiscard]] ChunkIterator ChunksEnd() const { return mChunksEnd; }

        // The chunk that contains the sample, or the reader's ChunkEnd().
        [[nodiscard]] ChunkIterator FindChunk(int64_t sample) const;
        // Min/max over the stored samples of the interval (asserted non-empty,
        // "Invalid SampleInterval"); samples that no stored chunk holds
        // contribute nothing.
        [[nodiscard]] AnalogStats GetStats(const SampleInterval& interval) const;
        // For consecutive intervals: `chunk` moves forward over the chunks used
        // and ends on the chunk where the next interval starts. An empty
        // interval gives the empty value.
        [[nodiscard]] AnalogStats GetStats(SampleInterval interval, ChunkIterator& chunk) const;
        // One value per column of `step` seconds from `start`; boundaries are
        // clamped to the waveform.
        [[nodiscard]] std::vector<AnalogStats> GetStatsOverTime(GraphTime start, uint64_t count,
                                                                double step) const;
        // The codes of the interval (asserted non-empty). Throws
        // std::range_error "SampleInterval is outside the waveform" when some
        // sample of it is not stored in this waveform.
        [[nodiscard]] WaveformAnalogValueSet GetValueSet(const SampleInterval& interval) const;
        [[nodiscard]] WaveformAnalogValueSet GetValueSet(GraphInterval interval,
                                                         int64_t margin) const;

        // Samples from the waveform's first stored sample, or from `sample`
        // (which must be stored in it).
        [[nodiscard]] SampleIterator SamplesBegin() const;
        [[nodiscard]] SampleIterator SampleAt(int64_t sample) const;

    private:
        friend class Reader;
        WaveformIterator(const Reader* reader, ChunkIterator begin, ChunkIterator end)
            : mReader(reader), mChunksBegin(begin), mChunksEnd(end)
        {
        }
        // The first chunk in [mChunksBegin, mChunksEnd) that ends after `sample`.
        [[nodiscard]] ChunkIterator FirstChunkEndingAfter(int64_t sample) const;

        const Reader* mReader = nullptr;
        ChunkIterator mChunksBegin;
        ChunkIterator mChunksEnd;
    };

    // A registered snapshot; move-only. Iterators refer to the reader and
    // must not outlive it or be used after it moved.
    class Reader {
    public:
        Reader(Reader&&) noexcept = default;
        Reader& operator=(Reader&&) noexcept = default;
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        // Unregisters and frees what no reader needs. Safe on a thread that
        // holds this collection's writer: the freeing then waits for the
        // writer's end instead of its lock.
        ~Reader();

        [[nodiscard]] ChunkIterator ChunkBegin() const;
        [[nodiscard]] ChunkIterator ChunkEnd() const;
        [[nodiscard]] WaveformIterator WaveformBegin() const;
        [[nodiscard]] WaveformIterator WaveformEnd() const;

        // The stored chunks of the waveform with this id, or WaveformEnd().
        [[nodiscard]] WaveformIterator FindWaveformById(uint64_t id) const;
        // The waveforms that intersect the interval: [first, last).
        [[nodiscard]] std::pair<WaveformIterator, WaveformIterator> FindWaveform(
            const GraphInterval& interval) const;
        // The first chunk that ends after `time` / whose start is not before it.
        [[nodiscard]] ChunkIterator FindIntersectingLowerBound(const GraphTime& time) const;
        [[nodiscard]] ChunkIterator FindIntersectingUpperBound(const GraphTime& time) const;

        // The waveform of the chunk at `chunk`.
        [[nodiscard]] WaveformIterator WaveformOf(ChunkIterator chunk) const;

    private:
        friend class WaveformDataCollection;
        Reader(WaveformDataCollection* collection, Map::Reader reader);

        WaveformDataCollection* mCollection;
        Map::Reader mReader;
    };

    explicit WaveformDataCollection(Configuration configuration = Configuration());
    WaveformDataCollection(const WaveformDataCollection&) = delete;
    WaveformDataCollection& operator=(const WaveformDataCollection&) = delete;
    ~WaveformDataCollection();

    // Blocks while another writer exists.
    [[nodiscard]] Writer GetWriter();
    [[nodiscard]] Reader GetReader();

    // Chunks that end at or before `time` leave memory once no reader needs
    // them; the chunk that contains it stays.
    void ReleaseBeforeThisTime(const GraphTime& time);
    // Chunks that start at or after `time` are removed; no chunk is accepted
    // any more.
    void ReleaseAtAndAfterThisTime(const GraphTime& time);

    // Cuts for free-running waveforms, whose samples follow each other
    // without a trigger to keep whole. A chunk is cut in place: its sample
    // interval, samples and summary shrink, its sample numbering and trigger
    // stay, and its samples and summary move into slabs of their size where
    // their slabs hold nothing else that is kept (DequeArena::ShrinkFront,
    // ShrinkBack), so the samples cut off leave memory at once. A chunk is
    // cut only while no reader holds it or any chunk on the cut side (it
    // stays whole then, as the releases above leave it), and not when its
    // summary does not have the layout of its samples.
    //
    // ReleaseBeforeThisTime, then the chunk that contains `time` begins at
    // its first sample at or after it, less up to 255 samples: the cut keeps
    // whole 256-sample groups, so the summary of the rest is that of the
    // groups kept.
    void CutBeforeThisTime(const GraphTime& time);
    // ReleaseAtAndAfterThisTime, then the chunk that contains `time` ends at
    // its first sample at or after it: its last sample lies before `time`.
    void CutAtAndAfterThisTime(const GraphTime& time);

    // The bytes of the chunks it keeps: those a trim released stop counting
    // at once, also while a reader still holds them.
    [[nodiscard]] uint64_t GetMemoryUsageBytes() const { return mMemoryUsageBytes.load(); }
    [[nodiscard]] MemoryUsageCallbacks& GetMemoryUsageCallbacks() { return mMemoryUsageCallbacks; }

private:
    // REQUIRES: the map's allocations lock held.
    void UpdateMemoryUsage();
    // Cuts the chunk that contains `time` at its first sample at or after
    // it: off its front (to a whole group) or its back.
    void CutChunkAt(const GraphTime& time, bool front);

    MemoryUsageCallbacks mMemoryUsageCallbacks;
    std::unique_ptr<Map> mTimeMap;
    // Written under the map's allocations lock (writer appends, releases).
    DequeArena mSampleArena;
    DequeArena mStatsArena;
    std::atomic<uint64_t> mMemoryUsageBytes{0};
    std::atomic<bool> mTrimmedEnd{false};
    bool mWriteAllowed = true;  // under the allocations lock
};

// Searches over a chunk range [begin, end) of one reader, for callers that cut
// the range short of the reader's end (the reader's own searches cover its
// whole range). Binary searches; chunks are ordered by time and by waveform id.

// The chunks of waveform `id` in [begin, end); an empty range (both ends at
// the position where they would be) when there are none.
[[nodiscard]] std::pair<WaveformDataCollection::ChunkIterator, WaveformDataCollection::ChunkIterator>
FindWaveformChunkRange(WaveformDataCollection::ChunkIterator begin,
                       WaveformDataCollection::ChunkIterator end, uint64_t id);
// The last chunk whose span begins at or before `time`; empty when every chunk
// begins after it or the range is empty.
[[nodiscard]] std::optional<WaveformDataCollection::ChunkIterator> FindLastChunkStartingAtOrBefore(
    WaveformDataCollection::ChunkIterator begin, WaveformDataCollection::ChunkIterator end,
    const GraphTime& time);
// The first chunk whose span ends after `time`; empty when there is none.
[[nodiscard]] std::optional<WaveformDataCollection::ChunkIterator> FindFirstChunkEndingAfter(
    WaveformDataCollection::ChunkIterator begin, WaveformDataCollection::ChunkIterator end,
    const GraphTime& time);

} // namespace Varnel::Graph
