/*
 * Stores frames in a RocksDB database, one writer at a time. BeginWrite waits for the writer lock
 * and hands out a BatchWriter; WriteFrame gathers rows in its sorted entries, in memory; Commit or
 * TryCommit seals them into one RocksDB batch, writes it and lets the lock go. The state that
 * passes from one writer to the next, such as the highest key written and the spare buffers, lives
 * in WriterState and is used under that lock. Readers work on a Snapshot, which shows what was
 * committed before it was taken.
 */
#include "frame_db/frame_db.h"

#include "frame_db_rows.h"
#include "sorted_runs_memtable.h"

#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/perf_level.h>
#include <rocksdb/write_batch.h>

namespace Varnel::FrameDB {

namespace {

// RocksDB counts every key comparison into the calling thread's perf
// context unless the thread's perf level is off; nothing here reads them.
void DisablePerfCounters() { rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable); }

// Without the write-ahead log a committed batch is held in memory until a flush, so a crash before
// that loses it. With noSlowdown a write that would have to wait for RocksDB comes back as
// Incomplete, which TryCommit relies on.
rocksdb::WriteOptions CommitOptions(bool noSlowdown) {
    rocksdb::WriteOptions options;
    options.disableWAL = true;
    options.no_slowdown = noSlowdown;
    return options;
}

// The primary key of the last frame row; where that row's key does not
// decode, the highest key there is, so that no batch takes a stored frame
// for a lower one.
std::optional<PrimaryKey> HighestStoredFrame(rocksdb::DB& db, const KeyBound& lower, const KeyBound& upper) {
    // The read options keep pointers to these slices, and the slices point into the bounds, so
    // they must outlive the iterator.
    const rocksdb::Slice lowerSlice(lower.View().data(), lower.View().size());
    const rocksdb::Slice upperSlice(upper.View().data(), upper.View().size());
    rocksdb::ReadOptions options;
    options.iterate_lower_bound = &lowerSlice;
    options.iterate_upper_bound = &upperSlice;
    const std::unique_ptr<rocksdb::Iterator> iterator(db.NewIterator(options));
    iterator->SeekForPrev(upperSlice);
    // An invalid iterator means either no frame rows or a failed read; the status tells them
    // apart.
    if (!iterator->Valid()) {
        CheckStatus(iterator->status(), "Failed to read RocksDB database");
        return std::nullopt;
    }
    try {
        return DecodePrimaryKey(std::string_view(iterator->key().data(), iterator->key().size()));
    } catch (const std::runtime_error&) {
        return PrimaryKey{absl::Uint128Max(), UINT64_MAX};
    }
}

std::mutex gDefaultOptionsHookMutex;  // guards gDefaultOptionsHook
FrameDB::OptionsHook gDefaultOptionsHook;

// Returns a copy, so the hook itself runs without the mutex held.
FrameDB::OptionsHook DefaultOptionsHook() {
    std::lock_guard lock(gDefaultOptionsHookMutex);
    return gDefaultOptionsHook;
}

} // namespace

// The lock is the flag mHeld, not a mutex kept locked, so a writer may be finished on another
// thread than the one that began it.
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

// Blocks until the previous writer is finished or destroyed; a thread that begins a second writer
// while holding one waits forever. The spare entries are taken in the body, once the lock is held.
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

void FrameDB::BatchWriter::Seal(rocksdb::DB& db) {
    // A batch that already has records was sealed by an earlier TryCommit that returned false;
    // replacing it would lose them. For 1000 bytes of entries the new batch reserves 1012.
    if (mBatch->Count() == 0 && !mEntries->Empty()) {
        // Room for every entry at once: the data size counts each posting
        // as an entry, so it covers the lists they make.
        constexpr std::size_t kHeaderBytes = 12;
        *mBatch = rocksdb::WriteBatch(kHeaderBytes + mEntries->DataSize());
    }
    // Postings go first because their move is also given mEntries; whatever it adds there is
    // carried into the batch by the sorted move below.
    PostingLists& postings = mEntries->Postings();
    if (!postings.Empty()) {
        const std::optional<PrimaryKey> highest = postings.Highest();
        postings.MoveInto(*mEntries, db, mState->mHighestWritten, *mBatch);
        // The mark is raised but not lowered: after (10, 5), a batch ending at (8, 6) leaves it at
        // (10, 5).
        if (!mState->mHighestWritten || *mState->mHighestWritten < *highest) {
            mState->mHighestWritten = highest;
        }
    }
    if (!mEntries->Empty()) {
        mEntries->MoveInto(*mBatch);
    }
}

// Runs after a successful write and leaves the writer spent: its batch is gone, so it must not be
// committed again. The distinct keys are merged only here, so those of a failed write do not count
// as written. The state is dropped last because the lock being released lives in it.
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

// The shared pointer to the database is still held here, so RocksDB cannot be closed before its
// snapshot is released.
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
    // Closing does not flush: together with the disabled log, frames not flushed by then are lost,
    // so call Flush first to keep them.
    options.avoid_flush_during_shutdown = true;
    // Batches come sorted by key: a memtable of sorted runs appends them,
    // where a skip list would search for every entry's place. It takes one
    // writer at a time, which the writer lock gives anyway.
    options.allow_concurrent_memtable_write = false;
    options.memtable_factory = std::make_shared<SortedRunsMemTableFactory>();
    // The hook comes after the settings above and can override them; a hook passed in replaces the
    // default one rather than adding to it.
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
    // Later batches are compared with this key, so a reopened database must start from its stored
    // frames. A read-only one takes no writes and skips the lookup.
    if (!readOnly) {
        mWriterState->mHighestWritten = HighestStoredFrame(*mDb, mFrameRowsLower, mFrameRowsUpper);
    }
}

FrameDB::~FrameDB() {
    if (mDb) {
        // Waits for running background jobs to stop before the database is closed.
        rocksdb::CancelAllBackgroundWork(mDb.get(), true);
    }
    mWriterState.reset();
}

// A path that does not exist counts as success. The database must not be open at the time.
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

// Waits out a RocksDB write stall. If the write throws, the writer is not finished and keeps the
// lock until it is destroyed.
void FrameDB::Commit(BatchWriter& writer) {
    DisablePerfCounters();
    writer.Seal(*mDb);
    CheckStatus(mDb->Write(CommitOptions(false), writer.mBatch.get()), "Failed to write to RocksDB database");
    writer.Finish();
}

// On false nothing was written and the writer keeps both its sealed batch and the lock, so the
// same writer can be passed to TryCommit or Commit again.
bool FrameDB::TryCommit(BatchWriter& writer) {
    DisablePerfCounters();
    writer.Seal(*mDb);
    const rocksdb::Status status = mDb->Write(CommitOptions(true), writer.mBatch.get());
    if (status.IsIncomplete()) {
        return false;
    }
    CheckStatus(status, "Failed to write to RocksDB database");
    writer.Finish();
    return true;
}

void FrameDB::WriteFrameNow(uint64_t frameIndex, const Graph::FrameV2Data& frame) {
    BatchWriter writer = BeginWrite();
    WriteFrame(writer, frameIndex, frame);
    Commit(writer);
}

void FrameDB::Flush() {
    rocksdb::FlushOptions options;
    options.wait = true;
    // Has RocksDB hold the flush back until it can run without stalling writers, so this call may
    // take longer.
    options.allow_write_stall = false;
    CheckStatus(mDb->Flush(options), "Failed to flush RocksDB database");
}

// Takes the writer lock, so it waits for an open BatchWriter and must not be called by the thread
// holding one.
std::vector<std::string> FrameDB::GetColumnsSeen() {
    std::lock_guard lock(mWriterState->mMutex);
    std::vector<std::string> names;
    names.reserve(mWriterState->mColumnsSeen.size());
    for (const ColumnMetadataEntry& column : mWriterState->mColumnsSeen) {
        names.push_back(column.mName);
    }
    return names;
}

// The database must be owned by a shared_ptr, else shared_from_this throws std::bad_weak_ptr.
std::shared_ptr<FrameDB::Snapshot> FrameDB::GetSnapshot() {
    return std::make_shared<Snapshot>(shared_from_this(), mDb->GetSnapshot());
}

// Pauses are counted, so each needs its own ContinueBackgroundWork; a Flush in between would wait.
void FrameDB::PauseBackgroundWork() {
    CheckStatus(mDb->PauseBackgroundWork(), "Failed to pause RocksDB background work");
}

void FrameDB::ContinueBackgroundWork() {
    CheckStatus(mDb->ContinueBackgroundWork(), "Failed to continue RocksDB background work");
}

} // namespace Varnel::FrameDB
