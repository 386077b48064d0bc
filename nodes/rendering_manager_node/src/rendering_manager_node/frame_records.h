#pragma once

// The frame-start event a viewer sends once per display frame, the frame
// configuration it carries, and the rendered frame record the rendering
// manager sends back on "frame-out", with the trigger record it reports.
//
// JSON: "/type" first (the two Data records, through their converters), then
// the members in declaration order at keys named after them. Optional
// members are left out when empty and read as empty when absent or null;
// every other member is required. Maps are objects in ascending key order
// (unsigned keys as decimal text), lists are arrays.
//
// A record is built on one thread and then shared read-only as a pointer to
// const; the render results a frame holds are never changed once produced.

#include "rendering_manager_node/render_view_values.h"

#include "graph_data/analyzer_render_messages.h"
#include "graph_data/data.h"
#include "graph_data/render_messages.h"
#include "measurements/measurement_records.h"
#include "waveform_renderer_node/waveform_render_records.h"

#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Varnel::Graph {

// How the view follows the data, its limits and the channels to render. The
// defaults are those a viewer gets before its first frame.
struct FrameConfiguration {
    FollowViewMode mFollowViewMode = FollowViewMode::Disabled;            // "/followViewMode"
    WaveformRenderMode mWaveformRenderMode = WaveformRenderMode::Single;  // "/waveformRenderMode"
    ViewLimitMode mPanLimitMode = ViewLimitMode::Unlimited;               // "/panLimitMode"
    ViewLimitMode mZoomLimitMode = ViewLimitMode::Unlimited;              // "/zoomLimitMode"
    double mMinFsrSeconds = 5e-08;                                        // "/minFsrSeconds"
    double mMaxFsrSeconds = 500.0;                                        // "/maxFsrSeconds"
    // "/minAllowedDataWhenDataLimited": a share of the view
    double mMinAllowedDataWhenDataLimited = 0.4;
    double mReservedFsrWhenDataLimited = 500.0;  // "/reservedFsrWhenDataLimited"
    double mMaxWaitSecondsForDataOnAllChannels = 0.1;  // "/maxWaitSecondsForDataOnAllChannels"
    // "/minWaveformConfigurationCallIdForNewTriggers"
    uint64_t mMinWaveformConfigurationCallIdForNewTriggers = 0;
    std::vector<DataId> mDigitalChannelsToRender;   // "/digitalChannelsToRender"
    std::vector<DataId> mAnalogChannelsToRender;    // "/analogChannelsToRender"
    std::vector<DataId> mWaveformChannelsToRender;  // "/waveformChannelsToRender"
    std::vector<DataId> mCapturingChannels;         // "/capturingChannels"

    [[nodiscard]] bool operator==(const FrameConfiguration& other) const = default;
};

// One trigger of the capture as a frame reports it.
struct TriggerInfo {
    GraphTime mTriggerTime;                        // "/triggerTime"
    TriggerInfoType mType = TriggerInfoType::Real;  // "/type"
    std::optional<uint64_t> mWaveformId;           // "/waveformId"
    std::optional<uint64_t> mConfigurationCallId;  // "/configurationCallId": of that waveform
    std::optional<uint64_t> mTriggerId;            // "/triggerId": empty for an unstored trigger

    [[nodiscard]] bool operator==(const TriggerInfo& other) const = default;
};

// Sent by the viewer at the start of each display frame. The node checks
// that the width and the pixel ratio are finite and not negative before it
// uses them.
class FrameStartEvent : public Data {
public:
    static TypeId TypeName();
    FrameStartEvent();
    ~FrameStartEvent() override;
    FrameStartEvent(const FrameStartEvent&) = default;
    FrameStartEvent& operator=(const FrameStartEvent&) = default;
    FrameStartEvent(FrameStartEvent&&) noexcept = default;
    FrameStartEvent& operator=(FrameStartEvent&&) noexcept = default;

    uint64_t mId = 0;  // "/id": reported back in "/triggeringFrameStartEvent"
    TimestampMilliseconds mStartTimestamp{0.0};  // "/startTimestamp": the viewer's clock
    bool mForceDraw = false;  // "/forceDraw": send a frame record even when nothing changed
    double mCSSPixelWidth = 0.0;  // "/cSSPixelWidth"
    double mPhysicalPixelRatio = 0.0;  // "/physicalPixelRatio"
    // "/lowerBoundOfMaxTimeSecPerCSSPixel"
    std::optional<double> mLowerBoundOfMaxTimeSecPerCSSPixel;
    FrameConfiguration mFrameConfiguration;  // "/frameConfiguration"
};

// Render results by channel key or analyzer pipe index. An entry may hold an
// empty pointer, written as JSON null.
using DigitalRenderers = std::map<std::string, std::shared_ptr<DigitalRenderData>>;
using AnalogRenderers = std::map<std::string, std::shared_ptr<AnalogRenderData>>;
using WaveformRenderers = std::map<std::string, std::shared_ptr<WaveformRenderResult>>;
using AnalyzerRenderers = std::map<uint64_t, std::shared_ptr<const AnalyzerRenderResultData>>;

// The rendered frame the node sends on "frame-out": the view shown, the
// navigation state and, in a full frame, the render results of every channel.
class RenderedFrameData : public Data {
public:
    static TypeId TypeName();
    RenderedFrameData();
    ~RenderedFrameData() override;
    RenderedFrameData(const RenderedFrameData&) = default;
    RenderedFrameData& operator=(const RenderedFrameData&) = default;
    RenderedFrameData(RenderedFrameData&&) noexcept = default;
    RenderedFrameData& operator=(RenderedFrameData&&) noexcept = default;

    uint64_t mId = 0;  // "/id"
    GraphInterval mInterval;  // "/interval": left edge to left edge plus time scale
    RenderViewState mViewState;  // "/viewState"
    GraphTimeDelta mTriggerOffset;  // "/triggerOffset": left edge minus the current trigger time
    FollowViewMode mFollowViewMode = FollowViewMode::Disabled;  // "/followViewMode"
    GraphInterval mDisplayableInterval;  // "/displayableInterval"
    std::optional<ActiveAnimation> mActiveAnimation;  // "/activeAnimation"
    TriggerInfo mCurrentTrigger;  // "/currentTrigger"
    TriggerInfo mImplicitTrigger;  // "/implicitTrigger"
    std::optional<MaxTriggerInfo> mMaxTrigger;  // "/maxTrigger"
    bool mHasNextTrigger = false;  // "/hasNextTrigger"
    bool mHasPreviousTrigger = false;  // "/hasPreviousTrigger"
    bool mHasPreviousMultiStep = false;  // "/hasPreviousMultiStep"
    bool mHasNextMultiStep = false;  // "/hasNextMultiStep"
    bool mDeltaFrame = false;  // "/deltaFrame"
    std::optional<RenderViewState> mDataViewState;  // "/dataViewState"
    std::optional<uint64_t> mTriggeringFrameStartEvent;  // "/triggeringFrameStartEvent"
    std::optional<uint64_t> mPinnedTriggerId;  // "/pinnedTriggerId"
    DigitalRenderers mDigitalRenderers;  // "/digitalRenderers"
    AnalogRenderers mAnalogRenderers;  // "/analogRenderers"
    // "/triggerSummary": written only when set and not null.
    std::optional<std::shared_ptr<TriggerSummaryResult>> mTriggerSummary;
    WaveformRenderers mWaveformRenderers;  // "/waveformRenderers"
    AnalyzerRenderers mAnalyzerRenderers;  // "/analyzerRenderers"
    std::vector<MeasurementResult> mMeasurementResults;  // "/measurementResults"
};

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::FrameConfiguration>(Graph::FrameConfiguration& target,
                                                      SerializeData& data);
template <> void Serialize<Graph::TriggerInfo>(Graph::TriggerInfo& target, SerializeData& data);
// The members of the two records, without "/type" (their converters add it).
template <> void Serialize<Graph::FrameStartEvent>(Graph::FrameStartEvent& target,
                                                   SerializeData& data);
template <> void Serialize<Graph::RenderedFrameData>(Graph::RenderedFrameData& target,
                                                     SerializeData& data);

} // namespace Varnel
