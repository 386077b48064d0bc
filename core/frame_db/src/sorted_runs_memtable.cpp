#include "sorted_runs_memtable.h"

#include <rocksdb/version.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

// RocksDB hands GetIterator an Arena, an Allocator, for an iterator that it
// will destroy in place without freeing it, and Get a LookupKey; none of
// their headers is installed, so the allocator's interface is declared here
// as the library declares it, and Get reads the lookup key's first member.
static_assert(ROCKSDB_MAJOR == 7 && ROCKSDB_MINOR == 8, "check rocksdb::Allocator against this RocksDB");

namespace rocksdb {
class Allocator {
public:
    virtual ~Allocator() = default;
    virtual char* Allocate(size_t bytes) = 0;
    virtual char* AllocateAligned(size_t bytes, size_t hugePageSize = 0, Logger* logger = nullptr) = 0;
    virtual size_t BlockSize() const = 0;
};
} // namespace rocksdb

namespace Varnel::FrameDB {

namespace {

using KeyComparator = rocksdb::MemTableRep::KeyComparator;
// Encoded (length-prefixed) memtable entries in ascending key order.
using Run = std::vector<const char*>;
using RunPtr = std::shared_ptr<const Run>;

constexpr std::size_t kNone = SIZE_MAX;

// The first entry of `run` not below `key` (an encoded entry or an internal
// key), or with `strict` the first above it.
template <typename Key>
std::size_t Bound(const Run& run, const KeyComparator& compare, const Key& key, bool strict) {
    std::size_t low = 0;
    std::size_t high = run.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const int order = compare(run[middle], key);
        if (order < 0 || (strict && order == 0)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Walks a fixed list of runs. Forward, each run's position is its first
// entry not yet passed (its size once passed whole); backward, its last
// entry not yet passed (kNone once passed whole). The current entry is the
// lowest (highest) of the runs' positions.
class RunsIterator final : public rocksdb::MemTableRep::Iterator {
public:
    RunsIterator(const KeyComparator& compare, std::vector<RunPtr> runs)
        : mCompare(compare), mRuns(std::move(runs)), mPositions(mRuns.size(), kNone) {}

    bool Valid() const override { return mCurrent != kNone; }

    const char* key() const override { return (*mRuns[mCurrent])[mPositions[mCurrent]]; }

    void Next() override {
        if (!mForward) {
            const char* at = key();
            for (std::size_t run = 0; run < mRuns.size(); ++run) {
                mPositions[run] = Bound(*mRuns[run], mCompare, at, true);
            }
            mForward = true;
        } else {
            ++mPositions[mCurrent];
        }
        PickLowest();
    }

    void Prev() override {
        if (mForward) {
            const char* at = key();
            for (std::size_t run = 0; run < mRuns.size(); ++run) {
                mPositions[run] = Before(Bound(*mRuns[run], mCompare, at, false));
            }
            mForward = false;
        } else {
            mPositions[mCurrent] = Before(mPositions[mCurrent]);
        }
        PickHighest();
    }

    void Seek(const rocksdb::Slice& internalKey, const char* memtableKey) override {
        for (std::size_t run = 0; run < mRuns.size(); ++run) {
            mPositions[run] = memtableKey != nullptr ? Bound(*mRuns[run], mCompare, memtableKey, false)
                                                     : Bound(*mRuns[run], mCompare, internalKey, false);
        }
        mForward = true;
        PickLowest();
    }

    void SeekForPrev(const rocksdb::Slice& internalKey, const char* memtableKey) override {
        for (std::size_t run = 0; run < mRuns.size(); ++run) {
            mPositions[run] = Before(memtableKey != nullptr ? Bound(*mRuns[run], mCompare, memtableKey, true)
                                                            : Bound(*mRuns[run], mCompare, internalKey, true));
        }
        mForward = false;
        PickHighest();
    }

    void SeekToFirst() override {
        std::fill(mPositions.begin(), mPositions.end(), 0);
        mForward = true;
        PickLowest();
    }

    void SeekToLast() override {
        for (std::size_t run = 0; run < mRuns.size(); ++run) {
            mPositions[run] = Before(mRuns[run]->size());
        }
        mForward = false;
        PickHighest();
    }

private:
    static std::size_t Before(std::size_t position) { return position == 0 ? kNone : position - 1; }

    void PickLowest() {
        mCurrent = kNone;
        const char* lowest = nullptr;
        for (std::size_t run = 0; run < mRuns.size(); ++run) {
            if (mPositions[run] < mRuns[run]->size()) {
                const char* entry = (*mRuns[run])[mPositions[run]];
                if (lowest == nullptr || mCompare(entry, lowest) < 0) {
                    lowest = entry;
                    mCurrent = run;
                }
            }
        }
    }

    void PickHighest() {
        mCurrent = kNone;
        const char* highest = nullptr;
        for (std::size_t run = 0; run < mRuns.size(); ++run) {
            if (mPositions[run] < mRuns[run]->size()) {
                const char* entry = (*mRuns[run])[mPositions[run]];
                if (highest == nullptr || mCompare(entry, highest) > 0) {
                    highest = entry;
                    mCurrent = run;
                }
            }
        }
    }

    const KeyComparator& mCompare;
    std::vector<RunPtr> mRuns;
    std::vector<std::size_t> mPositions;
    std::size_t mCurrent = kNone;
    bool mForward = true;
};

class SortedRunsRep final : public rocksdb::MemTableRep {
public:
    SortedRunsRep(const KeyComparator& compare, rocksdb::Allocator* allocator)
        : MemTableRep(allocator), mCompare(compare) {}

    void Insert(rocksdb::KeyHandle handle) override {
        const auto* entry = static_cast<const char*>(handle);
        bool sealed = false;
        {
            std::lock_guard lock(mMutex);
            if (!mOpen.empty() && mCompare(entry, mOpen.back()) <= 0) {
                SealOpenRun();
            }
            // An empty open run follows a seal, this insert's or a reader's.
            sealed = mOpen.empty();
            mOpen.push_back(entry);
            UpdateMemoryUsage();
        }
        if (sealed) {
            MergeRuns();
        }
    }

    bool Contains(const char* key) const override {
        std::lock_guard lock(mMutex);
        const auto holds = [&](const Run& run) {
            const std::size_t at = Bound(run, mCompare, key, false);
            return at < run.size() && mCompare(run[at], key) == 0;
        };
        return holds(mOpen) || std::any_of(mRuns.begin(), mRuns.end(), [&](const RunPtr& run) { return holds(*run); });
    }

    // The base class's Get leaks the iterator it makes.
    void Get(const rocksdb::LookupKey& key, void* argument, bool (*callback)(void*, const char*)) override {
        // A LookupKey begins with a pointer to its memtable key: the
        // length-prefixed internal key.
        const char* memtableKey = *reinterpret_cast<const char* const*>(&key);
        RunsIterator it(mCompare, Runs());
        for (it.Seek(rocksdb::Slice(), memtableKey); it.Valid() && callback(argument, it.key()); it.Next()) {
        }
    }

    void MarkReadOnly() override {
        std::lock_guard lock(mMutex);
        SealOpenRun();
    }

    size_t ApproximateMemoryUsage() override { return mMemoryUsage.load(std::memory_order_relaxed); }

    Iterator* GetIterator(rocksdb::Arena* arena) override {
        std::vector<RunPtr> runs = Runs();
        if (arena == nullptr) {
            return new RunsIterator(mCompare, std::move(runs));
        }
        // An Arena derives from Allocator alone, so both start at one address.
        char* buffer = reinterpret_cast<rocksdb::Allocator*>(arena)->AllocateAligned(sizeof(RunsIterator));
        return new (buffer) RunsIterator(mCompare, std::move(runs));
    }

private:
    // Every entry inserted so far, in sealed runs.
    std::vector<RunPtr> Runs() {
        std::lock_guard lock(mMutex);
        SealOpenRun();
        return mRuns;
    }

    // REQUIRES: mMutex held.
    void SealOpenRun() {
        if (mOpen.empty()) {
            return;
        }
        mSealedBytes += mOpen.capacity() * sizeof(const char*);
        mRuns.push_back(std::make_shared<const Run>(std::move(mOpen)));
        mOpen = Run();
        UpdateMemoryUsage();
    }

    // REQUIRES: mMutex held.
    void UpdateMemoryUsage() {
        mMemoryUsage.store(mSealedBytes + mOpen.capacity() * sizeof(const char*), std::memory_order_relaxed);
    }

    // Merges runs until each is bigger than twice the run sealed after it.
    // Only the writer replaces runs; readers meanwhile only append, so a
    // pair found under the lock is still in place after the merge.
    void MergeRuns() {
        for (;;) {
            RunPtr older;
            RunPtr newer;
            std::size_t at = 0;
            {
                std::lock_guard lock(mMutex);
                for (at = mRuns.size(); at >= 2; --at) {
                    if (mRuns[at - 2]->size() <= 2 * mRuns[at - 1]->size()) {
                        break;
                    }
                }
                if (at < 2) {
                    return;
                }
                at -= 2;
                older = mRuns[at];
                newer = mRuns[at + 1];
            }
            auto merged = std::make_shared<Run>();
            merged->reserve(older->size() + newer->size());
            std::merge(older->begin(), older->end(), newer->begin(), newer->end(), std::back_inserter(*merged),
                       [this](const char* left, const char* right) { return mCompare(left, right) < 0; });
            std::lock_guard lock(mMutex);
            mSealedBytes += merged->capacity() * sizeof(const char*);
            mSealedBytes -= (older->capacity() + newer->capacity()) * sizeof(const char*);
            mRuns[at] = std::move(merged);
            mRuns.erase(mRuns.begin() + static_cast<std::ptrdiff_t>(at) + 1);
            UpdateMemoryUsage();
        }
    }

    const KeyComparator& mCompare;
    mutable std::mutex mMutex;  // guards mOpen, mRuns and mSealedBytes
    Run mOpen;
    std::vector<RunPtr> mRuns;  // sealed runs, oldest first
    std::size_t mSealedBytes = 0;
    std::atomic<std::size_t> mMemoryUsage{0};
};

} // namespace

rocksdb::MemTableRep* SortedRunsMemTableFactory::CreateMemTableRep(const rocksdb::MemTableRep::KeyComparator& compare,
                                                                   rocksdb::Allocator* allocator,
                                                                   const rocksdb::SliceTransform* /*transform*/,
                                                                   rocksdb::Logger* /*logger*/) {
    return new SortedRunsRep(compare, allocator);
}

} // namespace Varnel::FrameDB
