#pragma once

// The rendering manager node ("Varnel::Graph::RenderingManagerNode"): keeps
// the view of one waveform viewer. It queues the actions that arrive and
// applies them at the next frame start, takes analyzer render results,
// analyzer trigger times and measurement results, tracks the analyzer,
// oscilloscope and measurement nodes that feed it, derives the channels' data
// intervals and the view limits each frame, and pans, zooms and animates the
// view within them.
//
// Every handler, the frame start and the connection hooks run on the node's
// mailbox, which is the single thread of the render executor
// ("RenderTaskWorker"); the members need no lock. They are public because the
// render pipeline (frame start, render dispatch and completion, frame
// assembly) works on them directly; other threads never touch them.

#include "rendering_manager_node/channel_data_intervals.h"
#include "rendering_manager_node/frame_records.h"
#include "rendering_manager_node/render_view_values.h"
#include "rendering_manager_node/rendering_manager.h"
#include "rendering_manager_node/trigger_searches.h"
#include "rendering_manager_node/action_records.h"
#include "rendering_manager_node/view_animations.h"

#include "graph_data/analyzer_render_messages.h"
#include "graph_data/analyzer_trigger_messages.h"
#include "graph_data/render_messages.h"
#include "kernel/convenience_kernel.h"
#include "task_executor/task_handle.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace Varnel {
class DataCollectionManager;
} // namespace Varnel

namespace Varnel::Graph {

class AnalyzerApi;
class MeasurementNodeApi;
struct RenderFunctions;

[[nodiscard]] std::shared_ptr<const RenderFunctions> DefaultRenderFunctions();
class MeasurementsResultData;
class MsoOscilloscopeNodeApi;
class RenderSteadyClock;

// A navigation target: a trigger and, optionally, the left edge to show it at
// (otherwise the view keeps the reference trigger's offset from the left edge).
struct TriggerTarget {
    TriggerInfo mTrigger;
    std::optional<GraphTime> mLeftEdgeTime;
};

class RenderingManagerNode : public ConvenienceKernel {
public:
    // One queued action.
    using Action = std::variant<SetRenderViewState, AnimateViewStatePanPixels, AnimateViewStateToTime,
                                AnimateViewStateToRange, AnimateViewStateZoom, AnimateViewStateZoomAbsolute,
                                AnimateViewStatePanDecay, AnimateViewStatePanIndefinite, AnimateViewStateCancel,
                                NavigateTrigger, ConfigureRenders, SetPinnedTrigger, SetMaxTriggerId>;

    // Where the next render looks: 0 a current-trigger target, 1 an
    // implicit-trigger target, 2 a new left edge.
    using PendingNavigation = std::variant<TriggerTarget, TriggerTarget, GraphTime>;

    // A render task of one channel and its result, empty until delivered.
    // The result is shared into the complete frame as it is; nothing changes
    // it once delivered.
    template <typename Result>
    struct ChannelRender {
        Tasks::TaskHandle mTask;
        std::shared_ptr<Result> mResult;
    };

    // The animation moving the view. The interpolation is destroyed before
    // the animation.
    struct RunningAnimation {
        uint64_t mId = 0;
        std::unique_ptr<RenderingManager::Animation> mAnimation;
        std::unique_ptr<RenderingManager::Interpolation> mInterpolation;
    };

    // Times are system-clock 100-ns ticks since 1970, reported only; the gap
    // between requests is measured on the steady clock (mRequestSteadyTime).
    struct ReceivedMeasurement {
        uint64_t mRenderId = 0;
        int64_t mRequestTime = 0;
        int64_t mReceiveTime = 0;
        std::shared_ptr<const MeasurementsResultData> mResults;
        std::chrono::steady_clock::time_point mRequestSteadyTime;
    };

    struct PendingMeasurement {
        uint64_t mRenderId = 0;
        int64_t mRequestTime = 0;
        std::chrono::steady_clock::time_point mRequestSteadyTime;
    };

    // What one render was made for.
    struct RenderParams {
        RenderParams();

        uint64_t mId = 0;
        RenderViewState mViewState;
        // The pending navigation when the render started.
        std::optional<PendingNavigation> mNavigation;
        TriggerInfo mCurrentTrigger;
        TriggerInfo mImplicitTrigger;
        std::optional<TriggerInfo> mPinnedTriggerAtStart;
        // The trigger the render's waveforms are tied to.
        std::optional<uint64_t> mSelectedTriggerId;
        ChannelDataIntervals mDataIntervals;
        int64_t mStartTime = 0;  // steady clock, nanoseconds
        uint64_t mConfigureRendersCount = 0;
    };

    // The input of the render dispatch.
    struct RenderDispatchParams {
        GraphTime mLeftEdgeTime;
        double mTimeScaleSeconds = 0.0;
        double mCssPixelWidth = 0.0;
        double mPhysicalPixelRatio = 0.0;
        // Width, in physical pixels, of the part of the view before the end
        // of the renderable data.
        double mPhysicalPixelWidth = 0.0;
        std::optional<uint64_t> mWaveformTriggerId;
    };

    static TypeId TypeName();
    // The converters of the node's records, in this order: RenderedFrameData,
    // ConfigureRenders, FrameStartEvent, SetRenderViewState,
    // AnimateViewStatePanPixels, AnimateViewStatePanDecay,
    // AnimateViewStateToTime, AnimateViewStateToRange, AnimateViewStateZoom,
    // AnimateViewStateZoomAbsolute, AnimateViewStatePanIndefinite,
    // AnimateViewStateCancel, NavigateTrigger, SetPinnedTrigger,
    // SetMaxTriggerId.
    [[nodiscard]] static std::vector<std::unique_ptr<Converter>> GetConverters();

    RenderingManagerNode();
    // Drops the render token, then cancels every held render task (waiting
    // for a running one) before any member goes.
    ~RenderingManagerNode() override;

    // Registers the pipe handlers, takes the render executor and the
    // DataCollectionManager (VarnelException "Unable to obtain desired
    // interface" when one is missing) and declares the seven ports.
    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    // The render executor of the injector's TaskExecutorProvider.
    std::shared_ptr<Tasks::TaskExecutor> GetTaskExecutor(DependencyInjector& injector) override;

    // APIs and pipes (the graph calls these one at a time, never while the
    // node handles a message). An API that is no analyzer, oscilloscope or
    // measurement API is logged ("Unsupported API type") and dropped. The
    // graph attaches pipes only to declared ports; another port is a broken
    // invariant. Both disconnects end with the completion check, so a render
    // no longer waits for an analyzer that went away.
    void SetApi(std::shared_ptr<Api> api, uint64_t index) override;
    void ClearApi(uint64_t index) override;
    void ConnectInputPipe(std::string_view port, uint64_t pipeIndex) override;
    void DisconnectInputPipe(std::string_view port, uint64_t pipeIndex) override;
    void ConnectOutputPipe(std::string_view port, uint64_t pipeIndex) override;
    void DisconnectOutputPipe(std::string_view port, uint64_t pipeIndex) override;

    // Pipe handlers; each takes its record on any input port.
    void HandleFrameStartEvent(const std::string& port, uint64_t pipeIndex,
                               std::shared_ptr<const FrameStartEvent> event);
    // Appends a copy of the action to mPendingActions; nothing else.
    template <typename T>
    void QueueAction(const std::string& /*port*/, uint64_t /*pipeIndex*/, std::shared_ptr<const T> action)
    {
        mPendingActions.emplace_back(std::in_place_type<T>, *action);
    }
    // Keeps the first result per pipe of the render in flight, others are
    // dropped; then runs the completion check.
    void HandleAnalyzerRenderResultData(const std::string& port, uint64_t pipeIndex,
                                        std::shared_ptr<const AnalyzerRenderResultData> result);
    // Remembers the first trigger time until it is consumed.
    void HandleAnalyzerTriggerResultData(const std::string& port, uint64_t pipeIndex,
                                         std::shared_ptr<const AnalyzerTriggerResultData> result);
    // Takes the results of the pending measurement request. Results that are
    // incomplete, unrequested or for another render are dropped with a
    // warning.
    void HandleMeasurementsResultData(const std::string& port, uint64_t pipeIndex,
                                      std::shared_ptr<const MeasurementsResultData> results);

    // The view work of a frame start, in this order: checks the event's
    // widths, takes its configuration, width and time-scale bound (a change
    // of width, bound or follow mode cancels the animation), collects the
    // channel data intervals, derives the displayable and renderable
    // intervals and the view limits, re-applies the current view, applies the
    // queued actions, stores the start timestamp and advances the animation.
    // Returns the collected intervals, or nothing when the event was refused
    // (a width or pixel ratio that is not finite or is negative; logged).
    std::optional<ChannelDataIntervals> ApplyFrameStartView(const FrameStartEvent& event);

    // The intervals of the configured channels and the analyzers.
    [[nodiscard]] ChannelDataIntervals CollectChannelDataIntervals() const;

    // `requested` bounded by the time-scale limits (raised to
    // mLowerBoundOfMaxTimeSecPerCSSPixel when that is larger; the minimum wins
    // over the maximum), and never above kMaxTimeScaleSeconds. Empty, with a
    // warning, for a value that is not finite or is negative.
    [[nodiscard]] std::optional<double> BoundTimeScaleSeconds(double requested) const;
    // The one setter of the view's left edge and time scale: bounds the time
    // scale, recomputes the limits when it changed (pinning the left edge in
    // LatestData mode) and clamps the left edge (the maximum wins when the
    // limits cross), always: a computed limit at the time origin clamps too. A time scale that is not finite or is negative, or a
    // left edge beyond kMaxLeftEdgeMilliseconds, is refused with a warning
    // and the view stays.
    void SetLeftEdgeAndTimeScale(GraphTime leftEdge, double timeScaleSeconds);

    // Applies and empties mPendingActions, in arrival order.
    void ProcessPendingActions();
    void ProcessAction(const SetRenderViewState& action);
    void ProcessAction(const AnimateViewStatePanPixels& action);
    void ProcessAction(const AnimateViewStateToTime& action);
    void ProcessAction(const AnimateViewStateToRange& action);
    void ProcessAction(const AnimateViewStateZoom& action);
    void ProcessAction(const AnimateViewStateZoomAbsolute& action);
    void ProcessAction(const AnimateViewStatePanDecay& action);
    void ProcessAction(const AnimateViewStatePanIndefinite& action);
    void ProcessAction(const AnimateViewStateCancel& action);
    void ProcessAction(const NavigateTrigger& action);
    void ProcessAction(const ConfigureRenders& action);
    void ProcessAction(const SetPinnedTrigger& action);
    void ProcessAction(const SetMaxTriggerId& action);

    // Fresh readers of the session's trigger store and of the waveform stores
    // of mFrameConfiguration's waveform channels, cut at mMaxTrigger.
    [[nodiscard]] TriggerRange ViewTriggerRange() const;
    [[nodiscard]] WaveformContext ViewWaveformContext() const;
    // Sets the four navigation flags of `frame` from mLastCompletedRender.
    void AddNavigationInfoToFrame(RenderedFrameData& frame) const;

    // Starts the work of render `renderId`, which mInProgressRender already
    // holds: a task per listed channel and a trigger summary task on the
    // render executor, a request to each connected analyzer with a template.
    // A channel without a collection, or (digital, analog) whose collection
    // does not know its sampling yet, gets an empty result at once; a
    // waveform trigger id that names no stored waveform leaves the waveform
    // channels out. The previous render's tasks are not cancelled (their
    // results are dropped as stale). Ends with the completion check.
    void DispatchRenderRequests(uint64_t renderId, RenderDispatchParams params);
    // When every piece of the render in flight is in: moves the view to the
    // render's target, retires the render into mLastCompletedRender and sends
    // the complete frame on "frame-out". Otherwise nothing.
    void CheckRenderCompletion();
    // A frame with the view and the navigation state of the last completed
    // render and no render results. The caller sets its frame start event,
    // keeps it as mLastFrame and sends it.
    [[nodiscard]] std::shared_ptr<RenderedFrameData> BuildDeltaFrame() const;

    // The result handlers the render tasks queue on the mailbox. A result of
    // the render in flight (a 32-bit id matches the render id's low 32 bits)
    // is stored, replacing an earlier one of the channel, and the completion
    // check runs; any other result is dropped, an analog one with a debug
    // line. A null channel result is a broken invariant.
    void HandleDigitalRenderResult(const DataId& channel, std::shared_ptr<DigitalRenderData> result);
    void HandleAnalogRenderResult(std::shared_ptr<AnalogRenderData> result, const DataId& channel);
    void HandleWaveformRenderResult(std::shared_ptr<WaveformRenderResult> result, const DataId& channel);
    void HandleTriggerSummaryResult(std::shared_ptr<TriggerSummaryResult> result);

    // What render tasks reach the node through. The node holds the only
    // lasting reference and the tasks a weak one, so a task that runs while
    // or after the node goes does nothing.
    struct RenderToken {
        RenderingManagerNode* mNode = nullptr;
    };

    // Stores the frame's start timestamp and moves the view by the running
    // animation, reporting it in mActiveAnimation. An animation whose view
    // (or destination) leaves the usable range stops.
    void AdvanceAnimation(double frameStartTimestampMs);
    // Destroys the running animation's interpolation, then its animation.
    void CancelActiveAnimation();

    // Frame assembly (rendering_manager_node_frame.cpp). HandleFrameStartEvent
    // runs, in this order: CheckFrameStartEvent, ApplyFrameStartView,
    // SendDeltaFrameIfChanged and, without a render in flight, FollowView and
    // StartRenderIfChanged.
    //
    // False, with an error log, for an event the node refuses as a whole
    // (nothing of the node changes): a pixel ratio or CSS width that is not
    // finite or is negative, a physical width above 65536 px, a start
    // timestamp that is not finite, a time-scale bound that is not finite or
    // is above 1e10 s, a configuration mode without a name, or a
    // configuration number out of range (0 < minimum FSR <= maximum FSR <=
    // 1e10 s, data share in (0, 1], reserved FSR in (0, 1e10 s], wait not
    // negative).
    [[nodiscard]] bool CheckFrameStartEvent(const FrameStartEvent& event) const;
    // Sends a delta frame naming `event` when there is no last frame, the
    // view or the maximum trigger differ from it, an animation runs or the
    // event forces a draw.
    void SendDeltaFrameIfChanged(const FrameStartEvent& event);
    // The follow view mode's view target for the next render (LatestTrigger
    // may also raise mMaxTrigger).
    void FollowView();
    void FollowLatestTrigger();
    void FollowLatestAnalyzerTrigger();
    void FollowLatestData();
    // Starts the next render with the collected `intervals` when anything it
    // depends on changed since the last completed render, there is something
    // to render and the view is at least one physical pixel wide; asks for
    // measurements first. No render may be in flight.
    void StartRenderIfChanged(const FrameStartEvent& event, ChannelDataIntervals intervals);
    // With the measurement link and no request in flight: asks for the
    // measurements of the reference render's waveform (at most one request
    // per 0.2 s on the steady clock), or, without a waveform, stores an empty
    // result and sends a delta frame.
    void RequestMeasurements();
    // The injector's RenderSteadyClock, else std::chrono::steady_clock.
    [[nodiscard]] std::chrono::steady_clock::time_point SteadyNow() const;
    std::shared_ptr<const RenderSteadyClock> mSteadyClock;

    std::map<uint64_t, std::shared_ptr<AnalyzerApi>> mAnalyzerApis;
    std::optional<uint64_t> mOscilloscopeApiIndex;
    std::shared_ptr<MsoOscilloscopeNodeApi> mOscilloscopeApi;
    std::optional<uint64_t> mMeasurementApiIndex;
    std::shared_ptr<MeasurementNodeApi> mMeasurementApi;
    std::shared_ptr<DataCollectionManager> mDataCollectionManager;
    std::shared_ptr<Tasks::TaskExecutor> mRenderTaskExecutor;
    std::set<uint64_t> mAnalyzerResponsePipes;
    bool mMeasurementResponsesConnected = false;
    std::set<uint64_t> mAnalyzerRequestPipes;
    bool mMeasurementRequestsConnected = false;
    // Indices connected on both analyzer ports.
    std::set<uint64_t> mAnalyzerPipes;
    // Both measurement ports connected.
    bool mMeasurementConnected = false;
    uint64_t mConfigureRendersCount = 0;
    std::map<uint64_t, AnalyzerRenderRequestData> mAnalyzerRequestTemplates;
    std::unordered_map<std::string, ChannelRender<DigitalRenderData>> mDigitalRenders;
    std::unordered_map<std::string, ChannelRender<AnalogRenderData>> mAnalogRenders;
    std::unordered_map<std::string, ChannelRender<WaveformRenderResult>> mWaveformRenders;
    bool mTriggerSummaryRequested = false;
    std::set<uint64_t> mRequestedAnalyzerPipes;
    std::optional<std::shared_ptr<TriggerSummaryResult>> mTriggerSummary;
    std::map<uint64_t, std::shared_ptr<const AnalyzerRenderResultData>> mAnalyzerRenderResults;
    std::vector<Action> mPendingActions;
    std::optional<double> mLowerBoundOfMaxTimeSecPerCSSPixel;
    RenderViewState mViewState{GraphTime(), 1e-05, 300.0};
    FrameConfiguration mFrameConfiguration;
    std::optional<TriggerInfo> mPinnedTrigger;
    std::optional<MaxTriggerInfo> mMaxTrigger;
    std::optional<RunningAnimation> mRunningAnimation;
    std::optional<ActiveAnimation> mActiveAnimation;
    std::optional<GraphTime> mPendingAnalyzerTriggerTime;
    double mFrameStartTimestamp = 0.0;
    // Until the first frame start computes them: the whole range of views
    // and the default configuration's time scales.
    ViewLimits mViewLimits{GraphTime(-kMaxLeftEdgeMilliseconds, 0.0), GraphTime(kMaxLeftEdgeMilliseconds, 0.0),
                           5e-08, 500.0};
    GraphInterval mDisplayableInterval;
    GraphInterval mRenderableInterval;
    std::optional<PendingNavigation> mPendingNavigation;
    std::optional<RenderParams> mInProgressRender;
    RenderParams mLastCompletedRender;
    std::shared_ptr<const RenderedFrameData> mLastFrame;
    std::optional<ReceivedMeasurement> mMeasurementResults;
    std::optional<PendingMeasurement> mPendingMeasurement;
    // The renderers the render tasks call (render_functions.h).
    std::shared_ptr<const RenderFunctions> mRenderFunctions = DefaultRenderFunctions();
    std::shared_ptr<RenderToken> mRenderToken = std::make_shared<RenderToken>(RenderToken{this});
    // Every render task started and not yet run, superseded renders' and
    // trigger summaries' too; pruned at each dispatch, cancelled by the
    // destructor.
    std::vector<Tasks::TaskHandle> mRenderTasks;

private:
    // Runs on the mailbox once a render task is done with its render.
    using MailboxStep = std::function<void(RenderingManagerNode&)>;
    // Creates, keeps in mRenderTasks and enables a render task. On the render
    // executor it calls `render` and queues the step it returns on the
    // mailbox; when `render` throws, logs "The {kind} render of render {id}
    // failed: {what}" and queues `fallback` (an empty result) instead.
    Tasks::TaskHandle StartRenderTask(const char* kind, uint64_t renderId, std::function<MailboxStep()> render,
                                      MailboxStep fallback);
    // Moves the view to the completing render's target (mInProgressRender's
    // mNavigation), carrying a running animation along or stopping it.
    void ApplyRenderTarget();
    // Where `target` puts the view's left edge: its own left edge when it has
    // one, otherwise its trigger at the view's offset from the last completed
    // render's current (or, for an implicit target, implicit) trigger.
    [[nodiscard]] GraphTime TargetLeftEdge(const PendingNavigation& target) const;
    // The members both kinds of frame take from the view and the last
    // completed render.
    void FillFrameView(RenderedFrameData& frame) const;

    // The current trigger time: that of the last completed render.
    [[nodiscard]] GraphTime CurrentTriggerTime() const;
    // The destination of the running animation, or the view.
    [[nodiscard]] RenderViewState AnimationBaseView() const;
    // Starts (or replaces the running animation with) an animation.
    void StartAnimation(uint64_t id, std::unique_ptr<RenderingManager::Animation> animation,
                        std::unique_ptr<RenderingManager::Interpolation> interpolation);
    // The last step of the eased actions: animates from the view to `target`
    // over `durationSeconds`, or jumps there when that is not positive.
    void AnimateOrJump(uint64_t id, double durationSeconds, const RenderViewState& target);
};

} // namespace Varnel::Graph
