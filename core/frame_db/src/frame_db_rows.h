#pragma once

// Writing one frame: its row, its registry entries and its index entries,
// into a batch or straight into the database. Callers hold the writer lock.

#include "frame_db/frame_db.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rocksdb {
class DB;
class WriteBatch;
struct WriteOptions;
} // namespace rocksdb

namespace Varnel::FrameDB {

// Where the entries of a frame go.
class EntrySink {
public:
    virtual ~EntrySink() = default;
    // The first `runLength` bytes of the key name its run: the keys of one
    // run that a frame after frame writer puts come in key order (the frame
    // rows, a posting list). A key that starts no run passes its length.
    virtual void Put(std::string_view key, std::string_view value, std::size_t runLength, const char* context) = 0;
    // An entry with an empty value that later puts would only repeat (a
    // distinct-gram entry): a sink may drop it once it is sure to be written.
    virtual void PutDistinct(std::string_view key, const char* context) = 0;
    // A distinct-gram entry of `keySize` bytes that the sink holds already.
    virtual void CountDistinct(std::size_t keySize) = 0;
    // A posting of the frame `primaryKey` under `prefix` (directory, column
    // and n-gram or value); false when the sink holds postings of `prefix`
    // already.
    virtual bool PutPosting(std::string_view prefix, const PrimaryKey& primaryKey) = 0;
};

// Keys of distinct-gram entries known to be in the database or in a batch.
// Bounded: past kMaxKeys it forgets them all, which only costs puts again.
class DistinctKeys {
public:
    static constexpr std::size_t kMaxKeys = 1 << 18;

    [[nodiscard]] bool Contains(std::string_view key) const {
        return mKeys.contains(absl::string_view(key.data(), key.size()));
    }
    // False when the key was there already.
    bool Insert(std::string_view key);
    // Moves the keys of `other` into this and empties `other`.
    void Merge(DistinctKeys& other);
    void Clear() { mKeys.clear(); }

private:
    absl::flat_hash_set<std::string> mKeys;
};

// The postings of one batch, gathered per prefix (directory, column and
// n-gram or value) and written at the commit as posting entries
// (frame_db_keys.h) of at most kMaxListFrames frames each.
//
// Lists are found through an open-addressing table of their prefixes' hashes
// (linear probing, at most three quarters full), sized at the start of a batch
// for as many lists as the last batch made, so that a batch like the last one
// never grows it. A posting is the list and the frame's place among the
// batch's frames, which are stored once each; the frames of one list come in
// add order, which is key order when the batch's frames came in key order.
class PostingLists {
public:
    static constexpr std::size_t kMaxListFrames = 1024;

    PostingLists() = default;
    PostingLists(const PostingLists&) = delete;
    PostingLists& operator=(const PostingLists&) = delete;

    // False when `prefix` has postings already.
    bool Add(std::string_view prefix, const PrimaryKey& primaryKey);
    [[nodiscard]] bool Empty() const { return mPostings.empty(); }
    // The highest frame added since the last MoveInto.
    [[nodiscard]] const std::optional<PrimaryKey>& Highest() const { return mHighest; }
    // Puts the posting entries into `entries`, in key order (PutSorted), and
    // empties this. A list whose frames all lie above `written` (above which
    // `db` holds no frame) makes new entries; any other is merged with the
    // entries of `db` that it overlaps, whose deletes go into `batch` (before
    // `entries`' puts).
    void MoveInto(SortedEntries& entries, rocksdb::DB& db, const std::optional<PrimaryKey>& written,
                  rocksdb::WriteBatch& batch);
    [[nodiscard]] std::size_t Capacity() const {
        return mPrefixBytes.capacity() + mPostings.capacity() * sizeof(Posting) +
               (mFrames.capacity() + mKeys.capacity()) * sizeof(PrimaryKey) +
               mPrefixes.capacity() * sizeof(Span) +
               (mListOrder.capacity() + mListScratch.capacity()) * sizeof(ListHead) +
               (mSlots.capacity() + mHashes.capacity()) * sizeof(uint64_t) +
               (mFramesByList.capacity() + mListStart.capacity()) * sizeof(uint32_t);
    }

private:
    struct Posting {
        uint32_t mFrame = 0;  // in mFrames
        uint32_t mList = 0;
    };
    struct Span {
        uint32_t mOffset = 0;
        uint32_t mLength = 0;
    };
    // A list and its prefix's first sixteen bytes, big-endian, zero-padded,
    // which decide most comparisons.
    struct ListHead {
        uint64_t mHead = 0;
        uint64_t mHead2 = 0;
        uint32_t mList = 0;
    };

    [[nodiscard]] std::string_view Prefix(uint32_t list) const {
        return {mPrefixBytes.data() + mPrefixes[list].mOffset, mPrefixes[list].mLength};
    }
    // Prefix order, which the heads decide unless equal.
    [[nodiscard]] bool ListLess(const ListHead& left, const ListHead& right) const;
    // Puts mListOrder[begin, end), whose heads share their first `depth`
    // bytes, in prefix order: a byte-wise radix sort of the heads, then a
    // comparison sort of small or equal-headed ranges.
    void SortLists(std::size_t begin, std::size_t end, std::size_t depth);
    // Makes the table `slots` slots (a power of two, more than the lists) and
    // puts every list into it again.
    void Rehash(std::size_t slots);
    // Makes room for one more list, frame and posting, so that Add changes
    // nothing once it has begun to make a list.
    void Reserve(std::size_t prefixSize);

    // Puts `keys` (ascending, distinct) as entries under `prefix`.
    void PutEntries(SortedEntries& entries, std::string_view prefix, std::span<const PrimaryKey> keys);
    // `keys` merged with the entries of `db` under `prefix` that they overlap.
    void Merge(SortedEntries& entries, rocksdb::DB& db, std::string_view prefix, std::span<const PrimaryKey> keys,
               rocksdb::WriteBatch& batch);

    std::string mPrefixBytes;
    std::vector<Span> mPrefixes;  // per list, in mPrefixBytes
    std::vector<uint64_t> mHashes;  // per list, its prefix's hash
    // The table: per slot 0 (empty) or the upper half of the list's hash and
    // the list's number + 1 in the lower half; the lower bits of the hash
    // pick the first slot.
    std::vector<uint64_t> mSlots;
    std::size_t mLastLists = 0;  // lists of the last batch
    std::vector<PrimaryKey> mFrames;  // the batch's frames, a frame added twice in a row once
    bool mFramesAscending = true;  // each of mFrames above the one before
    std::vector<Posting> mPostings;  // in add order
    std::vector<uint32_t> mFramesByList;  // scratch: the postings' frames, by list
    std::vector<PrimaryKey> mKeys;  // scratch: one list's frames
    std::vector<uint32_t> mListStart;
    std::vector<ListHead> mListOrder;  // scratch: lists by prefix
    std::vector<ListHead> mListScratch;  // scratch of SortLists
    std::optional<PrimaryKey> mHighest;
    KeyBytes mKeyBuffer;
    std::string mValueBuffer;
};

// Entries gathered for one batch: copied into one buffer as they are put,
// then sorted by key (RocksDB's bytewise order), an entry put again
// replacing the earlier one, and appended to a WriteBatch in that order.
// Where every run's keys came in order, the sort is a sort of the runs;
// else all keys are sorted. Entries put with PutSorted after all others
// come in key order already and are merged in without a sort.
class SortedEntries {
public:
    // `runLength` as EntrySink::Put has it; the whole key by default.
    void Put(std::string_view key, std::string_view value, std::size_t runLength = SIZE_MAX);
    // Puts an entry after every Put of the batch, with a key above that of
    // the last PutSorted (else the entries are all sorted as Put's are).
    void PutSorted(std::string_view key, std::string_view value);
    // What the entries would add to a WriteBatch's data size, entries put
    // again and distinct-gram entries left out counted each time.
    [[nodiscard]] std::size_t DataSize() const { return mDataSize; }
    [[nodiscard]] bool Empty() const { return mEntries.empty() && mPostings.Empty(); }
    // Adds a posting to the batch's lists; the data size counts it as an
    // entry of its own.
    bool PutPosting(std::string_view prefix, const PrimaryKey& primaryKey);
    // Counts a distinct-gram entry of `keySize` bytes that this batch holds.
    void CountDistinct(std::size_t keySize);
    [[nodiscard]] PostingLists& Postings() { return mPostings; }
    // Puts a distinct-gram entry unless `written` or this batch has it; the
    // data size counts it either way.
    void PutDistinct(std::string_view key, const DistinctKeys& written);
    // The distinct-gram keys this batch put; they become written once the
    // batch is.
    [[nodiscard]] DistinctKeys& PendingDistinct() { return mPendingDistinct; }
    // Appends the entries in key order and empties this.
    void MoveInto(rocksdb::WriteBatch& batch);
    // Bytes the emptied buffers keep reserved.
    [[nodiscard]] std::size_t Capacity() const {
        return mBytes.capacity() + mEntries.capacity() * sizeof(Entry) +
               (mOrder.capacity() + mRunOf.capacity() + mRunLast.capacity() + mRunOrder.capacity()) *
                   sizeof(uint32_t) +
               mPostings.Capacity();
    }

private:
    struct Entry {
        // The key's first sixteen bytes, big-endian, zero-padded: most
        // comparisons end here.
        uint64_t mHead = 0;
        uint64_t mHead2 = 0;
        uint64_t mOffset = 0;
        uint32_t mKeyLength = 0;
        uint32_t mValueLength = 0;
        uint32_t mRunLength = 0;
    };

    // Puts into mOrder the first `count` entries in key order by runs; false
    // (mOrder unusable) where a run's keys came out of order or the keys of
    // two runs could interleave.
    bool OrderByRuns(uint32_t count);
    // Puts into mOrder the first `count` entries in key order by a full sort.
    void OrderBySort(uint32_t count);
    // The order of two entries' keys, as memcmp gives it.
    [[nodiscard]] int CompareKeys(const Entry& left, const Entry& right) const;

    [[nodiscard]] std::string_view Key(const Entry& entry) const {
        return {mBytes.data() + entry.mOffset, entry.mKeyLength};
    }

    std::string mBytes;  // key then value of each entry, in put order
    std::vector<Entry> mEntries;  // in put order
    std::vector<uint32_t> mOrder;  // indices into mEntries, sorted by MoveInto
    // Scratch of OrderByRuns: run of each entry, last entry of each run, runs
    // in key order, each run's name and the highest first byte after it.
    std::vector<uint32_t> mRunOf;
    std::vector<uint32_t> mRunLast;
    std::vector<uint32_t> mRunOrder;
    std::vector<std::string_view> mRunNames;
    std::vector<uint8_t> mRunSuffixHead;
    std::size_t mDataSize = 0;
    // Entries from mSortedFrom on came through PutSorted; mSortedInOrder
    // stays true while their keys ascend.
    std::size_t mSortedFrom = SIZE_MAX;
    bool mSortedInOrder = true;
    DistinctKeys mPendingDistinct;
    PostingLists mPostings;
};

void WriteFrameToBatch(SortedEntries& entries, FrameDB::WriterState& state, uint64_t frameIndex,
                       const Graph::FrameV2Data& frame);

// Throws utf8::invalid_utf8 or utf8::invalid_code_point for the first text
// value that is not valid UTF-8; a sequence cut off at the end of the text
// counts as invalid UTF-8.
void CheckFrameText(const Graph::FrameV2Data& frame);

// The column index entry and the n-gram entries of one field value.
void WriteFieldIndexes(EntrySink& sink, FrameDB::WriterState& state, const PrimaryKey& primaryKey,
                       const std::string& name, const Graph::FrameV2Value& value);

} // namespace Varnel::FrameDB
