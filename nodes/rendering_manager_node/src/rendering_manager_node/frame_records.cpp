/*
 * Gives the two Data records their type names and lists, for each record and nested struct, the
 * fields that make up its JSON. A frame start event pulls in the configuration's field list, and a
 * rendered frame pulls in the one for triggers, through nested SerializeField calls. The order of
 * calls inside a function is the order of the members in the JSON, so a new member needs a call at
 * the matching place.
 */
#include "rendering_manager_node/frame_records.h"

#include "graph_data/unsigned_key_map.h"

#include "varnel_base/type_name.h"

namespace Varnel::Graph {

// The name defined here is what the constructor hands to the Data base, so the record carries its
// type from construction on.
VARNEL_DEFINE_TYPE_NAME(FrameStartEvent, "Varnel::Graph::FrameStartEvent")
FrameStartEvent::FrameStartEvent() : Data(TypeName()) {}
FrameStartEvent::~FrameStartEvent() = default;

VARNEL_DEFINE_TYPE_NAME(RenderedFrameData, "Varnel::Graph::RenderedFrameData")
RenderedFrameData::RenderedFrameData() : Data(TypeName()) {}
RenderedFrameData::~RenderedFrameData() = default;

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::FrameConfiguration>(Graph::FrameConfiguration& target, SerializeData& data) {
    SerializeField(target.mFollowViewMode, "/followViewMode", data);
    SerializeField(target.mWaveformRenderMode, "/waveformRenderMode", data);
    SerializeField(target.mPanLimitMode, "/panLimitMode", data);
    SerializeField(target.mZoomLimitMode, "/zoomLimitMode", data);
    // The limits are passed through as they are: nothing here checks that the minimum lies below
    // the maximum, so code that uses them can't rely on this step for that.
    SerializeField(target.mMinFsrSeconds, "/minFsrSeconds", data);
    SerializeField(target.mMaxFsrSeconds, "/maxFsrSeconds", data);
    SerializeField(target.mMinAllowedDataWhenDataLimited, "/minAllowedDataWhenDataLimited", data);
    SerializeField(target.mReservedFsrWhenDataLimited, "/reservedFsrWhenDataLimited", data);
    SerializeField(target.mMaxWaitSecondsForDataOnAllChannels,
                   "/maxWaitSecondsForDataOnAllChannels", data);
    SerializeField(target.mMinWaveformConfigurationCallIdForNewTriggers,
                   "/minWaveformConfigurationCallIdForNewTriggers", data);
    SerializeField(target.mDigitalChannelsToRender, "/digitalChannelsToRender", data);
    SerializeField(target.mAnalogChannelsToRender, "/analogChannelsToRender", data);
    SerializeField(target.mWaveformChannelsToRender, "/waveformChannelsToRender", data);
    SerializeField(target.mCapturingChannels, "/capturingChannels", data);
}

template <>
void Serialize<Graph::TriggerInfo>(Graph::TriggerInfo& target, SerializeData& data) {
    SerializeField(target.mTriggerTime, "/triggerTime", data);
    // This key is an ordinary member holding the kind of trigger. It does not clash with the type
    // tag of the records, because TriggerInfo is not a Data record and gets no tag of its own.
    SerializeField(target.mType, "/type", data);
    SerializeField(target.mWaveformId, "/waveformId", data);
    SerializeField(target.mConfigurationCallId, "/configurationCallId", data);
    SerializeField(target.mTriggerId, "/triggerId", data);
}

template <>
void Serialize<Graph::FrameStartEvent>(Graph::FrameStartEvent& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mStartTimestamp, "/startTimestamp", data);
    SerializeField(target.mForceDraw, "/forceDraw", data);
    // Keys are the member name without its m and with only the first letter lowered, which gives
    // the unusual cSS spelling. Changing it would break exchange with a peer that uses the present
    // key.
    SerializeField(target.mCSSPixelWidth, "/cSSPixelWidth", data);
    SerializeField(target.mPhysicalPixelRatio, "/physicalPixelRatio", data);
    SerializeField(target.mLowerBoundOfMaxTimeSecPerCSSPixel, "/lowerBoundOfMaxTimeSecPerCSSPixel",
                   data);
    SerializeField(target.mFrameConfiguration, "/frameConfiguration", data);
}

template <>
void Serialize<Graph::RenderedFrameData>(Graph::RenderedFrameData& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mInterval, "/interval", data);
    SerializeField(target.mViewState, "/viewState", data);
    // The offset is stored beside the view and the trigger, not recomputed on reading, so the
    // producer must keep them in step. A left edge at 3 s with the current trigger at 5 s gives -2
    // s.
    SerializeField(target.mTriggerOffset, "/triggerOffset", data);
    SerializeField(target.mFollowViewMode, "/followViewMode", data);
    SerializeField(target.mDisplayableInterval, "/displayableInterval", data);
    SerializeField(target.mActiveAnimation, "/activeAnimation", data);
    SerializeField(target.mCurrentTrigger, "/currentTrigger", data);
    SerializeField(target.mImplicitTrigger, "/implicitTrigger", data);
    SerializeField(target.mMaxTrigger, "/maxTrigger", data);
    SerializeField(target.mHasNextTrigger, "/hasNextTrigger", data);
    SerializeField(target.mHasPreviousTrigger, "/hasPreviousTrigger", data);
    // For the multi-step pair the previous flag comes before the next flag, the reverse of the
    // single-step pair above. This follows the declaration order and has to stay that way.
    SerializeField(target.mHasPreviousMultiStep, "/hasPreviousMultiStep", data);
    SerializeField(target.mHasNextMultiStep, "/hasNextMultiStep", data);
    SerializeField(target.mDeltaFrame, "/deltaFrame", data);
    SerializeField(target.mDataViewState, "/dataViewState", data);
    SerializeField(target.mTriggeringFrameStartEvent, "/triggeringFrameStartEvent", data);
    SerializeField(target.mPinnedTriggerId, "/pinnedTriggerId", data);
    SerializeField(target.mDigitalRenderers, "/digitalRenderers", data);
    SerializeField(target.mAnalogRenderers, "/analogRenderers", data);
    // A set but null summary is left out just like an unset one, so after a round trip both read
    // back as unset.
    SerializeField(target.mTriggerSummary, "/triggerSummary", data);
    SerializeField(target.mWaveformRenderers, "/waveformRenderers", data);
    // Integer keys need this helper because JSON object keys are text. The map orders them by
    // number, so 2 comes before 10, whereas the string-keyed maps above would put "10" before "2".
    Graph::Detail::SerializeUnsignedKeyMapField(target.mAnalyzerRenderers, "/analyzerRenderers",
                                                data);
    SerializeField(target.mMeasurementResults, "/measurementResults", data);
}

} // namespace Varnel
