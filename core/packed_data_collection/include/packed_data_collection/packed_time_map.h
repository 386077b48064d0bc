#pragma once

// The ordered store under every sample collection: an append-only sequence of
// chunk records, each filed under a key that gives the chunk's place on the
// collection's axis, with one writer at a time and any number of readers.
//
// Layout: mKeys[i] is the key of the record *mValues[i]; records live in
// mPackedArena, one contiguous block each, in append order. Running indexes
// as in FixedDeque. Keys are non-decreasing (the owner keeps the order).
// The end of a record on the key axis (exclusive) is PackedRecordEnd(record),
// found by argument-dependent lookup next to the record type.
//
// Published end: readers see only [mReleaseBeforeIndex, mPublishedEnd) as it
// was when they were made; a writer publishes its appends when destroyed (or
// with Publish). Data leaves memory only when no registered reader covers it
// and it lies before the release point or at/after the published end; until
// then its bytes are counted apart (ReaderHeldBytes), so that an owner can
// count what it keeps whatever reader still holds what it gave up.
//
// Locks: mAllocationsMutex is held by the one Writer for its whole life;
// mReadersMutex guards the reader table, mReleaseBeforeIndex and
// mNextReaderId. Lock order: mAllocationsMutex, then mReadersMutex;
// ReleaseUnreadData takes both together without deadlock. The release
// callbacks run with both held and must not take a writer or a reader of
// the same map.
//
// A reader may be destroyed by a thread that holds the map's writer (or
// LockAllocations): its destructor never waits for mAllocationsMutex. When
// that mutex is busy, the release is left pending and done by the holder's
// own release (a writer's end, a running ReleaseUnreadData) or, after
// LockAllocations, by the next release of the map.
//
// Records must be trivially destructible: slabs are freed without running
// destructors. A map is allocated with 128-byte alignment.

#include "packed_data_collection/deque_arena.h"
#include "packed_data_collection/fixed_deque.h"
#include "packed_data_collection/tracked_mutex.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace Varnel::Graph {

struct IndexInterval {
    uint64_t mBegin = 0;
    uint64_t mEnd = 0;
};

template <typename Key, typename Packed>
class PackedTimeMap {
    static_assert(std::is_trivially_destructible_v<Packed>,
                  "records are freed a slab at a time without destructors");

public:
    using Iterator = typename FixedDeque<Packed*>::Iterator;
    using KeyIterator = typename FixedDeque<Key>::Iterator;

    // A snapshot of [begin, end) registered with the map; move-only. Reading
    // records in its range takes no lock.
    class Reader {
    public:
        Reader() = default;
        Reader(Reader&& other) noexcept { *this = std::move(other); }
        Reader& operator=(Reader&& other) noexcept
        {
            if (this != &other) {
                Unregister();
                mMap = std::exchange(other.mMap, nullptr);
                mId = std::exchange(other.mId, 0);
                mKeyBegin = other.mKeyBegin;
                mKeyEnd = other.mKeyEnd;
                mBegin = other.mBegin;
                mEnd = other.mEnd;
            }
            return *this;
        }
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        ~Reader()
        {
            if (mMap != nullptr) {
                PackedTimeMap* map = mMap;
                Unregister();
                map->ReleaseUnreadDataUnlessBusy();
            }
        }

        [[nodiscard]] Iterator Begin() const
        {
            VARNEL_ASSERT(mMap != nullptr);
            return mBegin;
        }
        [[nodiscard]] Iterator End() const
        {
            VARNEL_ASSERT(mMap != nullptr);
            return mEnd;
        }
        [[nodiscard]] IndexInterval GetIndexInterval() const
        {
            VARNEL_ASSERT(mMap != nullptr);
            return {mBegin.Index(), mEnd.Index()};
        }

        // The first record that ends after k.
        [[nodiscard]] Iterator FindIntersectingLowerBound(const Key& k) const
        {
            VARNEL_ASSERT(mMap != nullptr);
            const KeyIterator found = std::lower_bound(mKeyBegin, mKeyEnd, k);
            Iterator position = mBegin + static_cast<int64_t>(found - mKeyBegin);
            if (position != mBegin) {
                Iterator previous = position - 1;
                if (k < PackedRecordEnd(**previous)) {
                    return previous;
                }
            }
            return position;
        }

        // The first record whose key is not below k.
        [[nodiscard]] Iterator FindIntersectingUpperBound(const Key& k) const
        {
            VARNEL_ASSERT(mMap != nullptr);
            const KeyIterator found = std::lower_bound(mKeyBegin, mKeyEnd, k);
            return mBegin + static_cast<int64_t>(found - mKeyBegin);
        }

        // The record that contains k, or End().
        [[nodiscard]] Iterator FindContaining(const Key& k) const
        {
            VARNEL_ASSERT(mMap != nullptr);
            return FindContainingIn(mKeyBegin, mKeyEnd, mBegin, mEnd, k);
        }

        // Keeps the record filed next after this reader's range in memory
        // for the reader's life as well: for an owner whose reader holds a
        // copy of what that record will be (a collection's open chunk).
        // REQUIRES: inside the GetReader callback that made this reader.
        void CoverNextRecord() const
        {
            VARNEL_ASSERT(mMap != nullptr);
            VARNEL_ASSERT(mMap->mReadersMutex.HeldByCurrentThread(),
                          "the readers mutex must be held by the caller");
            mMap->mReaders.at(mId).mEnd = mEnd.Index() + 1;
        }

    private:
        friend class PackedTimeMap;

        void Unregister()
        {
            if (mMap == nullptr) {
                return;
            }
            {
                std::lock_guard lock(mMap->mReadersMutex);
                mMap->mReaders.erase(mId);
            }
            mMap = nullptr;
            mId = 0;
        }

        PackedTimeMap* mMap = nullptr;
        uint64_t mId = 0;
        KeyIterator mKeyBegin;
        KeyIterator mKeyEnd;
        Iterator mBegin;
        Iterator mEnd;
    };

    // The one writer; holds mAllocationsMutex for its whole life. Move-only.
    class Writer {
    public:
        Writer(Writer&& other) noexcept
            : mMap(std::exchange(other.mMap, nullptr)),
              mAllocationsLock(std::move(other.mAllocationsLock)),
              mEndIndex(other.mEndIndex)
        {
        }
        Writer& operator=(Writer&&) = delete;
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;
        ~Writer()
        {
            if (mMap == nullptr) {
                return;
            }
            VARNEL_ASSERT(mAllocationsLock.owns_lock());
            mMap->mPublishedEnd.store(mEndIndex, std::memory_order_release);
            mAllocationsLock.unlock();
            mMap->ReleaseUnreadData();
        }

        // Every stored record, unpublished appends included.
        [[nodiscard]] Iterator Begin() const
        {
            VARNEL_ASSERT(mMap != nullptr);
            return mMap->mValues.Begin();
        }
        [[nodiscard]] Iterator End() const
        {
            VARNEL_ASSERT(mMap != nullptr);
            return mMap->mValues.End();
        }

        // Files `record` under `key`; not visible to readers until published.
        // Throws std::runtime_error after a release from the back.
        void PushBack(const Key& key, Packed&& record)
        {
            VARNEL_ASSERT(mMap != nullptr);
            if (mMap->mDeletedFromEnd) {
                throw std::runtime_error(
                    "cannot write to a collection once deletion has occurred from the end");
            }
            void* block = mMap->mPackedArena.AllocateContiguous(sizeof(Packed));
            Packed* stored = new (block) Packed(std::move(record));
            mMap->mKeys.PushBack(key);
            mMap->mValues.PushBack(stored);
            ++mEndIndex;
        }

        // Makes every record appended so far visible to readers made from now on.
        void Publish()
        {
            VARNEL_ASSERT(mMap != nullptr);
            mMap->mPublishedEnd.store(mEndIndex, std::memory_order_release);
        }

        // Locks the map's readers mutex, as the two releases below require.
        [[nodiscard]] std::unique_lock<TrackedMutex> LockReaders() const
        {
            VARNEL_ASSERT(mMap != nullptr);
            return std::unique_lock<TrackedMutex>(mMap->mReadersMutex);
        }

        // Records before `it` are offered to no new reader and leave memory
        // once no reader covers them. The release point never moves back.
        // REQUIRES: the calling thread holds the map's readers mutex (through
        // LockReaders, or inside a GetReader callback). Every caller follows
        // this rule; it is asserted.
        void ReleaseBeforeWithoutLock(Iterator it)
        {
            VARNEL_ASSERT(mMap != nullptr);
            VARNEL_ASSERT(mMap->mReadersMutex.HeldByCurrentThread(),
                          "the readers mutex must be held by the caller");
            mMap->mReleaseBeforeIndex = std::max(mMap->mReleaseBeforeIndex, it.Index());
        }

        // Records at and after `it` leave memory once no reader covers them;
        // no append is accepted from then on.
        // REQUIRES: the calling thread holds the map's readers mutex (as above).
        void ReleaseAtAndAfterWithoutLock(Iterator it)
        {
            VARNEL_ASSERT(mMap != nullptr);
            VARNEL_ASSERT(mMap->mReadersMutex.HeldByCurrentThread(),
                          "the readers mutex must be held by the caller");
            mMap->mDeletedFromEnd = true;
            mEndIndex = it.Index();
        }

        // The record that contains k among those a reader made now would see
        // (the writer's appends included), or nothing.
        // REQUIRES: the calling thread holds the map's readers mutex (as above).
        [[nodiscard]] std::optional<Iterator> FindContainingWithoutLock(const Key& k) const
        {
            VARNEL_ASSERT(mMap != nullptr);
            VARNEL_ASSERT(mMap->mReadersMutex.HeldByCurrentThread(),
                          "the readers mutex must be held by the caller");
            const uint64_t begin = std::max(mMap->mReleaseBeforeIndex, mMap->mKeys.BeginIndex());
            if (begin >= mEndIndex) {
                return std::nullopt;
            }
            const Iterator end = mMap->mValues.At(mEndIndex);
            const Iterator found =
                FindContainingIn(mMap->mKeys.At(begin), mMap->mKeys.At(mEndIndex), mMap->mValues.At(begin), end, k);
            if (found == end) {
                return std::nullopt;
            }
            return found;
        }

        // Whether a registered reader's range holds the record at `it`: one
        // no reader holds may be changed in place (EditWithoutLock).
        // REQUIRES: the calling thread holds the map's readers mutex (as above).
        [[nodiscard]] bool IsReadWithoutLock(Iterator it) const
        {
            VARNEL_ASSERT(mMap != nullptr);
            VARNEL_ASSERT(mMap->mReadersMutex.HeldByCurrentThread(),
                          "the readers mutex must be held by the caller");
            return std::any_of(mMap->mReaders.begin(), mMap->mReaders.end(), [&](const auto& reader) {
                return reader.second.mBegin <= it.Index() && it.Index() < reader.second.mEnd;
            });
        }

        // The record at `it`, for the owner to change in place, filed from now
        // on under `key`: the changed record's place on the axis, which must
        // keep the keys in order (its end must not pass the next key). Only a
        // record that no reader holds (asserted) and that is not released.
        // REQUIRES: the calling thread holds the map's readers mutex (as above).
        [[nodiscard]] Packed& EditWithoutLock(Iterator it, const Key& key)
        {
            VARNEL_ASSERT(mMap != nullptr);
            VARNEL_ASSERT(mMap->mReadersMutex.HeldByCurrentThread(),
                          "the readers mutex must be held by the caller");
            VARNEL_ASSERT(mMap->mReleaseBeforeIndex <= it.Index() && it.Index() < mEndIndex,
                          "only a record that is not released may change");
            VARNEL_ASSERT(!IsReadWithoutLock(it), "a record a reader holds must not change");
            mMap->mKeys[it.Index()] = key;
            return **it;
        }

    private:
        friend class PackedTimeMap;
        explicit Writer(PackedTimeMap* map)
            : mMap(map),
              mAllocationsLock(map->mAllocationsMutex),
              mEndIndex(map->mPublishedEnd.load(std::memory_order_acquire))
        {
        }

        PackedTimeMap* mMap;
        std::unique_lock<std::mutex> mAllocationsLock;
        uint64_t mEndIndex;
    };

    PackedTimeMap(uint64_t capacity, std::shared_ptr<Slab::Manager> allocator)
        : mKeys(capacity), mValues(capacity), mPackedArena(std::move(allocator))
    {
    }
    PackedTimeMap(const PackedTimeMap&) = delete;
    PackedTimeMap& operator=(const PackedTimeMap&) = delete;

    // Records released from the front free their bytes within the record
    // slab too (DequeArena::SetFreeWithinSlabs). Set by the owner right
    // after construction.
    void SetFreeWithinSlabs(bool freeWithin) { mPackedArena.SetFreeWithinSlabs(freeWithin); }

    // Told after records leave from the front: the first record that stays,
    // or null when none does. Set once by the owner right after construction.
    std::function<void(Packed*)> mOnReleaseBefore;
    // Told after records leave from the back: the first released record.
    std::function<void(Packed*)> mOnReleaseAtAndAfter;
    // The bytes a record holds outside the map (in its owner's arenas), for
    // ReaderHeldBytes; none when unset. Set once by the owner right after
    // construction.
    std::function<uint64_t(const Packed&)> mRecordDataBytes;
    // Told when ReaderHeldBytes changed and no record left (the release
    // callbacks above are told instead when one did). Runs as they do.
    std::function<void()> mOnReaderHeldBytesChanged;

    // Blocks while another writer exists.
    [[nodiscard]] Writer GetWriter() { return Writer(this); }

    // Registers a reader over [release point, published end) and calls
    // `onRegistered` with it while still holding the readers mutex.
    [[nodiscard]] Reader GetReader(const std::function<void(const Reader&)>& onRegistered)
    {
        std::lock_guard lock(mReadersMutex);
        const uint64_t begin = mReleaseBeforeIndex;
        const uint64_t end = mPublishedEnd.load(std::memory_order_acquire);
        Reader reader;
        reader.mMap = this;
        reader.mId = mNextReaderId++;
        reader.mKeyBegin = mKeys.At(begin);
        reader.mKeyEnd = mKeys.At(end);
        reader.mBegin = mValues.At(begin);
        reader.mEnd = mValues.At(end);
        mReaders.emplace(reader.mId, IndexInterval{begin, end});
        try {
            onRegistered(reader);
        } catch (...) {
            // Unregister here: the reader's destructor would wait for the
            // readers mutex this thread holds.
            mReaders.erase(reader.mId);
            reader.mMap = nullptr;
            throw;
        }
        return reader;
    }

    // The bytes of the live keys, values and records. Not the committed ring
    // pages and record slabs: those are committed in 2 MiB pages and whole
    // slabs, but take memory only where written, and counting them would
    // make a capture's buffer hold tens of MB less than its size.
    // REQUIRES: the allocations mutex held (by a writer, LockAllocations, or
    // inside a release callback).
    [[nodiscard]] uint64_t MemoryUsageBytes() const
    {
        return mKeys.UsedBytes() + mValues.UsedBytes() + mPackedArena.UsedBytes();
    }

    // The bytes of the records before the release point or past the
    // published end that stay in memory only because a reader still covers
    // them: their keys, values and records, and their mRecordDataBytes.
    // Counted in MemoryUsageBytes (and the owner's arenas) until they go.
    // REQUIRES: the allocations mutex held (as MemoryUsageBytes).
    [[nodiscard]] uint64_t ReaderHeldBytes() const { return mReaderHeldBytes; }

    // Waits for the writer, like GetWriter, without becoming one.
    [[nodiscard]] std::unique_lock<std::mutex> LockAllocations()
    {
        return std::unique_lock<std::mutex>(mAllocationsMutex);
    }

    // Frees what no reader and no release point needs; runs the release
    // callbacks on this thread with both mutexes held. Waits for the writer:
    // the calling thread must not hold it.
    void ReleaseUnreadData()
    {
        do {
            mReleasePending.store(false, std::memory_order_seq_cst);
            std::scoped_lock lock(mAllocationsMutex, mReadersMutex);
            ReleaseWithBothLocksHeld();
        } while (mReleasePending.load(std::memory_order_seq_cst));
    }

    // As ReleaseUnreadData when the allocations mutex is free; otherwise marks
    // the release pending for the thread that holds it and returns at once.
    // Safe on a thread that holds the writer.
    void ReleaseUnreadDataUnlessBusy()
    {
        // Set before trying the lock: a holder that made this try fail checks
        // the flag only after it unlocks, so it cannot miss the request.
        mReleasePending.store(true, std::memory_order_seq_cst);
        while (mReleasePending.load(std::memory_order_seq_cst)) {
            std::unique_lock allocations(mAllocationsMutex, std::try_to_lock);
            if (!allocations.owns_lock()) {
                return;
            }
            mReleasePending.store(false, std::memory_order_seq_cst);
            std::lock_guard readers(mReadersMutex);
            ReleaseWithBothLocksHeld();
        }
    }

private:
    // The record of [begin, end) that contains k, or end; the keys of those
    // records are [keyBegin, keyEnd).
    [[nodiscard]] static Iterator FindContainingIn(KeyIterator keyBegin, KeyIterator keyEnd, Iterator begin,
                                                   Iterator end, const Key& k)
    {
        const KeyIterator found = std::upper_bound(keyBegin, keyEnd, k);
        if (found == keyBegin) {
            return end;
        }
        Iterator previous = begin + static_cast<int64_t>(found - keyBegin - 1);
        if (!(k < PackedRecordEnd(**previous))) {
            return end;
        }
        return previous;
    }

    // REQUIRES: both mutexes held.
    void ReleaseWithBothLocksHeld()
    {
        const uint64_t b = mKeys.BeginIndex();
        const uint64_t e = mKeys.EndIndex();
        const uint64_t published = mPublishedEnd.load(std::memory_order_acquire);
        // Nothing released stays then, so nothing is held for readers.
        if (b >= mReleaseBeforeIndex && published >= e) {
            return;
        }
        uint64_t keepFrom = mReleaseBeforeIndex;
        uint64_t keepTo = published;
        for (const auto& [id, interval] : mReaders) {
            keepFrom = std::min(keepFrom, interval.mBegin);
            keepTo = std::max(keepTo, interval.mEnd);
        }
        const bool front = b < keepFrom;
        const bool back = keepTo < e;
        Packed* firstKept = nullptr;
        if (front) {
            mKeys.EraseBegin(keepFrom - b);
            if (keepFrom < e) {
                firstKept = mValues[keepFrom];
                mPackedArena.FreeBefore(firstKept);
            } else {
                mPackedArena.Clear();
            }
            // The rings first: the callback's count of the memory used
            // (MemoryUsageBytes) sees what stays.
            mValues.EraseBegin(keepFrom - b);
        }
        Packed* firstReleased = nullptr;
        if (back) {
            mKeys.EraseEnd(e - keepTo);
            firstReleased = mValues[keepTo];
            mPackedArena.FreeAfter(firstReleased);
            mValues.EraseEnd(e - keepTo);
        }
        const uint64_t readerHeld = mReaderHeldBytes;
        CountReaderHeldBytes(published);
        if (front && mOnReleaseBefore) {
            mOnReleaseBefore(firstKept);
        }
        if (back && mOnReleaseAtAndAfter) {
            mOnReleaseAtAndAfter(firstReleased);
        }
        if (!front && !back && readerHeld != mReaderHeldBytes && mOnReaderHeldBytesChanged) {
            mOnReaderHeldBytesChanged();
        }
    }

    // Recounts ReaderHeldBytes from the records that stay: those before the
    // release point and from the published end on. A range counted before
    // is not counted again while it stays the same.
    // REQUIRES: both mutexes held.
    void CountReaderHeldBytes(uint64_t published)
    {
        const uint64_t b = mKeys.BeginIndex();
        const uint64_t e = mKeys.EndIndex();
        const IndexInterval before{b, std::clamp(mReleaseBeforeIndex, b, e)};
        const IndexInterval after{std::clamp(published, before.mEnd, e), e};
        const auto same = [](const IndexInterval& x, const IndexInterval& y) {
            return x.mBegin == y.mBegin && x.mEnd == y.mEnd;
        };
        if (same(before, mReaderHeldBefore) && same(after, mReaderHeldAfter)) {
            return;
        }
        uint64_t bytes = 0;
        for (const IndexInterval& range : {before, after}) {
            for (uint64_t index = range.mBegin; index < range.mEnd; ++index) {
                bytes += sizeof(Key) + sizeof(Packed*) + sizeof(Packed);
                if (mRecordDataBytes) {
                    bytes += mRecordDataBytes(*mValues[index]);
                }
            }
        }
        mReaderHeldBefore = before;
        mReaderHeldAfter = after;
        mReaderHeldBytes = bytes;
    }

    alignas(128) FixedDeque<Key> mKeys;
    alignas(128) FixedDeque<Packed*> mValues;
    alignas(128) std::mutex mAllocationsMutex;  // held by the writer; guards the rings and the arena
    bool mDeletedFromEnd = false;
    DequeArena mPackedArena;
    // ReaderHeldBytes and the index ranges it counts; guarded by both mutexes
    // for writing, by mAllocationsMutex for reading.
    uint64_t mReaderHeldBytes = 0;
    IndexInterval mReaderHeldBefore;
    IndexInterval mReaderHeldAfter;
    alignas(128) TrackedMutex mReadersMutex;  // guards the three members below
    std::unordered_map<uint64_t, IndexInterval> mReaders;
    uint64_t mReleaseBeforeIndex = 0;
    uint64_t mNextReaderId = 1;
    alignas(128) std::atomic<uint64_t> mPublishedEnd{0};
    // Set by a reader's destruction that found the allocations mutex busy.
    std::atomic<bool> mReleasePending{false};
};

} // namespace Varnel::Graph
