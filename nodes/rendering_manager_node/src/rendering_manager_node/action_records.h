#pragma once

// The thirteen actions through which a viewer steers the rendering manager:
// eight start, steer or stop view animations, one sets the view, three drive
// trigger navigation and one hands over the analyzer render request
// templates. The node queues them and applies them at the next frame start.
//
// JSON: "/type" first (through the record's converter), then the members in
// declaration order; every member is required except the optional ones,
// which are left out when empty and read as empty when absent or null.
// Durations are JSON numbers of seconds. Default construction zeroes the
// members that every producer sets. A record is shared read-only once sent.

#include "rendering_manager_node/render_view_values.h"

#include "graph_data/analyzer_render_messages.h"
#include "graph_data/data.h"

#include "varnel_base/graph_time.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <map>
#include <optional>

namespace Varnel::Graph {

// Analyzer render request templates by pipe index.
using AnalyzerRequestTemplates = std::map<uint64_t, AnalyzerRenderRequestData>;

// Stops the running animation.
class AnimateViewStateCancel : public Data {
public:
    static TypeId TypeName();
    AnimateViewStateCancel();
    ~AnimateViewStateCancel() override;
    AnimateViewStateCancel(const AnimateViewStateCancel&) = default;
    AnimateViewStateCancel& operator=(const AnimateViewStateCancel&) = default;
    AnimateViewStateCancel(AnimateViewStateCancel&&) noexcept = default;
    AnimateViewStateCancel& operator=(AnimateViewStateCancel&&) noexcept = default;
};

// Pans at a velocity that decays exponentially.
class AnimateViewStatePanDecay : public Data {
public:
    static TypeId TypeName();
    AnimateViewStatePanDecay();
    ~AnimateViewStatePanDecay() override;
    AnimateViewStatePanDecay(const AnimateViewStatePanDecay&) = default;
    AnimateViewStatePanDecay& operator=(const AnimateViewStatePanDecay&) = default;
    AnimateViewStatePanDecay(AnimateViewStatePanDecay&&) noexcept = default;
    AnimateViewStatePanDecay& operator=(AnimateViewStatePanDecay&&) noexcept = default;

    uint64_t mId = 0;  // "/id": the animation's id, reported as the active animation id
    // "/cSSPixelVelocity": CSS pixels per second; the sign gives the direction
    double mCSSPixelVelocity = 0.0;
    double mTimeConstant = 0.0;  // "/timeConstant": seconds
};

// Pans at a constant velocity until cancelled or replaced.
class AnimateViewStatePanIndefinite : public Data {
public:
    static TypeId TypeName();
    AnimateViewStatePanIndefinite();
    ~AnimateViewStatePanIndefinite() override;
    AnimateViewStatePanIndefinite(const AnimateViewStatePanIndefinite&) = default;
    AnimateViewStatePanIndefinite& operator=(const AnimateViewStatePanIndefinite&) = default;
    AnimateViewStatePanIndefinite(AnimateViewStatePanIndefinite&&) noexcept = default;
    AnimateViewStatePanIndefinite& operator=(AnimateViewStatePanIndefinite&&) noexcept = default;

    uint64_t mId = 0;  // "/id"
    double mCSSPixelVelocity = 0.0;  // "/cSSPixelVelocity": CSS pixels per second
};

// Pans by a distance.
class AnimateViewStatePanPixels : public Data {
public:
    static TypeId TypeName();
    AnimateViewStatePanPixels();
    ~AnimateViewStatePanPixels() override;
    AnimateViewStatePanPixels(const AnimateViewStatePanPixels&) = default;
    AnimateViewStatePanPixels& operator=(const AnimateViewStatePanPixels&) = default;
    AnimateViewStatePanPixels(AnimateViewStatePanPixels&&) noexcept = default;
    AnimateViewStatePanPixels& operator=(AnimateViewStatePanPixels&&) noexcept = default;

    uint64_t mId = 0;  // "/id"
    DurationSeconds mDuration{0.0};  // "/duration": 0 or less applies the change at once
    double mDeltaCSSPixels = 0.0;  // "/deltaCSSPixels": positive moves toward later times
};

// Brings an interval into the whole view width.
class AnimateViewStateToRange : public Data {
public:
    static TypeId TypeName();
    AnimateViewStateToRange();
    ~AnimateViewStateToRange() override;
    AnimateViewStateToRange(const AnimateViewStateToRange&) = default;
    AnimateViewStateToRange& operator=(const AnimateViewStateToRange&) = default;
    AnimateViewStateToRange(AnimateViewStateToRange&&) noexcept = default;
    AnimateViewStateToRange& operator=(AnimateViewStateToRange&&) noexcept = default;

    uint64_t mId = 0;  // "/id"
    DurationSeconds mDuration{0.0};  // "/duration"
    GraphInterval mDestinationInterval;  // "/destinationInterval"
    // "/triggerRelative": the trigger time the destination was chosen against
    std::optional<GraphTime> mTriggerRelative;
};

// Brings a time to the left edge, the centre or the right edge.
class AnimateViewStateToTime : public Data {
public:
    static TypeId TypeName();
    AnimateViewStateToTime();
    ~AnimateViewStateToTime() override;
    AnimateViewStateToTime(const AnimateViewStateToTime&) = default;
    AnimateViewStateToTime& operator=(const AnimateViewStateToTime&) = default;
    AnimateViewStateToTime(AnimateViewStateToTime&&) noexcept = default;
    AnimateViewStateToTime& operator=(AnimateViewStateToTime&&) noexcept = default;

    uint64_t mId = 0;  // "/id"
    DurationSeconds mDuration{0.0};  // "/duration"
    GraphTime mDestinationTime;  // "/destinationTime"
    DestinationPosition mDestinationPosition = DestinationPosition::Left;  // "/destinationPosition"
    std::optional<GraphTime> mTriggerRelative;  // "/triggerRelative"
};

// Zooms by a factor about a fixed point.
class AnimateViewStateZoom : public Data {
public:
    static TypeId TypeName();
    AnimateViewStateZoom();
    ~AnimateViewStateZoom() override;
    AnimateViewStateZoom(const AnimateViewStateZoom&) = default;
    AnimateViewStateZoom& operator=(const AnimateViewStateZoom&) = default;
    AnimateViewStateZoom(AnimateViewStateZoom&&) noexcept = default;
    AnimateViewStateZoom& operator=(AnimateViewStateZoom&&) noexcept = default;

    uint64_t mId = 0;  // "/id"
    DurationSeconds mDuration{0.0};  // "/duration"
    double mFixpointCSSPixels = 0.0;  // "/fixpointCSSPixels": from the view's left border
    double mZoomFactor = 0.0;  // "/zoomFactor": above 1 shows a longer span
};

// Zooms to a time scale about a fixed point.
class AnimateViewStateZoomAbsolute : public Data {
public:
    static TypeId TypeName();
    AnimateViewStateZoomAbsolute();
    ~AnimateViewStateZoomAbsolute() override;
    AnimateViewStateZoomAbsolute(const AnimateViewStateZoomAbsolute&) = default;
    AnimateViewStateZoomAbsolute& operator=(const AnimateViewStateZoomAbsolute&) = default;
    AnimateViewStateZoomAbsolute(AnimateViewStateZoomAbsolute&&) noexcept = default;
    AnimateViewStateZoomAbsolute& operator=(AnimateViewStateZoomAbsolute&&) noexcept = default;

    uint64_t mId = 0;  // "/id"
    DurationSeconds mDuration{0.0};  // "/duration"
    double mFixpointCSSPixels = 0.0;  // "/fixpointCSSPixels": from the view's left border
    double mTimeScaleSeconds = 0.0;  // "/timeScaleSeconds": seconds spanned by the whole width
};

// Replaces the analyzer render request templates, one per output pipe
// of "analyzer-render-requests", keyed by the pipe index. The templates
// travel without "/type".
class ConfigureRenders : public Data {
public:
    static TypeId TypeName();
    ConfigureRenders();
    ~ConfigureRenders() override;
    ConfigureRenders(const ConfigureRenders&) = default;
    ConfigureRenders& operator=(const ConfigureRenders&) = default;
    ConfigureRenders(ConfigureRenders&&) noexcept = default;
    ConfigureRenders& operator=(ConfigureRenders&&) noexcept = default;

    AnalyzerRequestTemplates mAnalyzerRequestTemplates;  // "/analyzerRequestTemplates"
};

// Moves the view to another trigger at the next frame.
class NavigateTrigger : public Data {
public:
    static TypeId TypeName();
    NavigateTrigger();
    ~NavigateTrigger() override;
    NavigateTrigger(const NavigateTrigger&) = default;
    NavigateTrigger& operator=(const NavigateTrigger&) = default;
    NavigateTrigger(NavigateTrigger&&) noexcept = default;
    NavigateTrigger& operator=(NavigateTrigger&&) noexcept = default;

    uint64_t mId = 0;  // "/id"
    NavigateType mNavigateType = NavigateType::NextSingleStep;  // "/navigateType"
    DurationSeconds mDuration{0.0};  // "/duration": carried, not used
};

// Makes a trigger the latest one shown.
class SetMaxTriggerId : public Data {
public:
    static TypeId TypeName();
    SetMaxTriggerId();
    ~SetMaxTriggerId() override;
    SetMaxTriggerId(const SetMaxTriggerId&) = default;
    SetMaxTriggerId& operator=(const SetMaxTriggerId&) = default;
    SetMaxTriggerId(SetMaxTriggerId&&) noexcept = default;
    SetMaxTriggerId& operator=(SetMaxTriggerId&&) noexcept = default;

    uint64_t mTriggerId = 0;  // "/triggerId"
};

// Pins a trigger; an empty id unpins.
class SetPinnedTrigger : public Data {
public:
    static TypeId TypeName();
    SetPinnedTrigger();
    ~SetPinnedTrigger() override;
    SetPinnedTrigger(const SetPinnedTrigger&) = default;
    SetPinnedTrigger& operator=(const SetPinnedTrigger&) = default;
    SetPinnedTrigger(SetPinnedTrigger&&) noexcept = default;
    SetPinnedTrigger& operator=(SetPinnedTrigger&&) noexcept = default;

    std::optional<uint64_t> mTriggerId;  // "/triggerId"
};

// Sets the view directly.
class SetRenderViewState : public Data {
public:
    static TypeId TypeName();
    SetRenderViewState();
    ~SetRenderViewState() override;
    SetRenderViewState(const SetRenderViewState&) = default;
    SetRenderViewState& operator=(const SetRenderViewState&) = default;
    SetRenderViewState(SetRenderViewState&&) noexcept = default;
    SetRenderViewState& operator=(SetRenderViewState&&) noexcept = default;

    LeftEdge mLeftEdge;  // "/leftEdge": absolute, or relative to the current trigger time
    double mTimeScaleSeconds = 0.0;  // "/timeScaleSeconds"
    // "/ignoreViewLimits": true stores the view without bounding it
    bool mIgnoreViewLimits = false;
};

} // namespace Varnel::Graph

namespace Varnel {

// The members of each action, without "/type" (its converter adds it).
template <> void Serialize<Graph::AnimateViewStateCancel>(
    Graph::AnimateViewStateCancel& target, SerializeData& data);
template <> void Serialize<Graph::AnimateViewStatePanDecay>(
    Graph::AnimateViewStatePanDecay& target, SerializeData& data);
template <> void Serialize<Graph::AnimateViewStatePanIndefinite>(
    Graph::AnimateViewStatePanIndefinite& target, SerializeData& data);
template <> void Serialize<Graph::AnimateViewStatePanPixels>(
    Graph::AnimateViewStatePanPixels& target, SerializeData& data);
template <> void Serialize<Graph::AnimateViewStateToRange>(
    Graph::AnimateViewStateToRange& target, SerializeData& data);
template <> void Serialize<Graph::AnimateViewStateToTime>(
    Graph::AnimateViewStateToTime& target, SerializeData& data);
template <> void Serialize<Graph::AnimateViewStateZoom>(
    Graph::AnimateViewStateZoom& target, SerializeData& data);
template <> void Serialize<Graph::AnimateViewStateZoomAbsolute>(
    Graph::AnimateViewStateZoomAbsolute& target, SerializeData& data);
template <> void Serialize<Graph::ConfigureRenders>(
    Graph::ConfigureRenders& target, SerializeData& data);
template <> void Serialize<Graph::NavigateTrigger>(
    Graph::NavigateTrigger& target, SerializeData& data);
template <> void Serialize<Graph::SetMaxTriggerId>(
    Graph::SetMaxTriggerId& target, SerializeData& data);
template <> void Serialize<Graph::SetPinnedTrigger>(
    Graph::SetPinnedTrigger& target, SerializeData& data);
template <> void Serialize<Graph::SetRenderViewState>(
    Graph::SetRenderViewState& target, SerializeData& data);

} // namespace Varnel
