#pragma once

// Writing one frame: its row, its registry entries and its index entries,
// into a batch or straight into the database. Callers hold the writer lock.

#include "frame_db/frame_db.h"

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rocksdb {
class DB;
class WriteBatch;
struct WriteOptions;
} // namespace rocksdb

namespace Varnel::FrameDB {

// Where the entries of a frame go. Put throws through HandleStatusError with
// `context` when the put fails.
class EntrySink {
public:
    virtual ~EntrySink() = default;
    // The first `runLength` bytes of the key name its run: the keys of one
    // run that a frame after frame writer puts come in key order (the frame
    // rows, a posting list). A key that starts no run passes its length.
    virtual void Put(std::string_view key, std::string_view value, std::size_t runLength, const char* context) = 0;
    // An entry with an empty value that later puts would only repeat (a
    // distinct-gram entry): a sink may drop it once it is sure to be written.
    virtual void PutDistinct(std::string_view key, const char* context) { Put(key, {}, key.size(), context); }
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

// Entries gathered for one batch: copied into one buffer as they are put,
// then sorted by key (RocksDB's bytewise order), an entry put again
// replacing the earlier one, and appended to a WriteBatch in that order.
// Where every run's keys came in order, the sort is a sort of the runs;
// else all keys are sorted.
class SortedEntries {
public:
    // `runLength` as EntrySink::Put has it; the whole key by default.
    void Put(std::string_view key, std::string_view value, std::size_t runLength = SIZE_MAX);
    // What the entries would add to a WriteBatch's data size, entries put
    // again and distinct-gram entries left out counted each time.
    [[nodiscard]] std::size_t DataSize() const { return mDataSize; }
    [[nodiscard]] bool Empty() const { return mEntries.empty(); }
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
                   sizeof(uint32_t);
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

    // Puts into mOrder the entries in key order by runs; false (mOrder
    // unusable) where a run's keys came out of order or the keys of two runs
    // could interleave.
    bool OrderByRuns();
    // Puts into mOrder the entries in key order by a full sort.
    void OrderBySort();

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
    DistinctKeys mPendingDistinct;
};

void WriteFrameToBatch(SortedEntries& entries, FrameDB::WriterState& state, uint64_t frameIndex,
                       const Graph::FrameV2Data& frame);
void WriteFrameDirect(rocksdb::DB& db, FrameDB::WriterState& state, uint64_t frameIndex,
                      const Graph::FrameV2Data& frame, const rocksdb::WriteOptions& options);

// Throws utf8::invalid_utf8 or utf8::invalid_code_point for the first text
// value that is not valid UTF-8; a sequence cut off at the end of the text
// counts as invalid UTF-8.
void CheckFrameText(const Graph::FrameV2Data& frame);

// The column index entry and the n-gram entries of one field value.
void WriteFieldIndexes(EntrySink& sink, FrameDB::WriterState& state, const PrimaryKey& primaryKey,
                       const std::string& name, const Graph::FrameV2Value& value);

} // namespace Varnel::FrameDB
