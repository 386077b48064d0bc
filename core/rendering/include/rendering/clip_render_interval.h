#pragma once

// Clipping a view to the time span that holds data, for the analog renderer.
// Pure; any thread.

#include "varnel_base/graph_time.h"

#include <cstdint>

namespace Varnel::Graph {

// How the analog renderer draws a view, chosen from its samples per pixel.
enum class RenderType : int32_t {
    Interpolated = 0,  // below 1 sample per pixel: a curve through the samples
    Samples = 1,       // 1 to 10 samples per pixel: one point per sample
    MinMax = 2,        // above 10 samples per pixel: one line per pixel
};

struct ClippedRenderRequest {
    // [left edge, left edge + width x seconds per pixel].
    GraphInterval mRequestedInterval;
    // The view intersected with the data; for MinMax its begin moved forward
    // to the next pixel boundary.
    GraphInterval mClippedInterval;
    // The view widened by 10 sample periods on each side, within the data;
    // zero times for MinMax and for a view without data.
    GraphInterval mPaddedInterval;
    // Whole pixels of the clipped interval (0 for Samples).
    uint64_t mClippedWidthPx = 0;
    // The pixel column where the clipped interval begins (0 for Samples; the
    // view's width when the view shows no data).
    uint64_t mStartingPx = 0;
};

// Clips the view [leftEdge, leftEdge + widthPx x secondsPerPx] to `available`
// (the time span of the channel's samples). Only the sampling's rate is used.
// Pixel counts are quotients truncated toward zero; a negative or NaN quotient
// gives 0, a huge one saturates. A type outside the enumeration is a broken
// invariant. The caller keeps secondsPerPx and the rate positive and finite.
[[nodiscard]] ClippedRenderRequest ClipRenderInterval(const GraphTime& leftEdge,
                                                      const GraphInterval& available,
                                                      uint64_t widthPx, double secondsPerPx,
                                                      const SamplingConfiguration& sampling,
                                                      RenderType type);

} // namespace Varnel::Graph
