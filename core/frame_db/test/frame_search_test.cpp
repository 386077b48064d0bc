/*
 * Looks up frames by time through collection readers and compares the indexes found with expected
 * ones, first for frames timed by GraphTime and then for legacy frames timed by sample numbers.
 * Both fixtures place three adjoining frames behind a hundred released ones, so a search that
 * returned offsets from the reader's start instead of collection indexes would fail. Index
 * searches and overlaps give no value when no frame qualifies, and an overlap is a range whose
 * last index is one past the final frame.
 */
#include "frame_db/frame_search.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace Varnel::Graph {
namespace {

constexpr uint64_t kOffset = 100;  // frames released before the searched ones
// The first argument counts milliseconds and the second adds a fraction of one, so adding 1000 and
// 1e-13 to them later means 1 s + 1e-16 s.
const GraphTime kZero(1700000000000, 0.0);

GraphTime At(double seconds)
{
    return kZero + seconds;
}

// Frames [i, i + 1) s at collection indexes kOffset + i; the frames before
// kOffset are released, so a reader starts at kOffset.
std::shared_ptr<AnalyzerDataCollection> ThreeFrames()
{
    auto collection = std::make_shared<AnalyzerDataCollection>();
    for (uint64_t i = 0; i < kOffset; ++i) {
        FrameV2Data early;
        // The filler frames lie before the searched ones in time, which keeps the whole collection
        // sorted as the searches need.
        early.mGraphInterval = {At(-1.0), At(-1.0)};
        collection->PushBack(early);
    }
    for (int i = 0; i < 3; ++i) {
        FrameV2Data frame;
        // Each frame ends exactly where the next begins, so whole seconds test the boundary
        // between two frames.
        frame.mGraphInterval = {At(i), At(i + 1)};
        collection->PushBack(frame);
    }
    // Releasing comes after all frames are pushed. The remaining ones keep their indexes, 100 to
    // 102.
    collection->ReleaseBefore(kOffset);
    return collection;
}

std::shared_ptr<LegacyAnalyzerDataCollection> ThreeLegacyFrames()
{
    auto collection = std::make_shared<LegacyAnalyzerDataCollection>(SamplingConfiguration{1000.0, kZero});
    for (uint64_t i = 0; i < kOffset; ++i) {
        collection->PushBack({-10, -10, 0, 0, 0, 0});
    }
    for (int64_t start : {0, 10, 20}) {
        // The end sample belongs to the frame, so the three cover samples 0 to 9, 10 to 19 and 20
        // to 29 without a gap.
        collection->PushBack({start, start + 9, 0, 0, 0, 0});
    }
    collection->ReleaseBefore(kOffset);
    return collection;
}

std::optional<uint64_t> Index(uint64_t frame)
{
    return kOffset + frame;
}

// The second number is exclusive: Frames(1, 3) means the second and third frame.
std::optional<FrameIndexRange> Frames(uint64_t first, uint64_t last)
{
    return FrameIndexRange{kOffset + first, kOffset + last};
}

TEST(FrameSearchTest, FrameV2SearchesCompareTimesWithinTheTolerance)
{
    const auto collection = ThreeFrames();
    const auto reader = collection->GetReader();
    // The expected values below all count from kOffset, so they would mean nothing if the reader
    // began elsewhere.
    ASSERT_EQ(reader.GetFirstIndex(), kOffset);

    struct Case {
        const char* mName;
        std::optional<uint64_t> mActual;
        std::optional<uint64_t> mExpected;
    };
    // "Last at or before" compares end times: at 2 it finds the frame that ends at 2, and at 0.5
    // none has ended yet. "First not before" compares start times. The start at 1 lies a hair
    // before 1 + 1e-16 s, and the tolerance still accepts it.
    const std::vector<Case> single = {
        {"last at or before 2", SortedFramesLastAtOrBefore(reader, At(2)), Index(1)},
        {"last at or before 0.5", SortedFramesLastAtOrBefore(reader, At(0.5)), std::nullopt},
        {"last at or before 10", SortedFramesLastAtOrBefore(reader, At(10)), Index(2)},
        {"first not before 1", SortedFramesFirstNotBefore(reader, At(1)), Index(1)},
        {"first not before 1 + 1e-16 s", SortedFramesFirstNotBefore(reader, GraphTime(1700000000000 + 1000, 1e-13)),
         Index(1)},
        {"first not before 3.5", SortedFramesFirstNotBefore(reader, At(3.5)), std::nullopt},
        {"first not before -5", SortedFramesFirstNotBefore(reader, At(-5)), Index(0)},
    };
    for (const Case& testCase : single) {
        SCOPED_TRACE(testCase.mName);
        EXPECT_EQ(testCase.mActual, testCase.mExpected);
    }

    struct RangeCase {
        const char* mName;
        GraphInterval mInterval;
        std::optional<FrameIndexRange> mExpected;
    };
    // Merely touching is no overlap: [1, 2] gives only the middle frame, and [3, 4] gives nothing
    // although the last frame ends at 3.
    const std::vector<RangeCase> ranges = {
        {"[1.5, 2.5]", {At(1.5), At(2.5)}, Frames(1, 3)},
        {"[1, 2]", {At(1), At(2)}, Frames(1, 2)},
        {"[3, 4]", {At(3), At(4)}, std::nullopt},
        {"[-2, -1]", {At(-2), At(-1)}, std::nullopt},
        {"[-1, 10]", {At(-1), At(10)}, Frames(0, 3)},
    };
    for (const RangeCase& testCase : ranges) {
        SCOPED_TRACE(testCase.mName);
        EXPECT_EQ(SortedFramesOverlapping(reader, testCase.mInterval), testCase.mExpected);
    }
    // Runs from the first remaining frame's start to the last one's end; the released frames at -1
    // do not widen it.
    EXPECT_EQ(SortedFramesCoveredInterval(reader), (GraphInterval{At(0), At(3)}));
}

TEST(FrameSearchTest, LegacySearchesCompareSampleNumbersWithAnInclusiveEnd)
{
    const auto collection = ThreeLegacyFrames();
    const auto reader = collection->GetReader();
    struct Case {
        const char* mName;
        std::optional<uint64_t> mActual;
        std::optional<uint64_t> mExpected;
    };
    // Ends are compared as inclusive samples, so 19 already finds the second frame while 18 falls
    // back to the first. Starts decide the other search: 11 is past the start at 10 and moves on
    // to 20.
    const std::vector<Case> single = {
        {"last at or before 19", SortedLegacyFramesLastAtOrBefore(reader, 19), Index(1)},
        {"last at or before 18", SortedLegacyFramesLastAtOrBefore(reader, 18), Index(0)},
        {"last at or before 8", SortedLegacyFramesLastAtOrBefore(reader, 8), std::nullopt},
        {"first not before 10", SortedLegacyFramesFirstNotBefore(reader, 10), Index(1)},
        {"first not before 11", SortedLegacyFramesFirstNotBefore(reader, 11), Index(2)},
        {"first not before 21", SortedLegacyFramesFirstNotBefore(reader, 21), std::nullopt},
    };
    for (const Case& testCase : single) {
        SCOPED_TRACE(testCase.mName);
        EXPECT_EQ(testCase.mActual, testCase.mExpected);
    }
    EXPECT_EQ(SortedLegacyFramesOverlapping(reader, 9, 20), Frames(1, 2))
        << "the first frame ends at 9, not after it; the third starts at 20";
    EXPECT_EQ(SortedLegacyFramesOverlapping(reader, 10, 11), Frames(1, 2));
    // Sample 29 is the last frame's end, and a frame must end after the range's start to count.
    EXPECT_EQ(SortedLegacyFramesOverlapping(reader, 29, 40), std::nullopt);
    EXPECT_EQ(SortedLegacyFramesOverlapping(reader, -5, 0), std::nullopt);
}

TEST(FrameSearchTest, EmptyReadersGiveNoValue)
{
    auto collection = ThreeFrames();
    // One past the last index releases everything, so this reader is empty although its collection
    // once held frames. The legacy collection below never held one.
    collection->ReleaseBefore(kOffset + 3);
    const auto reader = collection->GetReader();
    ASSERT_TRUE(reader.Empty());
    EXPECT_EQ(SortedFramesLastAtOrBefore(reader, At(10)), std::nullopt);
    EXPECT_EQ(SortedFramesFirstNotBefore(reader, At(-10)), std::nullopt);
    EXPECT_EQ(SortedFramesOverlapping(reader, {At(-10), At(10)}), std::nullopt);
    // This search has no optional result; an empty reader gives a default interval.
    EXPECT_EQ(SortedFramesCoveredInterval(reader), GraphInterval{});

    auto legacy = std::make_shared<LegacyAnalyzerDataCollection>(SamplingConfiguration{1.0, kZero});
    const auto legacyReader = legacy->GetReader();
    EXPECT_EQ(SortedLegacyFramesLastAtOrBefore(legacyReader, 100), std::nullopt);
    EXPECT_EQ(SortedLegacyFramesFirstNotBefore(legacyReader, -100), std::nullopt);
    EXPECT_EQ(SortedLegacyFramesOverlapping(legacyReader, -100, 100), std::nullopt);
}

} // namespace
} // namespace Varnel::Graph
