#include "frame_db_rows.h"

#include <gtest/gtest.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace Varnel::FrameDB {
namespace {

class Collect final : public rocksdb::WriteBatch::Handler {
public:
    void Put(const rocksdb::Slice& key, const rocksdb::Slice& value) override {
        mEntries.emplace_back(key.ToString(), value.ToString());
    }
    std::vector<std::pair<std::string, std::string>> mEntries;
};

// Moves `entries` into a batch, which must hold `expected` in key order.
void ExpectBatchHolds(SortedEntries& entries, const std::map<std::string, std::string>& expected) {
    rocksdb::WriteBatch batch;
    entries.MoveInto(batch);
    Collect collect;
    ASSERT_TRUE(batch.Iterate(&collect).ok());
    const std::vector<std::pair<std::string, std::string>> inOrder(expected.begin(), expected.end());
    EXPECT_EQ(collect.mEntries, inOrder);
}

// Keys that differ only past the sixteen bytes kept beside each entry, keys
// shorter than that (a zero byte against the end of a key), repeated keys
// whose last value must win, and a shuffled put order: the batch gets every
// distinct key once, in bytewise order, with its last value.
TEST(SortedEntriesTest, PutsDistinctKeysInByteOrderLastValueWinning)
{
    const std::string prefix(16, '\x07');
    std::vector<std::pair<std::string, std::string>> puts = {
        {prefix + "b", "1"},
        {prefix + "a", "2"},
        {prefix, "3"},
        {std::string("ab"), "4"},
        {std::string("ab\0", 3), "5"},
        {std::string("a"), "6"},
        {std::string(""), "7"},
        {std::string("\xFF\x01", 2), "8"},
        {std::string("\x01\xFF", 2), "9"},
    };
    std::mt19937 random(5);
    for (int i = 0; i < 2000; ++i) {
        puts.emplace_back(prefix + std::to_string(random() % 300), std::to_string(i));
    }
    std::shuffle(puts.begin(), puts.end(), random);
    // Repeats after the shuffle: these values are the last ones put.
    puts.emplace_back(prefix + "a", "last a");
    puts.emplace_back(std::string("ab\0", 3), "last ab0");

    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& put : puts) {
        const auto found = std::find_if(expected.begin(), expected.end(),
                                        [&](const auto& entry) { return entry.first == put.first; });
        if (found == expected.end()) {
            expected.push_back(put);
        } else {
            found->second = put.second;
        }
    }
    std::sort(expected.begin(), expected.end());

    SortedEntries entries;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);  // the second round reuses the emptied buffers
        for (const auto& [key, value] : puts) {
            entries.Put(key, value);
        }
        rocksdb::WriteBatch batch;
        const std::size_t emptySize = batch.GetDataSize();
        const std::size_t counted = entries.DataSize();
        entries.MoveInto(batch);
        EXPECT_TRUE(entries.Empty());
        EXPECT_EQ(entries.DataSize(), 0u);
        // Repeats are counted by DataSize, written once.
        EXPECT_GT(counted, batch.GetDataSize() - emptySize);
        Collect collect;
        ASSERT_TRUE(batch.Iterate(&collect).ok());
        EXPECT_EQ(collect.mEntries, expected);
    }
}

// Keys put with runs: runs whose keys came in order are merged by run name,
// a run put out of order and a run name that begins another run's name with
// keys that would interleave fall back to the full sort. Either way the batch holds each key once, in
// bytewise order, with its last value.
TEST(SortedEntriesTest, RunsGiveTheSameOrderAsTheFullSort)
{
    struct Put {
        std::string mKey;
        std::size_t mRunLength;
        std::string mValue;
    };
    struct Case {
        const char* mName;
        std::vector<Put> mPuts;
    };
    const std::vector<Case> cases = {
        {"interleaved runs in order, a key put twice",
         {{"b\x05" "1", 2, "1"}, {"a\x05" "1", 2, "2"}, {"b\x05" "2", 2, "3"}, {"c", 1, "4"},
          {"a\x05" "3", 2, "5"}, {"b\x05" "2", 2, "6"}, {"a\x05" "4", 2, "7"}}},
        {"a run out of order",
         {{"a\x05" "2", 2, "1"}, {"b\x05" "1", 2, "2"}, {"a\x05" "1", 2, "3"}}},
        {"a run name beginning another, keys going on above it",
         {{"a\x05" "9", 2, "1"}, {"a\x05\x01" "1", 3, "2"}, {"a\x05\x01" "2", 3, "3"}, {"a\x05" "9", 2, "4"}}},
        {"a run name beginning another, keys going on below it",
         {{std::string("a\x00", 2), 2, "1"}, {std::string("a\x00\xFF\x00\x05" "1", 6), 4, "2"},
          {std::string("a\x00\x05" "1", 4), 2, "3"}, {std::string("a\x00\x05" "2", 4), 2, "4"}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        std::map<std::string, std::string> expected;
        SortedEntries entries;
        for (const Put& put : test.mPuts) {
            entries.Put(put.mKey, put.mValue, put.mRunLength);
            expected[put.mKey] = put.mValue;
        }
        ExpectBatchHolds(entries, expected);
    }
}

// Entries put in key order after the others are merged into their order:
// keys below, between, equal to (the later put wins) and above the others',
// and a sorted put that does not ascend, after which all are sorted. The
// batch holds each key once, in bytewise order, with its last value.
TEST(SortedEntriesTest, SortedPutsMergeWithTheOthers)
{
    struct Case {
        const char* mName;
        std::vector<std::pair<std::string, std::string>> mPuts;
        std::vector<std::pair<std::string, std::string>> mSortedPuts;
    };
    const std::string prefix(16, '\x03');
    const std::vector<Case> cases = {
        {"below, between, equal and above",
         {{"c", "1"}, {"e", "2"}, {prefix + "b", "3"}, {"c", "4"}},
         {{prefix + "a", "5"}, {prefix + "b", "6"}, {"a", "7"}, {"c", "8"}, {"d", "9"}, {"z", "10"}}},
        {"sorted puts alone", {}, {{"a", "1"}, {"b", "2"}}},
        {"no sorted puts", {{"b", "1"}, {"a", "2"}}, {}},
        {"a sorted put out of order",
         {{"b", "1"}, {"d", "2"}},
         {{"c", "3"}, {"a", "4"}, {"d", "5"}, {"d", "6"}}},
    };
    SortedEntries entries;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);  // each case reuses the emptied buffers
        std::map<std::string, std::string> expected;
        for (const auto& [key, value] : test.mPuts) {
            entries.Put(key, value);
            expected[key] = value;
        }
        for (const auto& [key, value] : test.mSortedPuts) {
            entries.PutSorted(key, value);
            expected[key] = value;
        }
        ExpectBatchHolds(entries, expected);
    }
}

} // namespace
} // namespace Varnel::FrameDB
