/*
 * Exercises query slots, which page through the stored frames matching a query, by comparing what
 * they return with a plain scan of the same frames. The fixture keeps a database beside a list of
 * what was written: Write feeds both, Walk drains a slot through Next, and Expected sorts and
 * filters the list. Fixed cases pin down seeks, budgets, the choice of a full scan and snapshot
 * updates. Randomized cases draw databases and queries from a seeded generator and require both
 * answers to agree, even while frames are appended between steps.
 */
#include "frame_db/query_slot.h"

#include "frame_db/frame_db.h"
#include "frame_db/frame_query_matcher.h"

#include "test_support/json_test_util.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using FrameDB::PrimaryKey;
namespace Nodes = FrameSearchQueryNodes;
namespace Values = FrameSearchSubstringValues;
using Db = FrameDB::FrameDB;

// The last index a key can hold at one time, so a backward walk starting there includes every
// frame of that time.
constexpr uint64_t kMaxIndex = std::numeric_limits<uint64_t>::max();

ByteString Bytes(std::initializer_list<uint8_t> bytes) { return ByteString(bytes.begin(), bytes.end()); }

FrameV2Data MakeFrame(int64_t ms, std::string type, std::vector<FrameV2Field> fields) {
    FrameV2Data frame;
    frame.mType = std::move(type);
    frame.mGraphInterval = {GraphTime(ms, 0.0), GraphTime(ms + 1, 0.0)};
    for (auto& field : fields) {
        frame.mData.push_back(std::move(field));
    }
    return frame;
}

PrimaryKey Pk(int64_t ms, uint64_t index) { return FrameDB::MakePrimaryKey(GraphTime(ms, 0.0), index); }

// The trailing nullopt leaves the required position unset, so the value may occur at any place in
// a column.
FrameSearchQueryNode Substring(FrameSearchSubstringValue value, QueryField field = QueryFieldAny{}) {
    return Nodes::ColumnSubstring{std::move(field), std::move(value), std::nullopt};
}

FrameSearchQueryNode Text(std::string text) { return Substring(Values::UnicodeString{std::move(text)}); }

// A database the test fills, with the brute-force answer beside it.
class QuerySlotTest : public testing::Test {
protected:
    struct Stored {
        PrimaryKey mKey;
        FrameV2Data mFrame;
    };

    // The mirrored key is built from the interval's begin and the index, the same pair Walk uses
    // to rebuild keys from results, so the two lists compare directly.
    void Write(uint64_t index, const FrameV2Data& frame) {
        mDb->WriteFrameNow(index, frame);
        mStored.push_back({FrameDB::MakePrimaryKey(frame.mGraphInterval.mBegin, index), frame});
    }

    // Matching keys in the walk's order from `start` (inclusive).
    std::vector<PrimaryKey> Expected(const FrameSearchQueryNode& query, std::optional<PrimaryKey> start,
                                     FrameSearchDirection direction, std::size_t storedCount) const {
        // Only the first `storedCount` rows in write order count, which lets a caller ask for the
        // answer as it stood before later writes.
        std::vector<Stored> rows(mStored.begin(), mStored.begin() + static_cast<std::ptrdiff_t>(storedCount));
        // Frames may be written out of time order, so the rows are sorted by key; frames of equal
        // time fall in index order.
        std::sort(rows.begin(), rows.end(), [](const Stored& a, const Stored& b) { return a.mKey < b.mKey; });
        if (direction == FrameSearchDirection::Backward) {
            std::reverse(rows.begin(), rows.end());
        }
        std::vector<PrimaryKey> keys;
        for (const Stored& row : rows) {
            // Skips rows that lie before `start` in the walking direction. A row equal to `start`
            // passes both comparisons and stays in.
            if (start && (direction == FrameSearchDirection::Forward ? row.mKey < *start : *start < row.mKey)) {
                continue;
            }
            // The matcher looks at the frame itself and uses no index, which makes this an
            // independent answer.
            if (FrameQueryMatches(query, row.mFrame)) {
                keys.push_back(row.mKey);
            }
        }
        return keys;
    }

    // Pages to the end; `budget` 0 means none. Fails the test instead of
    // looping when the slot never ends.
    static std::vector<PrimaryKey> Walk(QuerySlot& slot, unsigned int budget, std::size_t limit = 1000000) {
        std::vector<PrimaryKey> keys;
        for (std::size_t call = 0; call < limit; ++call) {
            // Next counts the budget down in place, so each call gets a fresh copy; a null pointer
            // lifts the limit.
            unsigned int left = budget;
            const QuerySlot::BoundedResult result = slot.Next(budget == 0 ? nullptr : &left);
            if (result.mFrame) {
                // One result carries either a frame or the end. The end is reported by a later
                // call, after the last frame.
                EXPECT_FALSE(result.mEndReached);
                keys.push_back(FrameDB::MakePrimaryKey(result.mFrame->mFrame.mGraphInterval.mBegin,
                                                       result.mFrame->mFrameIndex));
            } else if (result.mEndReached) {
                return keys;
            } else {
                // Coming back with neither is allowed only when a budget was given and is used up;
                // otherwise a caller could spin without progress.
                EXPECT_NE(budget, 0u) << "no budget, yet neither a frame nor the end";
                EXPECT_EQ(left, 0u);
            }
        }
        ADD_FAILURE() << "the slot did not reach the end";
        return keys;
    }

    std::unique_ptr<QuerySlot> Open(const FrameSearchQueryNode& query) { return CreateQuerySlot(mDb, query); }

    Testing::TempDir mDir;
    // Declared after `mDir`, so it is destroyed first and this reference to the database is gone
    // before the directory object is.
    std::shared_ptr<Db> mDb = std::make_shared<Db>(mDir.Path() / "db", false);
    std::vector<Stored> mStored;
};

// A key is a pair of time and index that steps like one long number: past the largest index the
// time goes up by one and the index restarts at 0, and stepping back from index 0 does the
// reverse. The very first key has no predecessor.
TEST(PrimaryKeyStepTest, CarriesBetweenIndexAndTime)
{
    EXPECT_EQ(PrimaryKeySuccessor({5, 7}), (PrimaryKey{5, 8}));
    EXPECT_EQ(PrimaryKeySuccessor({5, kMaxIndex}), (PrimaryKey{6, 0}));
    EXPECT_EQ(PrimaryKeyPredecessor({5, 7}), (PrimaryKey{5, 6}));
    EXPECT_EQ(PrimaryKeyPredecessor({5, 0}), (PrimaryKey{4, kMaxIndex}));
    EXPECT_EQ(PrimaryKeyPredecessor({0, 0}), std::nullopt);
    // The time half is wider than 64 bits, so the carry must also pass from its low 64 bits into
    // the high ones.
    const FrameDB::Uint128 high = FrameDB::Uint128(1) << 64;
    EXPECT_EQ(PrimaryKeySuccessor({high - 1, kMaxIndex}), (PrimaryKey{high, 0}));
}

TEST_F(QuerySlotTest, PagesSubstringMatchesThroughTheIndexesBothWays)
{
    Write(0, MakeFrame(10, "data", {{"text", std::string("Hello world")}}));
    Write(1, MakeFrame(20, "data", {{"text", std::string("nothing here")}}));
    Write(2, MakeFrame(20, "data", {{"text", std::string("say HELLO")}}));
    // "hell" is a proper prefix of the needle and must not match, while "HELLO" above must, since
    // text is compared without regard to ASCII case.
    Write(3, MakeFrame(30, "data", {{"text", std::string("hell")}}));
    const auto query = Text("hello");
    auto slot = Open(query);
    EXPECT_FALSE(slot->IsFullScan());
    EXPECT_EQ(Walk(*slot, 0), (std::vector<PrimaryKey>{Pk(10, 0), Pk(20, 2)}));

    // Seeking backward to a time starts at the last frame of that time, so index 2 at 20 ms is
    // included. The budget of 1 spreads the walk over several calls.
    slot->SeekToTime(GraphTime(20, 0.0), FrameSearchDirection::Backward);
    EXPECT_EQ(Walk(*slot, 1), (std::vector<PrimaryKey>{Pk(20, 2), Pk(10, 0)}));

    // An exclusive seek leaves out the key itself: going back from (20, 2) passes the non-matching
    // (20, 1) and yields only (10, 0).
    slot->SeekExclusive(Pk(20, 2), FrameSearchDirection::Backward);
    EXPECT_EQ(Walk(*slot, 0), (std::vector<PrimaryKey>{Pk(10, 0)}));
    slot->SeekExclusive(Pk(10, 0), FrameSearchDirection::Forward);
    EXPECT_EQ(Walk(*slot, 32), (std::vector<PrimaryKey>{Pk(20, 2)}));
}

TEST_F(QuerySlotTest, BudgetBoundsTheWorkOfOneCall)
{
    for (uint64_t i = 0; i < 10; ++i) {
        Write(i, MakeFrame(static_cast<int64_t>(i), "data", {{"text", std::string(i == 7 ? "abcd" : "abce")}}));
    }
    auto slot = Open(Text("abcd"));
    // With no units to spend, the slot must report neither a frame nor the end, so that the caller
    // knows to call again.
    unsigned int budget = 0;
    auto result = slot->Next(&budget);
    EXPECT_FALSE(result.mFrame);
    EXPECT_FALSE(result.mEndReached);

    // Candidates 0..6 hold "abc" but not "bcd": passing the first one moves
    // the "abc" postings straight to frame 7, for one unit.
    budget = 2;
    result = slot->Next(&budget);
    ASSERT_TRUE(result.mFrame);
    EXPECT_EQ(result.mFrame->mFrameIndex, 7u);
    EXPECT_EQ(budget, 1u);
    // A returned frame is passed, for one unit, at the start of the next call.
    budget = 1;
    result = slot->Next(&budget);
    EXPECT_FALSE(result.mFrame);
    EXPECT_FALSE(result.mEndReached);
    // Candidate 8 holds "abc" only; with "bcd" ended nothing can match any
    // more, so passing it moves "abc" past the end in one seek.
    budget = 1;
    result = slot->Next(&budget);
    EXPECT_FALSE(result.mFrame);
    EXPECT_FALSE(result.mEndReached);
    // Noticing the end costs nothing: the postings were already moved past frames 8 and 9 by the
    // previous call, so the unit is still there afterwards.
    budget = 1;
    result = slot->Next(&budget);
    EXPECT_FALSE(result.mFrame);
    EXPECT_TRUE(result.mEndReached);
    EXPECT_EQ(budget, 1u);
}

TEST_F(QuerySlotTest, SeekRefusalsAndUnsupportedSelectors)
{
    Write(0, MakeFrame(0, "data", {{"text", std::string("abc")}}));
    auto slot = Open(Text("abc"));
    // Nothing precedes the first key, so an exclusive backward seek from it is refused. The walk
    // below shows that the slot still works from its start afterwards.
    EXPECT_THROW(slot->SeekExclusive({0, 0}, FrameSearchDirection::Backward), std::runtime_error);
    EXPECT_EQ(Walk(*slot, 0), (std::vector<PrimaryKey>{Pk(0, 0)}));
    // Substring terms are accepted for the any-field selector; naming one data field or the type
    // makes opening the slot throw.
    EXPECT_THROW(Open(Substring(Values::UnicodeString{"abc"}, QueryFieldData{"text"})), std::runtime_error);
    EXPECT_THROW(Open(Substring(Values::UnicodeString{"abc"}, QueryFieldType{})), std::runtime_error);
}

TEST_F(QuerySlotTest, QueriesTheIndexesCannotAnswerWalkEveryFrame)
{
    // The single frame has a text, a bytes and an integer column but no floating-point one, and
    // its type contains "phaT". The expected scan flags below depend on this.
    Write(0, MakeFrame(0, "alphaType", {{"text", std::string("abc")}, {"bytes", Bytes({1, 2, 3})},
                                         {"num", int64_t{12}}}));
    struct Case {
        const char* name;
        FrameSearchQueryNode query;
        bool fullScan;
    };
    // One term the indexes cannot answer turns the whole Or into a full scan. Equality with 5
    // scans because an integer column exists, while 2.5 has no column of its kind and needs no
    // scan. "PHAT" occurs in a stored type, so it scans unless the type is excluded.
    const std::vector<Case> cases = {
        {"substring", Text("abc"), false},
        {"true", Nodes::True{}, true},
        {"true under or", Nodes::Or{{Text("abc"), Nodes::True{}}}, true},
        {"equality on a column", Nodes::ColumnEquality{QueryFieldAny{}, int64_t{5}}, true},
        {"equality without a column", Nodes::ColumnEquality{QueryFieldAny{}, 2.5}, false},
        {"equality on the type", Nodes::ColumnEquality{QueryFieldType{}, std::string("alphaType")}, true},
        {"type holds the substring", Text("PHAT"), true},
        {"type excluded", Substring(Values::UnicodeString{"PHAT"}, QueryFieldAny{{QueryFieldType{}}}), false},
        {"empty text", Text(""), true},
        {"empty integer text", Substring(Values::IntegerDecimal{""}), true},
        {"nibble above 15", Substring(Values::ByteStringNibble{Bytes({1, 16})}), true},
        {"bit above 1", Substring(Values::ByteStringBinary{Bytes({1, 2})}), true},
        {"decimal bytewise", Substring(Values::ByteStringBe2cDecimalBytewise{std::nullopt, {1}, std::nullopt}), true},
        {"not UTF-8", Text("\xC3"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto slot = Open(c.query);
        EXPECT_EQ(slot->IsFullScan(), c.fullScan);
        // Whichever path was chosen, the result must equal the plain scan, so malformed values
        // such as a nibble of 16 must agree with the matcher too.
        EXPECT_EQ(Walk(*slot, 1), Expected(c.query, std::nullopt, FrameSearchDirection::Forward, mStored.size()));
    }
}

TEST_F(QuerySlotTest, TermsSharingAnNgramShareItsIterator)
{
    Write(0, MakeFrame(0, "data", {{"text", std::string("abcd")}, {"bytes", Bytes({7})}}));
    // The terms need "abc" and "abc" plus "bcd". Case folding makes the two "abc" equal, so two
    // iterators serve three uses, and the frame matching both terms is returned once.
    auto slot = Open(Nodes::Or{{Text("abc"), Text("ABCD")}});
    EXPECT_EQ(slot->IteratorCount(), 2u);  // "abc", "bcd"
    EXPECT_EQ(Walk(*slot, 0), (std::vector<PrimaryKey>{Pk(0, 0)}));

    // A one-byte n-gram also walks the column index for one-byte values.
    auto bytes = Open(Substring(Values::ByteString{Bytes({7}), false}));
    EXPECT_EQ(bytes->IteratorCount(), 2u);
    EXPECT_EQ(Walk(*bytes, 0), (std::vector<PrimaryKey>{Pk(0, 0)}));
}

TEST_F(QuerySlotTest, AnEmptySnapshotEndsAtOnceAndLaterFramesFollow)
{
    // Both slots are opened before anything is written, one on the index path and one as a full
    // scan, since each must resume after its end.
    auto slot = Open(Text("xyz"));
    auto scan = Open(Nodes::True{});
    EXPECT_EQ(Walk(*slot, 0), std::vector<PrimaryKey>{});
    EXPECT_EQ(Walk(*scan, 0), std::vector<PrimaryKey>{});
    Write(0, MakeFrame(5, "data", {{"text", std::string("wxyz")}}));
    // Reaching the end is not final: a new snapshot lets the same slot go on with frames written
    // since, without a new seek.
    slot->UpdateSnapshot(mDb->GetSnapshot());
    scan->UpdateSnapshot(mDb->GetSnapshot());
    EXPECT_EQ(Walk(*slot, 0), (std::vector<PrimaryKey>{Pk(5, 0)}));
    EXPECT_EQ(Walk(*scan, 0), (std::vector<PrimaryKey>{Pk(5, 0)}));
}

TEST_F(QuerySlotTest, IteratorsRegisteredAfterTheEndStartAtTheSeekWhenNothingWasSeenPastIt)
{
    Write(0, MakeFrame(10, "data", {{"text", std::string("xyz")}}));
    auto slot = Open(Text("abc"));
    // At this point no frame holds "abc", and the only stored frame lies before the start at 1000
    // ms, so the walk ends having seen nothing.
    slot->SeekToTime(GraphTime(1000, 0.0), FrameSearchDirection::Forward);
    EXPECT_EQ(Walk(*slot, 0), std::vector<PrimaryKey>{});
    // "abc" appears only now, before and after the seek's start.
    Write(1, MakeFrame(500, "data", {{"text", std::string("abc")}}));
    Write(2, MakeFrame(2000, "data", {{"text", std::string("abc")}}));
    slot->UpdateSnapshot(mDb->GetSnapshot());
    // Frame 1 at 500 ms matches but precedes the seek, so the iterators added with the new
    // snapshot must begin at 1000 ms and not at the first key.
    EXPECT_EQ(Walk(*slot, 0), (std::vector<PrimaryKey>{Pk(2000, 2)}));
}

// Random databases and a table of queries built from their values: every
// walk must give the brute-force answer.
class QuerySlotDifferentialTest : public QuerySlotTest {
protected:
    // Zero to six units from a small alphabet, so that needles recur in many frames. Two-byte
    // characters sit among the letters, which makes n-grams cut across them.
    std::string RandomText() {
        static const std::vector<std::string> units = {"a", "b", "A", "B", "c", "\xC3\xA9", "\xC3\x89", "\xC3\x9F", "x", "1"};
        std::string text;
        const int length = static_cast<int>(mRandom() % 7);
        for (int i = 0; i < length; ++i) {
            text += units[mRandom() % units.size()];
        }
        return text;
    }

    ByteString RandomBytes() {
        // 0x41/0x61 and 0x42/0x62 are ASCII case pairs, so case-sensitive and case-insensitive
        // byte searches can give different answers.
        static const std::vector<uint8_t> units = {0x00, 0xFF, 0x41, 0x61, 0x42, 0x62, 0x10, 0x01};
        ByteString bytes;
        const int length = static_cast<int>(mRandom() % 6);
        for (int i = 0; i < length; ++i) {
            bytes.push_back(units[mRandom() % units.size()]);
        }
        return bytes;
    }

    FrameV2Data RandomFrame(int64_t ms) {
        static const std::vector<std::string> types = {"alpha", "Beta", "gamma"};
        static const std::vector<double> doubles = {0.5, -1.25, 1e21, 1.5e-7, 100.0, 3.14159, 0.1};
        std::vector<FrameV2Field> fields;
        // Columns are left out at random, so the frames differ in which columns they have.
        if (mRandom() % 5 != 0) {
            fields.push_back({"text", RandomText()});
        }
        if (mRandom() % 5 != 0) {
            const int64_t small = static_cast<int64_t>(mRandom() % 601) - 300;
            // Values lie in -300 to 300; about a quarter are multiplied by 1000003, up to
            // 300000900, so that the higher bytes vary as well.
            fields.push_back({"num", mRandom() % 4 == 0 ? small * 1000003 : small});
        }
        if (mRandom() % 3 == 0) {
            fields.push_back({"dbl", doubles[mRandom() % doubles.size()]});
        }
        if (mRandom() % 5 != 0) {
            fields.push_back({"bytes", RandomBytes()});
        }
        if (mRandom() % 6 == 0) {
            // The same name with another type makes a second column.
            fields.push_back({"text", static_cast<int64_t>(mRandom() % 50)});
        }
        return MakeFrame(ms, types[mRandom() % types.size()], std::move(fields));
    }

    // Start times fall in `firstMs` to `firstMs + spreadMs - 1` in random order, and the spread
    // must be positive because it is used as a modulus.
    void Fill(std::size_t count, int64_t firstMs, int64_t spreadMs) {
        for (std::size_t i = 0; i < count; ++i) {
            const int64_t ms = firstMs + static_cast<int64_t>(mRandom() % static_cast<uint64_t>(spreadMs));
            Write(mNextIndex++, RandomFrame(ms));
        }
    }

    // Picks random frames until one has a field of this name and type; after 50 misses it gives
    // null and the caller uses a fixed needle. The pointer leads into `mStored`, so use it before
    // the next Write or resize. `mStored` must not be empty.
    template <typename T> const T* RandomValue(const char* name) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const FrameV2Data& frame = mStored[mRandom() % mStored.size()].mFrame;
            for (const FrameV2Field& field : frame.mData) {
                if (field.mName == name && std::holds_alternative<T>(field.mValue)) {
                    return &std::get<T>(field.mValue);
                }
            }
        }
        return nullptr;
    }

    // Cuts a random run of at least one element; only an empty input gives an empty result.
    // `maxLength` must be at least 1. With six elements, start 4 and a maximum of 4, two elements
    // remain, so the length is 1 or 2.
    template <typename Sequence> Sequence Window(const Sequence& whole, std::size_t maxLength) {
        if (whole.empty()) {
            return whole;
        }
        const std::size_t start = mRandom() % whole.size();
        const std::size_t length = 1 + mRandom() % std::min(maxLength, whole.size() - start);
        return Sequence(whole.begin() + static_cast<std::ptrdiff_t>(start),
                        whole.begin() + static_cast<std::ptrdiff_t>(start + length));
    }

    // Unpacks each byte into two elements, high half first: 0xAB becomes 0xA, 0xB.
    static ByteString Nibbles(const ByteString& bytes) {
        ByteString nibbles;
        for (const uint8_t b : bytes) {
            nibbles.push_back(b >> 4);
            nibbles.push_back(b & 0xF);
        }
        return nibbles;
    }

    // Unpacks each byte into eight elements, highest bit first: 0x41 becomes 0,1,0,0,0,0,0,1.
    static ByteString Bits(const ByteString& bytes) {
        ByteString bits;
        for (const uint8_t b : bytes) {
            for (int i = 7; i >= 0; --i) {
                bits.push_back((b >> i) & 1);
            }
        }
        return bits;
    }

    static ByteString BigEndian(int64_t value) {
        ByteString bytes;
        for (int i = 0; i < 8; ++i) {
            // Shifting the unsigned form keeps the two's complement pattern, so -1 gives eight
            // 0xFF bytes. The shift runs from 56 down to 0, which puts the highest byte first.
            bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (56 - 8 * i)));
        }
        return bytes;
    }

    // A text window cut at code-point starts, with its ASCII case flipped at
    // random.
    std::string TextWindow(const std::string& text, std::size_t maxPoints) {
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a code point.
            if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) {
                starts.push_back(i);
            }
        }
        // The text's size closes the last code point. For an empty text it is the only entry,
        // which the next check turns into a fixed needle.
        starts.push_back(text.size());
        if (starts.size() < 2) {
            return "a";
        }
        const std::size_t first = mRandom() % (starts.size() - 1);
        // For "a\xC3\xA9b" the starts are 0, 1, 3, 4. With `first` 1 and one code point, `last` is
        // 2 and the window is bytes 1 to 2, the whole two-byte character.
        const std::size_t last = std::min(starts.size() - 1, first + 1 + mRandom() % maxPoints);
        std::string window = text.substr(starts[first], starts[last] - starts[first]);
        for (char& c : window) {
            if (std::isalpha(static_cast<unsigned char>(c)) && mRandom() % 2 == 0) {
                // Bit 0x20 is the difference between upper and lower case in ASCII. In the C
                // locale isalpha rejects bytes from 0x80 up, so multi-byte characters stay intact.
                c = static_cast<char>(c ^ 0x20);
            }
        }
        return window;
    }

    // Most needles are cut from values already stored, so that queries often match something; the
    // fixed ones serve when no fitting value was found.
    FrameSearchQueryNode RandomLeaf() {
        switch (mRandom() % 12) {
        case 0:
            if (const auto* text = RandomValue<std::string>("text")) {
                return Text(TextWindow(*text, 1 + mRandom() % 4));
            }
            return Text("ab");
        case 1:
            // An empty value is passed over here because Window would hand back an empty needle
            // for it.
            if (const auto* bytes = RandomValue<ByteString>("bytes"); bytes && !bytes->empty()) {
                return Substring(Values::ByteString{Window(*bytes, 4), mRandom() % 2 == 0});
            }
            return Substring(Values::ByteString{Bytes({0x41, 0x62}), true});
        case 2:
            if (const auto* bytes = RandomValue<ByteString>("bytes"); bytes && !bytes->empty()) {
                return Substring(Values::ByteStringNibble{Window(Nibbles(*bytes), 1 + mRandom() % 8)});
            }
            return Substring(Values::ByteStringNibble{Bytes({0xF})});
        case 3:
            if (const auto* bytes = RandomValue<ByteString>("bytes"); bytes && !bytes->empty()) {
                return Substring(Values::ByteStringBinary{Window(Bits(*bytes), 1 + mRandom() % 28)});
            }
            return Substring(Values::ByteStringBinary{Bytes({1, 0, 1})});
        case 4:
            if (const auto* number = RandomValue<int64_t>("num")) {
                return Substring(Values::IntegerDecimal{TextWindow(std::to_string(*number), 1 + mRandom() % 4)});
            }
            return Substring(Values::IntegerDecimal{"-1"});
        case 5:
            if (const auto* number = RandomValue<int64_t>("num")) {
                // Integers are searched as eight big-endian bytes, so a window may lie wholly in
                // the leading sign nibbles and match many numbers.
                return Substring(Values::IntegerBe2cNibble{Window(Nibbles(BigEndian(*number)), 1 + mRandom() % 8)});
            }
            return Substring(Values::IntegerBe2cNibble{Bytes({0xF, 0xF})});
        case 6:
            if (const auto* number = RandomValue<int64_t>("num")) {
                return Substring(Values::IntegerBe2cBinary{Window(Bits(BigEndian(*number)), 1 + mRandom() % 30)});
            }
            return Substring(Values::IntegerBe2cBinary{Bytes({1, 1})});
        case 7: {
            static const std::vector<std::string> needles = {"1e", "E+2", "0.5", "-1.2", "100", "1.5e-7", ".1", "3"};
            return Substring(Values::FloatingDecimal{needles[mRandom() % needles.size()]});
        }
        case 8: {
            if (const auto* text = RandomValue<std::string>("text")) {
                QueryFieldAny any;
                // Excludes either the type or the "text" field, so a needle taken from a text must
                // then be found elsewhere or not at all.
                any.mExclude.push_back(mRandom() % 2 == 0 ? QueryFieldExclusion{QueryFieldType{}}
                                                          : QueryFieldExclusion{QueryFieldData{"text"}});
                return Substring(Values::UnicodeString{TextWindow(*text, 3)}, any);
            }
            return Text("b");
        }
        case 9:
            if (const auto* number = RandomValue<int64_t>("num")) {
                return Nodes::ColumnEquality{QueryFieldData{"num"}, *number};
            }
            return Nodes::ColumnEquality{QueryFieldAny{}, std::string("Beta")};
        case 10: return Nodes::True{};
        default: {
            // Several needles are pieces of the type names: "ph" of alpha, "ETA" of Beta, "mm" of
            // gamma.
            static const std::vector<std::string> needles = {"ph", "ETA", "mm", "zz", "\xC3\xA9", "x1"};
            return Text(needles[mRandom() % needles.size()]);
        }
        }
    }

    // Below the depth limit, two draws in ten make an And and two an Or. Each level passes on
    // `depth - 1`, so the recursion ends in leaves at 0.
    FrameSearchQueryNode RandomQuery(int depth) {
        const unsigned pick = mRandom() % 10;
        if (depth > 0 && pick < 2) {
            Nodes::And all;
            // Draws zero to two terms, so an And with no terms, and likewise an Or, is also
            // compared with the matcher.
            for (unsigned i = mRandom() % 3; i > 0; --i) {
                all.mTerms.push_back(RandomQuery(depth - 1));
            }
            return all;
        }
        if (depth > 0 && pick < 4) {
            Nodes::Or some;
            for (unsigned i = mRandom() % 3; i > 0; --i) {
                some.mTerms.push_back(RandomQuery(depth - 1));
            }
            return some;
        }
        // Mostly substring leaves: they take the index path.
        FrameSearchQueryNode leaf = RandomLeaf();
        // A True leaf is kept one time in four and redrawn otherwise. It comes up in one draw of
        // twelve, so about one leaf in 45 ends up as True.
        while (std::holds_alternative<Nodes::True>(leaf) && mRandom() % 4 != 0) {
            leaf = RandomLeaf();
        }
        return leaf;
    }

    // Each test seeds this anew, so the seed in a failure message reproduces the run. One more or
    // one fewer draw anywhere changes the data and queries that follow.
    std::mt19937_64 mRandom;
    // Keeps counting across seeds and queries, so no two frames written through it share an index.
    uint64_t mNextIndex = 0;
};

// One randomly chosen seek, kept apart from the slot so that it can be repeated on a fresh slot
// for each budget. The key serves the inclusive and exclusive kinds, the milliseconds the time
// kind.
struct SeekPlan {
    enum class Kind { None, Inclusive, Exclusive, Time } mKind = Kind::None;
    FrameSearchDirection mDirection = FrameSearchDirection::Forward;
    PrimaryKey mKey{};
    int64_t mMs = 0;

    // Applies the seek; returns the inclusive start of the walk.
    std::optional<PrimaryKey> Apply(QuerySlot& slot) const {
        switch (mKind) {
        case Kind::None: return std::nullopt;
        case Kind::Inclusive: slot.SeekInclusive(mKey, mDirection); return mKey;
        case Kind::Exclusive:
            slot.SeekExclusive(mKey, mDirection);
            // Expected takes an inclusive start, so an exclusive seek is expressed as the
            // neighbouring key. Going backward this needs a key other than the first; the stored
            // frames begin at 1 ms, so there is one.
            return mDirection == FrameSearchDirection::Forward ? PrimaryKeySuccessor(mKey)
                                                               : *PrimaryKeyPredecessor(mKey);
        case Kind::Time:
            slot.SeekToTime(GraphTime(mMs, 0.0), mDirection);
            // A time covers every index, so the walk starts at the lowest index going forward and
            // at the highest going backward.
            return Pk(mMs, mDirection == FrameSearchDirection::Forward ? 0 : kMaxIndex);
        }
        return std::nullopt;
    }
};

TEST_F(QuerySlotDifferentialTest, EveryWalkEqualsTheBruteForceAnswer)
{
    for (const uint64_t seed : {1u, 2u, 3u}) {
        mRandom.seed(seed);
        mDb.reset();
        mDb = std::make_shared<Db>(mDir.Path() / ("db" + std::to_string(seed)), false);
        mStored.clear();
        Fill(160, 1, 60);  // shared start times
        for (int q = 0; q < 50; ++q) {
            const FrameSearchQueryNode query = RandomQuery(2);
            for (int s = 0; s < 4; ++s) {
                SeekPlan plan;
                // The numbers 0 to 3 are the four kinds in the order they are declared; a new kind
                // needs this modulus changed.
                plan.mKind = static_cast<SeekPlan::Kind>(mRandom() % 4);
                plan.mDirection = mRandom() % 2 == 0 ? FrameSearchDirection::Forward : FrameSearchDirection::Backward;
                plan.mKey = mStored[mRandom() % mStored.size()].mKey;
                // Frames start at 1 to 60 ms and seeks go to 0 to 63 ms, so some begin before the
                // first frame or after the last.
                plan.mMs = static_cast<int64_t>(mRandom() % 64);
                // A slot that was not sought walks forward, so the expected answer must do so too.
                if (plan.mKind == SeekPlan::Kind::None) {
                    plan.mDirection = FrameSearchDirection::Forward;
                }
                // The budget may change how many calls a walk takes but not its result: one unit,
                // a larger portion, and no limit.
                for (const unsigned int budget : {1u, 32u, 0u}) {
                    FrameSearchQueryNode shown = query;
                    SCOPED_TRACE(testing::Message() << "seed " << seed << " query " << Testing::WriteJson(shown)
                                                    << " seek " << static_cast<int>(plan.mKind) << " budget " << budget);
                    auto slot = Open(query);
                    const auto start = plan.Apply(*slot);
                    const auto expected = Expected(query, start, plan.mDirection, mStored.size());
                    ASSERT_EQ(Walk(*slot, budget), expected);
                    // The EXPECT checks inside Walk do not stop the test by themselves; this stops
                    // at the first failing combination.
                    ASSERT_FALSE(HasFailure());
                }
            }
        }
    }
}

TEST_F(QuerySlotDifferentialTest, FramesAddedBetweenStepsAreFoundGoingForward)
{
    for (const uint64_t seed : {11u, 12u}) {
        mRandom.seed(seed);
        mDb.reset();
        mDb = std::make_shared<Db>(mDir.Path() / ("grow" + std::to_string(seed)), false);
        mStored.clear();
        Fill(60, 1, 40);
        const std::size_t initial = mStored.size();
        for (int q = 0; q < 30; ++q) {
            // Drawn before the list is cut back, so its needles may also come from frames appended
            // for the previous query.
            FrameSearchQueryNode query = RandomQuery(2);
            SCOPED_TRACE(testing::Message() << "seed " << seed << " query " << Testing::WriteJson(query));
            // Drops the frames appended for the previous query; the new database below then starts
            // with the same initial frames.
            mStored.resize(initial);
            mDb.reset();
            const auto path = mDir.Path() / ("grow" + std::to_string(seed) + "-" + std::to_string(q));
            mDb = std::make_shared<Db>(path, false);
            for (std::size_t i = 0; i < initial; ++i) {
                // Written straight to the database, as `mStored` already holds these frames; the
                // original index is taken back out of the key.
                mDb->WriteFrameNow(std::get<1>(mStored[i].mKey), mStored[i].mFrame);
            }
            auto forward = Open(query);
            auto backward = Open(query);
            const PrimaryKey backwardStart = Pk(30, kMaxIndex);
            backward->SeekInclusive(backwardStart, FrameSearchDirection::Backward);
            // Appended frames start at 100 ms and the walk goes back from 30 ms, so only the
            // initial frames can appear in this answer.
            const auto expectedBackward = Expected(query, backwardStart, FrameSearchDirection::Backward, initial);

            std::vector<PrimaryKey> seenForward;
            std::vector<PrimaryKey> seenBackward;
            int64_t nextMs = 100;
            for (int round = 0; round < 6; ++round) {
                for (auto [slot, seen] : {std::pair{forward.get(), &seenForward}, std::pair{backward.get(), &seenBackward}}) {
                    // One budget of 1 to 8 units is shared by the three calls, so the later ones
                    // may find it spent and the slot is left at varying points when the snapshot
                    // changes.
                    unsigned int budget = 1 + static_cast<unsigned int>(mRandom() % 8);
                    for (int call = 0; call < 3; ++call) {
                        const auto result = slot->Next(&budget);
                        if (result.mFrame) {
                            seen->push_back(FrameDB::MakePrimaryKey(result.mFrame->mFrame.mGraphInterval.mBegin,
                                                                    result.mFrame->mFrameIndex));
                        }
                    }
                }
                // Appended frames, later than all before; one new type and
                // one new column now and then.
                for (int added = 1 + static_cast<int>(mRandom() % 5); added > 0; --added) {
                    FrameV2Data frame = RandomFrame(nextMs);
                    // Time advances by 0 or 1 ms, so neighbouring frames may share a start time
                    // and are then ordered by index.
                    nextMs += static_cast<int64_t>(mRandom() % 2);
                    if (mRandom() % 8 == 0) {
                        frame.mType = "alphabet";
                    }
                    if (mRandom() % 8 == 0) {
                        // This column does not exist when the slots open, and its text ends in
                        // "zz", one of the fixed needles, so an open slot must pick up a new
                        // column.
                        frame.mData.push_back({"late", RandomText() + "zz"});
                    }
                    Write(mNextIndex++, frame);
                }
                // Taken after the round's writes, so both slots move to the same state.
                auto snapshot = mDb->GetSnapshot();
                forward->UpdateSnapshot(snapshot);
                backward->UpdateSnapshot(snapshot);
            }
            // Continues from wherever the rounds left off; paged and remaining keys together must
            // form the whole answer without a gap or a repeat.
            const auto restForward = Walk(*forward, 4);
            seenForward.insert(seenForward.end(), restForward.begin(), restForward.end());
            const auto restBackward = Walk(*backward, 4);
            seenBackward.insert(seenBackward.end(), restBackward.begin(), restBackward.end());
            ASSERT_EQ(seenForward, Expected(query, std::nullopt, FrameSearchDirection::Forward, mStored.size()));
            ASSERT_EQ(seenBackward, expectedBackward);
        }
    }
}

} // namespace
} // namespace Varnel::Graph
