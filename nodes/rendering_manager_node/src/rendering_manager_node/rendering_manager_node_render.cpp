#include "rendering_manager_node/rendering_manager_node.h"

#include "measurement_node/measurement_node_messages.h"

namespace Varnel::Graph {

std::shared_ptr<RenderedFrameData> RenderingManagerNode::BuildDeltaFrame() const
{
    auto frame = std::make_shared<RenderedFrameData>();
    frame->mDeltaFrame = true;
    frame->mInterval = GraphInterval{mViewState.mLeftEdgeTime,
                                     mViewState.mLeftEdgeTime + mViewState.mTimeScaleSeconds};
    frame->mViewState = mViewState;
    const GraphTime& trigger = mLastCompletedRender.mCurrentTrigger.mTriggerTime;
    const GraphTime offset(mViewState.mLeftEdgeTime.mUnixTimeMilliseconds - trigger.mUnixTimeMilliseconds,
                           mViewState.mLeftEdgeTime.mFractionalMilliseconds - trigger.mFractionalMilliseconds);
    frame->mTriggerOffset = GraphTimeDelta{offset.mUnixTimeMilliseconds, offset.mFractionalMilliseconds};
    frame->mFollowViewMode = mFrameConfiguration.mFollowViewMode;
    frame->mDisplayableInterval = mDisplayableInterval;
    frame->mActiveAnimation = mActiveAnimation;
    frame->mCurrentTrigger = mLastCompletedRender.mCurrentTrigger;
    frame->mImplicitTrigger = mLastCompletedRender.mImplicitTrigger;
    frame->mMaxTrigger = mMaxTrigger;
    if (mPinnedTrigger) {
        frame->mPinnedTriggerId = mPinnedTrigger->mTriggerId;
    }
    if (mMeasurementResults && mMeasurementResults->mResults) {
        frame->mMeasurementResults = mMeasurementResults->mResults->mResult.mMeasurerResults;
    }
    AddNavigationInfoToFrame(*frame);
    return frame;
}

// TODO: the render dispatch and the completion check are being built; until
// then a render starts no work and never completes.
void RenderingManagerNode::DispatchRenderRequests(uint64_t /*renderId*/, RenderDispatchParams /*params*/) {}

void RenderingManagerNode::CheckRenderCompletion() {}

} // namespace Varnel::Graph
