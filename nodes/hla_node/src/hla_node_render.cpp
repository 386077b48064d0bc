/*
 * Turns an analyzer's output frames into the bubbles for one visible stretch of the graph.
 * RenderHlaFrames checks the request, derives the time window from its left edge, width and scale,
 * and lets GenerateBubbles decide which frames merge. MakeHlaBubble then builds a single or a
 * merged bubble for each group reported back. The searches by time rely on the frames being
 * sorted.
 */
#include "hla_node/hla_node_render.h"

#include "rendering/render_geometry.h"

#include <algorithm>
#include <cmath>

namespace Varnel::Graph {

namespace {

// NaN and infinity fail the first test, zero and negative values the second.
bool IsPositiveFinite(double value)
{
    return std::isfinite(value) && value > 0.0;
}

} // namespace

bool IsHlaRenderRequestDrawable(const AnalyzerRenderRequestData& request)
{
    return request.mWidthPx > 0 && IsPositiveFinite(request.mSecondsPerPx) &&
           request.mMaxPixelsBetweenMergeableFrames > 0 && request.mMaxPixelWidthForMergeableFrames > 0;
}

namespace Detail {

AnalyzerRender::Render::BubbleV2 MakeHlaBubble(const AnalyzerFrameReaderV2& reader, uint64_t first, uint64_t last,
                                               const RenderConfig& config, uint32_t widthPx,
                                               uint32_t maxMultiBubbleStrings)
{
    // Both positions are inclusive, so equal ones mean a single frame.
    if (first == last) {
        const FrameV2Data& frame = reader[first];
        return AnalyzerRender::SingleBubbleV2{
            first, PixelRangeForInterval(frame.mGraphInterval, widthPx, config), frame.mGraphInterval, frame};
    }
    // Spans from the begin of the first frame to the end of the last, gaps included, which needs
    // the frames in time order.
    const GraphInterval interval{reader[first].mGraphInterval.mBegin, reader[last].mGraphInterval.mEnd};
    // The stored range is half-open: frames 4 to 6 are kept as 4 and 7.
    AnalyzerRender::MultiBubbleV2 bubble{
        {first, last + 1}, PixelRangeForInterval(interval, widthPx, config), interval, {}};
    // Caps the frames carried along, not the range covered. For frames 4 to 6 a limit of 2 takes
    // frames 4 and 5, and a limit of 10 takes all three.
    const uint64_t copies = std::min<uint64_t>(maxMultiBubbleStrings, last - first + 1);
    bubble.mFrames.reserve(copies);
    for (uint64_t k = 0; k < copies; ++k) {
        bubble.mFrames.push_back(reader[first + k]);
    }
    return bubble;
}

} // namespace Detail

AnalyzerRender::Render RenderHlaFrames(const AnalyzerRenderRequestData& request,
                                       const std::shared_ptr<AnalyzerDataCollection>& frames)
{
    AnalyzerRender::Render render;
    if (frames == nullptr || !IsHlaRenderRequestDrawable(request)) {
        return render;
    }
    auto& bubbles = render.mProtocolBubblesV2[0];
    const AnalyzerFrameReaderV2 reader(frames);
    // The scale is in seconds and the call wants milliseconds: 500 pixels at 0.002 seconds each
    // give 1000 ms.
    const GraphTime rightEdge = request.mLeftEdgeTime.AddMilliseconds(static_cast<double>(request.mWidthPx) *
                                                                      request.mSecondsPerPx * 1000.0);
    RenderConfig config;
    config.mInterval = GraphInterval{request.mLeftEdgeTime, rightEdge};
    config.mSecondsPerPx = request.mSecondsPerPx;
    config.mMaxPixelsBetweenMergeableFrames = request.mMaxPixelsBetweenMergeableFrames;
    config.mMaxPixelWidthForMergeableFrames = request.mMaxPixelWidthForMergeableFrames;

    if (const auto visible = SortedFramesOverlapping(reader, config.mInterval)) {
        const auto frameInterval = [&reader](uint64_t position) { return reader[position].mGraphInterval; };
        // Converts the half-open search result to the inclusive positions used by the bubble code.
        // With no frame in the window it returns false and leaves first and last untouched.
        const auto findFrames = [&reader](const GraphInterval& window, uint64_t& first, uint64_t& last) {
            const auto range = SortedFramesOverlapping(reader, window);
            if (!range) {
                return false;
            }
            first = range->mBegin;
            last = range->mEnd - 1;
            return true;
        };
        // The interval passed in is ignored, as MakeHlaBubble works it out again from the frames.
        const auto emit = [&](uint64_t first, uint64_t last, const GraphInterval& /*interval*/) {
            bubbles.push_back(
                Detail::MakeHlaBubble(reader, first, last, config, request.mWidthPx, request.mMaxMultiBubbleStrings));
        };
        Detail::GenerateBubbles(config, visible->mBegin, visible->mEnd - 1, emit, frameInterval, findFrames);
    }
    // Looked up outside the visible check, so a window that falls in a gap between frames still
    // gets its neighbours.
    if (const auto previous = SortedFramesLastAtOrBefore(reader, request.mLeftEdgeTime)) {
        render.mPreviousFrame = AnalyzerRender::FrameReference{*previous, reader[*previous].mGraphInterval};
    }
    if (const auto next = SortedFramesFirstNotBefore(reader, rightEdge)) {
        render.mNextFrame = AnalyzerRender::FrameReference{*next, reader[*next].mGraphInterval};
    }
    return render;
}

} // namespace Varnel::Graph
