#pragma once

// The trigger summary of a render: the stored triggers around the visible
// span with their waveform spans and states. Runs inside the trigger summary
// task on the render executor; touches nothing but its arguments.

#include "rendering_manager_node/trigger_searches.h"

#include "varnel_base/graph_time.h"
#include "waveform_data/waveform_data_collection.h"
#include "waveform_renderer_node/waveform_render_records.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Varnel::Graph {

inline constexpr size_t kTriggerSummaryLimit = 999;

[[nodiscard]] TriggerSummaryStatus GetTriggerSummaryStatus(const TriggerData& trigger);

// Lists the last trigger at or before span.mBegin, every trigger after it and
// before span.mEnd, and the first at or after span.mEnd, at most 999 of them
// (mReachedTriggerLimit when the walk stopped there); then each extra id that
// is not listed yet and is in the range, beyond the limit too. A waveform's
// span comes from the first of `waveformReaders` that holds it. The readers
// and the range are released when the function returns.
[[nodiscard]] TriggerSummary BuildTriggerSummary(
    const GraphInterval& span,
    std::vector<std::shared_ptr<WaveformDataCollection::Reader>> waveformReaders,
    TriggerRange range, std::vector<uint64_t> extraTriggerIds);

} // namespace Varnel::Graph
