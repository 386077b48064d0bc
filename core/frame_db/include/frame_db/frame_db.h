#pragma once

// One open frame database: a RocksDB database in a directory of its own that
// holds an analyzer's frames as rows keyed by (start time, frame index), the
// frame-type and column registries, the column index and the n-gram
// substring index (key layout in frame_db_keys.h).
//
// Made with std::make_shared and shared by its writers and readers; lives as
// long as its last owner. Writes skip the write-ahead log and closing does not
// flush, so only what Flush wrote is sure to be on disk.
//
// Locking: the writer state's mutex is the one writer lock of a database. A
// BatchWriter holds it from BeginWrite until it is committed or destroyed;
// WriteFrameNow and GetColumnsSeen take it for their call. It is not
// recursive: a thread holding a BatchWriter must not call WriteFrameNow or
// GetColumnsSeen on the same database. Readers (snapshots and iterators) take
// no lock; one iterator is used by one thread at a time.

#include "frame_db/frame_db_error.h"
#include "frame_db/frame_db_keys.h"

#include "graph_data/frame_v2_data.h"

#include <absl/container/inlined_vector.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace rocksdb {
class DB;
class Iterator;
class Snapshot;
class WriteBatch;
struct Options;
} // namespace rocksdb

namespace Varnel::FrameDB {

// RocksDB slices over an iterator's bounds, at a fixed address for its read
// options.
struct IteratorBounds;
// The entries of a batch being built, put into RocksDB in key order at the
// commit (frame_db_rows.h).
class SortedEntries;
// Keys of the distinct-gram entries already written (frame_db_rows.h).
class DistinctKeys;

// The writer lock of one database. Unlike std::mutex it may be released on
// another thread than the one that took it: a stalled batch is held across
// passes of its writer, which a task executor can run on different threads.
class WriterLock {
public:
    void lock();
    void unlock();

private:
    std::mutex mMutex;  // guards mHeld
    std::condition_variable mReleased;
    bool mHeld = false;
};

class FrameDB : public std::enable_shared_from_this<FrameDB> {
public:
    // What writing needs beyond the RocksDB handle; every member but the
    // mutex is touched only while mMutex is held.
    struct WriterState {
        WriterLock mMutex;  // the database's writer lock; guards all below
        KeyBytes mKeyBuffer;
        std::string mNumberText;
        std::string mNgramText;
        std::string mRowText;  // a frame row's JSON text
        KeyBytes mNgramBytes;
        std::unordered_set<ColumnMetadataEntry, ColumnMetadataEntryHash> mColumnsSeen;
        std::unordered_set<std::string> mFrameTypesSeen;
        // The buffers of the last committed batch, for the next one.
        std::unique_ptr<SortedEntries> mSpareEntries;
        // Distinct-gram entries of committed batches, which later batches
        // leave out.
        std::unique_ptr<DistinctKeys> mDistinctWritten;
        // No frame of the database lies above it (unset: none is stored):
        // the posting lists of a batch whose frames all lie above it overlap
        // no stored entry.
        std::optional<PrimaryKey> mHighestWritten;
    };

    // A batch of frames being built; holds the writer lock until committed
    // or destroyed (destroying it writes nothing). Movable. The entries are
    // gathered in memory and handed to RocksDB sorted by key at the commit:
    // memtable inserts in key order cost a fraction of scattered ones.
    class BatchWriter {
    public:
        BatchWriter(BatchWriter&&) noexcept;
        BatchWriter& operator=(BatchWriter&&) noexcept;
        ~BatchWriter();

        // Byte size of the batch as RocksDB would report it (entries put
        // twice counted twice).
        [[nodiscard]] std::size_t DataSize() const;

    private:
        friend class FrameDB;
        explicit BatchWriter(std::shared_ptr<WriterState> state);
        // Moves the gathered entries into mBatch, in key order; reads `db`
        // for the posting entries a batch's lists overlap.
        void Seal(rocksdb::DB& db);
        // After the write: hands the buffers back and releases the lock.
        void Finish();

        std::unique_ptr<SortedEntries> mEntries;
        std::unique_ptr<rocksdb::WriteBatch> mBatch;
        std::shared_ptr<WriterState> mState;
        std::unique_lock<WriterLock> mLock;
    };

    // A read view of the database as it was when taken; released with its
    // last owner, which must not outlive the database.
    class Snapshot {
    public:
        Snapshot(std::shared_ptr<FrameDB> database, const rocksdb::Snapshot* snapshot);
        ~Snapshot();
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;

        [[nodiscard]] const rocksdb::Snapshot* Get() const { return mSnapshot; }

    private:
        std::shared_ptr<FrameDB> mDatabase;
        const rocksdb::Snapshot* mSnapshot;
    };

    enum class Direction { Forward, Backward };

    // Frame rows (directory 1) in key order. Stepping or reading an ended
    // iterator throws std::out_of_range "iterator has ended" ("iterator at
    // end" for Previous); a malformed key std::runtime_error "invalid key";
    // a RocksDB iterator that stops with an error status FrameDBError.
    class Iterator {
    public:
        Iterator(std::shared_ptr<FrameDB> database, const std::shared_ptr<Snapshot>& snapshot);
        // Positioned on the last row.
        [[nodiscard]] static Iterator Last(std::shared_ptr<FrameDB> database,
                                           const std::shared_ptr<Snapshot>& snapshot);
        Iterator(Iterator&&) noexcept;
        Iterator& operator=(Iterator&&) noexcept;
        ~Iterator();

        [[nodiscard]] bool HasEnded() const;
        void Next();
        void Previous();
        // The first row at or after `key`.
        void SeekPrimaryKey(const PrimaryKey& key);
        // The last row at or before `key`.
        void SeekPrimaryKeyForPrevious(const PrimaryKey& key);
        [[nodiscard]] const PrimaryKey& CurrentPrimaryKey() const;
        // Parsed on first use after a move.
        [[nodiscard]] const Graph::FrameV2Data& CurrentFrame();
        // Moves onto `snapshot`, keeping the place: an iterator that ran off
        // the end resumes after the last row it returned.
        void Refresh(const std::shared_ptr<Snapshot>& snapshot);

    private:
        void Open(const rocksdb::Snapshot* snapshot);
        void Decode();

        std::shared_ptr<FrameDB> mDatabase;
        std::shared_ptr<Snapshot> mSnapshot;
        std::unique_ptr<IteratorBounds> mBounds;
        std::unique_ptr<rocksdb::Iterator> mIterator;
        KeyBytes mSavedKey;
        std::optional<PrimaryKey> mBuffer;
        KeyBytes mSeekKey;
        Direction mDirection = Direction::Forward;
        std::optional<Graph::FrameV2Data> mFrame;
    };

    // Column registry (directory 3), forward only; errors as Iterator's.
    class ColumnIterator {
    public:
        ColumnIterator(std::shared_ptr<FrameDB> database, const std::shared_ptr<Snapshot>& snapshot);
        ColumnIterator(ColumnIterator&&) noexcept;
        ColumnIterator& operator=(ColumnIterator&&) noexcept;
        ~ColumnIterator();

        [[nodiscard]] bool HasEnded() const;
        void Next();
        [[nodiscard]] uint64_t CurrentColumnNumber() const;
        [[nodiscard]] const ColumnMetadataEntry& CurrentColumn();
        void Refresh(const std::shared_ptr<Snapshot>& snapshot);

    private:
        void Open(const rocksdb::Snapshot* snapshot);

        std::shared_ptr<FrameDB> mDatabase;
        std::shared_ptr<Snapshot> mSnapshot;
        std::unique_ptr<IteratorBounds> mBounds;
        std::unique_ptr<rocksdb::Iterator> mIterator;
        KeyBytes mSavedKey;
        std::optional<ColumnMetadataEntry> mColumn;
    };

    // Frame-type registry (directory 14) of the live database.
    class FrameTypeIterator {
    public:
        explicit FrameTypeIterator(std::shared_ptr<FrameDB> database);
        FrameTypeIterator(FrameTypeIterator&&) noexcept;
        FrameTypeIterator& operator=(FrameTypeIterator&&) noexcept;
        ~FrameTypeIterator();

        [[nodiscard]] bool HasEnded() const;
        void Next();
        [[nodiscard]] const std::string& CurrentFrameType() const;

    private:
        void Decode();

        std::shared_ptr<FrameDB> mDatabase;
        std::unique_ptr<IteratorBounds> mBounds;
        std::unique_ptr<rocksdb::Iterator> mIterator;
        std::optional<std::string> mCurrent;
    };

    // Entries of one prefix of an index directory: (directory, column) for
    // the n-gram sets, (directory, column, n-gram) for the postings.
    class PrefixIterator {
    public:
        PrefixIterator(PrefixIterator&&) noexcept;
        PrefixIterator& operator=(PrefixIterator&&) noexcept;
        ~PrefixIterator();

        [[nodiscard]] bool HasEnded() const;
        // The current key, whole.
        [[nodiscard]] std::string_view CurrentKey() const;
        [[nodiscard]] const KeyBytes& Prefix() const { return mLower; }

    protected:
        PrefixIterator(std::shared_ptr<FrameDB> database, KeyBytes prefix,
                       const std::shared_ptr<Snapshot>& snapshot, bool lowerBound);

        std::shared_ptr<FrameDB> mDatabase;
        std::shared_ptr<Snapshot> mSnapshot;
        KeyBytes mLower;
        KeyBytes mUpper;
        std::unique_ptr<IteratorBounds> mBounds;
        std::unique_ptr<rocksdb::Iterator> mIterator;
    };

    // The n-grams of a column's n-gram set (directories 5, 7, 9, 11, 13).
    // Walks forward only, in ascending byte order of the n-grams; n-grams of
    // 5 and 9 are bytes, of 7, 11 and 13 text. A key of the prefix that does
    // not decode throws std::runtime_error "invalid key" out of the move.
    class DistributionIterator : public PrefixIterator {
    public:
        DistributionIterator(std::shared_ptr<FrameDB> database, uint8_t directory,
                             const std::string& column, const std::shared_ptr<Snapshot>& snapshot);

        // Throws std::out_of_range "iterator has ended" once ended.
        void Next();
        // The first n-gram not below `ngram`.
        void Seek(std::string_view ngram);
        // Throws std::out_of_range "iterator has ended" once ended.
        [[nodiscard]] const std::string& CurrentNgram() const;

    private:
        void Load();

        bool mBytes = false;
        std::optional<std::string> mBuffer;
        KeyBytes mSeekKey;
    };

    // The postings of one n-gram (directories 4, 6, 8, 10, 12); `ngram` is
    // text for 6, 10, 12 and bytes for 4, 8. Directory 2 with a one-byte
    // `ngram` walks the frames whose byte-string value is that byte alone.
    // Walks the frames of the posting entries (one or a list each) in turn;
    // CurrentKey is the key of the entry holding the current frame.
    class SecondaryIterator : public PrefixIterator {
    public:
        SecondaryIterator(std::shared_ptr<FrameDB> database, uint8_t directory,
                          const std::string& column, std::string_view ngram,
                          const std::shared_ptr<Snapshot>& snapshot);

        // One posting on in primary-key order; std::out_of_range "iterator
        // has ended" once ended. A key of the prefix that does not decode
        // throws std::runtime_error "invalid key" out of any move.
        void Next();
        void Previous();
        // The first posting at or after `key`.
        void SeekPrimaryKey(const PrimaryKey& key);
        // The last posting at or before `key`.
        void SeekPrimaryKeyForPrevious(const PrimaryKey& key);
        // The frame of the current posting; std::out_of_range once ended.
        [[nodiscard]] const PrimaryKey& CurrentPrimaryKey() const;
        // Moves onto `snapshot`, keeping the place: an iterator that stepped
        // off its postings resumes after the last one it stood on, in its
        // direction of travel; one that a seek left ended repeats the seek.
        void Refresh(const std::shared_ptr<Snapshot>& snapshot);

    private:
        // Reads the entry under the RocksDB iterator and stands on its first
        // frame, or its last with `last`.
        void Load(bool last);
        // Stands on the first frame above `key` (or at it, unless `strict`)
        // for Forward, on the last below it (or at it) for Backward.
        void Position(const PrimaryKey& key, Direction direction, bool strict);
        void SeekTo(const PrimaryKey& key, Direction direction);

        bool mBytes = false;
        // The frames of the current entry and the one stood on.
        std::vector<PrimaryKey> mFrames;
        std::size_t mAt = 0;
        // The frame stood on before the last step, and the last seek target.
        std::optional<PrimaryKey> mSaved;
        std::optional<PrimaryKey> mSought;
        KeyBytes mSeekKey;
        Direction mDirection = Direction::Forward;
    };

    // Adjusts the RocksDB options before the open; for tests (small buffers,
    // an Env that fails).
    using OptionsHook = std::function<void(rocksdb::Options&)>;

    // For tests: the hook applied to every database opened without one of
    // its own from now on; an empty function removes it.
    static void SetDefaultOptionsHook(OptionsHook hook);

    // Opens the database in `path`, creating it unless `readOnly`. Throws
    // FrameDBError (FrameDBNoSpaceError for a full disk) after logging, with
    // "Failed to open/create RocksDB database".
    FrameDB(const std::filesystem::path& path, bool readOnly, const OptionsHook& optionsHook = {});
    ~FrameDB();
    FrameDB(const FrameDB&) = delete;
    FrameDB& operator=(const FrameDB&) = delete;

    // Removes the database in `path` (nothing when there is none), so that a
    // reused directory starts empty. Throws FrameDBError with "Failed to
    // destroy RocksDB database".
    static void Destroy(const std::filesystem::path& path);

    // Blocks until the writer lock is free.
    [[nodiscard]] BatchWriter BeginWrite();
    // Adds the frame's row, registry and index entries to the batch. Every
    // text value is checked first: invalid UTF-8 (a cut-off sequence
    // included) throws utf8::invalid_utf8, a surrogate or a value above
    // U+10FFFF utf8::invalid_code_point, and nothing of the frame is added.
    void WriteFrame(BatchWriter& writer, uint64_t frameIndex, const Graph::FrameV2Data& frame);
    // Writes the batch and releases the lock; after a throw the writer keeps
    // its batch and lock.
    void Commit(BatchWriter& writer);
    // As Commit, but returns false (writer untouched) where RocksDB would
    // stall the write.
    [[nodiscard]] bool TryCommit(BatchWriter& writer);
    // One frame written as a batch of its own; takes the writer lock.
    void WriteFrameNow(uint64_t frameIndex, const Graph::FrameV2Data& frame);
    void Flush();
    // The names of the registered columns, once per (name, type); takes the
    // writer lock.
    [[nodiscard]] std::vector<std::string> GetColumnsSeen();
    [[nodiscard]] std::shared_ptr<Snapshot> GetSnapshot();

    // For tests: holds RocksDB's flushes and compactions, so writes stall
    // once the memtables are full.
    void PauseBackgroundWork();
    void ContinueBackgroundWork();

private:
    friend class Iterator;
    friend class ColumnIterator;
    friend class FrameTypeIterator;
    friend class PrefixIterator;
    friend class Snapshot;

    std::unique_ptr<rocksdb::DB> mDb;
    KeyBound mFrameRowsLower;
    KeyBound mFrameRowsUpper;
    KeyBound mColumnsLower;
    KeyBound mColumnsUpper;
    KeyBound mFrameTypesLower;
    KeyBound mFrameTypesUpper;
    std::shared_ptr<WriterState> mWriterState;
};

} // namespace Varnel::FrameDB
