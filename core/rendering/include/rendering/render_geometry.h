#pragma once

// The arithmetic between a view's pixel grid, time and a channel's sample
// numbers. A view is a left-edge time, a width in whole pixels and a number of
// seconds per pixel. Pure functions; any thread.

#include "varnel_base/graph_time.h"
#include "varnel_base/value_records.h"

#include <cstdint>
#include <vector>

namespace Varnel::Graph {

// The renderers refuse views wider than this many pixels.
inline constexpr uint64_t kMaxRenderWidthPx = 65536;

// One sample range [mBegin, mEnd) per pixel column of a view, never empty:
// with fewer samples than pixels, neighbouring columns share a sample.
using PixelSampleRanges = std::vector<SampleInterval>;

// The pixel columns [begin, end) that `interval` covers in a view of
// `widthPx` pixels spanning `view`: begin rounded down, end rounded up, and
// at least one column. Not clamped to the view (negative or beyond the width).
// The view must have a positive duration and width; otherwise the result is
// meaningless but defined (quotients that are not numbers become 0, others
// saturate at the int64 range).
[[nodiscard]] PixelInterval PixelRangeForInterval(const GraphInterval& interval, int64_t widthPx,
                                                  const GraphInterval& view);

// The samples of `count` pixel columns from `leftEdge`, each `secondsPerPx`
// wide. A column boundary within 1e-15 s before a sample time counts that
// sample to the column on its right. Each boundary is the previous one plus
// secondsPerPx (not recomputed from the column index). A count of 0 gives an
// empty table.
[[nodiscard]] PixelSampleRanges SampleRangesForPixels(const GraphTime& leftEdge, uint64_t count,
                                                      const SamplingConfiguration& sampling,
                                                      double secondsPerPx);

// The column of `sample`: the column whose range holds it, else (before the
// table, after it, or in a gap) an extrapolation with the table's average
// samples per column, which can be negative or at least the column count.
// Throws std::out_of_range for an empty table.
[[nodiscard]] int64_t PixelForSample(int64_t sample, const PixelSampleRanges& ranges);

} // namespace Varnel::Graph
