#pragma once

// Writing one frame: its row, its registry entries and its index entries,
// into a batch or straight into the database. Callers hold the writer lock.

#include "frame_db/frame_db.h"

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
    virtual void Put(std::string_view key, std::string_view value, const char* context) = 0;
};

// Entries gathered for one batch: copied into one buffer as they are put,
// then sorted by key (RocksDB's bytewise order), an entry put again
// replacing the earlier one, and appended to a WriteBatch in that order.
class SortedEntries {
public:
    void Put(std::string_view key, std::string_view value);
    // What the entries would add to a WriteBatch's data size.
    [[nodiscard]] std::size_t DataSize() const { return mDataSize; }
    [[nodiscard]] bool Empty() const { return mEntries.empty(); }
    // Appends the entries in key order and empties this.
    void MoveInto(rocksdb::WriteBatch& batch);
    // Bytes the emptied buffers keep reserved.
    [[nodiscard]] std::size_t Capacity() const {
        return mBytes.capacity() + mEntries.capacity() * sizeof(Entry) + mOrder.capacity() * sizeof(uint32_t);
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
    };

    [[nodiscard]] std::string_view Key(const Entry& entry) const {
        return {mBytes.data() + entry.mOffset, entry.mKeyLength};
    }

    std::string mBytes;  // key then value of each entry, in put order
    std::vector<Entry> mEntries;  // in put order
    std::vector<uint32_t> mOrder;  // indices into mEntries, sorted by MoveInto
    std::size_t mDataSize = 0;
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
