// Posting lists of a batch: gathered per prefix, written as one entry per
// list (frame_db_keys.h), merged with the stored entries they overlap where a
// batch holds frames that are not above every frame written before.

#include "frame_db_rows.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <algorithm>

namespace Varnel::FrameDB {

namespace {

constexpr const char* kWriteContext = "Failed to write to RocksDB database";

std::string_view View(const KeyBytes& key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// The frames of the stored entry `key` = `prefix` + nested primary key with
// `value`; false for an entry that does not have that form.
bool DecodeStoredEntry(std::string_view prefix, const rocksdb::Slice& key, const rocksdb::Slice& value,
                       std::vector<PrimaryKey>& out) {
    const auto* cursor = reinterpret_cast<const uint8_t*>(key.data()) + prefix.size();
    const auto* end = reinterpret_cast<const uint8_t*>(key.data()) + key.size();
    PrimaryKey first;
    return DecodeNestedPrimaryKey(first, cursor, end) && cursor == end &&
           DecodePostingListValue(first, {value.data(), value.size()}, out);
}

} // namespace

PostingLists::PostingLists() : mListOf(0, PrefixHash{this}, PrefixEq{this}) {}

bool PostingLists::Add(std::string_view prefix, const PrimaryKey& primaryKey) {
    // Checked, and room made for a new list, before the set is touched: it
    // must not throw while it makes a list's slot.
    if (mPrefixBytes.size() + prefix.size() > UINT32_MAX || mPostings.size() >= UINT32_MAX) {
        throw FrameDBError(rocksdb::Status::InvalidArgument("batch too large"), kWriteContext);
    }
    if (mPrefixes.size() == mPrefixes.capacity()) {
        mPrefixes.reserve(std::max<std::size_t>(64, 2 * mPrefixes.capacity()));
    }
    mPrefixBytes.reserve(mPrefixBytes.size() + prefix.size());
    bool added = false;
    const uint32_t list = *mListOf.lazy_emplace(absl::string_view(prefix.data(), prefix.size()), [&](const auto& make) {
        const auto created = static_cast<uint32_t>(mPrefixes.size());
        mPrefixes.push_back({static_cast<uint32_t>(mPrefixBytes.size()), static_cast<uint32_t>(prefix.size())});
        mPrefixBytes.append(prefix);
        make(created);
        added = true;
    });
    mPostings.push_back({primaryKey, list});
    if (!mHighest || *mHighest < primaryKey) {
        mHighest = primaryKey;
    }
    return added;
}

void PostingLists::MoveInto(SortedEntries& entries, rocksdb::DB& db, const std::optional<PrimaryKey>& written,
                            rocksdb::WriteBatch& batch) {
    // Counting sort of the postings by list, keeping add order within one.
    const std::size_t lists = mPrefixes.size();
    mListStart.assign(lists + 1, 0);
    for (const Posting& posting : mPostings) {
        ++mListStart[posting.mList + 1];
    }
    for (std::size_t list = 0; list < lists; ++list) {
        mListStart[list + 1] += mListStart[list];
    }
    mKeys.resize(mPostings.size());
    {
        std::vector<uint32_t>& next = mListStart;
        for (const Posting& posting : mPostings) {
            mKeys[next[posting.mList]++] = posting.mKey;
        }
        // next[list] is now the end of list; shift back to the starts.
        for (std::size_t list = lists; list > 0; --list) {
            next[list] = next[list - 1];
        }
        next[0] = 0;
    }
    // Lists in prefix order are entries in key order: a prefix that begins
    // another ends with its n-gram's terminator, which the longer one follows
    // with 0xFF, above the 0x05 that opens the shorter one's frame.
    mListOrder.resize(lists);
    for (uint32_t list = 0; list < lists; ++list) {
        const absl::string_view prefix = Prefix(list);
        ListHead& head = mListOrder[list];
        head = {0, 0, list};
        for (std::size_t i = 0; i < 8; ++i) {
            head.mHead = (head.mHead << 8) | (i < prefix.size() ? static_cast<uint8_t>(prefix[i]) : 0);
            head.mHead2 = (head.mHead2 << 8) | (i + 8 < prefix.size() ? static_cast<uint8_t>(prefix[i + 8]) : 0);
        }
    }
    std::sort(mListOrder.begin(), mListOrder.end(), [this](const ListHead& left, const ListHead& right) {
        if (left.mHead != right.mHead) {
            return left.mHead < right.mHead;
        }
        if (left.mHead2 != right.mHead2) {
            return left.mHead2 < right.mHead2;
        }
        // Equal heads of prefixes this long are equal first bytes (shorter
        // ones are padded, so they compare whole).
        const absl::string_view a = Prefix(left.mList);
        const absl::string_view b = Prefix(right.mList);
        const std::size_t skip = a.size() >= 16 && b.size() >= 16 ? 16 : 0;
        return a.substr(skip) < b.substr(skip);
    });
    for (const ListHead& head : mListOrder) {
        const uint32_t list = head.mList;
        const auto begin = mKeys.begin() + mListStart[list];
        auto end = mKeys.begin() + mListStart[list + 1];
        if (!std::is_sorted(begin, end)) {
            std::sort(begin, end);
        }
        // A value holding an n-gram twice posts its frame twice.
        end = std::unique(begin, end);
        const std::span<const PrimaryKey> keys(&*begin, static_cast<std::size_t>(end - begin));
        const std::string_view prefix(Prefix(list).data(), Prefix(list).size());
        if (!written || *written < keys.front()) {
            PutEntries(entries, prefix, keys);
        } else {
            Merge(entries, db, prefix, keys, batch);
        }
    }
    mListOf.clear();
    mPrefixBytes.clear();
    mPrefixes.clear();
    mPostings.clear();
    mKeys.clear();
    mHighest.reset();
}

void PostingLists::PutEntries(SortedEntries& entries, std::string_view prefix, std::span<const PrimaryKey> keys) {
    for (std::size_t at = 0; at < keys.size(); at += kMaxListFrames) {
        const std::span<const PrimaryKey> chunk = keys.subspan(at, std::min(kMaxListFrames, keys.size() - at));
        mKeyBuffer.assign(prefix.begin(), prefix.end());
        AppendKeyNested(chunk.front(), mKeyBuffer);
        mValueBuffer.clear();
        AppendPostingListValue(chunk.front(), chunk.subspan(1), mValueBuffer);
        entries.PutSorted(View(mKeyBuffer), mValueBuffer);
    }
}

void PostingLists::Merge(SortedEntries& entries, rocksdb::DB& db, std::string_view prefix,
                         std::span<const PrimaryKey> keys, rocksdb::WriteBatch& batch) {
    const std::string lower(prefix);
    const std::string upper = lower + '\xFF';
    const rocksdb::Slice lowerSlice(lower);
    const rocksdb::Slice upperSlice(upper);
    rocksdb::ReadOptions options;
    options.iterate_lower_bound = &lowerSlice;
    options.iterate_upper_bound = &upperSlice;
    const std::unique_ptr<rocksdb::Iterator> iterator(db.NewIterator(options));

    std::vector<PrimaryKey> merged(keys.begin(), keys.end());
    std::vector<PrimaryKey> stored;
    mKeyBuffer.assign(prefix.begin(), prefix.end());
    AppendKeyNested(keys.front(), mKeyBuffer);
    const rocksdb::Slice target(reinterpret_cast<const char*>(mKeyBuffer.data()), mKeyBuffer.size());
    // The entry at or before the first frame overlaps when it reaches it;
    // every later entry that starts by the last frame overlaps.
    iterator->SeekForPrev(target);
    if (iterator->Valid()) {
        if (DecodeStoredEntry(prefix, iterator->key(), iterator->value(), stored) &&
            !(stored.back() < keys.front())) {
            merged.insert(merged.end(), stored.begin(), stored.end());
            CheckStatus(batch.Delete(iterator->key()), kWriteContext);
        }
        iterator->Next();
    } else {
        CheckStatus(iterator->status(), "Failed to read RocksDB database");
        iterator->Seek(target);
    }
    for (; iterator->Valid(); iterator->Next()) {
        if (!DecodeStoredEntry(prefix, iterator->key(), iterator->value(), stored)) {
            // Not a posting of this prefix: left as it is.
            continue;
        }
        if (keys.back() < stored.front()) {
            break;
        }
        merged.insert(merged.end(), stored.begin(), stored.end());
        CheckStatus(batch.Delete(iterator->key()), kWriteContext);
    }
    CheckStatus(iterator->status(), "Failed to read RocksDB database");
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    PutEntries(entries, prefix, merged);
}

} // namespace Varnel::FrameDB
