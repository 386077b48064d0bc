#pragma once

// The answer of the high-level analyzer node to a viewer's render request:
// bubbles for the analyzer's output frames in the view (under channel key 0)
// and the nearest frames on either side of it. Runs on the node's mailbox
// between work passes; reads the frames through a reader of its own.

#include "frame_db/frame_search.h"
#include "graph_data/analyzer_render_messages.h"
#include "rendering/bubble_generation.h"

#include <cstdint>
#include <memory>

namespace Varnel::Graph {

// False for a request that describes no drawable view: a width of 0 pixels,
// or seconds per pixel or a merge threshold that is not a positive finite
// number. Such a request is answered with its id only.
[[nodiscard]] bool IsHlaRenderRequestDrawable(const AnalyzerRenderRequestData& request);

// The result part of the answer to `request` over `frames` (null: no
// analyzer output). Empty for a request that is not drawable or without
// frames; otherwise key 0 of mProtocolBubblesV2 exists (its list empty when
// no frame overlaps the view) and the previous and next frames are looked up.
[[nodiscard]] AnalyzerRender::Render RenderHlaFrames(const AnalyzerRenderRequestData& request,
                                                     const std::shared_ptr<AnalyzerDataCollection>& frames);

namespace Detail {

// The bubble of frames first..last (reader positions, both included): a
// single bubble with a copy of the frame when first == last, else a multi
// bubble over [first, last + 1) with copies of its first
// `maxMultiBubbleStrings` frames. Pixels are those of `config`'s view at
// `widthPx` pixels.
[[nodiscard]] AnalyzerRender::Render::BubbleV2 MakeHlaBubble(const AnalyzerFrameReaderV2& reader, uint64_t first,
                                                             uint64_t last, const RenderConfig& config,
                                                             uint32_t widthPx, uint32_t maxMultiBubbleStrings);

} // namespace Detail
} // namespace Varnel::Graph
