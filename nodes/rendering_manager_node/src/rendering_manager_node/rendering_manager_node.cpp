/*
 * Handles the messages of the rendering manager: frame starts, queued actions, and the answers of
 * analyzers and the measurement node. ApplyFrameStartView checks a frame-start event, stores its
 * configuration, recomputes the intervals and view limits, and then has the queued actions and the
 * running animation act on that state. Render and measurement answers are matched by render id
 * against the render in progress or the pending measurement, and dropped when they do not fit.
 * Accepted measurement results leave at once in a delta frame.
 */
#include "rendering_manager_node/rendering_manager_node.h"

#include "rendering_manager_node/render_steady_clock.h"

#include "measurement_node/measurement_node_messages.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"

#include "varnel_base/type_name.h"
#include "varnel_base/varnel_log.h"

#include <cmath>

namespace Varnel::Graph {

VARNEL_DEFINE_TYPE_NAME(RenderingManagerNode, "Varnel::Graph::RenderingManagerNode")

std::vector<std::unique_ptr<Converter>> RenderingManagerNode::GetConverters()
{
    // Every action that Initialize registers with QueueAction has a converter here, next to the
    // frame-start event and the outgoing frame. A new action needs an entry in both places. The
    // analyzer and measurement results have handlers but no converter in this list.
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<RenderedFrameData>>());
    converters.push_back(std::make_unique<SerializeConverter<ConfigureRenders>>());
    converters.push_back(std::make_unique<SerializeConverter<FrameStartEvent>>());
    converters.push_back(std::make_unique<SerializeConverter<SetRenderViewState>>());
    converters.push_back(std::make_unique<SerializeConverter<AnimateViewStatePanPixels>>());
    converters.push_back(std::make_unique<SerializeConverter<AnimateViewStatePanDecay>>());
    converters.push_back(std::make_unique<SerializeConverter<AnimateViewStateToTime>>());
    converters.push_back(std::make_unique<SerializeConverter<AnimateViewStateToRange>>());
    converters.push_back(std::make_unique<SerializeConverter<AnimateViewStateZoom>>());
    converters.push_back(std::make_unique<SerializeConverter<AnimateViewStateZoomAbsolute>>());
    converters.push_back(std::make_unique<SerializeConverter<AnimateViewStatePanIndefinite>>());
    converters.push_back(std::make_unique<SerializeConverter<AnimateViewStateCancel>>());
    converters.push_back(std::make_unique<SerializeConverter<NavigateTrigger>>());
    converters.push_back(std::make_unique<SerializeConverter<SetPinnedTrigger>>());
    converters.push_back(std::make_unique<SerializeConverter<SetMaxTriggerId>>());
    return converters;
}

RenderingManagerNode::RenderParams::RenderParams()
{
    // A width and time scale of zero and two placeholder triggers stand for a view that nothing
    // has set yet.
    mViewState = RenderViewState{GraphTime(), 0.0, 0.0};
    mCurrentTrigger.mType = TriggerInfoType::Placeholder;
    mImplicitTrigger.mType = TriggerInfoType::Placeholder;
}

RenderingManagerNode::RenderingManagerNode() : ConvenienceKernel(TypeName()) {}

RenderingManagerNode::~RenderingManagerNode()
{
    // A task past its token check finishes under CancelTask's wait; one that
    // starts later finds the token gone.
    mRenderToken.reset();
    // The tasks are cancelled here in the body because the members are destroyed only after it
    // ends, so they are all still alive during the waits. A new container of render tasks needs
    // its own loop here.
    for (Tasks::TaskHandle& task : mRenderTasks) {
        task.CancelTask();
    }
    for (auto& [id, render] : mDigitalRenders) {
        render.mTask.CancelTask();
    }
    for (auto& [id, render] : mAnalogRenders) {
        render.mTask.CancelTask();
    }
    for (auto& [id, render] : mWaveformRenders) {
        render.mTask.CancelTask();
    }
}

KernelConfiguration RenderingManagerNode::Initialize(DependencyInjector injector, Configuration /*configuration*/)
{
    // A frame start is handled directly, while the actions below share one queueing template.
    // ApplyFrameStartView calls ProcessPendingActions, so that actions act on the configuration
    // and limits of a frame rather than between frames.
    RegisterPipeHandler(this, &RenderingManagerNode::HandleFrameStartEvent);
    RegisterPipeHandler(this, &RenderingManagerNode::QueueAction<SetRenderViewState>);
    RegisterPipeHandler(this, &RenderingManagerNode::QueueAction<AnimateViewStatePanPixels>);
    RegisterPipeHandler(this, &RenderingManagerNode::QueueAction<AnimateViewStateToTime>);
    RegisterPipeHandler(this, &RenderingManagerNode::QueueAction<AnimateViewStateToRange>);
    RegisterPipeHandler(this, &RenderingManagerNode::QueueAction<AnimateViewStateZoom>);
    RegisterPipeHandler(this, &RenderingManagerNode::QueueAction<AnimateViewStateZoomAbsolute>);
    RegisterPipeHandler(this, &RenderingManagerNode::QueueAction<AnimateViewStatePanDecay>);
    RegisterPipeHandler(this, &RenderingManagerNode::QueueAction<AnimateViewStatePanIndefinite>);
    RegisterPipeHandler(this, &RenderingManagerNode::QueueAction<AnimateViewStateCancel>);
    RegisterPipeHandler(this, &RenderingManagerNode::QueueAction<NavigateTrigger>);
    RegisterPipeHandler(this, &RenderingManagerNode::QueueAction<ConfigureRenders>);
    RegisterPipeHandler(this, &RenderingManagerNode::QueueAction<SetPinnedTrigger>);
    RegisterPipeHandler(this, &RenderingManagerNode::QueueAction<SetMaxTriggerId>);
    RegisterPipeHandler(this, &RenderingManagerNode::HandleAnalyzerRenderResultData);
    RegisterPipeHandler(this, &RenderingManagerNode::HandleAnalyzerTriggerResultData);
    RegisterPipeHandler(this, &RenderingManagerNode::HandleMeasurementsResultData);

    mRenderTaskExecutor = injector.Get<TaskExecutorProvider>()->GetRenderExecutor();
    mDataCollectionManager = injector.Get<DataCollectionManager>();
    // The clock is optional, so its presence is asked for first; the executor provider and the
    // data collection manager are fetched without such a test.
    if (injector.Has<RenderSteadyClock>()) {
        mSteadyClock = injector.Get<RenderSteadyClock>();
    }

    KernelConfiguration configuration;
    configuration.inputs["events-in"] = KernelPortSpec{1, {}};
    configuration.inputs["analyzer-render-responses"] = KernelPortSpec{0, {}};
    configuration.inputs["measurement-render-responses"] = KernelPortSpec{1, {}};
    configuration.inputs["trigger-events-in"] = KernelPortSpec{0, {}};
    // HandleMeasurementsResultData sends to this port by the same string, so the two must be
    // changed together.
    configuration.outputs["frame-out"] = KernelPortSpec{1, {}};
    configuration.outputs["analyzer-render-requests"] = KernelPortSpec{0, {}};
    configuration.outputs["measurement-render-requests"] = KernelPortSpec{1, {}};
    return configuration;
}

std::shared_ptr<Tasks::TaskExecutor> RenderingManagerNode::GetTaskExecutor(DependencyInjector& injector)
{
    // The same provider call as in Initialize, so the node's own executor is the one stored for
    // its render tasks.
    return injector.Get<TaskExecutorProvider>()->GetRenderExecutor();
}

void RenderingManagerNode::HandleAnalyzerRenderResultData(const std::string& /*port*/, uint64_t pipeIndex,
                                                          std::shared_ptr<const AnalyzerRenderResultData> result)
{
    // The test for a render in progress comes first because the id comparison dereferences it.
    // Answers to an earlier render fail the comparison and are ignored.
    if (!mInProgressRender || result->mId != mInProgressRender->mId) {
        return;
    }
    // The first answer of the render stays.
    mAnalyzerRenderResults.emplace(pipeIndex, std::move(result));
    CheckRenderCompletion();
}

void RenderingManagerNode::HandleAnalyzerTriggerResultData(const std::string& /*port*/, uint64_t /*pipeIndex*/,
                                                           std::shared_ptr<const AnalyzerTriggerResultData> result)
{
    // The earliest unhandled trigger wins: with 7 s pending, a result for 9 s changes nothing.
    // ApplyFrameStartView clears the pending time when the follow mode changes.
    if (!mPendingAnalyzerTriggerTime) {
        mPendingAnalyzerTriggerTime = result->mTriggerTime;
    }
}

void RenderingManagerNode::HandleMeasurementsResultData(const std::string& /*port*/, uint64_t /*pipeIndex*/,
                                                        std::shared_ptr<const MeasurementsResultData> results)
{
    // The measurement node always answers complete, and only the pending
    // request; anything else is dropped rather than trusted.
    if (!results->mResult.mComplete) {
        VARNEL_LOG_WARN(Loggers::rendering__frame, "Incomplete measurement results not currently supported");
        return;
    }
    // Must precede the id comparison, which dereferences the pending measurement.
    if (!mPendingMeasurement) {
        VARNEL_LOG_WARN(Loggers::rendering__frame, "Measurement results received without a pending measurement");
        return;
    }
    if (results->mId != mPendingMeasurement->mRenderId) {
        VARNEL_LOG_WARN(Loggers::rendering__frame,
                        "Measurement results for render {} dropped: the pending measurement is for render {}",
                        results->mId, mPendingMeasurement->mRenderId);
        return;
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The stored record pairs the answer with the id and both request times of the pending
    // measurement, so it has to be filled before the reset below. Dividing by 100 turns
    // nanoseconds into units of 100 ns: one millisecond becomes 10,000.
    mMeasurementResults = ReceivedMeasurement{
        mPendingMeasurement->mRenderId, mPendingMeasurement->mRequestTime,
        static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100),
        std::move(results), mPendingMeasurement->mRequestSteadyTime};
    mPendingMeasurement.reset();
    std::shared_ptr<RenderedFrameData> frame = BuildDeltaFrame();
    // The node keeps a reference to the very frame it sends; after the move below the local
    // pointer is empty.
    mLastFrame = frame;
    SendPipeData("frame-out", std::move(frame));
}

void RenderingManagerNode::CancelActiveAnimation()
{
    // Callers need not check whether an animation is running, as this does nothing without one.
    // The view state is not touched here, so cancelling does not put back an earlier view.
    if (!mRunningAnimation) {
        return;
    }
    mRunningAnimation->mInterpolation.reset();
    mRunningAnimation->mAnimation.reset();
    mRunningAnimation.reset();
}

ChannelDataIntervals RenderingManagerNode::CollectChannelDataIntervals() const
{
    // The qualifier is needed: inside the class the plain name finds this member and not the free
    // function. The channel lists come from the stored frame configuration, so that must be up to
    // date before the call.
    return Graph::CollectChannelDataIntervals(*mDataCollectionManager, mFrameConfiguration.mDigitalChannelsToRender,
                                              mFrameConfiguration.mAnalogChannelsToRender,
                                              mFrameConfiguration.mWaveformChannelsToRender, mAnalyzerApis);
}

std::optional<ChannelDataIntervals> RenderingManagerNode::ApplyFrameStartView(const FrameStartEvent& event)
{
    // Both checks run before any member is written, so a refused event leaves the configuration,
    // view and animation as they were. The empty result tells the caller of the refusal.
    if (!std::isfinite(event.mCSSPixelWidth) || event.mCSSPixelWidth < 0) {
        VARNEL_LOG_ERROR(Loggers::rendering__frame, "CSS pixel width is not finite or is negative: {}",
                         event.mCSSPixelWidth);
        return std::nullopt;
    }
    if (!std::isfinite(event.mPhysicalPixelRatio) || event.mPhysicalPixelRatio < 0) {
        VARNEL_LOG_ERROR(Loggers::rendering__frame, "Physical pixel ratio is not finite or is negative: {}",
                         event.mPhysicalPixelRatio);
        return std::nullopt;
    }

    // Saved before the configuration is overwritten, or the comparison further down would never
    // see a change.
    const FollowViewMode previousFollowMode = mFrameConfiguration.mFollowViewMode;
    mFrameConfiguration = event.mFrameConfiguration;
    // A changed width or time bound ends the running animation before the new values are stored;
    // an event that repeats both lets it go on.
    if (event.mLowerBoundOfMaxTimeSecPerCSSPixel != mLowerBoundOfMaxTimeSecPerCSSPixel ||
        event.mCSSPixelWidth != mViewState.mCSSPixelWidth) {
        CancelActiveAnimation();
        mLowerBoundOfMaxTimeSecPerCSSPixel = event.mLowerBoundOfMaxTimeSecPerCSSPixel;
        mViewState.mCSSPixelWidth = event.mCSSPixelWidth;
    }
    // A trigger time that arrived under the old follow mode must not move the view under the new
    // one.
    if (mFrameConfiguration.mFollowViewMode != previousFollowMode) {
        CancelActiveAnimation();
        mPendingAnalyzerTriggerTime.reset();
    }

    ChannelDataIntervals intervals = CollectChannelDataIntervals();
    // The last interval goes in as the previous one, which keeps the end from moving backwards
    // between frames. When no channel has data the interval falls back to the default, and the
    // held end is lost with it.
    mDisplayableInterval =
        CalculateDisplayableInterval(intervals, mFrameConfiguration, mDisplayableInterval).value_or(GraphInterval{});
    // The same calculation without the waveform entries, held against its own previous value, so
    // waveform data cannot stretch or hold back this interval. The copy leaves the full set intact
    // for the return.
    ChannelDataIntervals renderable;
    for (const auto& [key, interval] : intervals) {
        if (key.mKind != ChannelDataKind::Waveform) {
            renderable.emplace(key, interval);
        }
    }
    mRenderableInterval = CalculateDisplayableInterval(std::move(renderable), mFrameConfiguration,
                                                       mRenderableInterval)
                              .value_or(GraphInterval{});

    // The limits depend on both the time scale and the interval, so they are renewed on every
    // frame start, after the interval. The view's own values are then set again under the new
    // limits.
    mViewLimits = CalculateViewLimits(GetViewLimitConfiguration(mFrameConfiguration), mViewState.mTimeScaleSeconds,
                                      mDisplayableInterval);
    SetLeftEdgeAndTimeScale(mViewState.mLeftEdgeTime, mViewState.mTimeScaleSeconds);

    // Actions come before the animation step, so a cancel queued since the last frame is processed
    // before the animation can advance once more.
    ProcessPendingActions();
    AdvanceAnimation(event.mStartTimestamp.count());
    // The full set collected above, waveform channels included, so the caller can go on with the
    // same data ends that the limits were built from.
    return intervals;
}

} // namespace Varnel::Graph
