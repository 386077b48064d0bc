#pragma once

// Rendered frame records as a full render sends them: every optional member
// set and every render map filled with plausible results.

#include "rendering_manager_node/frame_records.h"

#include <cstdint>
#include <memory>

namespace Varnel::Testing {

struct FrameSampleSize {
    uint32_t mDigitalChannels = 16;
    uint32_t mAnalogChannels = 4;  // rendered as line strips
    uint32_t mWaveformChannels = 1;
    uint32_t mWidthPx = 2000;
    uint32_t mTriggers = 999;  // trigger summary entries
    uint32_t mAnalyzers = 3;
    uint32_t mBubblesPerAnalyzer = 500;
    uint32_t mMeasurementResults = 2;
};

// A full frame of the given size; the same size always gives the same record.
[[nodiscard]] std::shared_ptr<Graph::RenderedFrameData> MakeCompleteFrame(
    const FrameSampleSize& size);

} // namespace Varnel::Testing
