#pragma once

// The oscilloscope waveform renderer: draws stored waveforms into a
// PackedWaveformRender for one view. Zoomed out (more than one sample per
// pixel) RenderWaveformStats merges per-column min/max codes from the
// collection's summaries; zoomed in RenderWaveformSamples interpolates
// between neighbouring samples at each pixel's left edge and can list the
// visible samples. ExecuteWaveformRender, the waveform render task body,
// picks the waveforms and the renderer for each.
//
// Pure functions without locks: they run on the caller's thread (the render
// task executor) and read only through the caller's reader. Nothing is
// reported to the caller: impossible input is logged to "rendering" and draws
// nothing.

#include "waveform_data/waveform_data_collection.h"
#include "waveform_renderer_node/packed_waveform_render.h"
#include "waveform_renderer_node/waveform_render_records.h"

#include "varnel_base/graph_time.h"

#include <cstdint>
#include <memory>

namespace Varnel::Graph {

// Views wider than this, or with seconds per pixel not positive and finite,
// are refused by ExecuteWaveformRender.
inline constexpr uint64_t kMaxWaveformRenderWidthPx = 65536;

// Pixel i covers [mLeftEdgeTime + i * mSecondsPerPx, ... + mSecondsPerPx).
struct WaveformRenderView {
    uint64_t mWidthPx = 0;
    GraphTime mLeftEdgeTime;
    double mSecondsPerPx = 0.0;
};

// Merges one drawing into a pixel: the lower minimum, the higher maximum
// (an unset maximum takes the new one), and the rails kept only while every
// drawing agrees on them (kRailMinUnknown / kRailMaxUnknown otherwise).
void AccumulateWaveformPixel(WaveformPixel& pixel, float minVoltage, float maxVoltage,
                             float railMin, float railMax);

// Draws `waveform` from its per-column statistics. `render` must have been
// built for view.mWidthPx pixels (asserted).
void RenderWaveformStats(const WaveformRenderView& view, PackedWaveformRender& render,
                         const WaveformDataCollection::WaveformIterator& waveform);

// Draws `waveform` by interpolating at each pixel's left edge; with
// `emitSamplePoints` also appends the visible samples to
// render.mSamplePoints. `render` must have been built for view.mWidthPx
// pixels (asserted).
void RenderWaveformSamples(const WaveformRenderView& view, PackedWaveformRender& render,
                           const WaveformDataCollection::WaveformIterator& waveform,
                           bool emitSamplePoints);

// A new result with the request's id. In scope mode (mScopeConfig set) the
// run of waveforms from mWaveformId down is drawn aligned on the first one's
// trigger point; otherwise every waveform overlapping the view, up to
// mMaxWaveformId, at its own time. A width above kMaxWaveformRenderWidthPx or
// seconds per pixel not positive and finite give a result without render.
[[nodiscard]] std::shared_ptr<WaveformRenderResult> ExecuteWaveformRender(
    const WaveformRenderRequest& request, WaveformDataCollection::Reader& reader);

} // namespace Varnel::Graph
