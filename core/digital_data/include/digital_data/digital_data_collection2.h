#pragma once

// The samples of one digital channel of one capture. Producers push
// DigitalData records or pre-coded RawDigitalData chunks through a Writer;
// consumers take Readers, each a consistent snapshot, and walk them edge by
// edge. Shared by std::shared_ptr (allocated with 128-byte alignment).
//
// Layout:
// - Every push becomes one chunk (a push that only lengthens the open run adds
//   none), or several cut at run boundaries when its entries are longer than
//   MaxChunkBytes() (a few KiB): a PackedDigitalData header filed in mHeaderMap under the chunk's
//   first sample number, with its run entries (run entries only, see
//   digital/rle.h) in mRleArena and its metadata (digital/rle_metadata.h) in
//   mMetadataArena. Chunks follow each other without holes.
// - The newest chunk pushed as DigitalData stays pending with its last run
//   open, so the next push can lengthen that run: its header's mRleData ends
//   before the open run's entry and its interval stops before the open run;
//   its samples are [mBegin, mEnd + mLastRleSampleCount). The metadata block
//   covers the open run's entry too.
// - A raw chunk has no metadata block: its mRleMetadata is empty, and its
//   pointer marks the metadata arena position when it was filed (the end of
//   the newest metadata block, null when none existed), so trims whose
//   boundary is a raw chunk still free the metadata arena correctly.
// - mLeftTrim and mRightTrim (the first kept sample, the end of the kept
//   samples) only move inwards.
//
// Threads and locks:
// - One writer at a time (a Writer or a trim holds the map's allocations
//   mutex); any thread. Readers on any threads.
// - mPendingData, mLeftTrim, mRightTrim and mSamplingConfiguration change only
//   under the map's readers mutex, so a reader copies them consistently.
// - Lock order: allocations mutex, then readers mutex.
// - Data-added, configuration, begin-released and done notifications run on
//   the writing or trimming thread with no collection lock held. Memory-use
//   callbacks run either with no lock held or, when a release triggers them,
//   with both map mutexes held: they must not take a writer or a reader of
//   this collection.

#include "digital/bit_state.h"
#include "digital/rle.h"
#include "digital/rle_metadata.h"
#include "digital_data/digital_data.h"
#include "digital_data/raw_digital_data.h"
#include "graph_data/callback_provider.h"
#include "packed_data_collection/packed_time_map.h"

#include "varnel_base/graph_time.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace Varnel {
class VarnelBinaryOutputArchive;
class VarnelBinaryInputArchive;
} // namespace Varnel

namespace Varnel::Graph {

// The header of one chunk.
struct PackedDigitalData {
    SamplingConfiguration mSamplingConfiguration;
    int64_t mKind2GapsBefore = 0;  // gap chunks of kind 2 pushed before this one
    int64_t mKind1GapsBefore = 0;
    uint8_t mGapKind = 0;  // 0 samples, 1 or 2 a gap-filling chunk
    Digital::BitState mInitialBitState = Digital::BitState::Low;
    SampleInterval mSampleInterval;  // mBegin is the map key
    std::span<const uint8_t> mRleData;
    std::span<const Digital::PackedMetadataEntry> mRleMetadata;
};

// The end of a chunk on the key axis (exclusive), for the map's searches.
[[nodiscard]] inline int64_t PackedRecordEnd(const PackedDigitalData& chunk)
{
    return chunk.mSampleInterval.mEnd;
}

class DigitalDataCollection2 {
public:
    struct Configuration {
        // A new slab manager of its own, with 4 MiB slabs.
        Configuration();
        // Shares `allocator`, which must not be null.
        explicit Configuration(std::shared_ptr<Slab::Manager> allocator);
        std::shared_ptr<Slab::Manager> mAllocator;
    };

    // The same as Configuration{}: a slab manager of its own (4 MiB slabs).
    [[nodiscard]] static Configuration DefaultConfiguration();

    // The newest chunk while its last run is open.
    struct PendingData {
        PackedDigitalData mHeader;
        int64_t mRleDataCapacity = 0;  // bytes reserved for mHeader.mRleData
        Digital::BitState mLastRleBitState = Digital::BitState::Low;
        int64_t mLastRleSampleCount = 0;  // at least 1
        int64_t mLastRleByteOffset = 0;   // where the open run's entry goes
    };

    using HeaderMap = PackedTimeMap<int64_t, PackedDigitalData>;

    // The run entries of one chunk filed from a record at most (and no more
    // than a quarter of a slab, so a block never outgrows its slab and a new
    // slab leaves little of the old one unused). A chunk is what a trim keeps
    // or drops whole and what a capture's buffer counts whole: small against
    // a buffer of 1 MB shared by many channels, whatever the records' length,
    // and large against its header, metadata and ring entries.
    static constexpr uint64_t kMaxChunkBytes = 4096;

    class Writer;
    class Reader;
    class EdgeIterator;

    explicit DigitalDataCollection2(Configuration configuration);
    DigitalDataCollection2(const DigitalDataCollection2&) = delete;
    DigitalDataCollection2& operator=(const DigitalDataCollection2&) = delete;
    ~DigitalDataCollection2();

    // Blocks while another writer (or a trim) is active. The writer must not
    // outlive the collection.
    [[nodiscard]] Writer GetWriter();
    // A snapshot of the chunks filed so far, the pending chunk and the trims.
    [[nodiscard]] Reader GetReader();

    [[nodiscard]] bool IsReady() const;
    [[nodiscard]] bool IsDone() const;
    // The bytes of the chunks it keeps: those a trim released stop counting
    // at once, also while a reader still holds them.
    [[nodiscard]] uint64_t GetMemoryUsageBytes() const;

    // Front trim: samples before `sampleNumber` (clamped to the kept samples)
    // are hidden from new readers, and chunks that end at or before it leave
    // memory once no reader covers them. Nothing happens on an empty
    // collection. Notifies begin-released listeners (always).
    void ReleaseBeforeThisSampleNumber(int64_t sampleNumber);
    // Back trim: flushes the open run, hides samples at and after
    // `sampleNumber`, and releases the chunks that start at or after it. The
    // flush and the trim happen under one hold of the writer lock. After a back
    // trim no further data is accepted.
    void ReleaseAtAndAfterThisSampleNumber(int64_t sampleNumber);

    // The body of a digital channel store file (file type 100), after the
    // archive's header (digital_data_collection_serialize.cpp has the layout).
    // Writing takes the chunks, the open chunk, the trims and the sampling
    // configuration from one snapshot, so a save while another thread appends
    // stays contiguous; it throws the archive's short-write error.
    void serialize(VarnelBinaryOutputArchive& archive);
    // Reads a body written by any header version 0 to 4 into a collection
    // that holds nothing yet (no configuration, no chunk). The file is
    // untrusted: every chunk is checked (contiguous, run entries complete and
    // at most 8 bytes, summing to its extent) before the collection changes,
    // so a failed load leaves the collection as it was. Trims are applied
    // after the chunks. Throws std::runtime_error (short read) or
    // SerializationError (malformed body, collection not empty).
    void serialize(VarnelBinaryInputArchive& archive);

    [[nodiscard]] RegistrationHandle RegisterMemoryUsageCallback(std::function<void(uint64_t)> callback);
    [[nodiscard]] RegistrationHandle RegisterSamplingConfigurationCallback(std::function<void()> callback);
    [[nodiscard]] RegistrationHandle RegisterDataAddedCallback(std::function<void()> callback);
    [[nodiscard]] RegistrationHandle RegisterBeginReleasedCallback(std::function<void()> callback);
    [[nodiscard]] RegistrationHandle RegisterDoneCallback(std::function<void()> callback);

private:
    friend class Writer;
    friend class Reader;

    // Room after a record's entries so the open run's entry (at most 10
    // bytes, replacing one of at least 1) always fits when it is closed.
    static constexpr uint64_t kSpareRleBytes = 8;
    [[nodiscard]] uint64_t MaxChunkBytes() const;

    // REQUIRES: the readers mutex held (through `writer`).
    bool FlushPendingDataWithoutLock(HeaderMap::Writer& writer);
    // The samples of the map reader's range and the pending chunk.
    // REQUIRES: the readers mutex held.
    [[nodiscard]] SampleInterval AvailableSamplesWithoutLock(const HeaderMap::Reader& reader) const;
    // REQUIRES: the allocations mutex held.
    [[nodiscard]] uint64_t ComputeMemoryUsageWithoutLock() const;
    // From a release callback (both map mutexes held).
    void UpdateMemoryUsageWithoutLock();
    // With no collection lock held.
    void UpdateMemoryUsage();
    void PublishMemoryUsage(uint64_t bytes);
    void OnReleaseBefore(PackedDigitalData* firstKept);
    void OnReleaseAtAndAfter(PackedDigitalData* firstReleased);

    CallbackProvider<std::function<void(uint64_t)>> mMemoryUsageCallbacks;
    CallbackProvider<std::function<void()>> mSamplingConfigurationCallbacks;
    CallbackProvider<std::function<void()>> mDataAddedCallbacks;
    CallbackProvider<std::function<void()>> mBeginReleasedCallbacks;
    CallbackProvider<std::function<void()>> mDoneCallbacks;
    std::atomic<bool> mReady{false};
    std::optional<SamplingConfiguration> mSamplingConfiguration;
    std::atomic<uint64_t> mMemoryUsageBytes{0};
    std::atomic<bool> mDone{false};
    bool mWriteAllowed = true;  // changed and read by the writer
    HeaderMap mHeaderMap;
    DequeArena mRleArena;
    DequeArena mMetadataArena;
    // The end of the newest metadata block, null when the arena holds none.
    // Changed under the allocations mutex.
    const uint8_t* mMetadataTail = nullptr;
    std::optional<PendingData> mPendingData;
    int64_t mNextSampleNumber = 0;
    std::optional<int64_t> mLeftTrim;
    std::optional<int64_t> mRightTrim;
    int64_t mKind2GapCount = 0;
    int64_t mKind1GapCount = 0;
};

// Move-only; obtained from GetWriter and holding the writer lock for its
// life. Its destructor publishes, then notifies (configuration set, memory
// use, data added, done) on the destroying thread with no lock held.
class DigitalDataCollection2::Writer {
public:
    Writer(Writer&& other) noexcept;
    Writer& operator=(Writer&&) = delete;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    // Appends a record's samples; the newest run stays open. Ignored while
    // writing is not allowed and for a record without samples. A record
    // holding packed entries is converted to run entries. Requires a sampling
    // configuration and a collection that is not done (asserted). A record of
    // any length is taken: long ones are filed as several chunks cut at run
    // boundaries. Throws std::runtime_error "cannot write to a collection once
    // deletion has occurred from the end" after a back trim, and
    // std::invalid_argument for a gap record whose entries do not fit one slab.
    void PushBack(const DigitalData& data);
    // Files a pre-coded chunk as it is (after flushing the open run). Its
    // bytes are checked first: std::invalid_argument when they are malformed,
    // hold packed entries, do not cover the chunk's interval exactly, or the
    // chunk does not start where the previous one ended. Adopts the chunk's
    // sampling configuration when the collection has none; a different one is
    // an assertion.
    void PushBack(const RawDigitalData& data);

    // Once (asserted).
    void SetSamplingConfiguration(const SamplingConfiguration& configuration);
    // Only while no chunk is filed (asserted).
    void SetNextSampleNumber(int64_t sampleNumber);
    void SetWriteAllowed(bool allowed);
    // Once (asserted). Writing stops; the open run stays pending.
    void SetDone();
    // Files the pending chunk with its open run closed.
    void FlushPendingData();

private:
    friend class DigitalDataCollection2;
    explicit Writer(DigitalDataCollection2* collection);

    // Files a raw chunk whose entries (run entries only, covering `interval`
    // from `initial`) were checked and lie in the collection's arena. Throws
    // std::invalid_argument when it does not start where the last chunk ends.
    void FileRawChunk(std::span<const uint8_t> entries, const SampleInterval& interval,
                      Digital::BitState initial, const SamplingConfiguration& configuration);
    // Files a record's entries, which lie at `rleBlock` in the collection's
    // arena with kSpareRleBytes of room behind them: the newest run stays
    // open, except in a gap chunk of kind 1 or 2, which is filed at once.
    // REQUIRES: the readers mutex held; no pending chunk.
    void FileEntriesWithoutLock(uint8_t* rleBlock, uint64_t byteCount, Digital::BitState level,
                                uint8_t gapKind);
    // A loaded record (a chunk with a gap kind): the open run is closed
    // first, then as FileEntriesWithoutLock.
    void FileLoadedRecord(uint8_t* rleBlock, uint64_t byteCount, Digital::BitState level, uint8_t gapKind);

    bool mDoneChanged = false;
    bool mSamplingConfigurationChanged = false;
    bool mDataChanged = false;
    DigitalDataCollection2* mCollection;
    std::optional<HeaderMap::Writer> mHeaderWriter;
};

// A consistent snapshot; move-only. Reading it takes no lock. It keeps its
// chunks in memory until destroyed. Iterators point at it and must not
// outlive it (or survive its move).
class DigitalDataCollection2::Reader {
public:
    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&& other) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    // The samples this reader covers, trims applied.
    [[nodiscard]] SampleInterval GetSampleInterval() const;
    // Zero times when the collection had no sampling configuration.
    [[nodiscard]] GraphInterval GetGraphInterval() const;
    // The collection's sampling configuration when the reader was made; empty
    // when it had none.
    [[nodiscard]] const std::optional<SamplingConfiguration>& GetSamplingConfiguration() const;

    [[nodiscard]] EdgeIterator EdgeBegin() const;
    [[nodiscard]] EdgeIterator EdgeEnd() const;
    // The run that holds `sampleNumber` (starting no earlier than the reader's
    // first sample), or EdgeEnd() outside the reader's interval.
    [[nodiscard]] EdgeIterator FindEdge(int64_t sampleNumber) const;

private:
    friend class DigitalDataCollection2;
    friend class EdgeIterator;
    Reader(DigitalDataCollection2* collection, HeaderMap::Reader mapReader,
           SampleInterval sampleInterval, std::optional<PendingData> pendingData,
           std::optional<SamplingConfiguration> samplingConfiguration);

    DigitalDataCollection2* mCollection = nullptr;
    HeaderMap::Reader mMapReader;
    SampleInterval mSampleInterval;
    std::optional<PendingData> mPendingData;
    std::optional<SamplingConfiguration> mSamplingConfiguration;
};

// Stands on one run of a reader and steps from run boundary to run boundary,
// across chunks and into the reader's pending copy. Copyable; compared by
// sample number. Within a chunk the level always changes at an edge; at a
// chunk boundary next to a gap or raw chunk it may not, so consumers that
// need transitions compare Bit().
//
// The iterator keeps the run entries of the chunk it stands in (mBlock,
// mBlockSize) and that chunk's gap kind, so a step inside a chunk and the gap
// questions read no chunk header. The blocks hold complete run entries only,
// so they are decoded without bounds checks.
class DigitalDataCollection2::EdgeIterator {
public:
    EdgeIterator() = default;

    // To the next edge. False at the reader's end (the sample number is then
    // the end), or when the next edge would pass `limit` (this iterator then
    // becomes a copy of the limit; landing exactly on it continues).
    bool Next(const EdgeIterator* limit = nullptr)
    {
        const int64_t next = mSampleNumber + mRunLength;
        if (mRleOffset < mBlockSize && next < mEnd && (limit == nullptr || next <= limit->mSampleNumber)) {
            mSampleNumber = next;
            mBitState = Digital::Opposite(mBitState);
            mRunLength = Digital::DecodeRunEntry(mBlock, mRleOffset);
            return true;
        }
        return NextFromChunkEnd(limit);
    }

    // Steps forward until the current run holds `sampleNumber` (no step when
    // it holds it already or lies after it). False when the reader ends first.
    bool AdvanceTo(int64_t sampleNumber)
    {
        return mSampleNumber + mRunLength > sampleNumber || WalkTo(sampleNumber);
    }

    // Up to `capacity` steps of Next that stay inside the current chunk and
    // land before `endSample` (and before the reader's end), with the sample
    // number of each edge reached written to `edges`. Returns the steps
    // taken: 0 on the last run of a chunk, where Next crosses into the next
    // one. Every edge inside a chunk changes the level.
    size_t NextInChunk(int64_t* edges, size_t capacity, int64_t endSample);

    [[nodiscard]] int64_t GetSampleNumber() const { return mSampleNumber; }
    [[nodiscard]] Digital::BitState Bit() const { return mBitState; }
    // Samples from the current edge to the next run boundary.
    [[nodiscard]] int64_t GetRunLength() const { return mRunLength; }
    // The time of the current edge; the reader must have a configuration.
    [[nodiscard]] GraphTime GetGraphTime() const;
    // The current chunk is a filed gap chunk.
    [[nodiscard]] bool IsGap() const { return mGapKind != 0; }
    // The current run belongs to a stored chunk whose flags byte is nonzero
    // (pushed from a record with DigitalData::SetFlags); false in the open
    // tail. Asked of an iterator that stands on a run.
    [[nodiscard]] bool IsFlagged() const { return IsGap(); }
    // The gap kind of a gap run's chunk (1 or 2); 0 for recorded samples.
    [[nodiscard]] uint8_t GetGapKind() const { return mGapKind; }
    [[nodiscard]] int64_t GetGapCount() const;
    [[nodiscard]] int64_t GetKind1GapCount() const;
    [[nodiscard]] int64_t GetKind2GapCount() const;

    [[nodiscard]] bool operator==(const EdgeIterator& other) const
    {
        return mSampleNumber == other.mSampleNumber;
    }
    [[nodiscard]] auto operator<=>(const EdgeIterator& other) const
    {
        return mSampleNumber <=> other.mSampleNumber;
    }

private:
    friend class Reader;
    [[nodiscard]] const PackedDigitalData& CurrentHeader() const;
    [[nodiscard]] bool InPendingCopy() const;
    // Next once the current chunk's entries are used up (or at the end, or
    // at the limit): into the next chunk, the pending copy or its open run.
    bool NextFromChunkEnd(const EdgeIterator* limit);
    // AdvanceTo once a step is due.
    bool WalkTo(int64_t sampleNumber);
    // Takes `bytes` as the current block with the chunk's gap kind.
    void EnterBlock(std::span<const uint8_t> bytes, uint8_t gapKind)
    {
        mBlock = bytes.data();
        mBlockSize = bytes.size();
        mGapKind = gapKind;
    }

    int64_t mSampleNumber = 0;
    int64_t mEnd = 0;
    int64_t mRunLength = 0;
    const uint8_t* mBlock = nullptr;
    uint64_t mBlockSize = 0;
    uint64_t mRleOffset = 0;
    Digital::BitState mBitState = Digital::BitState::Low;
    uint8_t mGapKind = 0;
    const Reader* mReader = nullptr;
    HeaderMap::Iterator mChunk;
};

} // namespace Varnel::Graph
