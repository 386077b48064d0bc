#pragma once

// The choice of the trigger that the latest-trigger follow mode shows: the
// newest stored trigger whose data can already be shown. Pure functions over
// readers the caller holds; run on the rendering manager node's mailbox.

#include "rendering_manager_node/frame_records.h"
#include "rendering_manager_node/trigger_searches.h"

#include "trigger_data/trigger_data_collection.h"
#include "varnel_base/graph_time.h"

#include <cstdint>
#include <optional>

namespace Varnel::Graph {

// What the frame-start handling knows of the view and the data.
struct ReadyTriggerLimits {
    // The current trigger's time; empty when that trigger is a placeholder.
    std::optional<GraphTime> mReferenceTime;
    double mOffsetSeconds = 0.0;     // current trigger time minus the view's left edge
    double mTimeScaleSeconds = 0.0;  // the view's time scale
    GraphTime mDisplayableEnd;       // end of the displayable interval
    GraphTime mRenderableEnd;        // the same without waveform channels
    uint64_t mMinConfigurationCallId = 0;
    // When present, every waveform chunk must carry exactly this id.
    std::optional<uint64_t> mExpectedConfigurationCallId;
    // When present, a trigger with a smaller id ends the search.
    std::optional<uint64_t> mLowestTriggerId;
};

enum class TriggerReadiness {
    Ready = 0,
    NotReady = 1,  // an older trigger may be tried
    Stop = 2,      // no older trigger qualifies
};

// Whether a view showing `trigger` at the current offset and time scale can be
// drawn now; `context` gives the chunk ranges of the channels to render.
[[nodiscard]] TriggerReadiness CheckTriggerReady(const TriggerData& trigger,
                                                 const WaveformContext& context,
                                                 const ReadyTriggerLimits& limits);

struct NewestReadyTrigger {
    TriggerInfo mTrigger;
    bool mIsComplete = true;  // its waveform is stored in full on every channel holding it

    [[nodiscard]] bool operator==(const NewestReadyTrigger& other) const = default;
};

// Walks the range from its newest trigger back to its begin and returns the
// first ready one; empty for an empty range, a Stop, a trigger below the
// lowest id, or when none is ready.
[[nodiscard]] std::optional<NewestReadyTrigger> FindNewestReadyTrigger(
    const TriggerRange& range, const WaveformContext& context, const ReadyTriggerLimits& limits);

} // namespace Varnel::Graph
