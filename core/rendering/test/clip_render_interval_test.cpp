/*
 * Tests how ClipRenderInterval cuts a requested view down to the data, pads it and counts its
 * pixels for the three render types. Positions are given in seconds after kBase and turned into
 * times by At. The first test runs a table of views that overlap the data, the second takes views
 * that share no time with it, and the third covers data shorter than a pixel.
 */
#include "rendering/clip_render_interval.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace Varnel::Graph {
namespace {

const GraphTime kBase(1'700'000'000'000, 0.0);
// 1000 samples per second; data from kBase for 10 s.
const SamplingConfiguration kSampling{1000.0, kBase};
// 128 pixels per second: pixel boundaries are exact binary fractions.
constexpr double kSecondsPerPx = 1.0 / 128.0;

GraphTime At(double seconds) {
    return kBase.AddMilliseconds(seconds * 1000.0);
}

const GraphInterval kData{At(0.0), At(10.0)};

// True for an interval whose four parts are all exactly 0, which stands for no padding. The data
// begins at kBase, far from 0, so a real padded interval cannot be mistaken for it.
bool IsZero(const GraphInterval& interval) {
    return interval.mBegin.mUnixTimeMilliseconds == 0 &&
           interval.mBegin.mFractionalMilliseconds == 0.0 &&
           interval.mEnd.mUnixTimeMilliseconds == 0 && interval.mEnd.mFractionalMilliseconds == 0.0;
}

// One view with its expected result; the times are seconds after kBase.
struct ClipCase {
    const char* mName;
    double mLeftEdgeSeconds;
    uint64_t mWidthPx;
    RenderType mType;
    double mClippedBegin;
    double mClippedEnd;
    std::optional<GraphInterval> mPadded;  // none: zero times
    uint64_t mClippedWidthPx;
    uint64_t mStartingPx;
};

TEST(ClipRenderIntervalTest, ClipsPadsAndCountsPixelsByType) {
    // The view spans 300 px, so it ends 199.5 px into the data. MinMax starts at the next
    // boundary, pixel 101, which is 0.5 px into the data, and has 199.5 - 0.5 = 199 px left.
    // Interpolated starts in pixel 100, where the data begins, and its 199.5 px count as 199.
    const double left = -100.5 * kSecondsPerPx;  // 100.5 pixels before the data
    const double leftEnd = left + 300 * kSecondsPerPx;
    const double inside = 2.0;
    const double insideEnd = inside + 100 * kSecondsPerPx;
    // At 1000 samples per second, 10 samples and 10 ms are both 0.01 s, so Samples and
    // Interpolated expect the same padding. It never reaches outside the data: where the clipped
    // begin is the data's begin, the padded begin is 0 as well.
    const ClipCase cases[] = {
        {"MinMax moves a clipped begin half a pixel onto the next boundary", left, 300,
         RenderType::MinMax, 0.5 * kSecondsPerPx, leftEnd, std::nullopt, 199, 101},
        {"Interpolated keeps the clipped begin where the data begins", left, 300,
         RenderType::Interpolated, 0.0, leftEnd, GraphInterval{At(0.0), At(leftEnd + 0.01)}, 199,
         100},
        {"Samples has no pixel geometry, only the padding", left, 300, RenderType::Samples, 0.0,
         leftEnd, GraphInterval{At(0.0), At(leftEnd + 0.01)}, 0, 0},
        {"Samples covered by data pads 10 samples each side", inside, 100, RenderType::Samples,
         inside, insideEnd, GraphInterval{At(inside - 0.01), At(insideEnd + 0.01)}, 0, 0},
        {"Interpolated covered by data pads 10 ms each side", inside, 100,
         RenderType::Interpolated, inside, insideEnd,
         GraphInterval{At(inside - 0.01), At(insideEnd + 0.01)}, 100, 0},
        {"MinMax covered by data keeps the view", inside, 100, RenderType::MinMax, inside,
         insideEnd, std::nullopt, 100, 0},
        {"padding stops at the end of the data", 10.0 - 50.5 * kSecondsPerPx, 100,
         RenderType::Interpolated, 10.0 - 50.5 * kSecondsPerPx, 10.0,
         GraphInterval{At(10.0 - 50.5 * kSecondsPerPx - 0.01), At(10.0)}, 50, 0},
        {"MinMax drops the partial last pixel", 10.0 - 50.5 * kSecondsPerPx, 100,
         RenderType::MinMax, 10.0 - 50.5 * kSecondsPerPx, 10.0, std::nullopt, 50, 0},
    };
    for (const ClipCase& c : cases) {
        SCOPED_TRACE(c.mName);
        const ClippedRenderRequest clip = ClipRenderInterval(
            At(c.mLeftEdgeSeconds), kData, c.mWidthPx, kSecondsPerPx, kSampling, c.mType);
        // The requested interval is the whole view, whatever the data covers.
        EXPECT_EQ(clip.mRequestedInterval.mBegin, At(c.mLeftEdgeSeconds));
        EXPECT_EQ(clip.mRequestedInterval.mEnd,
                  At(c.mLeftEdgeSeconds + static_cast<double>(c.mWidthPx) * kSecondsPerPx));
        EXPECT_EQ(clip.mClippedInterval.mBegin, At(c.mClippedBegin));
        EXPECT_EQ(clip.mClippedInterval.mEnd, At(c.mClippedEnd));
        if (c.mPadded.has_value()) {
            EXPECT_EQ(clip.mPaddedInterval, *c.mPadded);
        } else {
            EXPECT_TRUE(IsZero(clip.mPaddedInterval));
        }
        EXPECT_EQ(clip.mClippedWidthPx, c.mClippedWidthPx);
        EXPECT_EQ(clip.mStartingPx, c.mStartingPx);
    }
}

TEST(ClipRenderIntervalTest, ViewWithoutDataStartsAtItsWidthWhateverTheType) {
    struct Case {
        const char* mName;
        double mLeftEdgeSeconds;
        GraphTime mClippedAt;
    };
    // The view is 100 px, about 0.78 s, long. A view that ends before the data keeps its own left
    // edge as the clipped begin; the other two report the begin of the data.
    const Case cases[] = {
        {"entirely before the data", -5.0, At(-5.0)},
        {"entirely after the data", 12.0, At(0.0)},
        {"ending where the data begins", -100 * kSecondsPerPx, At(0.0)},
    };
    for (const Case& c : cases) {
        for (const RenderType type :
             {RenderType::Interpolated, RenderType::Samples, RenderType::MinMax}) {
            SCOPED_TRACE(testing::Message() << c.mName << ", type " << static_cast<int>(type));
            const ClippedRenderRequest clip = ClipRenderInterval(At(c.mLeftEdgeSeconds), kData,
                                                                 100, kSecondsPerPx, kSampling, type);
            EXPECT_EQ(clip.mClippedInterval.mBegin, c.mClippedAt);
            // Asks only that the interval is empty, so an end before the begin passes as well as
            // an equal one.
            EXPECT_FALSE(clip.mClippedInterval.mBegin < clip.mClippedInterval.mEnd);
            EXPECT_TRUE(IsZero(clip.mPaddedInterval));
            EXPECT_EQ(clip.mClippedWidthPx, 0u);
            // Pixel 100 is one past the last column, 99, so nothing is placed inside the view.
            EXPECT_EQ(clip.mStartingPx, 100u);
        }
    }
}

// Data that ends inside the first partial pixel: moving the begin to the next
// boundary passes the end, and the negative width must come out as 0 pixels,
// not as a wrapped huge count.
TEST(ClipRenderIntervalTest, MinMaxBeginMovedPastTheDataGivesNoPixels) {
    // The data begins 0.5 px into the view and is 0.25 px long. The begin moves to pixel boundary
    // 1, which is 0.5 px after the data's begin, and the width becomes 0.25 - 0.5 = -0.25 px.
    const GraphInterval shortData{At(0.0), At(0.25 * kSecondsPerPx)};
    const ClippedRenderRequest clip = ClipRenderInterval(
        At(-0.5 * kSecondsPerPx), shortData, 10, kSecondsPerPx, kSampling, RenderType::MinMax);
    EXPECT_EQ(clip.mClippedInterval.mBegin, At(0.5 * kSecondsPerPx));
    EXPECT_EQ(clip.mClippedWidthPx, 0u);
    EXPECT_EQ(clip.mStartingPx, 1u);
}

} // namespace
} // namespace Varnel::Graph
