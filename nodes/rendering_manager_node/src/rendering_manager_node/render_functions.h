#pragma once

// The renderers behind the rendering manager node's render tasks, held as
// functions so a test can put its own in their place (one that throws, or
// one that waits). Each is called on the render executor with arguments the
// task owns and touches nothing else.

#include "rendering_manager_node/trigger_searches.h"

#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "graph_data/render_messages.h"
#include "waveform_data/waveform_data_collection.h"
#include "waveform_renderer_node/waveform_render_records.h"

#include "varnel_base/graph_time.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Varnel::Graph {

struct RenderFunctions {
    using WaveformReaders = std::vector<std::shared_ptr<WaveformDataCollection::Reader>>;

    std::function<std::shared_ptr<DigitalRenderData>(const RenderRequestData&,
                                                     const DigitalDataCollection2::Reader&)>
        mDigital;
    // Fills the result, which already carries the request's id.
    std::function<void(const RenderRequestData&, AnalogRenderData&, const AnalogDataCollection::Reader&)>
        mAnalog;
    std::function<std::shared_ptr<WaveformRenderResult>(const WaveformRenderRequest&,
                                                        WaveformDataCollection::Reader&)>
        mWaveform;
    std::function<TriggerSummary(const GraphInterval&, WaveformReaders, TriggerRange, std::vector<uint64_t>)>
        mTriggerSummary;
};

// Render, RenderAnalog, ExecuteWaveformRender and BuildTriggerSummary.
[[nodiscard]] std::shared_ptr<const RenderFunctions> DefaultRenderFunctions();

} // namespace Varnel::Graph
