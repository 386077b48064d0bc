/*
 * Checks the sorted-runs memtable against ordered standard containers that receive the same keys.
 * The first test drives the memtable representation directly with hand-encoded entries; the others
 * go through a RocksDB database opened with its factory. In the database tests one helper writes
 * each batch and applies it to a map, and a second compares iterators with that map, so a test
 * opens the database, writes, sets the probe limit and then compares. Random generators have fixed
 * seeds, so a failing sequence of keys and moves comes back on the next run.
 */
#include "sorted_runs_memtable.h"

#include "test_support/temp_dir.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/slice.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <deque>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::FrameDB {
namespace {

// Pads to seven digits so that byte order equals numeric order: 42 gives "k0000042", which sorts
// before "k0000100". This holds for numbers below 10,000,000; the tests stay far under that.
std::string KeyOf(uint32_t number) {
    char text[16];
    std::snprintf(text, sizeof(text), "k%07u", number);
    return text;
}

// Memtable entries as RocksDB encodes them: a varint32 length, then the key.
class EncodedKeys : public rocksdb::MemTableRep::KeyComparator {
public:
    // The returned pointer stays valid as long as this object lives, and its bytes must not change
    // once the memtable holds it.
    const char* Encode(const std::string& key) {
        std::string& entry = mEntries.emplace_back();
        // Writes seven bits per byte, lowest first, with the high bit set while more follow. The
        // eight-byte keys here take the single byte 0x08; a length of 300 would give 0xAC then
        // 0x02.
        for (uint32_t length = static_cast<uint32_t>(key.size()); ; length >>= 7) {
            entry.push_back(static_cast<char>(length < 0x80 ? length : (length & 0x7F) | 0x80));
            if (length < 0x80) {
                break;
            }
        }
        entry += key;
        return entry.data();
    }
    // Compares the bare keys bytewise, the same order std::set gives std::string. The entries
    // carry no sequence number, so the model needs nothing but the key.
    int operator()(const char* left, const char* right) const override {
        return decode_key(left).compare(decode_key(right));
    }
    // The right side is already a bare key without its length prefix, so the left side alone is
    // decoded.
    int operator()(const char* left, const rocksdb::Slice& right) const override {
        return decode_key(left).compare(right);
    }

private:
    // A deque leaves its elements in place when it grows at the end. A vector could move the
    // strings, and short ones store their bytes inside the object, so the pointers handed out
    // would dangle.
    std::deque<std::string> mEntries;
};

// The memtable's own iterator against a sorted set of the inserted keys, over
// a random walk of every move, after inserts in key order that interleave
// with earlier runs, in reverse order (a run per key) and at random, with
// iterators made in between (each seals the open run), while written and
// once read-only (waiting for its flush).
TEST(SortedRunsMemTableRepTest, IteratorWalksMatchInsertedKeys) {
    // Declared before the memtable so that it is destroyed after it: the inserted entries point
    // into its storage.
    EncodedKeys keys;
    SortedRunsMemTableFactory factory;
    std::unique_ptr<rocksdb::MemTableRep> rep(factory.CreateMemTableRep(keys, nullptr, nullptr, nullptr));
    std::set<std::string> model;
    std::mt19937 random(3);
    constexpr uint32_t kRuns = 24;
    constexpr uint32_t kRunKeys = 40;
    for (uint32_t run = 0; run < kRuns; ++run) {
        std::vector<uint32_t> numbers;
        for (uint32_t at = 0; at < kRunKeys; ++at) {
            // Run 0 holds 0, 48, 96 and so on, run 1 holds 2, 50, 98, so every run spans the whole
            // range and no key repeats. Even numbers leave the odd ones free as probes that must
            // miss.
            numbers.push_back(2 * (at * kRuns + run));
        }
        // Runs whose number divides by three stay in ascending order; the next is reversed and the
        // one after shuffled.
        if (run % 3 == 1) {
            std::reverse(numbers.begin(), numbers.end());
        } else if (run % 3 == 2) {
            std::shuffle(numbers.begin(), numbers.end(), random);
        }
        for (const uint32_t number : numbers) {
            // Insert takes a mutable handle, hence the cast; the handle is the encoded entry
            // itself.
            rep->Insert(const_cast<char*>(keys.Encode(KeyOf(number))));
            model.insert(KeyOf(number));
            // About one insert in 64 makes an iterator and drops it at once, so runs end at
            // irregular places, also in the middle of ascending keys.
            if (random() % 64 == 0) {
                std::unique_ptr<rocksdb::MemTableRep::Iterator>(rep->GetIterator(nullptr));
            }
        }
    }
    EXPECT_TRUE(rep->Contains(keys.Encode(KeyOf(2))));
    EXPECT_FALSE(rep->Contains(keys.Encode(KeyOf(3))));

    // Then read-only, as a memtable waiting for its flush.
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "being written");
        if (readOnly) {
            // Comes after the pass that is still being written and after the last insert. The
            // model is unchanged, so both passes must give the same answers.
            rep->MarkReadOnly();
        }
        std::unique_ptr<rocksdb::MemTableRep::Iterator> it(rep->GetIterator(nullptr));
        std::vector<std::string> forward;
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            forward.push_back(keys.decode_key(it->key()).ToString());
        }
        EXPECT_EQ(forward, std::vector<std::string>(model.begin(), model.end()));

        // Odd numbers lie between keys; the model's end stands for an ended
        // iterator either way.
        const uint32_t limit = 2 * kRuns * kRunKeys + 2;
        // Matches the iterator, which the forward walk above has just run off the end.
        auto expected = model.end();
        for (int step = 0; step < 20000; ++step) {
            // Values 3 and 5 step forward, 4 and 6 step back. On an ended iterator these four do
            // nothing, since stepping needs a valid position; a later seek starts the walk again.
            const uint32_t operation = random() % 7;
            const std::string probe = KeyOf(random() % limit);
            if (operation == 0) {
                // The second argument is the same key already encoded, or null, in which case the
                // memtable has to work from the bare key. Both forms must land on the same entry.
                it->Seek(probe, random() % 2 == 0 ? keys.Encode(probe) : nullptr);
                expected = model.lower_bound(probe);
            } else if (operation == 1) {
                it->SeekForPrev(probe, random() % 2 == 0 ? keys.Encode(probe) : nullptr);
                // The last key at or below the probe is the one before the first key above it: for
                // probe 3 the upper bound is 4 and the answer is 2.
                expected = model.upper_bound(probe);
                expected = expected == model.begin() ? model.end() : std::prev(expected);
            } else if (operation == 2) {
                if (random() % 2 == 0) {
                    it->SeekToFirst();
                    expected = model.begin();
                } else {
                    it->SeekToLast();
                    expected = std::prev(model.end());
                }
            } else if (expected != model.end() && operation % 2 == 1) {
                it->Next();
                ++expected;
            } else if (expected != model.end()) {
                it->Prev();
                expected = expected == model.begin() ? model.end() : std::prev(expected);
            }
            // Stops at the first mismatch, because every later step would start from a different
            // position than the model's.
            ASSERT_EQ(it->Valid(), expected != model.end()) << "step " << step;
            if (it->Valid()) {
                ASSERT_EQ(keys.decode_key(it->key()).ToString(), *expected) << "step " << step;
            }
        }
    }
}

// Keeps a database and a map of what it should hold. Every write goes through Write, so the two
// stay in step.
class SortedRunsMemTableTest : public testing::Test {
protected:
    void Open(std::size_t writeBufferSize) {
        rocksdb::Options options;
        options.create_if_missing = true;
        // RocksDB turns concurrent memtable inserts on by default and demands a factory that
        // supports them; with this off, inserts come from one writer at a time.
        options.allow_concurrent_memtable_write = false;
        options.memtable_factory = std::make_shared<SortedRunsMemTableFactory>();
        options.write_buffer_size = writeBufferSize;
        rocksdb::DB* db = nullptr;
        const rocksdb::Status status = rocksdb::DB::Open(options, (mDir.Path() / "db").string(), &db);
        ASSERT_TRUE(status.ok()) << status.ToString();
        mDb.reset(db);
    }

    // Writes one batch: puts (value set) and deletes (no value), in order.
    void Write(const std::vector<std::pair<std::string, std::optional<std::string>>>& entries) {
        rocksdb::WriteBatch batch;
        for (const auto& [key, value] : entries) {
            if (value) {
                ASSERT_TRUE(batch.Put(key, *value).ok());
                // The model follows the batch entry by entry, so when a key occurs several times
                // in one batch its last entry decides, as it does in RocksDB.
                mModel[key] = *value;
            } else {
                ASSERT_TRUE(batch.Delete(key).ok());
                mModel.erase(key);
            }
        }
        rocksdb::WriteOptions options;
        // No test reopens a database to read its earlier contents, so the write-ahead log is not
        // needed.
        options.disableWAL = true;
        const rocksdb::Status status = mDb->Write(options, &batch);
        ASSERT_TRUE(status.ok()) << status.ToString();
    }

    // Walks the database every way an iterator can and compares with the
    // model: whole walks both ways, and from each probe a seek both ways
    // followed by a step in the other direction.
    void ExpectMatchesModel() {
        std::unique_ptr<rocksdb::Iterator> it(mDb->NewIterator(rocksdb::ReadOptions()));
        std::vector<std::pair<std::string, std::string>> forward;
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            forward.emplace_back(it->key().ToString(), it->value().ToString());
        }
        // An iterator also becomes invalid on a read error, so a short walk counts as a true end
        // once the status is ok.
        ASSERT_TRUE(it->status().ok()) << it->status().ToString();
        const std::vector<std::pair<std::string, std::string>> all(mModel.begin(), mModel.end());
        EXPECT_EQ(forward, all);
        std::vector<std::string> backward;
        for (it->SeekToLast(); it->Valid(); it->Prev()) {
            backward.push_back(it->key().ToString());
        }
        std::vector<std::string> expected;
        for (auto at = mModel.rbegin(); at != mModel.rend(); ++at) {
            expected.push_back(at->first);
        }
        EXPECT_EQ(backward, expected);

        // Turns an ended iterator into text that no key equals, so that positions and ends compare
        // with one string check.
        const auto keyOrEnd = [](const rocksdb::Iterator& at) { return at.Valid() ? at.key().ToString() : "<end>"; };
        const auto modelKey = [this](std::map<std::string, std::string>::const_iterator at) {
            return at == mModel.end() ? std::string("<end>") : at->first;
        };
        for (uint32_t number = 0; number <= mProbeLimit; ++number) {
            // The second probe, the key plus a zero byte, is the smallest string above the key.
            // Seek must then pass an existing key, while SeekForPrev must still land on it.
            for (const std::string& probe : {KeyOf(number), KeyOf(number) + '\0'}) {
                SCOPED_TRACE(probe);
                const auto lower = mModel.lower_bound(probe);
                it->Seek(probe);
                ASSERT_EQ(keyOrEnd(*it), modelKey(lower));
                if (it->Valid()) {
                    // Reverses direction right after the seek. With keys 10 and 20 and probe 15,
                    // Seek lands on 20 and Prev must give 10; below, SeekForPrev lands on 10 and
                    // Next must give 20.
                    it->Prev();
                    EXPECT_EQ(keyOrEnd(*it), lower == mModel.begin() ? "<end>" : std::prev(lower)->first);
                }
                const auto upper = mModel.upper_bound(probe);
                it->SeekForPrev(probe);
                ASSERT_EQ(keyOrEnd(*it), upper == mModel.begin() ? "<end>" : std::prev(upper)->first);
                if (it->Valid()) {
                    it->Next();
                    EXPECT_EQ(keyOrEnd(*it), modelKey(upper));
                }
            }
        }
    }

    // Members are destroyed in reverse order, so the database closes before its directory object
    // goes.
    Testing::TempDir mDir;
    std::unique_ptr<rocksdb::DB> mDb;
    std::map<std::string, std::string> mModel;
    // Highest number probed, inclusive. Tests set it before comparing; left at zero, just the
    // probes for number 0 run.
    uint32_t mProbeLimit = 0;
};

// Batches in key order that interleave with the batches before them, batches
// out of order, keys put again and deleted, readers between the batches (each
// reader seals the run being written), in one memtable and across flushes:
// reads always give exactly what was written, in key order.
TEST_F(SortedRunsMemTableTest, ReadsMatchWritesForEveryWriteOrder) {
    struct Case {
        const char* mName;
        std::size_t mWriteBufferSize;
        bool mReadBetweenBatches;
    };
    const Case cases[] = {
        {"one memtable", 64 << 20, false},
        {"one memtable, readers between batches", 64 << 20, true},
        {"flushed memtables", 64 << 10, false},
        {"flushed memtables, readers between batches", 64 << 10, true},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        // The database must be closed before DestroyDB, which needs its lock file. Model and
        // database then start each case empty together.
        mDb.reset();
        ASSERT_TRUE(rocksdb::DestroyDB((mDir.Path() / "db").string(), rocksdb::Options()).ok());
        mModel.clear();
        Open(testCase.mWriteBufferSize);
        // Seeded anew for each case, so all cases write identical batches and differ just in
        // buffer size and readers.
        std::mt19937 random(7);
        constexpr uint32_t kBatches = 40;
        constexpr uint32_t kBatchKeys = 100;
        mProbeLimit = kBatches * kBatchKeys;
        for (uint32_t batch = 0; batch < kBatches; ++batch) {
            std::vector<std::pair<std::string, std::optional<std::string>>> entries;
            for (uint32_t at = 0; at < kBatchKeys; ++at) {
                // Key order within a batch, each key between keys of the
                // batches before it.
                entries.emplace_back(KeyOf(at * kBatches + batch), std::string(1 + random() % 40, 'a' + batch % 26));
            }
            switch (batch % 4) {
            case 1: std::reverse(entries.begin(), entries.end()); break;
            case 2: std::shuffle(entries.begin(), entries.end(), random); break;
            case 3:
                // Keys written before: put again, deleted, deleted then put.
                for (uint32_t at = 0; at < 30; ++at) {
                    // The remainder below the batch number picks a key from an earlier batch:
                    // batch 3 can draw 0, 1 or 2 plus a multiple of 40. This case starts at batch
                    // 3, so the modulus is never zero.
                    const uint32_t number = (random() % kBatchKeys) * kBatches + random() % batch;
                    if (at % 3 == 0) {
                        entries.emplace_back(KeyOf(number), std::nullopt);
                    } else if (at % 3 == 1) {
                        entries.emplace_back(KeyOf(number), "again");
                    } else {
                        // The delete goes to the front and the put to the end of the same batch,
                        // so the put must win although both belong to one write.
                        entries.insert(entries.begin(), {KeyOf(number), std::nullopt});
                        entries.emplace_back(KeyOf(number), "back");
                    }
                }
                break;
            default: break;
            }
            Write(entries);
            if (testCase.mReadBetweenBatches) {
                std::unique_ptr<rocksdb::Iterator> reader(mDb->NewIterator(rocksdb::ReadOptions()));
                reader->SeekToFirst();
                EXPECT_TRUE(reader->Valid());
            }
        }
        ExpectMatchesModel();
    }
}

// An iterator made while a batch is being written reads its view alone,
// however much is written after it; a reader's snapshot keeps its values.
TEST_F(SortedRunsMemTableTest, IteratorKeepsItsViewWhileWritesGoOn) {
    Open(64 << 20);
    Write({{KeyOf(10), "old"}, {KeyOf(20), "old"}});
    const rocksdb::Snapshot* snapshot = mDb->GetSnapshot();
    rocksdb::ReadOptions options;
    options.snapshot = snapshot;
    std::unique_ptr<rocksdb::Iterator> it(mDb->NewIterator(options));
    // Adds keys below and between the old ones, overwrites 10 and deletes 20, so a leak of any of
    // these kinds into the older view would show.
    Write({{KeyOf(5), "new"}, {KeyOf(10), "new"}, {KeyOf(15), "new"}, {KeyOf(20), std::nullopt}});
    std::vector<std::pair<std::string, std::string>> seen;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        seen.emplace_back(it->key().ToString(), it->value().ToString());
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{KeyOf(10), "old"}, {KeyOf(20), "old"}}));
    std::string value;
    EXPECT_TRUE(mDb->Get(options, KeyOf(20), &value).ok());
    EXPECT_EQ(value, "old");
    // The same key read without the snapshot must be gone, which shows that the delete did arrive.
    EXPECT_TRUE(mDb->Get(rocksdb::ReadOptions(), KeyOf(20), &value).IsNotFound());
    // The iterator reads at the snapshot, so it goes before the snapshot is released.
    it.reset();
    mDb->ReleaseSnapshot(snapshot);
    mProbeLimit = 25;
    ExpectMatchesModel();
}

// Readers on other threads while batches are written and runs merged: each
// sees, in key order, at least every batch committed before it started.
TEST_F(SortedRunsMemTableTest, ConcurrentReadersSeeCommittedBatchesInOrder) {
    Open(64 << 20);
    constexpr uint32_t kBatches = 200;
    constexpr uint32_t kBatchKeys = 50;
    std::atomic<uint32_t> committed{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    // Readers count their faults here, and the test thread checks the total after joining them.
    std::atomic<int> faults{0};
    for (int reader = 0; reader < 2; ++reader) {
        readers.emplace_back([&] {
            while (!done.load(std::memory_order_acquire)) {
                // Read before the iterator is made, so these batches must be in its view. Read
                // afterwards, the count could include a batch committed after the view was fixed.
                const uint32_t batches = committed.load(std::memory_order_acquire);
                std::unique_ptr<rocksdb::Iterator> it(mDb->NewIterator(rocksdb::ReadOptions()));
                std::string last;
                uint32_t count = 0;
                for (it->SeekToFirst(); it->Valid(); it->Next()) {
                    // Catches both disorder and a key returned twice; the empty string marks the
                    // first entry.
                    if (!last.empty() && it->key().ToString() <= last) {
                        ++faults;
                    }
                    last = it->key().ToString();
                    ++count;
                }
                // Keys are distinct and none is deleted, so three committed batches mean at least
                // 150 entries. More is fine, as further batches may land before the iterator is
                // made.
                if (count < batches * kBatchKeys) {
                    ++faults;
                }
            }
        });
    }
    for (uint32_t batch = 0; batch < kBatches; ++batch) {
        std::vector<std::pair<std::string, std::optional<std::string>>> entries;
        for (uint32_t at = 0; at < kBatchKeys; ++at) {
            entries.emplace_back(KeyOf(at * kBatches + batch), "v");
        }
        Write(entries);
        // Published after Write has returned; the release pairs with the readers' acquire, so a
        // reader that sees the number also sees the batch.
        committed.store(batch + 1, std::memory_order_release);
    }
    done.store(true, std::memory_order_release);
    // The threads hold references to this function's locals, so they must end before it returns.
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(faults.load(), 0);
    // Probes cover the first key of every batch; the whole walks still check all 10,000 keys.
    mProbeLimit = 200;
    ExpectMatchesModel();
}

} // namespace
} // namespace Varnel::FrameDB
