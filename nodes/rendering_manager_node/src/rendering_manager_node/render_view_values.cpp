/*
 * Compares trigger offsets and moves the rendering manager's view values to and from JSON. Each
 * Serialize names its fields once for both directions, so reading and writing cannot drift apart.
 * The two left edge types also transfer a variant id, which tells them apart inside a LeftEdge.
 */
#include "rendering_manager_node/render_view_values.h"

namespace Varnel::Graph {

// Compares the stored parts, not the total: 1 ms plus 0.0 differs from 0 ms plus 1.0, although
// both span one millisecond.
bool LeftEdgeTriggerOffset::operator==(const LeftEdgeTriggerOffset& other) const {
    return mTriggerOffset.mMilliseconds == other.mTriggerOffset.mMilliseconds &&
           mTriggerOffset.mFractionalMilliseconds == other.mTriggerOffset.mFractionalMilliseconds;
}

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::RenderViewState>(Graph::RenderViewState& target, SerializeData& data) {
    SerializeField(target.mLeftEdgeTime, "/leftEdgeTime", data);
    SerializeField(target.mTimeScaleSeconds, "/timeScaleSeconds", data);
    SerializeField(target.mCSSPixelWidth, "/cSSPixelWidth", data);
}

template <>
void Serialize<Graph::LeftEdgeTime>(Graph::LeftEdgeTime& target, SerializeData& data) {
    // The id goes before the member because a LeftEdge object must have its type first.
    SerializeVariantId(Graph::LeftEdgeTime::kVariantId, data);
    SerializeField(target.mLeftEdgeTime, "/leftEdgeTime", data);
}

template <>
void Serialize<Graph::LeftEdgeTriggerOffset>(Graph::LeftEdgeTriggerOffset& target,
                                             SerializeData& data) {
    SerializeVariantId(Graph::LeftEdgeTriggerOffset::kVariantId, data);
    SerializeField(target.mTriggerOffset, "/triggerOffset", data);
}

template <>
void Serialize<Graph::ActiveAnimation>(Graph::ActiveAnimation& target, SerializeData& data) {
    SerializeField(target.mActiveAnimationId, "/activeAnimationId", data);
    SerializeField(target.mAnimationParameter, "/animationParameter", data);
    // Nested object, written with the three keys of RenderViewState above.
    SerializeField(target.mDestinationViewState, "/destinationViewState", data);
}

template <>
void Serialize<Graph::MaxTriggerInfo>(Graph::MaxTriggerInfo& target, SerializeData& data) {
    SerializeField(target.mMaxTriggerId, "/maxTriggerId", data);
    SerializeField(target.mConfigurationCallId, "/configurationCallId", data);
    SerializeField(target.mIsComplete, "/isComplete", data);
}

} // namespace Varnel
