/*
 * Checks how a list of shared byte segments is walked, copied and cut into parts, and how bytes
 * are printed as hex rows. The fixture builds one list with an empty segment in the middle, and
 * Visits records which segments a range touches, so the cases can compare plain index, offset and
 * count tuples. The cases then cover copying, parts with and without owners, and a range past the
 * end, which must end the process. Checks that end the process or set up logging run in a child,
 * so the parent test process is unaffected.
 */
#include "varnel_base/shared_span.h"

#include "death_test_style.h"
#include "varnel_base/assertions.h"
#include "varnel_base/print_utils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <vector>

namespace Varnel {
namespace {

using Visit = std::tuple<std::size_t, uint64_t, uint64_t>;  // segment, offset, count

// The vector sits behind a shared pointer so that a segment can view its bytes and also hold it as
// owner.
std::shared_ptr<std::vector<uint8_t>> Buffer(std::vector<uint8_t> bytes) {
    return std::make_shared<std::vector<uint8_t>>(std::move(bytes));
}

// Segments of 4, 0 and 4 bytes: 1 2 3 4 | | 5 6 7 8.
class SharedSpanListTest : public ::testing::Test {
protected:
    // The body runs after all members are initialized, so the three buffers and the empty list are
    // ready here although they are declared further down.
    SharedSpanListTest() {
        for (const auto& buffer : {mFirst, mEmpty, mSecond}) {
            mList.PushBack(SharedSpan{gsl::span<uint8_t>(buffer->data(), buffer->size()), buffer});
        }
    }

    std::vector<Visit> Visits(uint64_t offset, uint64_t count) const {
        std::vector<Visit> visits;
        ForEachInSubSpan(mList, offset, count,
                         [&](const SharedSpan& segment, uint64_t segmentOffset, uint64_t segmentCount) {
                             std::size_t index = 0;
                             // Finds the segment's index by its address and size together. The
                             // search has no bound: it ends because the callback is handed a
                             // segment of mList.
                             while (mList.mSpans[index].mSpan.data() != segment.mSpan.data() ||
                                    mList.mSpans[index].mSpan.size() != segment.mSpan.size()) {
                                 ++index;
                             }
                             visits.emplace_back(index, segmentOffset, segmentCount);
                         });
        return visits;
    }

    std::shared_ptr<std::vector<uint8_t>> mFirst = Buffer({1, 2, 3, 4});
    std::shared_ptr<std::vector<uint8_t>> mEmpty = Buffer({});
    std::shared_ptr<std::vector<uint8_t>> mSecond = Buffer({5, 6, 7, 8});
    SharedSpanList mList;
};

TEST_F(SharedSpanListTest, VisitsOnlyTheSegmentsInTheRange) {
    ASSERT_EQ(mList.Size(), 8u);
    struct Case {
        const char* mName;
        uint64_t mOffset;
        uint64_t mCount;
        std::vector<Visit> mExpected;
    };
    // Offset 2 with count 4 takes the last 2 bytes of segment 0, passes the empty segment with
    // count 0, and ends with 2 bytes of segment 2. An empty segment is thus reported when it lies
    // inside the range, but not when the range starts right after it, and a count of 0 reports
    // nothing, even at offset 8.
    const std::vector<Case> cases = {
        {"second segment only", 4, 4, {{2, 0, 4}}},
        {"across the empty segment", 2, 4, {{0, 2, 2}, {1, 0, 0}, {2, 0, 2}}},
        {"nothing at the end", 8, 0, {}},
        {"nothing at the start", 0, 0, {}},
        {"one byte", 7, 1, {{2, 3, 1}}},
        {"everything", 0, 8, {{0, 0, 4}, {1, 0, 0}, {2, 0, 4}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        EXPECT_EQ(Visits(test.mOffset, test.mCount), test.mExpected);
    }
}

TEST_F(SharedSpanListTest, CopyAndSubSpans) {
    std::vector<uint8_t> out(5, 0);
    mList.Copy(out.data(), 2, 5);
    EXPECT_EQ(out, (std::vector<uint8_t>{3, 4, 5, 6, 7}));

    // Offset 3 is the last byte of the first buffer, so these 3 bytes come from both sides of the
    // empty segment.
    const SpanList unowned = mList.UnownedSubSpan(3, 3);
    EXPECT_EQ(unowned.Size(), 3u);
    std::vector<uint8_t> unownedBytes(3, 0);
    unowned.Copy(unownedBytes.data(), 0, 3);
    EXPECT_EQ(unownedBytes, (std::vector<uint8_t>{4, 5, 6}));

    // Offset 5 is offset 1 in the second buffer, so one segment is enough, and it shares that
    // buffer's owner instead of copying the bytes.
    const SharedSpanList inside = mList.SharedSubSpan(5, 2);
    ASSERT_EQ(inside.mSpans.size(), 1u);
    EXPECT_EQ(inside.Size(), 2u);
    EXPECT_EQ(inside.mSpans[0].mOwner, mSecond);
}

TEST_F(SharedSpanListTest, SubSpanKeepsItsBytesAliveAfterTheSourceIsGone) {
    // The list and the fixture's own handles to both filled buffers are dropped before the copy,
    // which leaves the owners held by part to keep the bytes alive.
    auto source = std::make_unique<SharedSpanList>(std::move(mList));
    const SharedSpanList part = source->SharedSubSpan(1, 6);
    source.reset();
    mFirst.reset();
    mSecond.reset();
    std::vector<uint8_t> out(6, 0);
    part.Copy(out.data(), 0, 6);
    EXPECT_EQ(out, (std::vector<uint8_t>{2, 3, 4, 5, 6, 7}));
}

// The text is printed by its length, so it need not end in a zero byte. The precision argument of
// printf must be an int, hence the cast.
void PrintAssertionText(const AssertionInfo& info) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(info.text.size()), info.text.data());
}

TEST_F(SharedSpanListTest, RangeBeyondTheListIsABrokenInvariant) {
    UseThreadsafeDeathTests();
    // Offset 7 plus count 2 is 9, one more than the 8 bytes in the list. The callback is set
    // inside the statement, so it takes effect in the child.
    EXPECT_DEATH(
        {
            SetAssertionCallback(&PrintAssertionText);
            (void)Visits(7, 2);
        },
        "Assert: offset \\+ count <= ssl.mSize");
}

TEST(PrintBytesTest, FormatsRowsOfHexBytes) {
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
    // A short last row is padded to full width. In normal order the padding follows the bytes; in
    // reversed order it comes first, so the lowest offset stays in the rightmost column.
    EXPECT_EQ(Utilities::FormatBytes(bytes, 4, false),
              "  [   0]  01 02 03 04\n"
              "  [   4]  05         \n");
    EXPECT_EQ(Utilities::FormatBytes(bytes, 4, true),
              "  [   0]  04 03 02 01\n"
              "  [   4]           05\n");
    const std::vector<uint8_t> many(20, 0xAB);
    EXPECT_EQ(Utilities::FormatBytes(many, 16, false).substr(0, 10), "  [   0]  ");
    // A full row of 16 takes 58 characters: 10 for the label, 47 for the digits and the spaces
    // between them, and 1 for the line break. The second label therefore starts at 58, and it
    // reads 10 because offsets are in hex.
    EXPECT_EQ(Utilities::FormatBytes(many, 16, false).substr(58, 10), "  [  10]  ");
    EXPECT_EQ(Utilities::FormatBytes({}, 4, false), "");
}

// Logging is set up once per process, so the log lines are checked in a child.
TEST(PrintBytesTest, LogsOneDumpPerSegment) {
    UseThreadsafeDeathTests();
    EXPECT_EXIT(
        {
            LogToStderr();
            auto first = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{1, 2});
            auto second = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0xab});
            SharedSpanList list;
            list.PushBack(SharedSpan{gsl::span<uint8_t>(first->data(), 2), first});
            list.PushBack(SharedSpan{gsl::span<uint8_t>(second->data(), 1), second});
            Utilities::PrintBytes(list, 2, false);
            const std::vector<uint8_t> bytes = {0x10};
            Utilities::PrintBytes(bytes, 1, false);
            FlushLogs(true);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Span 0:\n  \\[   0\\]  01 02\n.*Span 1:\n  \\[   0\\]  ab   \n.*\n  \\[   0\\]  10\n");
}

} // namespace
} // namespace Varnel
