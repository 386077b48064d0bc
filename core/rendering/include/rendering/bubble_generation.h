#pragma once

// Which analyzer frames a view shows as one bubble each and which as one
// merged bubble. The frame store stays the caller's: it answers frame times
// and frame searches through callbacks. Pure apart from the callbacks, which
// run synchronously on the calling thread.

#include "varnel_base/graph_time.h"
#include "varnel_base/value_records.h"

#include <cstdint>
#include <functional>

namespace Varnel::Graph {

// A view and its merge thresholds, as a render request gives them.
struct RenderConfig {
    // [left edge, left edge + width x seconds per pixel].
    GraphInterval mInterval;
    double mSecondsPerPx = 0.0;
    // Width in pixels of the window examined in one step.
    int32_t mMaxPixelsBetweenMergeableFrames = 0;
    // A frame at most this many pixels wide merges into a run.
    int32_t mMaxPixelWidthForMergeableFrames = 0;
};

// PixelRangeForInterval over the config's view.
[[nodiscard]] PixelInterval PixelRangeForInterval(const GraphInterval& interval, int64_t widthPx,
                                                  const RenderConfig& config);

namespace Detail {

// Receives one bubble for frames first..last (both included) spanning
// `interval`; first == last for a frame alone or a run of one frame.
using BubbleEmitFn =
    std::function<void(uint64_t first, uint64_t last, const GraphInterval& interval)>;
// The time span of the frame with that index.
using FrameIntervalFn = std::function<GraphInterval(uint64_t frame)>;
// True when frames overlap `window` (end after its begin, begin before its
// end), with the first and last of them in the out arguments.
using FindFramesFn =
    std::function<bool(const GraphInterval& window, uint64_t& first, uint64_t& last)>;

// Walks from the begin of `firstFrame` to the end of `lastFrame` in windows of
// mMaxPixelsBetweenMergeableFrames pixels. A window whose last frame is at
// most mMaxPixelWidthForMergeableFrames pixels wide extends the open run to
// that frame; a wider one closes the run before it and is emitted alone; a
// window without frames closes the run. Bubbles are emitted in time order.
//
// A window step that is not a positive finite number of seconds (a zero
// step would never advance) emits nothing and is logged. A find callback that
// reports frames without moving the walk forward ends the walk (logged) with
// the open run emitted. Empty callbacks throw std::bad_function_call.
void GenerateBubbles(const RenderConfig& config, uint64_t firstFrame, uint64_t lastFrame,
                     const BubbleEmitFn& emit, const FrameIntervalFn& frameInterval,
                     const FindFramesFn& findFrames);

} // namespace Detail
} // namespace Varnel::Graph
