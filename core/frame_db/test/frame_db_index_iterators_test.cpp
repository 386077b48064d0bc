/*
 * Tests the key codec and the two index iterators of the frame database: one walks the distinct
 * n-grams of a column, the other the primary keys of the frames holding one n-gram. Frames go in
 * through FrameDB, an iterator is made over a snapshot taken afterwards, and helpers walk it until
 * it has ended so the result can be compared with keys built independently. Seeks and refreshes
 * are checked from standing and ended positions alike. Two tests go beneath FrameDB with a RocksDB
 * handle of their own, to read the stored entries or to plant broken ones, which needs flushes and
 * closes in the right order.
 */
#include "frame_db/frame_db.h"

#include "test_support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <random>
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

// Builds the key expected for a frame written at the same ms and index. MakeFrame uses that ms as
// the start of the interval, and keys compare by start time first and index second, so Pk(3, 1)
// sorts before Pk(3, 2) and both before Pk(5, 0).
PrimaryKey Pk(int64_t ms, uint64_t index) { return MakePrimaryKey(Graph::GraphTime(ms, 0.0), index); }

ByteString Bytes(std::initializer_list<uint8_t> bytes) {
    ByteString value;
    for (const uint8_t b : bytes) {
        value.push_back(b);
    }
    return value;
}

// Takes the iterator by reference and starts from wherever it stands, leaving it ended. Callers
// rely on both: they walk after a seek or a refresh, and afterwards check what an ended iterator
// does.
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

// A new iterator stands on its first posting, so without a backward seek beforehand this would
// return that one key and stop. Callers first seek to a key beyond every frame, or to the last
// one.
std::vector<PrimaryKey> WalkBackward(FrameDB::SecondaryIterator& it) {
    std::vector<PrimaryKey> keys;
    for (; !it.HasEnded(); it.Previous()) {
        keys.push_back(it.CurrentPrimaryKey());
    }
    return keys;
}

TEST(NestedPrimaryKeyTest, DecodesWhatIsWrittenAndRefusesBrokenForms) {
    // The values cross the points where an integer needs more bytes: 255 fits one byte and 256
    // needs two, tried in both positions; 1 << 64 is the first time that no longer fits 64 bits,
    // and the last key has the largest time and index there are.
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
        // The cursor must stop right behind the key, not at the end of the buffer, because callers
        // decode keys that are followed by other data.
        EXPECT_EQ(cursor, bytes.data() + size);
    }

    struct Case {
        const char* name;
        KeyBytes bytes;
    };
    // Each form breaks one rule of the encoding. The two oversized ones are complete otherwise: a
    // nine-byte index cannot fit 64 bits, and a time of 17 bytes is one more than 128 bits can
    // hold, so accepting either would silently drop high bytes.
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
        // A recognisable starting value, so the checks below can show that a refused key leaves
        // both the output and the cursor untouched, even when part of it could be read before the
        // fault was met.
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

    // Each call takes a snapshot of its own, so the iterator sees what was written before the call
    // and nothing later until it is given a newer snapshot through Refresh.
    FrameDB::SecondaryIterator Postings(uint8_t directory, const std::string& column, std::string_view ngram) {
        return {mDb, directory, column, ngram, mDb->GetSnapshot()};
    }

    // Declared before mDb because Path() is used in the initializer of mDb, and because members
    // are destroyed in reverse: the test's reference to the database is dropped before the
    // directory object goes.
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

    // One n-gram starts at each position of a value, and near the end it is cut to what remains.
    // So 00 FF gives "00 FF" and "FF" but no lone "00", just as "ab" gives "ab" and "b" while the
    // "a" above comes from "ba".
    FrameDB::DistributionIterator raw(mDb, 5, "raw", mDb->GetSnapshot());
    EXPECT_THAT(WalkNgrams(raw), ElementsAre(std::string("\0\xFF", 2), "\xFF"));

    struct Case {
        const char* seek;
        std::optional<std::string> expected;
    };
    // A seek lands on the first n-gram not below its target. Among a, ab, b, ba the target "aa"
    // falls between the first two and gives "ab", "abc" sorts after "ab" and gives "b", and "bb"
    // is past "ba", so the iterator ends.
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
    // "missing" sorts before "name", so a seek that did not stop at the end of its column would
    // land on the n-grams of "name" here.
    none.Seek("");
    EXPECT_TRUE(none.HasEnded());
}

TEST_F(IndexIteratorTest, SecondaryWalksPostingsInPrimaryKeyOrderBothWays) {
    // Start time first, then frame index: frame 3 starts before frame 0.
    Write(0, 5, {{"name", std::string("ab")}});
    Write(1, 3, {{"name", std::string("ab")}});
    Write(2, 3, {{"name", std::string("xab")}});
    // The upper-case value is found under "ab", so text is indexed without regard to case. The
    // "ab" in name2 must not add a second posting for this frame to the list of name.
    Write(3, 1, {{"name", std::string("AB")}, {"name2", std::string("ab")}});
    Write(4, 9, {{"name", std::string("abc")}});
    const std::vector<PrimaryKey> ab = {Pk(1, 3), Pk(3, 1), Pk(3, 2), Pk(5, 0)};

    auto forward = Postings(6, "name", "ab");
    EXPECT_EQ(WalkForward(forward), ab);
    EXPECT_THROW(forward.Next(), std::out_of_range);
    // Running off the end does not leave the iterator just behind the last posting: stepping back
    // is refused as well, and only a seek or a refresh brings it back.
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
    // Forward seeks give the first key at or after the target, backward seeks the last key at or
    // before it. Pk(5, 1) is just past the last key, Pk(5, 0), and Pk(1, 2) just before the first,
    // Pk(1, 3), so the index decides both. The final case follows two that ended the iterator and
    // shows that a seek revives it.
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
    // The lengths are given explicitly because a string made from a bare literal would stop at the
    // first zero byte. The value 00 FF 00 yields "00 FF 00", "FF 00" and "00", so "00 FF" finds
    // nothing although those bytes occur in it; frame 1 yields "FF 00" and "00".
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
    // Frame 1 holds 42 41, whose last position gives the n-gram 41, which is "A". The one-byte
    // values of frames 0 and 3 are absent here, so a search for a single byte has to consult both
    // directories.
    auto grams = Postings(4, "raw", "A");
    EXPECT_THAT(WalkForward(grams), ElementsAre(Pk(1, 1)));
    // Directory 2 takes exactly the one-byte values in this lookup, so a longer n-gram is refused
    // when the iterator is made rather than quietly finding nothing.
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
    // Taken after the new frames at 5 and 30 ms, and shared by all five refreshes. The iterators
    // were made over earlier snapshots, so the differences below come only from where each one
    // stood.
    const auto snapshot = mDb->GetSnapshot();

    forward.Refresh(snapshot);
    EXPECT_THAT(WalkForward(forward), ElementsAre(Pk(30, 3)));
    backward.Refresh(snapshot);
    EXPECT_THAT(WalkBackward(backward), ElementsAre(Pk(5, 2)));
    // It stands on Pk(10, 0) and keeps that place, so the new posting at 5 ms, now before it, is
    // not visited.
    standing.Refresh(snapshot);
    EXPECT_THAT(WalkForward(standing), ElementsAre(Pk(10, 0), Pk(20, 1), Pk(30, 3)));
    // The target at 25 ms lay past both old postings. Repeating the seek finds 30 ms, while
    // starting over would wrongly return 5, 10 and 20 ms too.
    sought.Refresh(snapshot);
    EXPECT_THAT(WalkForward(sought), ElementsAre(Pk(30, 3)));
    empty.Refresh(snapshot);
    EXPECT_THAT(WalkForward(empty), ElementsAre(Pk(5, 2), Pk(30, 3)));
}

// Frame i starts at (7 i mod 50) ms, so key order is not index order and
// start times repeat; "b" is in every frame, "ab" in the odd ones.
FrameV2Data ListFrame(uint64_t index) {
    // Frame 8 starts at 56 mod 50 = 6 ms and so sorts before frame 1 at 7 ms. Start times repeat
    // every 50 frames, which makes 60 frames share each one among 3000.
    return MakeFrame(static_cast<int64_t>(index * 7 % 50), {{"n", std::string(index % 2 != 0 ? "ab" : "cb")}});
}

// Must use the same formula as ListFrame, as the expected lists are built from it and not read
// back from the database.
PrimaryKey ListKey(uint64_t index) { return Pk(static_cast<int64_t>(index * 7 % 50), index); }

// Batches written in and out of key order, frames written again, one frame
// at a time, across a reopen: each n-gram walks every frame of it once, in
// key order both ways, seeks land as on a sorted list, and the stored
// entries of one n-gram never overlap.
TEST_F(IndexIteratorTest, PostingListsHoldEveryFrameOnceInKeyOrder) {
    constexpr uint64_t kFrames = 3000;
    std::vector<uint64_t> byKey(kFrames);
    std::iota(byKey.begin(), byKey.end(), 0);
    std::sort(byKey.begin(), byKey.end(), [](uint64_t a, uint64_t b) { return ListKey(a) < ListKey(b); });
    std::vector<uint64_t> byIndex(kFrames);
    std::iota(byIndex.begin(), byIndex.end(), 0);
    std::vector<uint64_t> shuffled = byIndex;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    const std::vector<uint64_t> upperHalf(byKey.begin() + kFrames / 2, byKey.end());
    const std::vector<uint64_t> lowerHalf(byKey.begin(), byKey.begin() + kFrames / 2);
    const std::vector<uint64_t> fewReversed(byKey.rbegin(), byKey.rbegin() + 150);

    struct Step {
        std::vector<uint64_t> frames;
        std::size_t batchFrames;  // 0: WriteFrameNow
        bool reopenAfter = false;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Batch sizes decide how postings are split into stored entries. With 700, the 3000 frames go
    // in as four full batches and one of 200; the rewriting case stores every frame a second time,
    // in different groups; the last case adds keys that all lie below those already on disk.
    const Case cases[] = {
        {"one batch in index order", {{byIndex, kFrames}}},
        {"batches in key order", {{byKey, 500}}},
        {"batches in index order", {{byIndex, 700}}},
        {"shuffled batches", {{shuffled, 300}}},
        {"all again in other batches", {{byKey, 1100}, {shuffled, 400}}},
        {"one at a time, last key first", {{fewReversed, 0}}},
        {"lower half after a reopen", {{upperHalf, 600, true}, {lowerHalf, 600}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The database must be closed before its files can be destroyed, and that includes the one
        // the fixture opened for the first case.
        mDb.reset();
        FrameDB::Destroy(Path());
        mDb = std::make_shared<FrameDB>(Path(), false);
        // A set, so that frames written twice are expected once in the walks.
        std::set<uint64_t> written;
        for (const Step& step : c.steps) {
            for (std::size_t at = 0; at < step.frames.size();) {
                if (step.batchFrames == 0) {
                    mDb->WriteFrameNow(step.frames[at], ListFrame(step.frames[at]));
                    written.insert(step.frames[at++]);
                    continue;
                }
                auto writer = mDb->BeginWrite();
                for (std::size_t n = 0; n < step.batchFrames && at < step.frames.size(); ++n, ++at) {
                    mDb->WriteFrame(writer, step.frames[at], ListFrame(step.frames[at]));
                    written.insert(step.frames[at]);
                }
                mDb->Commit(writer);
            }
            if (step.reopenAfter) {
                mDb->Flush();
                // Released before the new one is made: in a single assignment the new FrameDB
                // would be constructed while the old one still held RocksDB's lock on the
                // directory.
                mDb.reset();
                mDb = std::make_shared<FrameDB>(Path(), false);
            }
        }
        for (const char* gram : {"b", "ab"}) {
            SCOPED_TRACE(gram);
            std::vector<PrimaryKey> expected;
            for (const uint64_t index : written) {
                if (std::string_view(gram) == "b" || index % 2 != 0) {
                    expected.push_back(ListKey(index));
                }
            }
            std::sort(expected.begin(), expected.end());
            auto forward = Postings(6, "n", gram);
            ASSERT_EQ(WalkForward(forward), expected);
            auto backward = Postings(6, "n", gram);
            backward.SeekPrimaryKeyForPrevious(expected.back());
            ASSERT_EQ(WalkBackward(backward), std::vector<PrimaryKey>(expected.rbegin(), expected.rend()));

            auto it = Postings(6, "n", gram);
            for (std::size_t at = 0; at < expected.size(); at += 37) {
                // Just past a frame: the next one forward, that one backward.
                const PrimaryKey past{std::get<0>(expected[at]), std::get<1>(expected[at]) + 1};
                it.SeekPrimaryKey(past);
                const auto next = std::lower_bound(expected.begin(), expected.end(), past);
                ASSERT_EQ(it.HasEnded(), next == expected.end());
                if (next != expected.end()) {
                    ASSERT_EQ(it.CurrentPrimaryKey(), *next);
                }
                it.SeekPrimaryKeyForPrevious(past);
                ASSERT_FALSE(it.HasEnded());
                ASSERT_EQ(it.CurrentPrimaryKey(), expected[at]);
                it.SeekPrimaryKey(expected[at]);
                ASSERT_EQ(it.CurrentPrimaryKey(), expected[at]);
                it.Previous();
                ASSERT_EQ(it.HasEnded(), at == 0);
            }

            KeyBytes prefix;
            AppendKeyUint8(6, prefix);
            AppendKeyString("n", prefix);
            AppendKeyString(gram, prefix);
            const std::string lower(prefix.begin(), prefix.end());
            // The upper bound is exclusive, and the nested key after the prefix starts with a byte
            // below FF, so this takes in every posting of the n-gram. The read options keep only a
            // pointer to the slice, so the string and the slice must outlive the iterator.
            const std::string upper = lower + '\xFF';
            const rocksdb::Slice upperSlice(upper);
            rocksdb::ReadOptions options;
            options.iterate_upper_bound = &upperSlice;
            rocksdb::DB* raw = nullptr;
            // The entries have to be in files for a second handle to read them. That handle is
            // opened read-only because mDb is still open and holds the lock.
            mDb->Flush();
            ASSERT_TRUE(rocksdb::DB::OpenForReadOnly(rocksdb::Options(), Path().string(), &raw).ok());
            // Declared before the iterator so that it is destroyed after it; RocksDB requires
            // iterators to be gone before their database is closed.
            const std::unique_ptr<rocksdb::DB> owner(raw);
            const std::unique_ptr<rocksdb::Iterator> entry(raw->NewIterator(options));
            std::optional<PrimaryKey> last;
            for (entry->Seek(lower); entry->Valid(); entry->Next()) {
                const auto* cursor = reinterpret_cast<const uint8_t*>(entry->key().data()) + lower.size();
                PrimaryKey first;
                ASSERT_TRUE(DecodeNestedPrimaryKey(first, cursor, cursor + entry->key().size() - lower.size()));
                std::vector<PrimaryKey> frames;
                ASSERT_TRUE(DecodePostingListValue(first, entry->value().ToStringView(), frames));
                // Strictly less, so consecutive entries neither interleave nor share a frame.
                ASSERT_TRUE(!last || *last < frames.front());
                last = frames.back();
            }
        }
    }
}

TEST_F(IndexIteratorTest, MalformedKeysInAPrefixThrow) {
    Write(0, 0, {{"name", std::string("ab")}});
    mDb->Flush();
    // The raw handle below writes, so it needs the lock that mDb holds. The block around it closes
    // it again before FrameDB reopens the directory.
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

    // Making the iterator already decodes the first posting, so the broken key surfaces in the
    // constructor. The damage stays within its own n-gram: "ab" in the same column still reads
    // normally.
    EXPECT_THROW(Postings(6, "name", "zz"), std::runtime_error);
    auto ab = Postings(6, "name", "ab");
    EXPECT_THAT(WalkForward(ab), ElementsAre(Pk(0, 0)));

    FrameDB::DistributionIterator it(mDb, 7, "name", mDb->GetSnapshot());
    it.Seek("b");
    EXPECT_EQ(it.CurrentNgram(), "b");
    // The step from "b" reaches the broken "zz" entry. The error is a runtime_error, which sets
    // damaged data apart from the out_of_range given for stepping an ended iterator.
    EXPECT_THROW(it.Next(), std::runtime_error);
}

} // namespace
} // namespace Varnel::FrameDB
