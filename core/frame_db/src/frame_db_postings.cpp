// Posting lists of a batch: gathered per prefix, written as one entry per
// list (frame_db_keys.h), merged with the stored entries they overlap where a
// batch holds frames that are not above every frame written before.

#include "frame_db_rows.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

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

uint64_t Load64(const char* bytes) {
    uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}

uint64_t Load32(const char* bytes) {
    uint32_t word = 0;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}

uint64_t Mix(uint64_t hash, uint64_t word) {
    constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    hash = (hash ^ word) * kMultiplier;
    return hash ^ (hash >> 29);
}

// Seeds the prefix hash per process (the address of a static moves with each
// start), as absl's hash is: no fixed set of decoded values makes the same
// collisions in every run.
const char kSeedAnchor = 0;

// A hash of a short prefix, whole words at a time (the last word overlapping
// the one before it), its length mixed in.
uint64_t HashPrefix(std::string_view prefix) {
    const char* bytes = prefix.data();
    const std::size_t size = prefix.size();
    uint64_t hash = Mix(reinterpret_cast<uintptr_t>(&kSeedAnchor), size);
    if (size >= 8) {
        std::size_t at = 0;
        for (; at + 8 <= size; at += 8) {
            hash = Mix(hash, Load64(bytes + at));
        }
        if (at < size) {
            hash = Mix(hash, Load64(bytes + size - 8));
        }
    } else if (size >= 4) {
        hash = Mix(hash, (Load32(bytes) << 32) | Load32(bytes + size - 4));
    } else if (size > 0) {
        hash = Mix(hash, (uint64_t{static_cast<uint8_t>(bytes[0])} << 16) |
                             (uint64_t{static_cast<uint8_t>(bytes[size / 2])} << 8) |
                             static_cast<uint8_t>(bytes[size - 1]));
    }
    hash ^= hash >> 32;
    hash *= 0xD6E8FEB86659FD93ULL;
    return hash ^ (hash >> 32);
}

} // namespace

void PostingLists::Rehash(std::size_t slots) {
    std::vector<uint64_t>(slots, 0).swap(mSlots);
    const std::size_t mask = slots - 1;
    for (std::size_t list = 0; list < mHashes.size(); ++list) {
        const uint64_t hash = mHashes[list];
        std::size_t at = hash & mask;
        while (mSlots[at] != 0) {
            at = (at + 1) & mask;
        }
        mSlots[at] = (hash & 0xFFFFFFFF00000000ULL) | (list + 1);
    }
}

void PostingLists::Reserve(std::size_t prefixSize) {
    if (mPrefixBytes.size() + prefixSize > UINT32_MAX || mPostings.size() >= UINT32_MAX - 1 ||
        mPrefixes.size() >= UINT32_MAX - 1) {
        throw FrameDBError(rocksdb::Status::InvalidArgument("batch too large"), kWriteContext);
    }
    const auto grow = [](auto& vector) {
        if (vector.size() == vector.capacity()) {
            vector.reserve(std::max<std::size_t>(64, 2 * vector.capacity()));
        }
    };
    grow(mPrefixes);
    grow(mHashes);
    grow(mFrames);
    grow(mPostings);
    if (mPrefixBytes.size() + prefixSize > mPrefixBytes.capacity()) {
        mPrefixBytes.reserve(std::max(mPrefixBytes.size() + prefixSize, 2 * mPrefixBytes.capacity()));
    }
    // A batch's first list sizes the table for as many lists as the last
    // batch made, two thirds full; past three quarters it doubles.
    if (mPrefixes.empty()) {
        const std::size_t slots = std::bit_ceil(std::max<std::size_t>(64, mLastLists + mLastLists / 2));
        if (mSlots.size() < slots || mSlots.size() > 4 * slots) {
            Rehash(slots);
        }
    } else if ((mPrefixes.size() + 1) * 4 > mSlots.size() * 3) {
        Rehash(2 * mSlots.size());
    }
}

bool PostingLists::Add(std::string_view prefix, const PrimaryKey& primaryKey) {
    Reserve(prefix.size());
    const uint64_t hash = HashPrefix(prefix);
    const uint64_t tag = hash & 0xFFFFFFFF00000000ULL;
    const std::size_t mask = mSlots.size() - 1;
    std::size_t at = hash & mask;
    uint32_t list = 0;
    bool added = false;
    for (;; at = (at + 1) & mask) {
        const uint64_t slot = mSlots[at];
        if (slot == 0) {
            list = static_cast<uint32_t>(mPrefixes.size());
            mPrefixes.push_back({static_cast<uint32_t>(mPrefixBytes.size()), static_cast<uint32_t>(prefix.size())});
            mPrefixBytes.append(prefix);
            mHashes.push_back(hash);
            mSlots[at] = tag | (list + 1);
            added = true;
            break;
        }
        if ((slot & 0xFFFFFFFF00000000ULL) == tag) {
            const auto found = static_cast<uint32_t>((slot & 0xFFFFFFFFULL) - 1);
            if (Prefix(found) == prefix) {
                list = found;
                break;
            }
        }
    }
    // The frames of a batch come one after another: a frame's postings are
    // added together, so the frame is stored once.
    if (mFrames.empty() || mFrames.back() != primaryKey) {
        if (!mFrames.empty() && primaryKey < mFrames.back()) {
            mFramesAscending = false;
        }
        mFrames.push_back(primaryKey);
    }
    mPostings.push_back({static_cast<uint32_t>(mFrames.size() - 1), list});
    if (!mHighest || *mHighest < primaryKey) {
        mHighest = primaryKey;
    }
    return added;
}

bool PostingLists::ListLess(const ListHead& left, const ListHead& right) const {
    if (left.mHead != right.mHead) {
        return left.mHead < right.mHead;
    }
    if (left.mHead2 != right.mHead2) {
        return left.mHead2 < right.mHead2;
    }
    // Equal heads of prefixes this long are equal first bytes (shorter ones
    // are padded, so they compare whole).
    const std::string_view a = Prefix(left.mList);
    const std::string_view b = Prefix(right.mList);
    const std::size_t skip = a.size() >= 16 && b.size() >= 16 ? 16 : 0;
    return a.substr(skip) < b.substr(skip);
}

void PostingLists::SortLists(std::size_t begin, std::size_t end, std::size_t depth) {
    // Below this many lists a comparison sort is cheaper than a pass.
    constexpr std::size_t kSortBelow = 32;
    const auto byteAt = [](const ListHead& head, std::size_t at) {
        return static_cast<uint8_t>(at < 8 ? head.mHead >> (56 - 8 * at) : head.mHead2 >> (56 - 8 * (at - 8)));
    };
    const std::size_t size = end - begin;
    std::array<uint32_t, 256> counts{};
    for (; depth < 16 && size > kSortBelow; ++depth) {
        counts.fill(0);
        for (std::size_t at = begin; at < end; ++at) {
            ++counts[byteAt(mListOrder[at], depth)];
        }
        if (counts[byteAt(mListOrder[begin], depth)] == size) {
            continue;  // one byte for all: no order in it
        }
        std::array<uint32_t, 256> next{};
        uint32_t slot = static_cast<uint32_t>(begin);
        for (std::size_t byte = 0; byte < 256; ++byte) {
            next[byte] = slot;
            slot += counts[byte];
        }
        for (std::size_t at = begin; at < end; ++at) {
            mListScratch[next[byteAt(mListOrder[at], depth)]++] = mListOrder[at];
        }
        std::copy(mListScratch.begin() + static_cast<std::ptrdiff_t>(begin),
                  mListScratch.begin() + static_cast<std::ptrdiff_t>(end),
                  mListOrder.begin() + static_cast<std::ptrdiff_t>(begin));
        std::size_t bucket = begin;
        for (std::size_t byte = 0; byte < 256; ++byte) {
            if (counts[byte] > 1) {
                SortLists(bucket, bucket + counts[byte], depth + 1);
            }
            bucket += counts[byte];
        }
        return;
    }
    std::sort(mListOrder.begin() + static_cast<std::ptrdiff_t>(begin),
              mListOrder.begin() + static_cast<std::ptrdiff_t>(end),
              [this](const ListHead& left, const ListHead& right) { return ListLess(left, right); });
}

void PostingLists::MoveInto(SortedEntries& entries, rocksdb::DB& db, const std::optional<PrimaryKey>& written,
                            rocksdb::WriteBatch& batch) {
    // Counting sort of the postings' frames by list, keeping add order
    // within one.
    const std::size_t lists = mPrefixes.size();
    mListStart.assign(lists + 1, 0);
    for (const Posting& posting : mPostings) {
        ++mListStart[posting.mList + 1];
    }
    for (std::size_t list = 0; list < lists; ++list) {
        mListStart[list + 1] += mListStart[list];
    }
    mFramesByList.resize(mPostings.size());
    {
        std::vector<uint32_t>& next = mListStart;
        for (const Posting& posting : mPostings) {
            mFramesByList[next[posting.mList]++] = posting.mFrame;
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
        const std::string_view prefix = Prefix(list);
        char bytes[16] = {};
        std::memcpy(bytes, prefix.data(), std::min<std::size_t>(prefix.size(), sizeof(bytes)));
        mListOrder[list] = {__builtin_bswap64(Load64(bytes)), __builtin_bswap64(Load64(bytes + 8)), list};
    }
    mListScratch.resize(lists);
    SortLists(0, lists, 0);
    for (const ListHead& head : mListOrder) {
        const uint32_t list = head.mList;
        const uint32_t* const begin = mFramesByList.data() + mListStart[list];
        const uint32_t* const end = mFramesByList.data() + mListStart[list + 1];
        mKeys.clear();
        if (mFramesAscending) {
            // A value holding an n-gram twice posts its frame twice, in a row.
            for (const uint32_t* frame = begin; frame != end; ++frame) {
                if (frame == begin || *frame != frame[-1]) {
                    mKeys.push_back(mFrames[*frame]);
                }
            }
        } else {
            for (const uint32_t* frame = begin; frame != end; ++frame) {
                mKeys.push_back(mFrames[*frame]);
            }
            std::sort(mKeys.begin(), mKeys.end());
            mKeys.erase(std::unique(mKeys.begin(), mKeys.end()), mKeys.end());
        }
        const std::span<const PrimaryKey> keys(mKeys);
        const std::string_view prefix = Prefix(list);
        if (!written || *written < keys.front()) {
            PutEntries(entries, prefix, keys);
        } else {
            Merge(entries, db, prefix, keys, batch);
        }
    }
    mLastLists = lists;
    std::fill(mSlots.begin(), mSlots.end(), 0);
    mPrefixBytes.clear();
    mPrefixes.clear();
    mHashes.clear();
    mFrames.clear();
    mFramesAscending = true;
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
