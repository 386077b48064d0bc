#pragma once

// The view limits of the rendering manager and the displayable interval they
// are derived from. Pure functions, called on the node's mailbox thread.

#include "rendering_manager_node/channel_data_intervals.h"
#include "rendering_manager_node/frame_records.h"
#include "rendering_manager_node/render_view_values.h"

#include "varnel_base/graph_time.h"

#include <optional>

namespace Varnel::Graph {

// The largest distance of a left edge from the time origin that any view,
// action or animation may reach (the pan limits without data limiting), and
// the largest time scale. Larger values are refused before they reach
// GraphTime arithmetic.
inline constexpr int64_t kMaxLeftEdgeMilliseconds = 10'000'000'000'000;
inline constexpr double kMaxTimeScaleSeconds = 1e10;

// The pan and zoom limit configuration, copied from the frame configuration.
struct ViewLimitConfiguration {
    ViewLimitMode mPanLimitMode = ViewLimitMode::Unlimited;
    ViewLimitMode mZoomLimitMode = ViewLimitMode::Unlimited;
    double mMinFsrSeconds = 5e-08;
    double mMaxFsrSeconds = 500.0;
    double mMinAllowedDataWhenDataLimited = 0.4;
    double mReservedFsrWhenDataLimited = 500.0;
};

struct ViewLimits {
    GraphTime mMinLeftEdgeTime;
    GraphTime mMaxLeftEdgeTime;
    double mMinTimeScaleSeconds = 0.0;
    double mMaxTimeScaleSeconds = 0.0;
};

[[nodiscard]] ViewLimitConfiguration GetViewLimitConfiguration(const FrameConfiguration& configuration);

// The limits of the left edge and the time scale for a view of `timeScale`
// seconds over data `interval`. A limit mode outside the enumeration is a
// broken invariant (the configuration's JSON admits only its two values).
[[nodiscard]] ViewLimits CalculateViewLimits(ViewLimitConfiguration configuration, double timeScale,
                                             GraphInterval interval);

// The span of all entries of `intervals`, its end held back to the earliest
// end among the capturing channels (and the analyzers that lag the newest data
// by less than the configured wait), but never earlier than `previous`'s end.
// Empty when `intervals` is.
[[nodiscard]] std::optional<GraphInterval> CalculateDisplayableInterval(ChannelDataIntervals intervals,
                                                                        const FrameConfiguration& configuration,
                                                                        GraphInterval previous);

// True when `leftEdge` lies within kMaxLeftEdgeMilliseconds of the origin.
[[nodiscard]] bool IsLeftEdgeInRange(const GraphTime& leftEdge);
// True for a finite, non-negative time scale of at most kMaxTimeScaleSeconds.
[[nodiscard]] bool IsTimeScaleInRange(double timeScaleSeconds);

} // namespace Varnel::Graph
