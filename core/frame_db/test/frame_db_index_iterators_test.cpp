#include "frame_db/frame_db.h"

#include "test_support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <optional>
#include <string>
#include <vector>

namespace Varnel::FrameDB {
namespace {

using Graph::ByteString;
using Graph::FrameV2Data;
using Graph::FrameV2Value;
using testing::ElementsAre;
using testing::ElementsAreArray;

FrameV2Data MakeFrame(int64_t ms, std::vector<std::pair<std::string, FrameV2Value>> fields) {
    FrameV2Data frame;
    frame.mType = "data";
    frame.mGraphInterval = {Graph::GraphTime(ms, 0.0), Graph::GraphTime(ms + 1, 0.0)};
    for (auto& [name, value] : fields) {
        frame.mData.push_back({name, value});
    }
    return frame;
}

PrimaryKey Pk(int64_t ms, uint64_t index) { return MakePrimaryKey(Graph::GraphTime(ms, 0.0), index); }

ByteString Bytes(std::initializer_list<uint8_t> bytes) {
    ByteString value;
    for (const uint8_t b : bytes) {
        value.push_back(b);
    }
    return value;
}

std::vector<std::string> WalkNgrams(FrameDB::DistributionIterator& it) {
    std::vector<std::string> ngrams;
    for (; !it.HasEnded(); it.Next()) {
        ngrams.push_back(it.CurrentNgram());
    }
    return ngrams;
}

std::vector<PrimaryKey> WalkForward(FrameDB::SecondaryIterator& it) {
    std::vector<PrimaryKey> keys;
    for (; !it.HasEnded(); it.Next()) {
        keys.push_back(it.CurrentPrimaryKey());
    }
    return keys;
}

std::vector<PrimaryKey> WalkBackward(FrameDB::SecondaryIterator& it) {
    std::vector<PrimaryKey> keys;
    for (; !it.HasEnded(); it.Previous()) {
        keys.push_back(it.CurrentPrimaryKey());
    }
    return keys;
}

TEST(NestedPrimaryKeyTest, DecodesWhatIsWrittenAndRefusesBrokenForms) {
    const PrimaryKey keys[] = {
        {0, 0}, {255, 256}, {256, 255}, {Uint128(1) << 64, 42}, {absl::Uint128Max(), UINT64_MAX},
    };
    for (const PrimaryKey& key : keys) {
        SCOPED_TRACE(testing::PrintToString(key));
        KeyBytes bytes;
        AppendKeyNested(key, bytes);
        const std::size_t size = bytes.size();
        bytes.push_back(0x14); // left for the caller
        const uint8_t* cursor = bytes.data();
        PrimaryKey decoded;
        ASSERT_TRUE(DecodeNestedPrimaryKey(decoded, cursor, bytes.data() + bytes.size()));
        EXPECT_EQ(decoded, key);
        EXPECT_EQ(cursor, bytes.data() + size);
    }

    struct Case {
        const char* name;
        KeyBytes bytes;
    };
    const Case refused[] = {
        {"empty", {}},
        {"not nested", {0x14, 0x14, 0x00}},
        {"empty tuple", {0x05, 0x00}},
        {"no terminator", {0x05, 0x14, 0x15, 0x01}},
        {"wrong terminator", {0x05, 0x14, 0x15, 0x01, 0x14}},
        {"long index", {0x05, 0x14, 0x1D, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}},
        {"time count 17", {0x05, 0x1D, 0x11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0x00}},
        {"time count 0", {0x05, 0x1D, 0x00, 0x14, 0x00}},
        {"cut short", {0x05, 0x1C, 0x00, 0x00}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const uint8_t* cursor = c.bytes.data();
        PrimaryKey decoded{7, 7};
        EXPECT_FALSE(DecodeNestedPrimaryKey(decoded, cursor, c.bytes.data() + c.bytes.size()));
        EXPECT_EQ(cursor, c.bytes.data());
        EXPECT_EQ(decoded, PrimaryKey(7, 7));
    }
}

class IndexIteratorTest : public testing::Test {
protected:
    std::filesystem::path Path() const { return mDir.Path() / "db"; }

    void Write(uint64_t index, int64_t ms, std::vector<std::pair<std::string, FrameV2Value>> fields) {
        mDb->WriteFrameNow(index, MakeFrame(ms, std::move(fields)));
    }

    FrameDB::SecondaryIterator Postings(uint8_t directory, const std::string& column, std::string_view ngram) {
        return {mDb, directory, column, ngram, mDb->GetSnapshot()};
    }

    Testing::TempDir mDir;
    std::shared_ptr<FrameDB> mDb = std::make_shared<FrameDB>(Path(), false);
};

TEST_F(IndexIteratorTest, DistributionWalksOneColumnsNgramsInByteOrder) {
    Write(0, 0, {{"name", std::string("ab")}, {"name2", std::string("zz")}, {"raw", Bytes({0x00, 0xFF})}});
    Write(1, 1, {{"name", std::string("ba")}});

    FrameDB::DistributionIterator text(mDb, 7, "name", mDb->GetSnapshot());
    // The neighbouring column "name2" stays out of the walk.
    EXPECT_THAT(WalkNgrams(text), ElementsAre("a", "ab", "b", "ba"));
    EXPECT_THROW(text.Next(), std::out_of_range);
    EXPECT_THROW((void)text.CurrentNgram(), std::out_of_range);

    FrameDB::DistributionIterator raw(mDb, 5, "raw", mDb->GetSnapshot());
    EXPECT_THAT(WalkNgrams(raw), ElementsAre(std::string("\0\xFF", 2), "\xFF"));

    struct Case {
        const char* seek;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"", "a"}, {"a", "a"}, {"aa", "ab"}, {"abc", "b"}, {"b", "b"}, {"bb", std::nullopt}, {"z", std::nullopt},
    };
    FrameDB::DistributionIterator it(mDb, 7, "name", mDb->GetSnapshot());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seek);
        it.Seek(c.seek);
        ASSERT_EQ(it.HasEnded(), !c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(it.CurrentNgram(), *c.expected);
        }
    }

    FrameDB::DistributionIterator none(mDb, 7, "missing", mDb->GetSnapshot());
    EXPECT_TRUE(none.HasEnded());
    none.Seek("");
    EXPECT_TRUE(none.HasEnded());
}

TEST_F(IndexIteratorTest, SecondaryWalksPostingsInPrimaryKeyOrderBothWays) {
    // Start time first, then frame index: frame 3 starts before frame 0.
    Write(0, 5, {{"name", std::string("ab")}});
    Write(1, 3, {{"name", std::string("ab")}});
    Write(2, 3, {{"name", std::string("xab")}});
    Write(3, 1, {{"name", std::string("AB")}, {"name2", std::string("ab")}});
    Write(4, 9, {{"name", std::string("abc")}});
    const std::vector<PrimaryKey> ab = {Pk(1, 3), Pk(3, 1), Pk(3, 2), Pk(5, 0)};

    auto forward = Postings(6, "name", "ab");
    EXPECT_EQ(WalkForward(forward), ab);
    EXPECT_THROW(forward.Next(), std::out_of_range);
    EXPECT_THROW(forward.Previous(), std::out_of_range);

    auto backward = Postings(6, "name", "ab");
    backward.SeekPrimaryKeyForPrevious(Pk(100, 0));
    EXPECT_EQ(WalkBackward(backward), std::vector<PrimaryKey>(ab.rbegin(), ab.rend()));

    // "abc" is a neighbouring n-gram: its postings are not those of "ab".
    auto abc = Postings(6, "name", "abc");
    EXPECT_THAT(WalkForward(abc), ElementsAre(Pk(9, 4)));

    struct Case {
        const char* name;
        PrimaryKey target;
        bool backward;
        std::optional<PrimaryKey> expected;
    };
    const Case cases[] = {
        {"between, forward", Pk(2, 0), false, Pk(3, 1)},
        {"between, backward", Pk(2, 0), true, Pk(1, 3)},
        {"same time, forward", Pk(3, 2), false, Pk(3, 2)},
        {"present, backward", Pk(3, 1), true, Pk(3, 1)},
        {"after last, forward", Pk(5, 1), false, std::nullopt},
        {"before first, backward", Pk(1, 2), true, std::nullopt},
        {"start, forward", Pk(0, 0), false, Pk(1, 3)},
    };
    auto it = Postings(6, "name", "ab");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.backward) {
            it.SeekPrimaryKeyForPrevious(c.target);
        } else {
            it.SeekPrimaryKey(c.target);
        }
        ASSERT_EQ(it.HasEnded(), !c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(it.CurrentPrimaryKey(), *c.expected);
        } else {
            EXPECT_THROW((void)it.CurrentPrimaryKey(), std::out_of_range);
        }
    }
}

TEST_F(IndexIteratorTest, SecondaryFindsByteNgramsHoldingZero) {
    Write(0, 0, {{"raw", Bytes({0x00, 0xFF, 0x00})}});
    Write(1, 1, {{"raw", Bytes({0xFF, 0x00})}});
    Write(2, 2, {{"raw", Bytes({0x01})}});
    struct Case {
        std::string ngram;
        std::vector<PrimaryKey> expected;
    };
    const Case cases[] = {
        {std::string("\0\xFF\0", 3), {Pk(0, 0)}},
        {std::string("\xFF\0", 2), {Pk(0, 0), Pk(1, 1)}},
        {std::string(1, '\0'), {Pk(0, 0), Pk(1, 1)}},
        {std::string("\0\xFF", 2), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.ngram));
        auto it = Postings(4, "raw", c.ngram);
        EXPECT_EQ(WalkForward(it), c.expected);
    }
}

TEST_F(IndexIteratorTest, ColumnIndexPostingsHoldOneByteValues) {
    // A one-byte value has no posting in the byte index, only its column
    // index entry; a text value of the same column sits beside it.
    Write(0, 0, {{"raw", Bytes({0x41})}});
    Write(1, 1, {{"raw", Bytes({0x42, 0x41})}});
    Write(2, 2, {{"raw", std::string("A")}});
    Write(3, 3, {{"raw", Bytes({0x41})}});
    auto single = Postings(2, "raw", "A");
    EXPECT_THAT(WalkForward(single), ElementsAre(Pk(0, 0), Pk(3, 3)));
    auto grams = Postings(4, "raw", "A");
    EXPECT_THAT(WalkForward(grams), ElementsAre(Pk(1, 1)));
    EXPECT_THROW(Postings(2, "raw", "AB"), std::invalid_argument);
}

TEST_F(IndexIteratorTest, SecondaryRefreshResumesAfterTheLastPosting) {
    Write(0, 10, {{"name", std::string("ab")}});
    Write(1, 20, {{"name", std::string("ab")}});

    // Forward, run off the end: only postings after the last one visited.
    auto forward = Postings(6, "name", "ab");
    EXPECT_THAT(WalkForward(forward), ElementsAre(Pk(10, 0), Pk(20, 1)));
    // Backward, run off the start: only postings before the first one.
    auto backward = Postings(6, "name", "ab");
    backward.SeekPrimaryKeyForPrevious(Pk(100, 0));
    EXPECT_THAT(WalkBackward(backward), ElementsAre(Pk(20, 1), Pk(10, 0)));
    // Still on an entry: stays on it.
    auto standing = Postings(6, "name", "ab");
    // A seek that left the iterator ended is repeated.
    auto sought = Postings(6, "name", "ab");
    sought.SeekPrimaryKey(Pk(25, 0));
    ASSERT_TRUE(sought.HasEnded());
    // Never moved on an empty prefix: starts from the first posting.
    auto empty = Postings(6, "other", "cd");
    ASSERT_TRUE(empty.HasEnded());

    Write(2, 5, {{"name", std::string("ab")}, {"other", std::string("cd")}});
    Write(3, 30, {{"name", std::string("ab")}, {"other", std::string("cd")}});
    const auto snapshot = mDb->GetSnapshot();

    forward.Refresh(snapshot);
    EXPECT_THAT(WalkForward(forward), ElementsAre(Pk(30, 3)));
    backward.Refresh(snapshot);
    EXPECT_THAT(WalkBackward(backward), ElementsAre(Pk(5, 2)));
    standing.Refresh(snapshot);
    EXPECT_THAT(WalkForward(standing), ElementsAre(Pk(10, 0), Pk(20, 1), Pk(30, 3)));
    sought.Refresh(snapshot);
    EXPECT_THAT(WalkForward(sought), ElementsAre(Pk(30, 3)));
    empty.Refresh(snapshot);
    EXPECT_THAT(WalkForward(empty), ElementsAre(Pk(5, 2), Pk(30, 3)));
}

TEST_F(IndexIteratorTest, MalformedKeysInAPrefixThrow) {
    Write(0, 0, {{"name", std::string("ab")}});
    mDb->Flush();
    mDb.reset();
    {
        rocksdb::DB* raw = nullptr;
        ASSERT_TRUE(rocksdb::DB::Open(rocksdb::Options(), Path().string(), &raw).ok());
        std::unique_ptr<rocksdb::DB> owner(raw);
        // A posting of "zz" whose primary key is cut short, and an n-gram
        // set entry with a byte left over after its n-gram.
        KeyBytes posting;
        AppendKeyUint8(6, posting);
        AppendKeyString("name", posting);
        AppendKeyString("zz", posting);
        posting.insert(posting.end(), {0x05, 0x14});
        KeyBytes set;
        AppendKeyUint8(7, set);
        AppendKeyString("name", set);
        AppendKeyString("zz", set);
        set.push_back(0x14);
        for (const KeyBytes& key : {posting, set}) {
            const rocksdb::Slice slice(reinterpret_cast<const char*>(key.data()), key.size());
            ASSERT_TRUE(raw->Put(rocksdb::WriteOptions(), slice, "").ok());
        }
    }
    mDb = std::make_shared<FrameDB>(Path(), false);

    EXPECT_THROW(Postings(6, "name", "zz"), std::runtime_error);
    auto ab = Postings(6, "name", "ab");
    EXPECT_THAT(WalkForward(ab), ElementsAre(Pk(0, 0)));

    FrameDB::DistributionIterator it(mDb, 7, "name", mDb->GetSnapshot());
    it.Seek("b");
    EXPECT_EQ(it.CurrentNgram(), "b");
    EXPECT_THROW(it.Next(), std::runtime_error);
}

} // namespace
} // namespace Varnel::FrameDB
