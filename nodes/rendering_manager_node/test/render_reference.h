#pragma once

// Brute-force renders for the pipeline's differential tests: what a frame's
// digital and analog results must hold, computed per pixel column from the
// samples as they were written (no renderer code). Only the column geometry
// (SampleRangesForPixels, ClipRenderInterval) is shared with the renderers.

#include "graph_data/render_messages.h"
#include "varnel_base/graph_time.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Varnel::Graph::Testing {

// The view of one render: left edge, seconds per physical pixel and the
// number of columns rendered.
struct ReferenceView {
    GraphTime mLeftEdge;
    double mSecondsPerPx = 0.0;
    uint64_t mWidthPx = 0;
};

// The columns a render of a view of `timeScaleSeconds` over `cssWidth` CSS
// pixels at `pixelRatio` covers when the renderable data ends at
// `renderableEnd`: every physical column up to that end, cut to whole columns,
// at least one CSS pixel's worth.
[[nodiscard]] ReferenceView ReferenceViewOf(const GraphTime& leftEdge, double timeScaleSeconds, double cssWidth,
                                            double pixelRatio, const GraphTime& renderableEnd);

// A digital channel of ordinary samples from sample 0: each sample's level,
// and where the level changes.
class DigitalTruth {
public:
    DigitalTruth(const std::vector<int64_t>& runs, int firstLevel, SamplingConfiguration sampling);

    // Appends runs; the first continues with the level after the last run.
    void Append(const std::vector<int64_t>& runs);
    [[nodiscard]] int64_t Size() const { return static_cast<int64_t>(mLevel.size()); }

    // The primitives' columns (one kind per column, from startingPx on),
    // startingPx and the transition times of a render of `view`.
    struct Render {
        int32_t mStartingPx = 0;
        std::vector<int32_t> mColumns;
        std::optional<GraphTime> mPreviousTransitionTime;
        std::optional<GraphTime> mNextTransitionTime;
    };
    [[nodiscard]] Render RenderView(const ReferenceView& view) const;

private:
    [[nodiscard]] std::optional<int32_t> Kind(int64_t s0, int64_t s1) const;
    [[nodiscard]] GraphTime TimeOf(int64_t sample) const;

    SamplingConfiguration mSampling;
    uint8_t mNextLevel = 0;
    std::vector<uint8_t> mLevel;
    // The number of level changes at samples 1..s (mChanges[0] is 0).
    std::vector<int64_t> mChanges;
    // The first sample of the run of each sample.
    std::vector<int64_t> mRunStart;
};

// One kind per column, in order.
[[nodiscard]] std::vector<int32_t> ExpandPrimitives(const std::vector<DigitalPrimitive>& primitives);

// The lines (more than 10 samples per column) or the line strip (1 to 10) of
// an analog render of `codes`, sampled from sample 0 by `sampling`;
// `available` is the time span the channel's reader reports. Views of fewer
// than 1 sample per column are not covered.
[[nodiscard]] AnalogRenderData ReferenceAnalog(const std::vector<int16_t>& codes,
                                               const SamplingConfiguration& sampling,
                                               const GraphInterval& available, const ReferenceView& view);

} // namespace Varnel::Graph::Testing
