/*
 * Stores elements under growing indices in a ChunkTable and drops them from the front or the back
 * once the keep limits exclude them and no reader covers them. PushBack appends at mEndIndex, a
 * Reader registers an index range in mReaders, and trimming moves mOldestIndexToKeep up or
 * mKeepEndIndex down. Such a move, or the end of a reader that held data back, calls the release
 * callback, which by default runs ReleaseUnreferencedData. mMutex guards the indices and the
 * readers but is not held while elements are destroyed. SynchronousDataCollection translates
 * sample numbers into these indices.
 */
#pragma once

// Member bodies of the chunked collections. Included only by the translation
// units that instantiate them (explicitly, for the closed set of chunk types).

#include "sync_data/synchronous_data_collection.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace Varnel::Graph {
namespace Detail {

// ---- Reader ---------------------------------------------------------------

template <typename E>
DataCollectionInternals<E>::Reader::Reader(Reader&& other) noexcept
{
    *this = std::move(other);
}

// Drops the old registration before taking over the other one, so a reader stands for one id at a
// time. The source is left without a collection and with the range 0 to 0, so its destructor
// unregisters nothing and indexing it throws.
template <typename E>
typename DataCollectionInternals<E>::Reader&
DataCollectionInternals<E>::Reader::operator=(Reader&& other) noexcept
{
    if (this != &other) {
        Release();
        mId = other.mId;
        mBeginIndex = other.mBeginIndex;
        mEndIndex = other.mEndIndex;
        mCollection = std::move(other.mCollection);
        mSampleInterval = other.mSampleInterval;
        other.mCollection.reset();
        other.mBeginIndex = other.mEndIndex = 0;
        other.mSampleInterval = {};
    }
    return *this;
}

template <typename E>
DataCollectionInternals<E>::Reader::~Reader()
{
    Release();
}

template <typename E>
void DataCollectionInternals<E>::Reader::Release() noexcept
{
    // The strong reference taken here can turn out to be the last one; the collection is then
    // destroyed at the end of this block, after the reader has been unregistered.
    if (auto collection = mCollection.lock()) {
        // noexcept: an exception here ends the program.
        collection->UnregisterReader(mId);
    }
    mCollection.reset();
}

// Indices are those of the collection, not offsets into the reader: a reader over 5 to 8 accepts
// 5, 6 and 7. The returned reference is good for as long as this registration lasts.
template <typename E>
const E& DataCollectionInternals<E>::Reader::operator[](uint64_t index) const
{
    if (index < mBeginIndex || index >= mEndIndex) {
        throw std::range_error(
            "Attempt to call DataCollection::Reader::operator[] with out of bounds index");
    }
    auto collection = mCollection.lock();
    if (!collection) {
        throw std::runtime_error(
            "Attempted to use Reader when its data collection has been destroyed.");
    }
    // The registration keeps the element stored after the strong reference goes.
    return collection->At(index);
}

// Binary search that needs elements in ascending sample order. With begins 0, 100 and 250 and
// sample 120, element 1 begins early enough, so low becomes 2; element 2 begins too late, count
// drops to 0, and the result is 2 - 1 = 1. A sample in a hole between two elements yields the
// element before the hole.
template <typename E>
uint64_t DataCollectionInternals<E>::Reader::FindIndex(int64_t sampleNumber) const
    requires HasSampleInterval<E>
{
    if (sampleNumber < mSampleInterval.mBegin || sampleNumber >= mSampleInterval.mEnd) {
        throw std::range_error("Provided SampleNumber is out of range for this Reader");
    }
    auto collection = mCollection.lock();
    if (!collection) {
        throw std::runtime_error(
            "Attempted to use Reader when its data collection has been destroyed.");
    }
    // Upper bound: the first element that begins after the sample.
    uint64_t low = mBeginIndex;
    uint64_t count = mEndIndex - mBeginIndex;
    while (count > 0) {
        const uint64_t step = count / 2;
        const uint64_t middle = low + step;
        if (collection->At(middle).mSampleInterval.mBegin <= sampleNumber) {
            low = middle + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    // The interval check guarantees that an element begins at or before it.
    return low - 1;
}

// ---- Core -----------------------------------------------------------------

template <typename E>
DataCollectionInternals<E>::DataCollectionInternals(const Configuration& configuration)
    : mTable(sizeof(E)),
      mSizeChangedCallback(configuration.mSizeChangedCallback),
      mGetSize(configuration.mGetSize),
      mReleaseCallback(configuration.mReleaseCallback)
{
    // A supplied callback replaces this direct release, so trimmed data then stays in memory until
    // ReleaseUnreferencedData is run or the collection is destroyed. The lambda captures this,
    // which ties it to the object's address.
    if (!mReleaseCallback) {
        mReleaseCallback = [this](const DataCollectionInternals&) { ReleaseUnreferencedData(); };
    }
}

template <typename E>
DataCollectionInternals<E>::~DataCollectionInternals()
{
    // ReleaseFront locks mMutex itself, so the end index is copied out and the lock dropped first.
    // Readers hold weak references and can therefore outlive the collection; their later accesses
    // throw.
    uint64_t end = 0;
    {
        std::lock_guard lock(mMutex);
        end = mEndIndex;
    }
    ReleaseFront(end);
}

// Takes no lock of its own: SynchronousDataCollection calls it with mMutex held, so the size
// callback below also runs under that lock.
template <typename E>
void DataCollectionInternals<E>::PushBack(E&& element)
{
    // With a keep end of 5 and mEndIndex at 5, the new element would already lie outside the kept
    // range. This refusal also means that no push can reuse slots that ReleaseBack is emptying.
    if (mKeepEndIndex && *mKeepEndIndex <= mEndIndex) {
        throw std::runtime_error("Cannot push beyond the newest index to keep");
    }
    const uint64_t index = mEndIndex;
    E* stored = new (mTable.Slot(index)) E(std::move(element));
    mEndIndex = index + 1;
    // The slot at the end index is always allocated while pushes are possible.
    if (ChunkTable::StartsSegment(mEndIndex)) {
        // If the next segment cannot be allocated, the element is destroyed and the index
        // restored, so the collection is as it was before the call. The caller's element has been
        // moved from all the same.
        try {
            mTable.AllocatePath(mEndIndex);
        } catch (...) {
            stored->~E();
            mEndIndex = index;
            throw;
        }
    }
    if (mGetSize) {
        const int64_t size = mGetSize(*stored);
        mSize.fetch_add(size);
        if (mSizeChangedCallback) {
            mSizeChangedCallback(size);
        }
    }
}

template <typename E>
uint64_t DataCollectionInternals<E>::ReaderEndLocked() const
{
    // Elements from the keep end on may still be stored for older readers, but new readers must
    // not see them, or they would keep them alive further.
    return mKeepEndIndex ? std::min(*mKeepEndIndex, mEndIndex) : mEndIndex;
}

// Needs mMutex held. The collection must be owned by a shared_ptr, since otherwise the weak
// reference is empty and reads through the reader throw.
template <typename E>
typename DataCollectionInternals<E>::Reader
DataCollectionInternals<E>::RegisterReaderLocked(SampleInterval interval, uint64_t begin,
                                                 uint64_t end)
{
    Reader reader;
    reader.mId = mNextReaderId++;
    reader.mBeginIndex = begin;
    reader.mEndIndex = std::max(begin, end);
    reader.mCollection = this->weak_from_this();
    reader.mSampleInterval = interval;
    mReaders[reader.mId] = IndexRange{reader.mBeginIndex, reader.mEndIndex};
    return reader;
}

template <typename E>
typename DataCollectionInternals<E>::Reader DataCollectionInternals<E>::RegisterReader()
{
    std::lock_guard lock(mMutex);
    return RegisterReaderLocked({}, mOldestIndexToKeep, ReaderEndLocked());
}

// The limit only moves up; a lower or equal index changes nothing. With a keep end of 5, a request
// for 8 is cut to 4, provided 8 is not beyond mEndIndex, which throws.
template <typename E>
void DataCollectionInternals<E>::SetOldestIndexToKeep(uint64_t index)
{
    {
        std::lock_guard lock(mMutex);
        if (index > mEndIndex) {
            throw std::runtime_error("attempted to release data we do not have");
        }
        if (mKeepEndIndex) {
            // The newest kept element stays the oldest one kept at worst.
            index = std::min(index, *mKeepEndIndex == 0 ? 0 : *mKeepEndIndex - 1);
        }
        if (mOldestIndexToKeep >= index) {
            return;
        }
        mOldestIndexToKeep = index;
    }
    // Called after the lock is dropped, because the default callback takes mMutex again.
    CallReleaseCallback();
}

template <typename E>
void DataCollectionInternals<E>::SetNewestIndexToKeep(uint64_t index)
{
    // The inclusive index becomes an exclusive end by adding one, which would wrap to 0 for the
    // largest value and drop everything.
    if (index == std::numeric_limits<uint64_t>::max()) {
        return;  // keeps everything there can be
    }
    LimitKeepEnd(index + 1);
}

// The limit only moves down, and not below mOldestIndexToKeep. Together with the cut in
// SetOldestIndexToKeep this keeps the oldest index at or below the keep end, so front and back
// releases cannot cross.
template <typename E>
void DataCollectionInternals<E>::LimitKeepEnd(uint64_t endIndex)
{
    {
        std::lock_guard lock(mMutex);
        endIndex = std::max(endIndex, mOldestIndexToKeep);
        if (mKeepEndIndex && endIndex >= *mKeepEndIndex) {
            return;
        }
        mKeepEndIndex = endIndex;
    }
    CallReleaseCallback();
}

template <typename E>
void DataCollectionInternals<E>::UnregisterReader(uint64_t id)
{
    bool heldBack = false;
    {
        std::lock_guard lock(mMutex);
        auto it = mReaders.find(id);
        if (it == mReaders.end()) {
            throw std::runtime_error("UnregisterReader was called with an unknown id");
        }
        // Evaluated before the entry is erased. A reader whose range lies within the kept range
        // was not blocking a release, so its end needs no callback.
        heldBack = it->second.mBegin < mOldestIndexToKeep ||
                   (mKeepEndIndex && *mKeepEndIndex < it->second.mEnd);
        mReaders.erase(it);
    }
    if (heldBack) {
        CallReleaseCallback();
    }
}

// Works out both limits under mMutex, then destroys elements without it. With oldest index 5, keep
// end 6, mEndIndex 10 and a reader over 3 to 8, the front limit is 3 and the ceiling 8, so
// elements 8 and 9 go while 3 to 7 stay. mReleaseMutex keeps two such passes from destroying the
// same elements.
template <typename E>
void DataCollectionInternals<E>::ReleaseUnreferencedData()
{
    std::lock_guard releaseLock(mReleaseMutex);
    uint64_t front = 0;
    std::optional<uint64_t> backEnd;
    uint64_t first = 0;
    {
        std::lock_guard lock(mMutex);
        front = mOldestIndexToKeep;
        for (const auto& [id, range] : mReaders) {
            front = std::min(front, range.mBegin);
        }
        if (mKeepEndIndex) {
            uint64_t ceiling = *mKeepEndIndex;
            for (const auto& [id, range] : mReaders) {
                // An empty reader has no last element to protect, so it does not raise the
                // ceiling, although its begin index still holds back the front above.
                if (range.mBegin < range.mEnd) {
                    ceiling = std::max(ceiling, range.mEnd);
                }
            }
            if (ceiling < mEndIndex) {
                backEnd = ceiling;
            }
        }
        first = mBeginIndex;
    }
    if (first < front) {
        ReleaseFront(front);
    }
    if (backEnd) {
        ReleaseBack(*backEnd);
    }
}

template <typename E>
int64_t DataCollectionInternals<E>::DestroyElement(uint64_t index)
{
    E& element = At(index);
    // The size is read while the element still exists. mGetSize must report what it reported in
    // PushBack, or mSize drifts away from the stored total.
    const int64_t size = mGetSize ? mGetSize(element) : 0;
    element.~E();
    return size;
}

// Expects a negative sum, or 0 without mGetSize, so the callback hears once about a whole batch.
template <typename E>
void DataCollectionInternals<E>::AccountRelease(int64_t sum)
{
    mSize.fetch_add(sum);
    if (mSizeChangedCallback) {
        mSizeChangedCallback(sum);
    }
}

template <typename E>
void DataCollectionInternals<E>::ReleaseFront(uint64_t newBegin)
{
    uint64_t oldBegin = 0;
    {
        // The new begin is published before anything is destroyed, so methods that read
        // mBeginIndex under the lock no longer reach the outgoing elements.
        std::lock_guard lock(mMutex);
        oldBegin = mBeginIndex;
        mBeginIndex = newBegin;
    }
    if (oldBegin == newBegin) {
        return;
    }
    int64_t sum = 0;
    for (uint64_t i = oldBegin; i < newBegin; ++i) {
        sum -= DestroyElement(i);
        // A leaf is freed after its last slot has been emptied, for instance leaf 0 after index
        // 65535. A partly emptied leaf keeps its memory. The same test on the next 16 bits tells
        // when a whole third or second level is used up.
        if ((i & ChunkTable::kLowMask) == ChunkTable::kLowMask) {
            mTable.FreeLeaf(i);
            if (((i >> 16) & ChunkTable::kLowMask) == ChunkTable::kLowMask) {
                mTable.FreeThirdLevel(i);
                if (((i >> 32) & ChunkTable::kLowMask) == ChunkTable::kLowMask) {
                    mTable.FreeSecondLevel(i);
                }
            }
        }
    }
    AccountRelease(sum);
}

// The mirror of ReleaseFront. The slot at the new end may lose its leaf, which is acceptable
// because the keep end already blocks further pushes.
template <typename E>
void DataCollectionInternals<E>::ReleaseBack(uint64_t newEnd)
{
    uint64_t oldEnd = 0;
    {
        std::lock_guard lock(mMutex);
        oldEnd = mEndIndex;
        mEndIndex = newEnd;
    }
    if (oldEnd <= newEnd) {
        return;
    }
    int64_t sum = 0;
    // The spare leaf allocated ahead for the old end index, when nothing was
    // stored in it, is not visited by the loop.
    if ((oldEnd & ChunkTable::kLowMask) == 0) {
        mTable.FreeLeaf(oldEnd);
    }
    // Walks down from oldEnd - 1 to newEnd. From 131072 to 65530, leaf 2 was the spare freed
    // above, leaf 1 goes when index 65536 has been destroyed, and leaf 0 stays for the elements
    // below 65530.
    for (uint64_t i = oldEnd; i-- > newEnd;) {
        sum -= DestroyElement(i);
        if ((i & ChunkTable::kLowMask) == 0) {
            mTable.FreeLeaf(i);
            if (((i >> 16) & ChunkTable::kLowMask) == 0) {
                mTable.FreeThirdLevel(i);
                if (((i >> 32) & ChunkTable::kLowMask) == 0) {
                    mTable.FreeSecondLevel(i);
                }
            }
        }
    }
    AccountRelease(sum);
}

// Covers what is stored, including elements that a trim has excluded but a reader still holds.
// Unlike GetReader, it does not apply the trims.
template <typename E>
SampleInterval DataCollectionInternals<E>::GetSampleInterval() const
    requires HasSampleInterval<E>
{
    std::lock_guard lock(mMutex);
    if (mBeginIndex == mEndIndex) {
        return {};
    }
    return {At(mBeginIndex).mSampleInterval.mBegin, At(mEndIndex - 1).mSampleInterval.mEnd};
}

template <typename E>
uint64_t DataCollectionInternals<E>::AllocatedLeafCount() const
{
    std::lock_guard lock(mMutex);
    return mTable.AllocatedLeafCount();
}

template <typename E>
uint64_t DataCollectionInternals<E>::GetStoredBeginIndex() const
{
    std::lock_guard lock(mMutex);
    return mBeginIndex;
}

template <typename E>
uint64_t DataCollectionInternals<E>::GetStoredEndIndex() const
{
    std::lock_guard lock(mMutex);
    return mEndIndex;
}

} // namespace Detail

// ---- SynchronousDataCollection -------------------------------------------

template <typename T>
SynchronousDataCollection<T>::SynchronousDataCollection(const Configuration& configuration)
    : Base(configuration)
{
}

template <typename T>
SynchronousDataCollection<T>::~SynchronousDataCollection() = default;

// Returns false for chunks that are empty or lie wholly outside the trims. With left trim 100, a
// chunk 50 to 100 is refused but 50 to 101 still holds sample 100; with right trim 200, a chunk
// beginning at 200 is accepted and one at 201 is not. Callers must push in ascending sample order,
// as FindIndex depends on it.
template <typename T>
bool SynchronousDataCollection<T>::PushBack(SampleData<T>&& element)
{
    std::unique_lock lock(this->mMutex);
    const SampleInterval interval = element.mSampleInterval;
    const bool accepted = (!mLeftTrim || *mLeftTrim < interval.mEnd) &&
                          (!mRightTrim || *mRightTrim >= interval.mBegin) &&
                          interval.mBegin != interval.mEnd;
    if (!accepted) {
        lock.unlock();
        element.mData.reset();  // dropped outside the lock
        return false;
    }
    Base::PushBack(std::move(element));
    return true;
}

// Registers the kept chunks and clips the sample interval to the trims, as chunks are dropped
// whole. Chunks 0 to 100 and 100 to 200 with left trim 30 and right trim 149 give the interval 30
// to 150; the right trim is inclusive, hence the + 1.
template <typename T>
typename SynchronousDataCollection<T>::Reader SynchronousDataCollection<T>::GetReader()
{
    std::lock_guard lock(this->mMutex);
    const uint64_t begin = this->OldestIndexToKeepLocked();
    const uint64_t end = this->ReaderEndLocked();
    SampleInterval interval;
    if (begin < end) {
        interval.mBegin = this->At(begin).mSampleInterval.mBegin;
        interval.mEnd = this->At(end - 1).mSampleInterval.mEnd;
        if (mLeftTrim) {
            interval.mBegin = std::max(interval.mBegin, *mLeftTrim);
        }
        if (mRightTrim) {
            interval.mEnd = std::min(interval.mEnd, *mRightTrim + 1);
        }
        interval.mEnd = std::max(interval.mEnd, interval.mBegin);
    }
    return this->RegisterReaderLocked(interval, begin, end);
}

template <typename T>
void SynchronousDataCollection<T>::ReleaseBeforeThisSampleNumber(int64_t sampleNumber)
{
    {
        std::lock_guard lock(this->mMutex);
        if (mLeftTrim && *mLeftTrim >= sampleNumber) {
            return;
        }
    }
    // This reader pins the chunks during the search. It also blocks the release that
    // SetOldestIndexToKeep asks for, so the memory goes when the reader is destroyed at the end of
    // the method.
    Reader reader = GetReader();
    const SampleInterval available = reader.GetSampleInterval();
    if (sampleNumber >= available.mBegin) {
        const uint64_t index = sampleNumber < available.mEnd ? reader.FindIndex(sampleNumber)
                                                             : reader.GetEndIndex();
        this->SetOldestIndexToKeep(index);
    }
    {
        std::lock_guard lock(this->mMutex);
        // Stored even if no chunk was dropped, so PushBack refuses late chunks. The left trim is
        // not allowed past the right one.
        mLeftTrim = mRightTrim ? std::min(sampleNumber, *mRightTrim) : sampleNumber;
    }
}

// Keeps the chunk that contains the sample: for chunks 0 to 100 and 100 to 200, sample 149 is in
// index 1 and the keep end becomes 2. A sample at or beyond the available end drops nothing yet,
// but the trim still limits later pushes.
template <typename T>
void SynchronousDataCollection<T>::ReleaseAfterThisSampleNumber(int64_t sampleNumber)
{
    {
        std::lock_guard lock(this->mMutex);
        if (mRightTrim && sampleNumber >= *mRightTrim) {
            return;
        }
    }
    Reader reader = GetReader();
    const SampleInterval available = reader.GetSampleInterval();
    if (sampleNumber < available.mEnd) {
        if (sampleNumber < available.mBegin) {
            // Nothing from the oldest available chunk on is kept.
            this->LimitKeepEnd(reader.GetBeginIndex());
        } else {
            this->LimitKeepEnd(reader.FindIndex(sampleNumber) + 1);
        }
    }
    {
        std::lock_guard lock(this->mMutex);
        mRightTrim = mLeftTrim ? std::max(sampleNumber, *mLeftTrim) : sampleNumber;
    }
}

template <typename T>
std::optional<int64_t> SynchronousDataCollection<T>::GetLeftTrim() const
{
    std::lock_guard lock(this->mMutex);
    return mLeftTrim;
}

template <typename T>
std::optional<int64_t> SynchronousDataCollection<T>::GetRightTrim() const
{
    std::lock_guard lock(this->mMutex);
    return mRightTrim;
}

} // namespace Varnel::Graph
