#pragma once

// The answer of an analyzer node to a viewer's render request: bubbles per
// channel, markers per channel and the frames just outside the window, from
// the current analyzer results. Functions of this file run on the node's
// mailbox while it holds its results in-use mutex (not the results mutex):
// the results' text buffers are used here only under that mutex.

#include "analyzer_library/analyzer_results.h"

#include "frame_db/frame_search.h"
#include "graph_data/analyzer_render_messages.h"
#include "graph_messages/analyzer_setting_values.h"
#include "rendering/bubble_generation.h"
#include "rendering/render_geometry.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Varnel::Graph {

// The library's display base of the same number. Throws
// std::invalid_argument "Invalid display radix" for a value outside the five.
[[nodiscard]] DisplayBase ConvertDisplayRadix(AnalyzerRenderRequestData::DisplayRadix radix);
[[nodiscard]] DisplayBase ConvertDisplayRadix(LegacyAnalyzer::DisplayRadix radix);

// False for a request that describes no drawable view: a width of 0 pixels,
// seconds per pixel or a merge threshold that is not a positive finite
// number. Such a request is answered with its id only.
[[nodiscard]] bool IsRenderRequestDrawable(const AnalyzerRenderRequestData& request);

// True when the running analysis reads the channel with that index.
using ChannelAnalyzedFn = std::function<bool(uint32_t channel)>;

// The whole answer to `request` from `results`, sampled by `sampling`. The
// frames are those the results hold when this is called. Channels for which
// `channelAnalyzed` is false get no bubbles and no markers. Throws
// std::invalid_argument for an invalid radix and what the frame reader
// throws for a collection that went away.
[[nodiscard]] AnalyzerRender::Render RenderAnalyzerResults(const AnalyzerRenderRequestData& request,
                                                           AnalyzerResults& results,
                                                           const SamplingConfiguration& sampling,
                                                           const ChannelAnalyzedFn& channelAnalyzed);

namespace Detail {

// The plug-in's bubble texts of one frame on one channel, in its order.
[[nodiscard]] std::vector<std::string> GetResultStringsForFrame(AnalyzerResults& results, DisplayBase base,
                                                                uint64_t frameIndex, const ::Channel& channel);

// The bubbles of frames firstFrame..lastFrame (indexes of `reader`) on one
// channel: a single bubble carries every text of its frame; a merged one, for
// each of its first `maxMultiBubbleStrings` frames, the frame's shortest text
// (the first of equally short ones; "" for a frame without text).
[[nodiscard]] std::vector<AnalyzerRender::Render::Bubble> GenerateBubblesForFrames(
    const RenderConfig& config, AnalyzerResults& results, const LegacyFrameReader& reader,
    const SamplingConfiguration& sampling, int64_t widthPx, uint32_t maxMultiBubbleStrings,
    const ::Channel& channel, DisplayBase base, uint64_t firstFrame, uint64_t lastFrame);

} // namespace Detail
} // namespace Varnel::Graph
