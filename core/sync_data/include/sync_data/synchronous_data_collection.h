#pragma once

// Append-only chunked collections with registered readers and deferred
// release.
//
// Detail::DataCollectionInternals<E> stores elements of type E in a sparse
// 64-bit index space (Detail::ChunkTable), keeps the index ranges of live
// readers and frees only what no reader and no owner limit still needs.
// SynchronousDataCollection<T> stores SampleData<T> chunks whose sample
// numbers follow each other and adds trims by sample number.
//
// Index invariants (all indices uint64, compared unsigned):
//   mBeginIndex <= mOldestIndexToKeep <= mEndIndex, and, when a keep end is
//   set, mOldestIndexToKeep <= mKeepEndIndex.
//   Stored elements are [mBeginIndex, mEndIndex). New readers get
//   [mOldestIndexToKeep, min(mKeepEndIndex, mEndIndex)).
//   mKeepEndIndex is one past the newest index the owner keeps; a keep end of
//   mOldestIndexToKeep (possibly 0) means that no element is kept at all.
//   Once mKeepEndIndex <= mEndIndex no element can be appended.
//
// Locks: mMutex guards the indices, the reader map and the trims and is held
// only for short sections (and for the whole of a push, including the size
// callback). mReleaseMutex lets one release run at a time. Lock order: a
// wrapper's own mutex, then mReleaseMutex, then mMutex. The release callback
// and the size callbacks of a release run without mMutex; the size callback
// of a push runs with mMutex held, so no size callback may call back into the
// collection.
//
// Always owned by a std::shared_ptr (std::make_shared): readers hold a weak
// reference and fail cleanly once the collection is gone.
//
// The member bodies are in synchronous_data_collection_impl.h, which only
// the translation units that instantiate a collection include.

#include "varnel_base/graph_time.h"

#include "sync_data/detail/chunk_table.h"

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace Varnel::Graph {

// One chunk and the sample numbers it covers, end exclusive.
template <typename T>
struct SampleData {
    std::shared_ptr<const T> mData;
    SampleInterval mSampleInterval;
};

namespace Detail {

template <typename E>
concept HasSampleInterval = requires(const E& e) {
    { e.mSampleInterval } -> std::convertible_to<SampleInterval>;
};

template <typename E>
class DataCollectionInternals : public std::enable_shared_from_this<DataCollectionInternals<E>> {
public:
    struct Configuration {
        // Told the signed change of the bytes held: positive after a push,
        // negative (the released sum) after a release.
        std::function<void(int64_t)> mSizeChangedCallback;
        // Bytes one element accounts for; empty: elements count as 0 and a
        // push does not call mSizeChangedCallback.
        std::function<int64_t(const E&)> mGetSize;
        // Called when data may have become releasable. Empty: the collection
        // runs ReleaseUnreferencedData at once on the calling thread. An owner
        // may instead wake a task that calls ReleaseUnreferencedData.
        std::function<void(const DataCollectionInternals&)> mReleaseCallback;
    };

    // A registered snapshot of an index range; move-only. Reads take no lock:
    // the range was stored before the reader registered and stays stored
    // until it unregisters. One thread at a time.
    class Reader {
    public:
        Reader() = default;
        Reader(Reader&& other) noexcept;
        Reader& operator=(Reader&& other) noexcept;
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        // Unregisters when the collection still exists; a failure there ends
        // the program.
        ~Reader();

        // Throws std::range_error "Attempt to call DataCollection::Reader::
        // operator[] with out of bounds index" outside [begin, end), and
        // std::runtime_error "Attempted to use Reader when its data collection
        // has been destroyed." once the collection is gone.
        [[nodiscard]] const E& operator[](uint64_t index) const;

        // The index of the element that contains `sampleNumber` (the last one
        // beginning at or before it). Throws std::range_error "Provided
        // SampleNumber is out of range for this Reader" outside the reader's
        // sample interval, and the destroyed-collection error.
        [[nodiscard]] uint64_t FindIndex(int64_t sampleNumber) const
            requires HasSampleInterval<E>;

        // The sample numbers the reader covers, trims applied; {0, 0} when
        // empty (and always for collections of other elements).
        [[nodiscard]] SampleInterval GetSampleInterval() const { return mSampleInterval; }
        [[nodiscard]] uint64_t GetBeginIndex() const { return mBeginIndex; }
        [[nodiscard]] uint64_t GetEndIndex() const { return mEndIndex; }
        [[nodiscard]] bool Empty() const { return mBeginIndex == mEndIndex; }
        [[nodiscard]] uint64_t GetId() const { return mId; }

    private:
        friend class DataCollectionInternals;
        void Release() noexcept;

        uint64_t mId = 0;
        uint64_t mBeginIndex = 0;
        uint64_t mEndIndex = 0;
        std::weak_ptr<DataCollectionInternals> mCollection;
        SampleInterval mSampleInterval;
    };

    explicit DataCollectionInternals(const Configuration& configuration);
    DataCollectionInternals(const DataCollectionInternals&) = delete;
    DataCollectionInternals& operator=(const DataCollectionInternals&) = delete;
    // Releases every stored element as a front release (the size callback
    // still hears of it), then frees the table.
    virtual ~DataCollectionInternals();

    // The lock that PushBack requires.
    [[nodiscard]] std::unique_lock<std::mutex> Lock() const
    {
        return std::unique_lock<std::mutex>(mMutex);
    }

    // Appends at the end index. REQUIRES: the caller holds mMutex (Lock()).
    // Throws std::runtime_error "Cannot push beyond the newest index to keep"
    // once the owner cut the back; nothing changes then.
    void PushBack(E&& element);

    // Registers a reader over [oldest index to keep, keep end or end index).
    [[nodiscard]] Reader RegisterReader();

    // New readers start at `index`; the limit only moves forward and never
    // past the keep end. Throws std::runtime_error "attempted to release data
    // we do not have" when `index` is beyond the end index (nothing changes).
    // Then calls the release callback.
    void SetOldestIndexToKeep(uint64_t index);
    // Keeps nothing after `index`; the limit only moves backward. From then on
    // no element can be appended. Then calls the release callback.
    void SetNewestIndexToKeep(uint64_t index);

    // Frees the elements that no reader and no limit keeps. Serialised by
    // mReleaseMutex; runs on the calling thread.
    void ReleaseUnreferencedData();

    // Forgets a reader; called by the reader's destructor. Throws
    // std::runtime_error "UnregisterReader was called with an unknown id".
    // Calls the release callback when the reader held data back.
    void UnregisterReader(uint64_t id);

    // {begin of the first stored element, end of the last}; {0, 0} when
    // nothing is stored. Trims are not applied.
    [[nodiscard]] SampleInterval GetSampleInterval() const
        requires HasSampleInterval<E>;

    // The bytes held (sum of mGetSize over stored elements). Lock-free.
    [[nodiscard]] int64_t GetSizeInBytes() const { return mSize.load(); }
    // Leaves of the element table currently allocated.
    [[nodiscard]] uint64_t AllocatedLeafCount() const;
    // Stored elements [begin, end): the front and back already freed are gone.
    [[nodiscard]] uint64_t GetStoredBeginIndex() const;
    [[nodiscard]] uint64_t GetStoredEndIndex() const;

protected:
    // Lowers the keep end to `endIndex` (exclusive), clamped to at least the
    // oldest index to keep; only moves backward. Calls the release callback.
    void LimitKeepEnd(uint64_t endIndex);
    // REQUIRES: mMutex held. Registers [begin, end) with `interval`.
    Reader RegisterReaderLocked(SampleInterval interval, uint64_t begin, uint64_t end);
    // REQUIRES: mMutex held. The range new readers get.
    [[nodiscard]] uint64_t ReaderEndLocked() const;
    // REQUIRES: mMutex held.
    [[nodiscard]] uint64_t OldestIndexToKeepLocked() const { return mOldestIndexToKeep; }
    [[nodiscard]] E& At(uint64_t index) const { return *static_cast<E*>(mTable.Slot(index)); }
    void CallReleaseCallback() { mReleaseCallback(*this); }

    mutable std::mutex mMutex;   // guards every index, mReaders and the trims of a wrapper
    std::mutex mReleaseMutex;    // one release at a time

private:
    struct IndexRange {
        uint64_t mBegin = 0;
        uint64_t mEnd = 0;
    };

    void ReleaseFront(uint64_t newBegin);
    void ReleaseBack(uint64_t newEnd);
    // Destroys the element at `index` and returns the size it accounted for.
    int64_t DestroyElement(uint64_t index);
    void AccountRelease(int64_t sum);

    std::map<uint64_t, IndexRange> mReaders;
    uint64_t mNextReaderId = 0;
    uint64_t mBeginIndex = 0;
    uint64_t mEndIndex = 0;
    uint64_t mOldestIndexToKeep = 0;
    std::optional<uint64_t> mKeepEndIndex;
    ChunkTable mTable;
    std::atomic<int64_t> mSize{0};
    std::function<void(int64_t)> mSizeChangedCallback;
    std::function<int64_t(const E&)> mGetSize;
    std::function<void(const DataCollectionInternals&)> mReleaseCallback;
};

} // namespace Detail

// Chunks of one kind of sample data (T is the chunk record: AnalogData,
// DigitalData) whose sample numbers follow each other. The wrappers (the
// analog and the digital collections) number the chunks; the collection does
// not check order or contiguity.
template <typename T>
class SynchronousDataCollection : public Detail::DataCollectionInternals<SampleData<T>> {
public:
    using Base = Detail::DataCollectionInternals<SampleData<T>>;
    using Configuration = typename Base::Configuration;
    using Reader = typename Base::Reader;

    explicit SynchronousDataCollection(const Configuration& configuration);
    ~SynchronousDataCollection() override;

    // Locking rule: PushBack takes mMutex itself; the caller must NOT hold it
    // (a wrapper may hold its own mutex, which comes first in the lock order).
    // Stores the chunk unless it ends at or before the left trim, begins after
    // the right trim or is empty; returns whether it was stored (a refused
    // chunk is dropped). Throws std::runtime_error "Cannot push beyond the
    // newest index to keep" for a chunk that passes the trims after the back
    // was cut.
    bool PushBack(SampleData<T>&& element);

    // A reader over the chunks new readers may see, its sample interval
    // narrowed to the trims.
    [[nodiscard]] Reader GetReader();

    // Samples before `sampleNumber` go once no reader covers them; the chunk
    // that contains it stays. The left trim only moves forward.
    void ReleaseBeforeThisSampleNumber(int64_t sampleNumber);
    // Samples after `sampleNumber` go; the sample itself stays readable
    // (readers then end at sampleNumber + 1). A sample before everything
    // stored keeps no chunk. The right trim only moves backward.
    void ReleaseAfterThisSampleNumber(int64_t sampleNumber);

    [[nodiscard]] std::optional<int64_t> GetLeftTrim() const;
    [[nodiscard]] std::optional<int64_t> GetRightTrim() const;

private:
    std::optional<int64_t> mLeftTrim;   // first sample kept; guarded by mMutex
    std::optional<int64_t> mRightTrim;  // last sample kept (inclusive); guarded by mMutex
};

} // namespace Varnel::Graph
