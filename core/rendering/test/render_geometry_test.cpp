/*
 * Checks the conversions between time, samples and pixel columns that rendering builds on: an
 * interval to a pixel range, a view to the samples of each column, and a sample back to its
 * column. Ranges are half-open throughout, so a column with samples 5 to 14 reads {5, 15}. The
 * tests are mostly tables of cases around a fixed base time, with the expected values worked out
 * by hand.
 */
#include "rendering/render_geometry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace Varnel::Graph {
namespace {

const GraphTime kBase(1'700'000'000'000, 0.0);

// At the 1 kHz used below, 0.005 seconds is sample 5.
GraphTime AtSeconds(double seconds) {
    return kBase.AddMilliseconds(seconds * 1000.0);
}

TEST(RenderGeometryTest, PixelRangeForIntervalRoundsOutwardAndStaysUnclamped) {
    // Ten pixels of one second each.
    const GraphInterval view{AtSeconds(0.0), AtSeconds(10.0)};
    struct Case {
        const char* mName;
        double mBegin;
        double mEnd;
        int64_t mExpectedBegin;
        int64_t mExpectedEnd;
    };
    // The begin rounds down and the end rounds up: 4.2 to 6.3 gives 4 to 7. An interval without
    // length still gets one pixel, so 5 to 5 gives 5 to 6. Nothing is cut at the view's borders,
    // hence -4 and 13 for a view of ten pixels.
    const Case cases[] = {
        {"zero length on the boundary of pixels 4 and 5", 5.0, 5.0, 5, 6},
        {"partial pixels on both sides", 4.2, 6.3, 4, 7},
        {"whole pixels", 2.0, 4.0, 2, 4},
        {"inside one pixel", 3.25, 3.75, 3, 4},
        {"entirely left of the view", -3.5, -1.2, -4, -1},
        {"beyond the right edge", 9.5, 12.5, 9, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        const PixelInterval range =
            PixelRangeForInterval(GraphInterval{AtSeconds(c.mBegin), AtSeconds(c.mEnd)}, 10, view);
        EXPECT_EQ(range.mBegin, c.mExpectedBegin);
        EXPECT_EQ(range.mEnd, c.mExpectedEnd);
    }
}

// Degenerate views give infinite or not-a-number quotients; they must come
// out as values (not as an undefined conversion to an integer).
TEST(RenderGeometryTest, PixelRangeForIntervalOfADegenerateViewIsDefined) {
    const GraphInterval interval{AtSeconds(1.0), AtSeconds(2.0)};
    struct Case {
        const char* mName;
        GraphInterval mView;
        int64_t mWidthPx;
    };
    const Case cases[] = {
        {"no pixels", GraphInterval{AtSeconds(0.0), AtSeconds(10.0)}, 0},
        {"no pixels and no duration", GraphInterval{AtSeconds(1.0), AtSeconds(1.0)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        const PixelInterval range = PixelRangeForInterval(interval, c.mWidthPx, c.mView);
        // Both cases end like an interval without length at pixel 0: one pixel, 0 to 1.
        EXPECT_EQ(range.mBegin, 0);
        EXPECT_EQ(range.mEnd, 1);
    }
}

// Builds adjoining ranges of equal size: Tiles(5, 10, 3) gives {5, 15}, {15, 25} and {25, 35}.
std::vector<SampleInterval> Tiles(int64_t first, int64_t samplesPerPixel, int count) {
    std::vector<SampleInterval> ranges;
    for (int i = 0; i < count; ++i) {
        ranges.push_back({first + i * samplesPerPixel, first + (i + 1) * samplesPerPixel});
    }
    return ranges;
}

TEST(RenderGeometryTest, SampleRangesForPixelsCoverEveryColumn) {
    // 1 kHz, sample 0 at kBase; the left edge lies exactly on sample 5.
    const SamplingConfiguration sampling{1000.0, kBase};
    const GraphTime leftEdge = AtSeconds(0.005);
    struct Case {
        const char* mName;
        double mSecondsPerPx;
        uint64_t mCount;
        std::vector<SampleInterval> mExpected;
    };
    // At a quarter sample per pixel the columns start at 5, 5.25, 5.5, 5.75, 6 and 6.25. The first
    // four round down to sample 5 and the last two to 6, and each still holds one whole sample.
    const Case cases[] = {
        {"one sample per pixel", 0.001, 4, {{5, 6}, {6, 7}, {7, 8}, {8, 9}}},
        {"a quarter sample per pixel: columns share a sample until the boundary crosses the next",
         0.00025,
         6,
         {{5, 6}, {5, 6}, {5, 6}, {5, 6}, {6, 7}, {6, 7}}},
        {"ten samples per pixel tile without overlap", 0.01, 3, Tiles(5, 10, 3)},
        {"no columns", 0.001, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(SampleRangesForPixels(leftEdge, c.mCount, sampling, c.mSecondsPerPx),
                  c.mExpected);
    }
}

TEST(RenderGeometryTest, SampleRangesForPixelsStartOnASampleJustAheadOfTheEdge) {
    // A left edge a hair (below the 1e-15 s tolerance) before sample 5 counts
    // sample 5 to the first column.
    const SamplingConfiguration sampling{1000.0, kBase};
    // The second argument is a fraction of a millisecond, so the edge lies 5e-13 ms, or 5e-16 s,
    // before sample 5. Plain rounding down would start at sample 4.
    const GraphTime leftEdge(kBase.mUnixTimeMilliseconds + 4, 0.9999999999995);
    const PixelSampleRanges ranges = SampleRangesForPixels(leftEdge, 2, sampling, 0.001);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], (SampleInterval{5, 6}));
}

TEST(RenderGeometryTest, PixelForSampleFindsOrExtrapolatesTheColumn) {
    const PixelSampleRanges tiles = Tiles(100, 10, 10);  // samples 100 .. 199
    const PixelSampleRanges gapped{{0, 1}, {5, 6}};
    struct Case {
        const char* mName;
        // A reference, so the tables above have to outlive the cases.
        const PixelSampleRanges& mRanges;
        int64_t mSample;
        int64_t mExpected;
    };
    // Outside the table the column width carries on: sample 255 lies 55 past the end at 200, which
    // gives 10 + 5 = 15. To the left the result rounds down, so sample 99 is in column -1 and not
    // 0. In a gap the next column to the right is taken.
    const Case cases[] = {
        {"first sample of the table", tiles, 100, 0},
        {"last sample of a column", tiles, 109, 0},
        {"first sample of the next column", tiles, 110, 1},
        {"inside column 7", tiles, 175, 7},
        {"thirty samples before the table", tiles, 70, -3},
        {"one sample before the table", tiles, 99, -1},
        {"at the table's end", tiles, 200, 10},
        {"far beyond the table", tiles, 255, 15},
        {"in a gap between columns", gapped, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(PixelForSample(c.mSample, c.mRanges), c.mExpected);
    }
}

TEST(RenderGeometryTest, PixelForSampleRefusesAnEmptyTable) {
    // Without a column there is no width to extrapolate from, so even sample 0 has no answer.
    EXPECT_THROW((void)PixelForSample(0, PixelSampleRanges{}), std::out_of_range);
}

} // namespace
} // namespace Varnel::Graph
