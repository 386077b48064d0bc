#include "rendering_manager_node/action_records.h"

#include "graph_data/unsigned_key_map.h"

#include "varnel_base/type_name.h"

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(AnimateViewStateCancel, "Varnel::Graph::AnimateViewStateCancel")
AnimateViewStateCancel::AnimateViewStateCancel() : Data(TypeName()) {}
AnimateViewStateCancel::~AnimateViewStateCancel() = default;

VARNEL_DEFINE_TYPE_NAME(AnimateViewStatePanDecay, "Varnel::Graph::AnimateViewStatePanDecay")
AnimateViewStatePanDecay::AnimateViewStatePanDecay() : Data(TypeName()) {}
AnimateViewStatePanDecay::~AnimateViewStatePanDecay() = default;

VARNEL_DEFINE_TYPE_NAME(AnimateViewStatePanIndefinite,
                        "Varnel::Graph::AnimateViewStatePanIndefinite")
AnimateViewStatePanIndefinite::AnimateViewStatePanIndefinite() : Data(TypeName()) {}
AnimateViewStatePanIndefinite::~AnimateViewStatePanIndefinite() = default;

VARNEL_DEFINE_TYPE_NAME(AnimateViewStatePanPixels, "Varnel::Graph::AnimateViewStatePanPixels")
AnimateViewStatePanPixels::AnimateViewStatePanPixels() : Data(TypeName()) {}
AnimateViewStatePanPixels::~AnimateViewStatePanPixels() = default;

VARNEL_DEFINE_TYPE_NAME(AnimateViewStateToRange, "Varnel::Graph::AnimateViewStateToRange")
AnimateViewStateToRange::AnimateViewStateToRange() : Data(TypeName()) {}
AnimateViewStateToRange::~AnimateViewStateToRange() = default;

VARNEL_DEFINE_TYPE_NAME(AnimateViewStateToTime, "Varnel::Graph::AnimateViewStateToTime")
AnimateViewStateToTime::AnimateViewStateToTime() : Data(TypeName()) {}
AnimateViewStateToTime::~AnimateViewStateToTime() = default;

VARNEL_DEFINE_TYPE_NAME(AnimateViewStateZoom, "Varnel::Graph::AnimateViewStateZoom")
AnimateViewStateZoom::AnimateViewStateZoom() : Data(TypeName()) {}
AnimateViewStateZoom::~AnimateViewStateZoom() = default;

VARNEL_DEFINE_TYPE_NAME(AnimateViewStateZoomAbsolute, "Varnel::Graph::AnimateViewStateZoomAbsolute")
AnimateViewStateZoomAbsolute::AnimateViewStateZoomAbsolute() : Data(TypeName()) {}
AnimateViewStateZoomAbsolute::~AnimateViewStateZoomAbsolute() = default;

VARNEL_DEFINE_TYPE_NAME(ConfigureRenders, "Varnel::Graph::ConfigureRenders")
ConfigureRenders::ConfigureRenders() : Data(TypeName()) {}
ConfigureRenders::~ConfigureRenders() = default;

VARNEL_DEFINE_TYPE_NAME(NavigateTrigger, "Varnel::Graph::NavigateTrigger")
NavigateTrigger::NavigateTrigger() : Data(TypeName()) {}
NavigateTrigger::~NavigateTrigger() = default;

VARNEL_DEFINE_TYPE_NAME(SetMaxTriggerId, "Varnel::Graph::SetMaxTriggerId")
SetMaxTriggerId::SetMaxTriggerId() : Data(TypeName()) {}
SetMaxTriggerId::~SetMaxTriggerId() = default;

VARNEL_DEFINE_TYPE_NAME(SetPinnedTrigger, "Varnel::Graph::SetPinnedTrigger")
SetPinnedTrigger::SetPinnedTrigger() : Data(TypeName()) {}
SetPinnedTrigger::~SetPinnedTrigger() = default;

VARNEL_DEFINE_TYPE_NAME(SetRenderViewState, "Varnel::Graph::SetRenderViewState")
SetRenderViewState::SetRenderViewState() : Data(TypeName()) {}
SetRenderViewState::~SetRenderViewState() = default;

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::AnimateViewStateCancel>(
    Graph::AnimateViewStateCancel& /*target*/, SerializeData& /*data*/) {}

template <>
void Serialize<Graph::AnimateViewStatePanDecay>(
    Graph::AnimateViewStatePanDecay& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mCSSPixelVelocity, "/cSSPixelVelocity", data);
    SerializeField(target.mTimeConstant, "/timeConstant", data);
}

template <>
void Serialize<Graph::AnimateViewStatePanIndefinite>(
    Graph::AnimateViewStatePanIndefinite& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mCSSPixelVelocity, "/cSSPixelVelocity", data);
}

template <>
void Serialize<Graph::AnimateViewStatePanPixels>(
    Graph::AnimateViewStatePanPixels& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mDuration, "/duration", data);
    SerializeField(target.mDeltaCSSPixels, "/deltaCSSPixels", data);
}

template <>
void Serialize<Graph::AnimateViewStateToRange>(
    Graph::AnimateViewStateToRange& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mDuration, "/duration", data);
    SerializeField(target.mDestinationInterval, "/destinationInterval", data);
    SerializeField(target.mTriggerRelative, "/triggerRelative", data);
}

template <>
void Serialize<Graph::AnimateViewStateToTime>(
    Graph::AnimateViewStateToTime& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mDuration, "/duration", data);
    SerializeField(target.mDestinationTime, "/destinationTime", data);
    SerializeField(target.mDestinationPosition, "/destinationPosition", data);
    SerializeField(target.mTriggerRelative, "/triggerRelative", data);
}

template <>
void Serialize<Graph::AnimateViewStateZoom>(
    Graph::AnimateViewStateZoom& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mDuration, "/duration", data);
    SerializeField(target.mFixpointCSSPixels, "/fixpointCSSPixels", data);
    SerializeField(target.mZoomFactor, "/zoomFactor", data);
}

template <>
void Serialize<Graph::AnimateViewStateZoomAbsolute>(
    Graph::AnimateViewStateZoomAbsolute& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mDuration, "/duration", data);
    SerializeField(target.mFixpointCSSPixels, "/fixpointCSSPixels", data);
    SerializeField(target.mTimeScaleSeconds, "/timeScaleSeconds", data);
}

template <>
void Serialize<Graph::ConfigureRenders>(Graph::ConfigureRenders& target, SerializeData& data) {
    Graph::Detail::SerializeUnsignedKeyMapField(target.mAnalyzerRequestTemplates,
                                                "/analyzerRequestTemplates", data);
}

template <>
void Serialize<Graph::NavigateTrigger>(Graph::NavigateTrigger& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mNavigateType, "/navigateType", data);
    SerializeField(target.mDuration, "/duration", data);
}

template <>
void Serialize<Graph::SetMaxTriggerId>(Graph::SetMaxTriggerId& target, SerializeData& data) {
    SerializeField(target.mTriggerId, "/triggerId", data);
}

template <>
void Serialize<Graph::SetPinnedTrigger>(Graph::SetPinnedTrigger& target, SerializeData& data) {
    SerializeField(target.mTriggerId, "/triggerId", data);
}

template <>
void Serialize<Graph::SetRenderViewState>(Graph::SetRenderViewState& target, SerializeData& data) {
    SerializeField(target.mLeftEdge, "/leftEdge", data);
    SerializeField(target.mTimeScaleSeconds, "/timeScaleSeconds", data);
    SerializeField(target.mIgnoreViewLimits, "/ignoreViewLimits", data);
}

} // namespace Varnel
