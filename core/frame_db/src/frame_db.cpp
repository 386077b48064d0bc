#include "frame_db/frame_db.h"

#include "frame_db_rows.h"

#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/perf_level.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/write_batch.h>

namespace Varnel::FrameDB {

namespace {

// RocksDB counts every key comparison into the calling thread's perf
// context unless the thread's perf level is off; nothing here reads them.
void DisablePerfCounters() { rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable); }

rocksdb::WriteOptions CommitOptions(bool noSlowdown) {
    rocksdb::WriteOptions options;
    options.disableWAL = true;
    options.no_slowdown = noSlowdown;
    return options;
}

// Length of the key element at `at`, or 0 for a nested primary key, an
// unknown type code or an element cut short.
std::size_t ElementLength(const uint8_t* key, std::size_t at, std::size_t size) {
    if (at >= size) {
        return 0;
    }
    std::size_t length = 0;
    switch (key[at]) {
    case 0x01:
    case 0x02:
        for (std::size_t i = at + 1; i < size; ++i) {
            if (key[i] == 0x00) {
                if (i + 1 < size && key[i + 1] == 0xFF) {
                    ++i;
                    continue;
                }
                return i + 1 - at;
            }
        }
        return 0;
    case 0x14:
    case 0x26:
    case 0x27: length = 1; break;
    case 0x13:
    case 0x15: length = 2; break;
    case 0x0C:
    case 0x1C:
    case 0x21: length = 9; break;
    case 0x1D: length = at + 1 < size ? 2 + std::size_t{key[at + 1]} : 0; break;
    default: return 0;
    }
    return at + length <= size ? length : 0;
}

// The run of keys that a writer appends to in order: the directory for the
// frame rows and registries, the directory, column and value (or n-gram) for
// the index directories, whose postings come in primary-key order. The
// memtable keeps its last insert position per run, so that an insert after
// the run's last key skips the search from the top of the skip list.
class InsertHintPrefix final : public rocksdb::SliceTransform {
public:
    const char* Name() const override { return "Varnel.FrameDB.InsertHintPrefix"; }

    rocksdb::Slice Transform(const rocksdb::Slice& key) const override {
        const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
        const std::size_t size = key.size();
        std::size_t at = ElementLength(bytes, 0, size);
        if (at == 0) {
            return key;
        }
        const uint8_t directory = bytes[0] == 0x15 && size > 1 ? bytes[1] : 0;
        if (directory >= Directories::kColumnIndex && directory < Directories::kFrameTypes &&
            directory != Directories::kColumnRegistry) {
            for (int element = 0; element < 2; ++element) {
                const std::size_t length = ElementLength(bytes, at, size);
                if (length == 0) {
                    return key;
                }
                at += length;
            }
        }
        return {key.data(), at};
    }

    bool InDomain(const rocksdb::Slice& /*key*/) const override { return true; }
};

std::mutex gDefaultOptionsHookMutex;  // guards gDefaultOptionsHook
FrameDB::OptionsHook gDefaultOptionsHook;

FrameDB::OptionsHook DefaultOptionsHook() {
    std::lock_guard lock(gDefaultOptionsHookMutex);
    return gDefaultOptionsHook;
}

} // namespace

void WriterLock::lock() {
    std::unique_lock lock(mMutex);
    mReleased.wait(lock, [this] { return !mHeld; });
    mHeld = true;
}

void WriterLock::unlock() {
    {
        std::lock_guard lock(mMutex);
        mHeld = false;
    }
    mReleased.notify_one();
}

void FrameDB::SetDefaultOptionsHook(OptionsHook hook) {
    std::lock_guard lock(gDefaultOptionsHookMutex);
    gDefaultOptionsHook = std::move(hook);
}

FrameDB::BatchWriter::BatchWriter(std::shared_ptr<WriterState> state)
    : mBatch(std::make_unique<rocksdb::WriteBatch>()), mState(std::move(state)), mLock(mState->mMutex) {
    mEntries = mState->mSpareEntries ? std::move(mState->mSpareEntries) : std::make_unique<SortedEntries>();
}

FrameDB::BatchWriter::BatchWriter(BatchWriter&&) noexcept = default;
FrameDB::BatchWriter& FrameDB::BatchWriter::operator=(BatchWriter&&) noexcept = default;

FrameDB::BatchWriter::~BatchWriter() {
    // The batch goes before the lock is released.
    mEntries.reset();
    mBatch.reset();
}

std::size_t FrameDB::BatchWriter::DataSize() const {
    return (mBatch ? mBatch->GetDataSize() : 0) + (mEntries ? mEntries->DataSize() : 0);
}

void FrameDB::BatchWriter::Seal() {
    if (!mEntries->Empty()) {
        mEntries->MoveInto(*mBatch);
    }
}

void FrameDB::BatchWriter::Finish() {
    // Buffers of a usual batch are kept for the next; a huge one's are not.
    constexpr std::size_t kSpareBytes = 16 << 20;
    mState->mDistinctWritten->Merge(mEntries->PendingDistinct());
    if (mEntries->Capacity() <= kSpareBytes) {
        mState->mSpareEntries = std::move(mEntries);
    }
    mEntries.reset();
    mBatch.reset();
    mLock.unlock();
    mState.reset();
}

FrameDB::Snapshot::Snapshot(std::shared_ptr<FrameDB> database, const rocksdb::Snapshot* snapshot)
    : mDatabase(std::move(database)), mSnapshot(snapshot) {}

FrameDB::Snapshot::~Snapshot() { mDatabase->mDb->ReleaseSnapshot(mSnapshot); }

FrameDB::FrameDB(const std::filesystem::path& path, bool readOnly, const OptionsHook& optionsHook)
    : mFrameRowsLower(Directories::kFrameRows),
      mFrameRowsUpper(Directories::kFrameRows, 0xFF),
      mColumnsLower(Directories::kColumnRegistry),
      mColumnsUpper(Directories::kColumnRegistry, 0xFF),
      mFrameTypesLower(Directories::kFrameTypes),
      mFrameTypesUpper(Directories::kFrameTypes, 0xFF),
      mWriterState(std::make_shared<WriterState>()) {
    mWriterState->mDistinctWritten = std::make_unique<DistinctKeys>();
    rocksdb::Options options;
    options.create_if_missing = true;
    options.avoid_flush_during_shutdown = true;
    // The one writer lock leaves no concurrent memtable writes to allow, and
    // insert hints work only without them.
    options.allow_concurrent_memtable_write = false;
    options.memtable_insert_with_hint_prefix_extractor = std::make_shared<InsertHintPrefix>();
    if (optionsHook) {
        optionsHook(options);
    } else if (const OptionsHook hook = DefaultOptionsHook()) {
        hook(options);
    }
    const std::string name = path.string();
    rocksdb::DB* db = nullptr;
    rocksdb::Status status;
    if (readOnly) {
        status = rocksdb::DB::OpenForReadOnly(options, name, &db, false);
    } else {
        status = rocksdb::DB::Open(options, name, &db);
    }
    mDb.reset(db);
    CheckStatus(status, "Failed to open/create RocksDB database");
}

FrameDB::~FrameDB() {
    if (mDb) {
        rocksdb::CancelAllBackgroundWork(mDb.get(), true);
    }
    mWriterState.reset();
}

void FrameDB::Destroy(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return;
    }
    CheckStatus(rocksdb::DestroyDB(path.string(), rocksdb::Options()), "Failed to destroy RocksDB database");
}

FrameDB::BatchWriter FrameDB::BeginWrite() { return BatchWriter(mWriterState); }

void FrameDB::WriteFrame(BatchWriter& writer, uint64_t frameIndex, const Graph::FrameV2Data& frame) {
    WriteFrameToBatch(*writer.mEntries, *writer.mState, frameIndex, frame);
}

void FrameDB::Commit(BatchWriter& writer) {
    DisablePerfCounters();
    writer.Seal();
    CheckStatus(mDb->Write(CommitOptions(false), writer.mBatch.get()), "Failed to write to RocksDB database");
    writer.Finish();
}

bool FrameDB::TryCommit(BatchWriter& writer) {
    DisablePerfCounters();
    writer.Seal();
    const rocksdb::Status status = mDb->Write(CommitOptions(true), writer.mBatch.get());
    if (status.IsIncomplete()) {
        return false;
    }
    CheckStatus(status, "Failed to write to RocksDB database");
    writer.Finish();
    return true;
}

void FrameDB::WriteFrameNow(uint64_t frameIndex, const Graph::FrameV2Data& frame) {
    std::lock_guard lock(mWriterState->mMutex);
    WriteFrameDirect(*mDb, *mWriterState, frameIndex, frame, CommitOptions(false));
}

void FrameDB::Flush() {
    rocksdb::FlushOptions options;
    options.wait = true;
    options.allow_write_stall = false;
    CheckStatus(mDb->Flush(options), "Failed to flush RocksDB database");
}

std::vector<std::string> FrameDB::GetColumnsSeen() {
    std::lock_guard lock(mWriterState->mMutex);
    std::vector<std::string> names;
    names.reserve(mWriterState->mColumnsSeen.size());
    for (const ColumnMetadataEntry& column : mWriterState->mColumnsSeen) {
        names.push_back(column.mName);
    }
    return names;
}

std::shared_ptr<FrameDB::Snapshot> FrameDB::GetSnapshot() {
    return std::make_shared<Snapshot>(shared_from_this(), mDb->GetSnapshot());
}

void FrameDB::PauseBackgroundWork() {
    CheckStatus(mDb->PauseBackgroundWork(), "Failed to pause RocksDB background work");
}

void FrameDB::ContinueBackgroundWork() {
    CheckStatus(mDb->ContinueBackgroundWork(), "Failed to continue RocksDB background work");
}

} // namespace Varnel::FrameDB
