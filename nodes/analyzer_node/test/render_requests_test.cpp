/*
 * Gives RenderAnalyzerResults hand-made frames, bubble texts and markers and checks the answer it
 * builds for a window. The fixture holds three adjoining frames on one channel; a test sets the
 * window and limits in mRequest, then calls Answer(). Sampling is one sample per millisecond and
 * windows use one millisecond per pixel, so a pixel position is the sample minus the window's
 * first sample. The last two tests need no results: they check which requests can be drawn and
 * which radix values convert.
 */
#include "analyzer_node/render_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using AnalyzerRender::Render;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A start other than zero, so a conversion that forgot to add it would give wrong intervals.
const GraphTime kZero(1'700'000'000'000, 0.0);
// One sample per millisecond.
const SamplingConfiguration kSampling{1000.0, kZero};

GraphTime SampleTime(int64_t sample)
{
    return kZero.AddMilliseconds(static_cast<double>(sample));
}

// Results with bubble texts per frame, as a plug-in would generate them.
class TextResults final : public AnalyzerResults {
public:
    TextResults() { GetAnalyzerResultsData().SetSamplingConfiguration(kSampling); }

    // Notes the base of each call, so a test can check what the request's radix became. A frame
    // without an entry in mTexts gets an empty one and adds no text.
    void GenerateBubbleText(uint64_t frameIndex, const ::Channel&, DisplayBase base) override
    {
        mBases.push_back(base);
        for (const std::string& text : mTexts[frameIndex]) {
            AddResultString(text);
        }
    }
    void GenerateExportFile(const std::string&, DisplayBase, uint32_t) override {}
    void GenerateFrameTabularText(uint64_t, DisplayBase) override {}

    std::map<uint64_t, std::vector<std::string>> mTexts;
    std::vector<DisplayBase> mBases;
};

// Both ends are part of the frame: (0, 9) covers ten samples, and the next frame can start at 10.
Frame SampleFrame(int64_t start, int64_t end)
{
    Frame frame;
    frame.mStartingSampleInclusive = start;
    frame.mEndingSampleInclusive = end;
    return frame;
}

constexpr uint32_t kChannel = 2;

class RenderRequestsTest : public ::testing::Test {
protected:
    RenderRequestsTest()
    {
        // Frames [0, 9], [10, 19], [20, 29], with bubbles on channel 2.
        for (int64_t start : {0, 10, 20}) {
            mResults.AddFrame(SampleFrame(start, start + 9));
        }
        mResults.AddChannelBubblesWillAppearOn(::Channel(0, kChannel, ChannelDataType::Digital));
        // The texts differ in length so that the shortest can be told apart: "f0" for frame 0 and
        // "ab" for frame 1, the first of two equally short ones. Frame 2 has none.
        mResults.mTexts = {{0, {"frame zero", "f0"}}, {1, {"one", "ab", "cd"}}, {2, {}}};
        mRequest.mId = 41;
        mRequest.mChannels = {kChannel};
        mRequest.mDisplayRadix = AnalyzerRenderRequestData::DisplayRadix::Hexadecimal;
    }

    // A window of one pixel per sample from `firstSample`.
    void Window(int64_t firstSample, uint32_t widthPx)
    {
        // The window ends at firstSample + widthPx: Window(15, 10) reaches sample 25.
        mRequest.mLeftEdgeTime = SampleTime(firstSample);
        mRequest.mWidthPx = widthPx;
        mRequest.mSecondsPerPx = 0.001;
    }

    Render Answer()
    {
        return RenderAnalyzerResults(mRequest, mResults, kSampling,
                                     [this](uint32_t channel) { return mAnalyzed.count(channel) != 0; });
    }

    TextResults mResults;
    AnalyzerRenderRequestData mRequest;
    // Channel 3 counts as analyzed but has no bubbles, so a test can tell the two conditions
    // apart.
    std::set<uint32_t> mAnalyzed{kChannel, 3};
};

TEST_F(RenderRequestsTest, NeighbouringFramesAndBubblesOfTheWindow)
{
    // Samples 15 to 25: frame 1 does not end by sample 15, no frame starts at
    // or after 25. Frames wider than 5 pixels stand alone.
    Window(15, 10);
    // The frames are 9 pixels wide, over the limit of 5, so they stay single although the gap of 1
    // pixel between them would allow merging.
    mRequest.mMaxPixelsBetweenMergeableFrames = 2;
    mRequest.mMaxPixelWidthForMergeableFrames = 5;
    const Render render = Answer();

    ASSERT_TRUE(render.mPreviousFrame.has_value());
    EXPECT_EQ(render.mPreviousFrame->mFrameId, 0u);
    EXPECT_EQ(render.mPreviousFrame->mGraphInterval, (GraphInterval{SampleTime(0), SampleTime(9)}));
    EXPECT_FALSE(render.mNextFrame.has_value());

    ASSERT_EQ(render.mProtocolBubbles.count(kChannel), 1u);
    const std::vector<Render::Bubble>& bubbles = render.mProtocolBubbles.at(kChannel);
    ASSERT_EQ(bubbles.size(), 2u);
    const auto& first = std::get<Render::SingleBubble>(bubbles[0]);
    EXPECT_EQ(first.mFrameId, 1u);
    EXPECT_THAT(first.mDisplayText, ElementsAre("one", "ab", "cd"));
    // The interval ends at the time of the frame's last sample, 19, not at the start of the one
    // after it.
    EXPECT_EQ(first.mGraphInterval, (GraphInterval{SampleTime(10), SampleTime(19)}));
    // Pixels count from the window's left edge and are not clipped to it: 10 - 15 = -5 and 19 - 15
    // = 4.
    EXPECT_EQ(first.mPixelInterval.mBegin, -5);
    EXPECT_EQ(first.mPixelInterval.mEnd, 4);
    const auto& second = std::get<Render::SingleBubble>(bubbles[1]);
    EXPECT_EQ(second.mFrameId, 2u);
    EXPECT_THAT(second.mDisplayText, IsEmpty());
    // The request's radix reaches the plug-in as the same display base.
    EXPECT_THAT(mResults.mBases, ::testing::Each(DisplayBase::Hexadecimal));
}

TEST_F(RenderRequestsTest, NextFrameIsTheFirstStartingAtOrAfterTheWindowEnd)
{
    Window(3, 9);  // samples 3 to 12
    const Render render = Answer();
    // Frame 0 runs to sample 9, past the window's start at 3, so no frame has ended before the
    // window.
    EXPECT_FALSE(render.mPreviousFrame.has_value());
    ASSERT_TRUE(render.mNextFrame.has_value());
    // Frame 1 starts at 10, before the window's end at 12, so it belongs to the window and the
    // next frame is the one starting at 20.
    EXPECT_EQ(render.mNextFrame->mFrameId, 2u);
    EXPECT_EQ(render.mNextFrame->mGraphInterval, (GraphInterval{SampleTime(20), SampleTime(29)}));
}

TEST_F(RenderRequestsTest, MergedBubbleCarriesTheShortestTextOfItsFirstFrames)
{
    // All three frames in view and narrow enough to merge into one bubble.
    Window(0, 30);
    mRequest.mMaxPixelsBetweenMergeableFrames = 2;
    // Applies to each frame and not to the result: frames of 9 pixels pass the limit of 20, while
    // the merged bubble spans 29.
    mRequest.mMaxPixelWidthForMergeableFrames = 20;
    struct Case {
        const char* mName;
        uint32_t mMaxStrings;
        std::vector<std::string> mExpected;
    };
    const Case cases[] = {
        {"two texts", 2, {"f0", "ab"}},
        {"no texts", 0, {}},
        {"a frame without text gives an empty text", 5, {"f0", "ab", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // Limits how many frames give a text, one each. With 5 allowed and three frames merged
        // there are three texts, without padding.
        mRequest.mMaxMultiBubbleStrings = c.mMaxStrings;
        const Render render = Answer();
        ASSERT_EQ(render.mProtocolBubbles.count(kChannel), 1u);
        const std::vector<Render::Bubble>& bubbles = render.mProtocolBubbles.at(kChannel);
        ASSERT_EQ(bubbles.size(), 1u);
        const auto& merged = std::get<Render::MultiBubble>(bubbles[0]);
        // The end is exclusive: {0, 3} stands for frames 0, 1 and 2.
        EXPECT_EQ(merged.mFrameIdInterval, (AnalyzerRender::FrameIdInterval{0, 3}));
        EXPECT_EQ(merged.mPixelInterval.mBegin, 0);
        EXPECT_EQ(merged.mPixelInterval.mEnd, 29);
        EXPECT_EQ(merged.mDisplayText, c.mExpected);
    }
}

TEST_F(RenderRequestsTest, OnlyAnalyzedChannelsAreAnswered)
{
    const ::Channel markerOnly(0, 3, ChannelDataType::Digital);
    const ::Channel notAnalyzed(0, 4, ChannelDataType::Digital);
    // Channel 4 gets both bubbles and a marker, so only the missing analysis can keep it out of
    // the answer.
    mResults.AddChannelBubblesWillAppearOn(notAnalyzed);
    mResults.AddMarker(12, MarkerType::Square, markerOnly);
    mResults.AddMarker(12, MarkerType::Square, notAnalyzed);
    mRequest.mChannels = {kChannel, 3, 4};
    Window(0, 30);

    const Render render = Answer();
    // Channel 3 reads no bubbles but has a marker; channel 4 is not analyzed.
    EXPECT_EQ(render.mProtocolBubbles.count(kChannel), 1u);
    EXPECT_EQ(render.mProtocolBubbles.count(3), 0u);
    EXPECT_EQ(render.mProtocolBubbles.count(4), 0u);
    ASSERT_EQ(render.mMarkers.count(3), 1u);
    EXPECT_EQ(std::get<AnalyzerRender::Markers>(render.mMarkers.at(3)).mMarkers,
              (std::vector<AnalyzerRender::Marker>{{0, 12, AnalyzerRender::MarkerType::Square}}));
    EXPECT_EQ(render.mMarkers.count(4), 0u);
    // A channel that has no markers gets no entry at all, unlike one whose markers were all
    // dropped, which keeps an empty list.
    EXPECT_EQ(render.mMarkers.count(kChannel), 0u);  // no markers there
}

TEST_F(RenderRequestsTest, AWindowWithoutFramesAnswersNoBubblesButMarkersAndNeighbours)
{
    mResults.AddMarker(35, MarkerType::Dot, ::Channel(0, kChannel, ChannelDataType::Digital));
    Window(32, 10);  // samples 32 to 42, after the last frame
    const Render render = Answer();
    EXPECT_THAT(render.mProtocolBubbles, IsEmpty());
    EXPECT_EQ(render.mMarkers.count(kChannel), 1u);
    ASSERT_TRUE(render.mPreviousFrame.has_value());
    // The nearest frame that has ended is frame 2, at sample 29, before the window starts at 32.
    EXPECT_EQ(render.mPreviousFrame->mFrameId, 2u);
}

TEST_F(RenderRequestsTest, MarkersRespectTheLimitTheGapAndTheWindow)
{
    using Markers = AnalyzerRender::Markers;
    struct Case {
        const char* mName;
        std::vector<uint64_t> mSamples;
        uint32_t mMaximum;
        int32_t mGap;
        // An empty vector is a different answer: the limit was kept, but no marker is left to
        // draw.
        std::optional<std::vector<int64_t>> mExpectedX;  // empty: limit exceeded
    };
    // The limit is inclusive, so three markers pass a limit of three. Markers closer than the gap
    // are not thinned out to one: 10 and 12 are both dropped. The window is half open, so with 30
    // pixels x = 29 is the last position and a marker at 30 falls outside.
    const Case cases[] = {
        {"three markers within a limit of three", {5, 15, 25}, 3, 5, std::vector<int64_t>{5, 15, 25}},
        {"four markers exceed a limit of three", {5, 15, 25, 28}, 3, 5, std::nullopt},
        {"a limit of 0 refuses any marker", {5}, 0, 5, std::nullopt},
        {"markers 10 pixels apart with a gap of 5", {10, 20}, 300, 5, std::vector<int64_t>{10, 20}},
        {"markers 2 pixels apart empty the list", {10, 12}, 300, 5, std::vector<int64_t>{}},
        {"a marker on the window's right edge is skipped", {10, 30}, 300, 5, std::vector<int64_t>{10}},
    };
    const ::Channel channel(0, kChannel, ChannelDataType::Digital);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // New results per case, as markers added to the fixture's mResults would pile up from one
        // case to the next.
        TextResults results;
        for (uint64_t sample : c.mSamples) {
            results.AddMarker(sample, MarkerType::ErrorX, channel);
        }
        Window(0, 30);
        mRequest.mMaximumMarkerResults = c.mMaximum;
        mRequest.mMinimumMarkerGap = c.mGap;
        const Render render =
            RenderAnalyzerResults(mRequest, results, kSampling, [](uint32_t) { return true; });
        // Holds for every case: an exceeded limit and an emptied list are both reported as an
        // entry for the channel.
        ASSERT_EQ(render.mMarkers.count(kChannel), 1u);
        const Render::MarkerAnswer& answer = render.mMarkers.at(kChannel);
        if (!c.mExpectedX) {
            EXPECT_TRUE(std::holds_alternative<AnalyzerRender::MaximumMarkerResultsExceeded>(answer));
            // There is no marker list to compare in this answer.
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Markers>(answer));
        std::vector<int64_t> xs;
        for (const AnalyzerRender::Marker& marker : std::get<Markers>(answer).mMarkers) {
            EXPECT_EQ(marker.mMarkerType, AnalyzerRender::MarkerType::ErrorX);
            xs.push_back(marker.mX);
        }
        EXPECT_EQ(xs, *c.mExpectedX);
    }
}

TEST(RenderRequestValidityTest, UndrawableViewsAreRecognised)
{
    struct Case {
        const char* mName;
        uint32_t mWidthPx;
        double mSecondsPerPx;
        int32_t mStep;
        int32_t mMergeWidth;
        bool mDrawable;
    };
    // Each undrawable row changes one value of the ordinary row, so a failure points at a single
    // check. NaN needs its own row because comparisons such as `<= 0` are false for it.
    const Case cases[] = {
        {"ordinary", 100, 1e-3, 2, 20, true},
        {"no pixels", 0, 1e-3, 2, 20, false},
        {"zero seconds per pixel", 100, 0.0, 2, 20, false},
        {"negative seconds per pixel", 100, -1e-3, 2, 20, false},
        {"seconds per pixel not a number", 100, std::nan(""), 2, 20, false},
        {"infinite seconds per pixel", 100, HUGE_VAL, 2, 20, false},
        {"zero step", 100, 1e-3, 0, 20, false},
        {"negative merge width", 100, 1e-3, 2, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        AnalyzerRenderRequestData request;
        request.mWidthPx = c.mWidthPx;
        request.mSecondsPerPx = c.mSecondsPerPx;
        request.mMaxPixelsBetweenMergeableFrames = c.mStep;
        request.mMaxPixelWidthForMergeableFrames = c.mMergeWidth;
        EXPECT_EQ(IsRenderRequestDrawable(request), c.mDrawable);
    }
}

TEST(RenderRequestValidityTest, DisplayRadixOutsideTheFiveIsARequestError)
{
    // The two request types have radix enums of their own, and both convert to the same
    // DisplayBase.
    EXPECT_EQ(ConvertDisplayRadix(AnalyzerRenderRequestData::DisplayRadix::AsciiHex), DisplayBase::AsciiHex);
    EXPECT_EQ(ConvertDisplayRadix(LegacyAnalyzer::DisplayRadix::Binary), DisplayBase::Binary);
    // The casts make values that have no enumerator, one above the range and one below it. Both
    // must throw instead of reaching the plug-in as a display base.
    EXPECT_THROW((void)ConvertDisplayRadix(static_cast<AnalyzerRenderRequestData::DisplayRadix>(5)),
                 std::invalid_argument);
    EXPECT_THROW((void)ConvertDisplayRadix(static_cast<LegacyAnalyzer::DisplayRadix>(-1)), std::invalid_argument);
}

} // namespace
} // namespace Varnel::Graph
