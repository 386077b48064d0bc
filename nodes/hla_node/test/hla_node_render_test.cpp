/*
 * Checks how RenderHlaFrames turns a collection of timed frames and a view request into bubbles
 * with pixel positions. Request() fixes a view in which one pixel is one millisecond, so an
 * expected pixel is the frame's time minus 1000. Frames() builds the collection, and a span's
 * position in its list becomes the frame id. The tests cover single bubbles, merged ones, the
 * neighbours outside the view and requests with an empty result; the last one calls
 * Detail::MakeHlaBubble directly to vary the copy limit.
 */
#include "hla_node/hla_node_render.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Varnel::Graph {
namespace {

using Render = AnalyzerRender::Render;

constexpr int64_t kLeftEdgeMs = 1000;

// A frame of type "f<i>" from `begin` to `end` milliseconds.
FrameV2Data Frame(size_t index, double beginMs, double endMs)
{
    FrameV2Data frame;
    // The type carries the index, so a test can tell from a copied frame which one it was.
    frame.mType = "f" + std::to_string(index);
    frame.mGraphInterval = GraphInterval{GraphTime(0, 0.0).AddMilliseconds(beginMs),
                                         GraphTime(0, 0.0).AddMilliseconds(endMs)};
    return frame;
}

std::shared_ptr<AnalyzerDataCollection> Frames(const std::vector<std::pair<double, double>>& spans)
{
    auto frames = std::make_shared<AnalyzerDataCollection>();
    for (size_t i = 0; i < spans.size(); ++i) {
        frames->PushBack(Frame(i, spans[i].first, spans[i].second));
    }
    return frames;
}

// A view of 100 pixels of 1 ms from 1000 ms.
AnalyzerRenderRequestData Request()
{
    AnalyzerRenderRequestData request;
    request.mId = 77;
    request.mWidthPx = 100;
    request.mLeftEdgeTime = GraphTime(kLeftEdgeMs, 0.0);
    // At 0.001 seconds per pixel, 100 pixels make the view run from 1000 to 1100 ms.
    // mMaxPixelsBetweenMergeableFrames keeps its default, which has to be non-zero here, because a
    // merge gap of 0 yields no bubble list.
    request.mSecondsPerPx = 1e-3;
    request.mMaxMultiBubbleStrings = 3;
    return request;
}

// The pixel end is exclusive: a frame from 1000 to 1030 ms has 0 and 30, and one that follows
// without a gap begins at 30.
struct ExpectedSingle {
    uint64_t mFrameId;
    int64_t mPixelBegin;
    int64_t mPixelEnd;
};

TEST(HlaNodeRenderTest, RequestEdgeCases)
{
    // With `hasBubbleList` false the whole result must equal Render{} and the fields after it are
    // not looked at. In `previous` and `next`, {} means that there is no such frame, while 0 is
    // the id of the first frame.
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> spans;
        std::function<void(AnalyzerRenderRequestData&)> adjust;
        bool hasBubbleList;
        std::vector<ExpectedSingle> singles;
        std::optional<uint64_t> previous;
        std::optional<uint64_t> next;
    };
    const auto keep = [](AnalyzerRenderRequestData&) {};
    // The frame from 1010.0 to 1010.2 is 0.2 pixels wide and is widened to 10 and 11. The one from
    // 990 to 1005 gives -10 and 5, so its begin is not clipped to the view. A frame that ends at
    // 1000 or begins at 1100 only touches the view and counts as outside it. Two frames of 30
    // pixels stay apart although no gap lies between them.
    const std::vector<Case> cases = {
        {"a frame narrower than a pixel covers one pixel", {{1010.0, 1010.2}}, keep, true, {{0, 10, 11}}, {}, {}},
        {"a frame from before the left edge has a negative begin pixel",
         {{990.0, 1005.0}}, keep, true, {{0, -10, 5}}, {}, {}},
        {"frames wider than the merge width each alone",
         {{1000.0, 1030.0}, {1030.0, 1060.0}}, keep, true, {{0, 0, 30}, {1, 30, 60}}, {}, {}},
        {"frames touching the edges are previous and next, not shown",
         {{980.0, 1000.0}, {1100.0, 1120.0}}, keep, true, {}, 0, 1},
        {"neighbours outside the view around a shown frame",
         {{900.0, 950.0}, {1040.0, 1041.0}, {1150.0, 1160.0}}, keep, true, {{1, 40, 41}}, 0, 2},
        {"width 0 gets the id only", {{1010.0, 1010.2}}, [](auto& r) { r.mWidthPx = 0; }, false, {}, {}, {}},
        {"seconds per pixel not finite gets the id only",
         {{1010.0, 1010.2}},
         [](auto& r) { r.mSecondsPerPx = std::numeric_limits<double>::infinity(); },
         false, {}, {}, {}},
        {"merge gap 0 gets the id only",
         {{1010.0, 1010.2}},
         [](auto& r) { r.mMaxPixelsBetweenMergeableFrames = 0; },
         false, {}, {}, {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        AnalyzerRenderRequestData request = Request();
        testCase.adjust(request);
        const Render render = RenderHlaFrames(request, Frames(testCase.spans));
        EXPECT_TRUE(render.mProtocolBubbles.empty());
        EXPECT_TRUE(render.mMarkers.empty());
        if (!testCase.hasBubbleList) {
            EXPECT_EQ(render, Render{});
            continue;
        }
        // The outer list has one entry even when no frame is in view; only the inner list is empty
        // then.
        ASSERT_EQ(render.mProtocolBubblesV2.size(), 1u);
        const auto& bubbles = render.mProtocolBubblesV2.at(0);
        ASSERT_EQ(bubbles.size(), testCase.singles.size());
        for (size_t i = 0; i < bubbles.size(); ++i) {
            const auto* single = std::get_if<AnalyzerRender::SingleBubbleV2>(&bubbles[i]);
            ASSERT_NE(single, nullptr) << "bubble " << i;
            const auto& expected = testCase.singles[i];
            EXPECT_EQ(single->mFrameId, expected.mFrameId);
            EXPECT_EQ(single->mPixelInterval.mBegin, expected.mPixelBegin);
            EXPECT_EQ(single->mPixelInterval.mEnd, expected.mPixelEnd);
            EXPECT_EQ(single->mFrame, Frame(expected.mFrameId, testCase.spans[expected.mFrameId].first,
                                            testCase.spans[expected.mFrameId].second));
            EXPECT_EQ(single->mGraphInterval, single->mFrame.mGraphInterval);
        }
        EXPECT_EQ(render.mPreviousFrame.has_value(), testCase.previous.has_value());
        if (render.mPreviousFrame && testCase.previous) {
            EXPECT_EQ(render.mPreviousFrame->mFrameId, *testCase.previous);
            // The index 0 is arbitrary: it affects only mType, and just the interval is compared.
            EXPECT_EQ(render.mPreviousFrame->mGraphInterval,
                      Frame(0, testCase.spans[*testCase.previous].first, testCase.spans[*testCase.previous].second)
                          .mGraphInterval);
        }
        EXPECT_EQ(render.mNextFrame.has_value(), testCase.next.has_value());
        if (render.mNextFrame && testCase.next) {
            EXPECT_EQ(render.mNextFrame->mFrameId, *testCase.next);
        }
    }
}

TEST(HlaNodeRenderTest, NoCollectionGivesAnEmptyResult)
{
    EXPECT_EQ(RenderHlaFrames(Request(), nullptr), Render{});
}

// Narrow neighbouring frames merge into one multi bubble that carries copies
// of its first frames only.
TEST(HlaNodeRenderTest, NarrowNeighboursMergeIntoOneMultiBubble)
{
    std::vector<std::pair<double, double>> spans;
    for (int i = 0; i < 10; ++i) {
        spans.emplace_back(1020.0 + i, 1020.5 + i);
    }
    const Render render = RenderHlaFrames(Request(), Frames(spans));
    ASSERT_EQ(render.mProtocolBubblesV2.at(0).size(), 1u);
    const auto* multi = std::get_if<AnalyzerRender::MultiBubbleV2>(&render.mProtocolBubblesV2.at(0)[0]);
    ASSERT_NE(multi, nullptr);
    // The id interval is half-open, so frames 0 to 9 give 0 and 10. The last frame ends at 1029.5
    // ms, which is pixel 29.5 and rounds up to 30. The three copies come from
    // mMaxMultiBubbleStrings in Request(), while ids and pixels still span all ten frames.
    EXPECT_EQ(multi->mFrameIdInterval, (AnalyzerRender::FrameIdInterval{0, 10}));
    EXPECT_EQ(multi->mPixelInterval.mBegin, 20);
    EXPECT_EQ(multi->mPixelInterval.mEnd, 30);
    ASSERT_EQ(multi->mFrames.size(), 3u);
    EXPECT_EQ(multi->mFrames[2].mType, "f2");
}

TEST(HlaNodeRenderTest, MultiBubbleCopiesAtMostTheRequestedFrames)
{
    std::vector<std::pair<double, double>> spans;
    for (int i = 0; i < 20; ++i) {
        spans.emplace_back(1000.0 + i, 1001.0 + i);
    }
    const auto frames = Frames(spans);
    const AnalyzerFrameReaderV2 reader(frames);
    RenderConfig config;
    config.mInterval = GraphInterval{GraphTime(kLeftEdgeMs, 0.0), GraphTime(kLeftEdgeMs + 100, 0.0)};
    config.mSecondsPerPx = 1e-3;
    struct Case {
        uint32_t maxStrings;
        std::vector<std::string> types;
    };
    // The limit keeps the front of the run: 4 leaves f10 to f13. With 0 the bubble is still made
    // but holds no copies, and 50 gives just the ten frames there are.
    const std::vector<Case> cases = {
        {4, {"f10", "f11", "f12", "f13"}},
        {0, {}},
        {50, {"f10", "f11", "f12", "f13", "f14", "f15", "f16", "f17", "f18", "f19"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.maxStrings);
        // The arguments 10 and 19 are both inclusive, whereas the resulting id interval ends at
        // 20. Frame 10 begins at 1010 ms and frame 19 ends at 1020 ms, hence pixels 10 and 20
        // whatever the limit.
        const auto bubble = Detail::MakeHlaBubble(reader, 10, 19, config, 100, testCase.maxStrings);
        const auto* multi = std::get_if<AnalyzerRender::MultiBubbleV2>(&bubble);
        ASSERT_NE(multi, nullptr);
        EXPECT_EQ(multi->mFrameIdInterval, (AnalyzerRender::FrameIdInterval{10, 20}));
        EXPECT_EQ(multi->mGraphInterval, (GraphInterval{reader[10].mGraphInterval.mBegin,
                                                        reader[19].mGraphInterval.mEnd}));
        EXPECT_EQ(multi->mPixelInterval.mBegin, 10);
        EXPECT_EQ(multi->mPixelInterval.mEnd, 20);
        std::vector<std::string> types;
        for (const auto& frame : multi->mFrames) {
            types.push_back(frame.mType);
        }
        EXPECT_EQ(types, testCase.types);
    }
}

} // namespace
} // namespace Varnel::Graph
