#pragma once

// Writing one frame: its row, its registry entries and its index entries,
// into a batch or straight into the database. Callers hold the writer lock.

#include "frame_db/frame_db.h"

#include <string_view>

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
    // False when `key` was already put through this sink's batch, so putting
    // it again would change nothing.
    virtual bool IsNewKey(std::string_view /*key*/) { return true; }
};

void WriteFrameToBatch(rocksdb::WriteBatch& batch, FrameDB::WriterState& state, uint64_t frameIndex,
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
