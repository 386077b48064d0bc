#pragma once

// The value types that the rendering manager's records are built from, with
// their two-way JSON transfers.

#include "varnel_base/graph_time.h"
#include "varnel_base/serialize_data.h"

namespace Varnel::Graph {

// The viewer's view: the time at its left edge, the seconds its whole width
// spans and its width in CSS pixels.
struct RenderViewState {
    GraphTime mLeftEdgeTime;         // "/leftEdgeTime"
    double mTimeScaleSeconds = 0.0;  // "/timeScaleSeconds"
    double mCSSPixelWidth = 0.0;     // "/cSSPixelWidth"

    [[nodiscard]] bool operator==(const RenderViewState& other) const = default;
};

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::RenderViewState>(Graph::RenderViewState& target,
                                                   SerializeData& data);

} // namespace Varnel
