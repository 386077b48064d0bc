#pragma once

// The value types that the rendering manager's records (actions, frame-start
// event, rendered frame record) are built from, with their two-way JSON
// transfers. Plain values without a type name; each record transfers its
// members in declaration order at keys named after them.
//
// Enumerations are 32-bit and travel as their names: a name outside the table
// fails with "No such value", a value outside it with "No such string".

#include "varnel_base/graph_time.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace Varnel::Graph {

// A duration in seconds, as the animation and navigation actions carry it.
using DurationSeconds = std::chrono::duration<double>;
// A time stamp of the viewer's clock in milliseconds.
using TimestampMilliseconds = std::chrono::duration<double, std::milli>;

VARNEL_REFLECTED_ENUM(DestinationPosition, int32_t, Left = 0, Center = 1, Right = 2);
VARNEL_REFLECTED_ENUM(FollowViewMode, int32_t, Disabled = 0, LatestData = 1, LatestTrigger = 2,
                      LatestAnalyzerTrigger = 3);
VARNEL_REFLECTED_ENUM(NavigateType, int32_t, NextSingleStep = 0, NextMultiStep = 1,
                      PreviousSingleStep = 2, PreviousMultiStep = 3, First = 4, Last = 5);
VARNEL_REFLECTED_ENUM(TriggerInfoType, int32_t, Real = 0, Placeholder = 1, Timeout = 2);
// The pan and the zoom limit mode of a frame configuration.
VARNEL_REFLECTED_ENUM(ViewLimitMode, int32_t, Unlimited = 0, DataLimited = 1);
VARNEL_REFLECTED_ENUM(WaveformRenderMode, int32_t, Single = 0, All = 1);

// The viewer's view: the time at its left edge, the seconds its whole width
// spans and its width in CSS pixels. All three members are required in JSON.
struct RenderViewState {
    GraphTime mLeftEdgeTime;         // "/leftEdgeTime"
    double mTimeScaleSeconds = 0.0;  // "/timeScaleSeconds"
    double mCSSPixelWidth = 0.0;     // "/cSSPixelWidth"

    [[nodiscard]] bool operator==(const RenderViewState& other) const = default;
};

// A left edge given as a time.
struct LeftEdgeTime {
    static constexpr std::string_view kVariantId = "LeftEdgeTime";
    GraphTime mLeftEdgeTime;  // "/leftEdgeTime"

    [[nodiscard]] bool operator==(const LeftEdgeTime& other) const = default;
};

// A left edge given as an offset from the current trigger time.
struct LeftEdgeTriggerOffset {
    static constexpr std::string_view kVariantId = "LeftEdgeTriggerOffset";
    GraphTimeDelta mTriggerOffset;  // "/triggerOffset"

    [[nodiscard]] bool operator==(const LeftEdgeTriggerOffset& other) const;
};

// JSON: an object whose "/type" ("LeftEdgeTime" or "LeftEdgeTriggerOffset",
// exact case) comes first, then the alternative's one member; other members
// are ignored. Reading a value that is not an object, or a "/type" naming
// neither, fails with "all variant options failed to parse"; an object
// without "/type" fails as a missing string.
using LeftEdge = std::variant<LeftEdgeTime, LeftEdgeTriggerOffset>;

// The animation the rendering manager runs.
struct ActiveAnimation {
    uint64_t mActiveAnimationId = 0;        // "/activeAnimationId"
    double mAnimationParameter = 0.0;       // "/animationParameter"
    RenderViewState mDestinationViewState;  // "/destinationViewState"

    [[nodiscard]] bool operator==(const ActiveAnimation& other) const = default;
};

// The bound on trigger navigation: the latest trigger shown.
struct MaxTriggerInfo {
    uint64_t mMaxTriggerId = 0;                   // "/maxTriggerId"
    std::optional<uint64_t> mConfigurationCallId;  // "/configurationCallId"
    bool mIsComplete = false;                     // "/isComplete"

    [[nodiscard]] bool operator==(const MaxTriggerInfo& other) const = default;
};

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::RenderViewState>(Graph::RenderViewState& target,
                                                   SerializeData& data);
template <> void Serialize<Graph::LeftEdgeTime>(Graph::LeftEdgeTime& target, SerializeData& data);
template <> void Serialize<Graph::LeftEdgeTriggerOffset>(Graph::LeftEdgeTriggerOffset& target,
                                                         SerializeData& data);
template <> void Serialize<Graph::ActiveAnimation>(Graph::ActiveAnimation& target,
                                                   SerializeData& data);
template <> void Serialize<Graph::MaxTriggerInfo>(Graph::MaxTriggerInfo& target,
                                                  SerializeData& data);

} // namespace Varnel
