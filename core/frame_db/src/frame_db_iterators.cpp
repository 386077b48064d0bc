/*
 * Turns RocksDB cursors over bounded key ranges into typed iterators for frame rows, the column
 * and frame-type registries, and the n-gram index. A position counts as ended once InRange finds
 * the cursor outside its bounds, and reading or stepping from there throws. Moves reposition the
 * cursor first and then decode, or drop, the cached value, so references from the getters last
 * only until the next move. Iterators with a Refresh can be carried over to another snapshot; for
 * that, steps record the key they leave and primary-key seeks record their target.
 */
#include "frame_db/frame_db.h"

#include "graph_data/frame_json_text.h"

#include "varnel_base/assertions.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <algorithm>
#include <stdexcept>

namespace Varnel::FrameDB {

// RocksDB keeps pointers to these two slices while an iterator opened with them lives. The
// iterator classes therefore hold them on the heap, where they keep their address when the object
// is moved. The slices own nothing; the key bytes behind them must live as long.
struct IteratorBounds {
    rocksdb::Slice mLower;
    rocksdb::Slice mUpper;
};

namespace {

rocksdb::Slice ToSlice(const KeyBytes& key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

std::string_view ToView(const rocksdb::Slice& slice) { return {slice.data(), slice.size()}; }

// The range is half open: the lower bound is in, the upper bound is out. The lower test matters
// for iterators opened without a RocksDB lower bound. A null iterator, as left by a move, counts
// as ended.
bool InRange(const rocksdb::Iterator* iterator, const IteratorBounds& bounds) {
    if (iterator == nullptr) {
        return false;
    }
    if (!iterator->Valid()) {
        // A scan that stopped on an error must not look like the end.
        CheckStatus(iterator->status(), "Failed to read RocksDB database");
        return false;
    }
    const rocksdb::Slice key = iterator->key();
    return key.compare(bounds.mLower) >= 0 && key.compare(bounds.mUpper) < 0;
}

// The key of a frame's row, written into `key`.
void FrameRowKey(const PrimaryKey& primary, KeyBytes& key) {
    key.clear();
    AppendKeyUint8(Directories::kFrameRows, key);
    AppendKeyUint128(std::get<0>(primary), key);
    AppendKeyUint64(std::get<1>(primary), key);
}

// Copies the key, since the slice RocksDB returns is good only until the iterator moves.
void SaveKey(const rocksdb::Iterator& iterator, KeyBytes& saved) {
    const rocksdb::Slice key = iterator.key();
    saved.assign(key.data(), key.data() + key.size());
}

[[noreturn]] void ThrowEnded() { throw std::out_of_range("iterator has ended"); }

// The caller owns the returned iterator. A null snapshot reads the database as it stands when the
// iterator is created; later writes stay unseen until one is opened again.
rocksdb::Iterator* NewIterator(rocksdb::DB& db, const rocksdb::Snapshot* snapshot, const IteratorBounds& bounds,
                               bool withLower) {
    rocksdb::ReadOptions options;
    options.snapshot = snapshot;
    if (withLower) {
        options.iterate_lower_bound = &bounds.mLower;
    }
    options.iterate_upper_bound = &bounds.mUpper;
    return db.NewIterator(options);
}

const rocksdb::Snapshot* SnapshotOf(const std::shared_ptr<FrameDB::Snapshot>& snapshot) {
    return snapshot ? snapshot->Get() : nullptr;
}

} // namespace

// Frame rows.

FrameDB::Iterator::Iterator(std::shared_ptr<FrameDB> database, const std::shared_ptr<Snapshot>& snapshot)
    : mDatabase(std::move(database)),
      mSnapshot(snapshot),
      mBounds(std::make_unique<IteratorBounds>(IteratorBounds{ToSlice(mDatabase->mFrameRowsLower.Bytes()),
                                                              ToSlice(mDatabase->mFrameRowsUpper.Bytes())})) {
    // The bounds above go through mDatabase because `database` has already been moved from, which
    // relies on mDatabase being declared before mBounds.
    Open(SnapshotOf(snapshot));
    mIterator->Seek(mBounds->mLower);
    Decode();
}

FrameDB::Iterator FrameDB::Iterator::Last(std::shared_ptr<FrameDB> database,
                                          const std::shared_ptr<Snapshot>& snapshot) {
    Iterator iterator(std::move(database), snapshot);
    iterator.mIterator->SeekForPrev(iterator.mBounds->mUpper);
    iterator.Decode();
    return iterator;
}

// Defaulted here because destroying the unique_ptr to IteratorBounds needs the complete type,
// which is defined above and not in the header.
FrameDB::Iterator::Iterator(Iterator&&) noexcept = default;
FrameDB::Iterator& FrameDB::Iterator::operator=(Iterator&&) noexcept = default;
FrameDB::Iterator::~Iterator() = default;

void FrameDB::Iterator::Open(const rocksdb::Snapshot* snapshot) {
    mIterator.reset(NewIterator(*mDatabase->mDb, snapshot, *mBounds, true));
}

// Called after each move, seek and refresh, so that mBuffer mirrors the cursor and
// CurrentPrimaryKey can return a reference. A malformed key throws.
void FrameDB::Iterator::Decode() {
    if (InRange(mIterator.get(), *mBounds)) {
        mBuffer = DecodePrimaryKey(ToView(mIterator->key()));
    } else {
        mBuffer.reset();
    }
}

bool FrameDB::Iterator::HasEnded() const { return !InRange(mIterator.get(), *mBounds); }

// The key being left is saved before the step: if the step runs off the end, Refresh can resume
// from there. The cached frame belongs to the old row, so it is dropped.
void FrameDB::Iterator::Next() {
    if (HasEnded()) {
        ThrowEnded();
    }
    SaveKey(*mIterator, mSavedKey);
    mFrame.reset();
    mDirection = Direction::Forward;
    mIterator->Next();
    Decode();
}

// An ended iterator cannot step back, even from just past the last row; only a seek, a refresh or
// a new iterator gets back into the range.
void FrameDB::Iterator::Previous() {
    if (HasEnded()) {
        throw std::out_of_range("iterator at end");
    }
    SaveKey(*mIterator, mSavedKey);
    mFrame.reset();
    mDirection = Direction::Backward;
    mIterator->Prev();
    Decode();
}

// Lands on the row for `key`, or on the next one if it is absent. Clearing mSavedKey makes a later
// Refresh of an ended iterator restart from this target and not from a row left before the seek.
void FrameDB::Iterator::SeekPrimaryKey(const PrimaryKey& key) {
    mFrame.reset();
    FrameRowKey(key, mSeekKey);
    mDirection = Direction::Forward;
    mIterator->Seek(ToSlice(mSeekKey));
    mSavedKey.clear();
    Decode();
}

void FrameDB::Iterator::SeekPrimaryKeyForPrevious(const PrimaryKey& key) {
    mFrame.reset();
    FrameRowKey(key, mSeekKey);
    mDirection = Direction::Backward;
    mIterator->SeekForPrev(ToSlice(mSeekKey));
    mSavedKey.clear();
    Decode();
}

const PrimaryKey& FrameDB::Iterator::CurrentPrimaryKey() const {
    if (HasEnded()) {
        ThrowEnded();
    }
    VARNEL_ASSERT(mBuffer);
    return *mBuffer;
}

// Parses the row's JSON on first use and keeps the result until the cursor moves. Parsing goes
// into a local, so a throw leaves no half-read frame in the cache.
const Graph::FrameV2Data& FrameDB::Iterator::CurrentFrame() {
    if (HasEnded()) {
        ThrowEnded();
    }
    if (!mFrame) {
        Graph::FrameV2Data frame;
        Graph::FrameV2DataFromJsonText(ToView(mIterator->value()), frame);
        mFrame = std::move(frame);
    }
    return *mFrame;
}

// Reopens on another snapshot at the same place. The target is, in order of choice, the current
// row, the row last stepped off, the last sought key, or the start of the range. Say Next left row
// 9 and hit the end, and the new snapshot also has row 10: Seek finds 9 again, the skip moves past
// it, and the iterator stands on 10.
void FrameDB::Iterator::Refresh(const std::shared_ptr<Snapshot>& snapshot) {
    mFrame.reset();
    KeyBytes target;
    bool skip = false;
    if (!HasEnded()) {
        SaveKey(*mIterator, target);
    } else if (!mSavedKey.empty()) {
        target = mSavedKey;
        skip = true;
    } else if (!mSeekKey.empty()) {
        target = mSeekKey;
    } else {
        target = mDatabase->mFrameRowsLower.Bytes();
    }
    // The old iterator is destroyed before mSnapshot lets go of the snapshot it reads through.
    mIterator.reset();
    mSnapshot = snapshot;
    Open(SnapshotOf(snapshot));
    if (mDirection == Direction::Forward) {
        mIterator->Seek(ToSlice(target));
    } else {
        mIterator->SeekForPrev(ToSlice(target));
    }
    // Skips only on an exact match. If the saved row is gone from the new snapshot, the seek has
    // already landed on its neighbour, which must not be passed over.
    if (skip && mIterator->Valid() && mIterator->key() == ToSlice(target)) {
        if (mDirection == Direction::Forward) {
            mIterator->Next();
        } else {
            mIterator->Prev();
        }
    }
    Decode();
}

// Column registry.

FrameDB::ColumnIterator::ColumnIterator(std::shared_ptr<FrameDB> database,
                                        const std::shared_ptr<Snapshot>& snapshot)
    : mDatabase(std::move(database)),
      mSnapshot(snapshot),
      mBounds(std::make_unique<IteratorBounds>(IteratorBounds{ToSlice(mDatabase->mColumnsLower.Bytes()),
                                                              ToSlice(mDatabase->mColumnsUpper.Bytes())})) {
    Open(SnapshotOf(snapshot));
    mIterator->Seek(mBounds->mLower);
}

FrameDB::ColumnIterator::ColumnIterator(ColumnIterator&&) noexcept = default;
FrameDB::ColumnIterator& FrameDB::ColumnIterator::operator=(ColumnIterator&&) noexcept = default;
FrameDB::ColumnIterator::~ColumnIterator() = default;

void FrameDB::ColumnIterator::Open(const rocksdb::Snapshot* snapshot) {
    mIterator.reset(NewIterator(*mDatabase->mDb, snapshot, *mBounds, true));
}

bool FrameDB::ColumnIterator::HasEnded() const { return !InRange(mIterator.get(), *mBounds); }

void FrameDB::ColumnIterator::Next() {
    if (HasEnded()) {
        ThrowEnded();
    }
    SaveKey(*mIterator, mSavedKey);
    mColumn.reset();
    mIterator->Next();
}

uint64_t FrameDB::ColumnIterator::CurrentColumnNumber() const {
    if (HasEnded()) {
        ThrowEnded();
    }
    return DecodeDirectoryUint64Key(ToView(mIterator->key()));
}

const ColumnMetadataEntry& FrameDB::ColumnIterator::CurrentColumn() {
    if (HasEnded()) {
        ThrowEnded();
    }
    if (!mColumn) {
        ColumnMetadataEntry column;
        ColumnFromJsonText(column, ToView(mIterator->value()));
        mColumn = std::move(column);
    }
    return *mColumn;
}

// Like the frame iterator's Refresh, but forward only and with no sought key to fall back on: an
// iterator that ended before its first step starts again at the lower bound.
void FrameDB::ColumnIterator::Refresh(const std::shared_ptr<Snapshot>& snapshot) {
    KeyBytes target;
    bool skip = false;
    if (!HasEnded()) {
        SaveKey(*mIterator, target);
    } else if (!mSavedKey.empty()) {
        target = mSavedKey;
        skip = true;
    } else {
        target = mDatabase->mColumnsLower.Bytes();
    }
    mIterator.reset();
    mSnapshot = snapshot;
    Open(SnapshotOf(snapshot));
    mIterator->Seek(ToSlice(target));
    if (skip && mIterator->Valid() && mIterator->key() == ToSlice(target)) {
        mIterator->Next();
    }
}

// Frame-type registry.

FrameDB::FrameTypeIterator::FrameTypeIterator(std::shared_ptr<FrameDB> database)
    : mDatabase(std::move(database)),
      mBounds(std::make_unique<IteratorBounds>(IteratorBounds{ToSlice(mDatabase->mFrameTypesLower.Bytes()),
                                                              ToSlice(mDatabase->mFrameTypesUpper.Bytes())})) {
    // No snapshot is passed, so the walk sees the registry as it was when this iterator was
    // created.
    mIterator.reset(NewIterator(*mDatabase->mDb, nullptr, *mBounds, true));
    mIterator->Seek(mBounds->mLower);
    Decode();
}

FrameDB::FrameTypeIterator::FrameTypeIterator(FrameTypeIterator&&) noexcept = default;
FrameDB::FrameTypeIterator& FrameDB::FrameTypeIterator::operator=(FrameTypeIterator&&) noexcept = default;
FrameDB::FrameTypeIterator::~FrameTypeIterator() = default;

void FrameDB::FrameTypeIterator::Decode() {
    if (InRange(mIterator.get(), *mBounds)) {
        mCurrent = DecodeDirectoryTextKey(ToView(mIterator->key()));
    } else {
        mCurrent.reset();
    }
}

bool FrameDB::FrameTypeIterator::HasEnded() const { return !mCurrent.has_value(); }

void FrameDB::FrameTypeIterator::Next() {
    if (HasEnded()) {
        ThrowEnded();
    }
    mIterator->Next();
    Decode();
}

const std::string& FrameDB::FrameTypeIterator::CurrentFrameType() const {
    if (HasEnded()) {
        ThrowEnded();
    }
    return *mCurrent;
}

// Index prefixes.

FrameDB::PrefixIterator::PrefixIterator(std::shared_ptr<FrameDB> database, KeyBytes prefix,
                                        const std::shared_ptr<Snapshot>& snapshot, bool lowerBound)
    : mDatabase(std::move(database)), mSnapshot(snapshot), mLower(std::move(prefix)) {
    // Keys under the prefix go on with an element's type code, and the codes in use stop at 0x27,
    // so 0xFF bounds them. It also shuts out longer names: column "a" encodes as 02 61 00, while
    // "a" followed by a zero byte starts with 02 61 00 FF and falls above the bound.
    mUpper = mLower;
    mUpper.push_back(0xFF);
    mBounds = std::make_unique<IteratorBounds>(IteratorBounds{ToSlice(mLower), ToSlice(mUpper)});
    mIterator.reset(NewIterator(*mDatabase->mDb, SnapshotOf(snapshot), *mBounds, lowerBound));
    mIterator->Seek(mBounds->mLower);
}

FrameDB::PrefixIterator::PrefixIterator(PrefixIterator&&) noexcept = default;
FrameDB::PrefixIterator& FrameDB::PrefixIterator::operator=(PrefixIterator&&) noexcept = default;
FrameDB::PrefixIterator::~PrefixIterator() = default;

bool FrameDB::PrefixIterator::HasEnded() const { return !InRange(mIterator.get(), *mBounds); }

std::string_view FrameDB::PrefixIterator::CurrentKey() const {
    if (HasEnded()) {
        ThrowEnded();
    }
    return ToView(mIterator->key());
}

namespace {

KeyBytes ColumnPrefix(uint8_t directory, const std::string& column) {
    KeyBytes prefix;
    AppendKeyUint8(directory, prefix);
    AppendKeyString(column, prefix);
    return prefix;
}

// Encodes the whole n-gram element, end byte included, so "ab" matches postings of "ab" and not
// those of "abc". Text is taken as given; since the writer folds ASCII capitals, the caller has to
// pass the folded form.
KeyBytes GramPrefix(uint8_t directory, const std::string& column, std::string_view ngram) {
    if (directory == Directories::kColumnIndex) {
        // Frames whose whole byte-string value is this one byte: the byte
        // index keeps no posting for them.
        if (ngram.size() != 1) {
            throw std::invalid_argument("column index postings take a single byte");
        }
        KeyBytes prefix = ColumnPrefix(directory, column);
        AppendKeyBytes({reinterpret_cast<const uint8_t*>(ngram.data()), ngram.size()}, prefix);
        return prefix;
    }
    if (directory != Directories::kByteNgrams && directory != Directories::kTextNgrams &&
        directory != Directories::kIntegerByteNgrams && directory != Directories::kIntegerDecimalNgrams &&
        directory != Directories::kFloatDecimalNgrams) {
        throw std::invalid_argument("not an n-gram posting directory");
    }
    KeyBytes prefix = ColumnPrefix(directory, column);
    if (directory == Directories::kByteNgrams || directory == Directories::kIntegerByteNgrams) {
        AppendKeyBytes({reinterpret_cast<const uint8_t*>(ngram.data()), ngram.size()}, prefix);
    } else {
        AppendKeyString(ngram, prefix);
    }
    return prefix;
}

// Accepts the odd directories from 5 to 13; the postings of each set lie in the directory one
// below.
KeyBytes SetPrefix(uint8_t directory, const std::string& column) {
    if (directory < 5 || directory > 13 || directory % 2 == 0) {
        throw std::invalid_argument("not an n-gram set directory");
    }
    return ColumnPrefix(directory, column);
}

// Decides between type code 0x01 and 0x02 for the n-gram. Unlike IsByteNgramDirectory, it also
// covers the distinct-gram directories, one above their postings.
bool IsByteDirectory(uint8_t directory) {
    return directory == Directories::kColumnIndex || directory == Directories::kByteNgrams || directory == Directories::kByteNgrams + 1 ||
           directory == Directories::kIntegerByteNgrams || directory == Directories::kIntegerByteNgrams + 1;
}

void AppendNgram(bool bytes, std::string_view ngram, KeyBytes& key) {
    if (bytes) {
        AppendKeyBytes({reinterpret_cast<const uint8_t*>(ngram.data()), ngram.size()}, key);
    } else {
        AppendKeyString(ngram, key);
    }
}

// Reads directory, column name and the n-gram element (0x01 for bytes, 0x02
// for text); throws "invalid key" when any is missing or malformed.
void DecodeIndexHead(std::string_view key, bool bytes, std::string& ngram, const uint8_t*& cursor,
                     const uint8_t*& end) {
    cursor = reinterpret_cast<const uint8_t*>(key.data());
    end = cursor + key.size();
    uint8_t directory = 0;
    std::string column;
    // The type code is tested before each string because DecodeByteStringElement takes both 0x01
    // and 0x02. The column is decoded only to step past it, as the prefix has already fixed it.
    if (!DecodeDirectoryElement(directory, cursor, end) || cursor == end || *cursor != 0x02 ||
        !DecodeByteStringElement(column, cursor, end) || cursor == end || *cursor != (bytes ? 0x01 : 0x02) ||
        !DecodeByteStringElement(ngram, cursor, end)) {
        throw std::runtime_error("invalid key");
    }
}

// The nested primary key that ends a posting key, exactly to the end.
PrimaryKey DecodeNestedTail(const uint8_t* cursor, const uint8_t* end) {
    PrimaryKey key;
    if (!DecodeNestedPrimaryKey(key, cursor, end) || cursor != end) {
        throw std::runtime_error("invalid key");
    }
    return key;
}

} // namespace

// Needs no RocksDB lower bound: it steps forward only, and its seek keys begin with the prefix, so
// it cannot land below it.
FrameDB::DistributionIterator::DistributionIterator(std::shared_ptr<FrameDB> database, uint8_t directory,
                                                    const std::string& column,
                                                    const std::shared_ptr<Snapshot>& snapshot)
    : PrefixIterator(std::move(database), SetPrefix(directory, column), snapshot, false),
      mBytes(IsByteDirectory(directory)) {
    Load();
}

void FrameDB::DistributionIterator::Load() {
    if (HasEnded()) {
        mBuffer.reset();
        return;
    }
    std::string ngram;
    const uint8_t* cursor = nullptr;
    const uint8_t* end = nullptr;
    DecodeIndexHead(ToView(mIterator->key()), mBytes, ngram, cursor, end);
    if (cursor != end) {
        throw std::runtime_error("invalid key");
    }
    mBuffer = std::move(ngram);
}

void FrameDB::DistributionIterator::Next() {
    if (HasEnded()) {
        ThrowEnded();
    }
    mIterator->Next();
    Load();
}

// Lands on the given n-gram or the next one in byte order, ahead of or behind the current place.
// The end byte 00 sorts a short n-gram before its extensions, so seeking "ab" can land on "abc"
// when "ab" is absent.
void FrameDB::DistributionIterator::Seek(std::string_view ngram) {
    mSeekKey.assign(mLower.begin(), mLower.end());
    AppendNgram(mBytes, ngram, mSeekKey);
    mIterator->Seek(ToSlice(mSeekKey));
    Load();
}

const std::string& FrameDB::DistributionIterator::CurrentNgram() const {
    if (!mBuffer) {
        ThrowEnded();
    }
    return *mBuffer;
}

// Walks the frames of one n-gram on two levels: mIterator stands on a database entry, mFrames
// holds that entry's unpacked frames, and mAt picks the current one.
FrameDB::SecondaryIterator::SecondaryIterator(std::shared_ptr<FrameDB> database, uint8_t directory,
                                              const std::string& column, std::string_view ngram,
                                              const std::shared_ptr<Snapshot>& snapshot)
    : PrefixIterator(std::move(database), GramPrefix(directory, column, ngram), snapshot, true),
      mBytes(IsByteDirectory(directory)) {
    Load(false);
}

void FrameDB::SecondaryIterator::Load(bool last) {
    mFrames.clear();
    mAt = 0;
    if (HasEnded()) {
        return;
    }
    std::string ngram;
    const uint8_t* cursor = nullptr;
    const uint8_t* end = nullptr;
    DecodeIndexHead(ToView(mIterator->key()), mBytes, ngram, cursor, end);
    const PrimaryKey first = DecodeNestedTail(cursor, end);
    // The entry's first frame comes from its key, the rest from its value. On failure the partial
    // list is thrown away, because an empty mFrames makes the getter and the steps report the end.
    if (!DecodePostingListValue(first, ToView(mIterator->value()), mFrames)) {
        mFrames.clear();
        throw std::runtime_error("invalid posting list");
    }
    mAt = last ? mFrames.size() - 1 : 0;
}

// Finds the frame nearest to `key` in the given direction; `strict` rules out `key` itself. Take
// entries {10, 20, 30} and {40, 50}. Forward from 25, the first entry is loaded and gives 30; from
// 35 it has nothing left, so the next entry gives 40. Backward from 25 gives 20. Strictly backward
// from 40, the second entry has nothing earlier, so the first is loaded at its last frame, 30.
void FrameDB::SecondaryIterator::Position(const PrimaryKey& key, Direction direction, bool strict) {
    mSeekKey.assign(mLower.begin(), mLower.end());
    AppendKeyNested(key, mSeekKey);
    // The entry that starts at or before `key` is the only one before it
    // that can hold frames at or after it.
    mIterator->SeekForPrev(ToSlice(mSeekKey));
    // `key` comes before the first entry. Going forward, that first entry is the answer; going
    // backward there is nothing, and the iterator has ended.
    if (HasEnded()) {
        mFrames.clear();
        mAt = 0;
        if (direction == Direction::Forward) {
            mIterator->Seek(ToSlice(mSeekKey));
            Load(false);
        }
        return;
    }
    Load(false);
    const auto begin = mFrames.begin();
    if (direction == Direction::Forward) {
        const auto found = strict ? std::upper_bound(begin, mFrames.end(), key) : std::lower_bound(begin, mFrames.end(), key);
        if (found != mFrames.end()) {
            mAt = static_cast<std::size_t>(found - begin);
        } else {
            mIterator->Next();
            Load(false);
        }
        return;
    }
    const auto after = strict ? std::lower_bound(begin, mFrames.end(), key) : std::upper_bound(begin, mFrames.end(), key);
    if (after != begin) {
        mAt = static_cast<std::size_t>(after - begin) - 1;
    } else {
        mIterator->Prev();
        Load(true);
    }
}

// Steps inside the unpacked list while it lasts and moves the RocksDB iterator only to reach the
// next entry. mSaved remembers the frame left, so that Refresh can resume after it.
void FrameDB::SecondaryIterator::Next() {
    if (HasEnded() || mFrames.empty()) {
        ThrowEnded();
    }
    mSaved = mFrames[mAt];
    mDirection = Direction::Forward;
    if (mAt + 1 < mFrames.size()) {
        ++mAt;
        return;
    }
    mIterator->Next();
    Load(false);
}

void FrameDB::SecondaryIterator::Previous() {
    if (HasEnded() || mFrames.empty()) {
        ThrowEnded();
    }
    mSaved = mFrames[mAt];
    mDirection = Direction::Backward;
    if (mAt > 0) {
        --mAt;
        return;
    }
    mIterator->Prev();
    Load(true);
}

// Forgetting mSaved makes mSought the fallback for Refresh. A sought key may itself be landed on,
// whereas a saved one is passed over.
void FrameDB::SecondaryIterator::SeekTo(const PrimaryKey& key, Direction direction) {
    mDirection = direction;
    mSought = key;
    mSaved.reset();
    Position(key, direction, false);
}

void FrameDB::SecondaryIterator::SeekPrimaryKey(const PrimaryKey& key) { SeekTo(key, Direction::Forward); }

void FrameDB::SecondaryIterator::SeekPrimaryKeyForPrevious(const PrimaryKey& key) {
    SeekTo(key, Direction::Backward);
}

const PrimaryKey& FrameDB::SecondaryIterator::CurrentPrimaryKey() const {
    if (HasEnded() || mFrames.empty()) {
        ThrowEnded();
    }
    return mFrames[mAt];
}

// Finds its place by primary key and not by database entry, so the new snapshot may group the
// frames into entries differently. A current or sought frame can be landed on again; one already
// stepped off is excluded through `strict`.
void FrameDB::SecondaryIterator::Refresh(const std::shared_ptr<Snapshot>& snapshot) {
    std::optional<PrimaryKey> target;
    bool strict = false;
    if (!HasEnded() && !mFrames.empty()) {
        target = mFrames[mAt];
    } else if (mSaved) {
        target = mSaved;
        strict = true;
    } else if (mSought) {
        target = mSought;
    }
    mIterator.reset();
    mSnapshot = snapshot;
    mIterator.reset(NewIterator(*mDatabase->mDb, SnapshotOf(snapshot), *mBounds, true));
    if (target) {
        Position(*target, mDirection, strict);
        return;
    }
    if (mDirection == Direction::Forward) {
        mIterator->Seek(mBounds->mLower);
    } else {
        mIterator->SeekForPrev(mBounds->mLower);
    }
    Load(false);
}

} // namespace Varnel::FrameDB
