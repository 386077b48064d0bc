#include "frame_db_rows.h"

#include "graph_data/frame_json_text.h"

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <utf8.h>

namespace Varnel::FrameDB {

namespace {

constexpr const char* kWriteContext = "Failed to write to RocksDB database";

std::string_view View(const KeyBytes& key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

class BatchSink final : public EntrySink {
public:
    BatchSink(rocksdb::WriteBatch& batch, std::unordered_set<std::string>& batchKeys)
        : mBatch(batch), mBatchKeys(batchKeys) {}
    void Put(std::string_view key, std::string_view value, const char* context) override {
        CheckStatus(mBatch.Put(rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size())),
                    context);
    }
    bool IsNewKey(std::string_view key) override { return mBatchKeys.emplace(key).second; }

private:
    rocksdb::WriteBatch& mBatch;
    std::unordered_set<std::string>& mBatchKeys;
};

class DirectSink final : public EntrySink {
public:
    DirectSink(rocksdb::DB& db, const rocksdb::WriteOptions& options) : mDb(db), mOptions(options) {}
    void Put(std::string_view key, std::string_view value, const char* context) override {
        CheckStatus(mDb.Put(mOptions, rocksdb::Slice(key.data(), key.size()),
                            rocksdb::Slice(value.data(), value.size())),
                    context);
    }

private:
    rocksdb::DB& mDb;
    const rocksdb::WriteOptions& mOptions;
};

void WriteFrameToSink(EntrySink& sink, FrameDB::WriterState& state, uint64_t frameIndex,
                      const Graph::FrameV2Data& frame) {
    // Checked before the first put, so a rejected frame leaves nothing behind.
    CheckFrameText(frame);

    const PrimaryKey primaryKey = MakePrimaryKey(frame.mGraphInterval.mBegin, frameIndex);
    KeyBytes& key = state.mKeyBuffer;
    key.clear();
    AppendKeyUint8(Directories::kFrameRows, key);
    AppendKeyUint128(std::get<0>(primaryKey), key);
    AppendKeyUint64(frameIndex, key);
    std::string json;
    json.reserve(256);
    json = Graph::FrameV2DataToJsonText(frame);
    sink.Put(View(key), json, kWriteContext);

    if (!state.mFrameTypesSeen.contains(frame.mType)) {
        key.clear();
        AppendKeyUint8(Directories::kFrameTypes, key);
        AppendKeyString(frame.mType, key);
        sink.Put(View(key), {}, kWriteContext);
        state.mFrameTypesSeen.insert(frame.mType);
    }

    for (const Graph::FrameV2Field& field : frame.mData) {
        ColumnMetadataEntry column{field.mName, ColumnTypeOf(field.mValue)};
        if (!state.mColumnsSeen.contains(column)) {
            std::string text;
            ColumnToJsonText(column, text);
            key.clear();
            AppendKeyUint8(Directories::kColumnRegistry, key);
            AppendKeyUint64(state.mColumnsSeen.size(), key);
            sink.Put(View(key), text, kWriteContext);
            state.mColumnsSeen.insert(std::move(column));
        }
        WriteFieldIndexes(sink, state, primaryKey, field.mName, field.mValue);
    }
}

} // namespace

void CheckFrameText(const Graph::FrameV2Data& frame) {
    for (const Graph::FrameV2Field& field : frame.mData) {
        const auto* text = std::get_if<std::string>(&field.mValue);
        if (text == nullptr) {
            continue;
        }
        auto it = text->begin();
        while (it != text->end()) {
            const auto start = it;
            try {
                utf8::next(it, text->end());
            } catch (const utf8::not_enough_room&) {
                throw utf8::invalid_utf8(static_cast<uint8_t>(*start));
            }
        }
    }
}

void WriteFrameToBatch(rocksdb::WriteBatch& batch, FrameDB::WriterState& state, uint64_t frameIndex,
                       const Graph::FrameV2Data& frame) {
    BatchSink sink(batch, state.mBatchGramKeys);
    WriteFrameToSink(sink, state, frameIndex, frame);
}

void WriteFrameDirect(rocksdb::DB& db, FrameDB::WriterState& state, uint64_t frameIndex,
                      const Graph::FrameV2Data& frame, const rocksdb::WriteOptions& options) {
    DirectSink sink(db, options);
    WriteFrameToSink(sink, state, frameIndex, frame);
}

} // namespace Varnel::FrameDB
