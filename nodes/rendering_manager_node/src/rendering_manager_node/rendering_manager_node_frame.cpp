/*
 * Turns a frame-start event into a delta frame for the current view and, where needed, one new
 * render. An event is checked and applied to the view first; the delta frame goes out even while a
 * render is in flight, but following and starting a render wait until none is. The follow methods
 * do not move the view themselves: they leave a target in mPendingNavigation, which
 * StartRenderIfChanged uses for the left edge and hands to the render it starts. That method
 * compares the new parameters with mLastCompletedRender to decide whether rendering is needed, and
 * on the way lets RequestMeasurements ask for the measurements of the last completed render.
 */
#include "rendering_manager_node/rendering_manager_node.h"

#include "rendering_manager_node/newest_ready_trigger.h"
#include "rendering_manager_node/render_steady_clock.h"

#include "measurement_node/measurement_node_messages.h"
#include "mso_oscilloscope_instrument_node/mso_oscilloscope_instrument_node.h"
#include "session/data_collection_manager.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>
#include <utility>

namespace Varnel::Graph {
namespace {

// The widest render the renderers take.
constexpr double kMaxPhysicalPixelWidth = 65536.0;
// The largest time scale, time-scale bound and reserved time scale an event
// may carry.
constexpr double kMaxEventSeconds = 1e10;
// The least time between the request of the measurements shown and the next.
constexpr std::chrono::milliseconds kMeasurementRequestGap(200);

// An enum object can hold a number that none of its enumerators has, so the value is searched for
// in the reflected list instead of being trusted by its type.
template <ReflectedEnum E>
bool IsNamed(E value)
{
    const auto& values = EnumReflection<E>::kValues;
    return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

template <ReflectedEnum E>
bool CheckMode(E value, std::string_view member)
{
    if (IsNamed(value)) {
        return true;
    }
    VARNEL_LOG_ERROR(Loggers::rendering__frame, "Frame configuration refused: {} is out of range: {}", member,
                     static_cast<int64_t>(value));
    return false;
}

// The caller works out inRange beforehand. The separate finite test matters for one-sided ranges:
// infinity satisfies wait >= 0 and is refused only here.
bool CheckNumber(double value, bool inRange, std::string_view member)
{
    if (std::isfinite(value) && inRange) {
        return true;
    }
    VARNEL_LOG_ERROR(Loggers::rendering__frame, "Frame configuration refused: {} is out of range: {}", member,
                     value);
    return false;
}

bool CheckFrameConfiguration(const FrameConfiguration& configuration)
{
    const double minFsr = configuration.mMinFsrSeconds;
    const double maxFsr = configuration.mMaxFsrSeconds;
    const double share = configuration.mMinAllowedDataWhenDataLimited;
    const double reserved = configuration.mReservedFsrWhenDataLimited;
    const double wait = configuration.mMaxWaitSecondsForDataOnAllChannels;
    // The chain stops at the first failure, so one refused configuration logs one member. maxFsr
    // is measured against minFsr, so equal bounds are accepted and fix the time scale.
    return CheckMode(configuration.mFollowViewMode, "followViewMode") &&
           CheckMode(configuration.mWaveformRenderMode, "waveformRenderMode") &&
           CheckMode(configuration.mPanLimitMode, "panLimitMode") &&
           CheckMode(configuration.mZoomLimitMode, "zoomLimitMode") &&
           CheckNumber(minFsr, minFsr > 0 && minFsr <= kMaxEventSeconds, "minFsrSeconds") &&
           CheckNumber(maxFsr, maxFsr >= minFsr && maxFsr <= kMaxEventSeconds, "maxFsrSeconds") &&
           CheckNumber(share, share > 0 && share <= 1, "minAllowedDataWhenDataLimited") &&
           CheckNumber(reserved, reserved > 0 && reserved <= kMaxEventSeconds, "reservedFsrWhenDataLimited") &&
           CheckNumber(wait, wait >= 0, "maxWaitSecondsForDataOnAllChannels");
}

// System-clock 100-ns ticks since 1970, as measurement times are reported.
int64_t SystemTicks()
{
    // One tick is 100 ns, so the division drops the remainder: 1234 ns gives 12 ticks.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100);
}

// Returns a copy, so a caller may pass a temporary, as FollowLatestData does.
GraphTime Later(const GraphTime& a, const GraphTime& b)
{
    return a < b ? b : a;
}

} // namespace

bool RenderingManagerNode::CheckFrameStartEvent(const FrameStartEvent& event) const
{
    const double ratio = event.mPhysicalPixelRatio;
    if (!std::isfinite(ratio) || ratio < 0) {
        VARNEL_LOG_ERROR(Loggers::rendering__frame, "Physical pixel ratio is not finite or is negative: {}", ratio);
        return false;
    }
    const double width = event.mCSSPixelWidth;
    if (!std::isfinite(width) || width < 0) {
        VARNEL_LOG_ERROR(Loggers::rendering__frame, "CSS pixel width is not finite or is negative: {}", width);
        return false;
    }
    // Both factors are known to be finite and not negative by now. A width of 1920 at ratio 2
    // gives 3840 and passes; 40000 at ratio 2 gives 80000 and is refused. Zero passes here and is
    // stopped later, when StartRenderIfChanged finds the view too narrow.
    if (width * ratio > kMaxPhysicalPixelWidth) {
        VARNEL_LOG_ERROR(Loggers::rendering__frame, "Physical pixel width is above 65536: {}", width * ratio);
        return false;
    }
    if (!std::isfinite(event.mStartTimestamp.count())) {
        VARNEL_LOG_ERROR(Loggers::rendering__frame, "Start timestamp is not finite: {}", event.mStartTimestamp.count());
        return false;
    }
    const std::optional<double>& bound = event.mLowerBoundOfMaxTimeSecPerCSSPixel;
    if (bound && (!std::isfinite(*bound) || *bound > kMaxEventSeconds)) {
        VARNEL_LOG_ERROR(Loggers::rendering__frame,
                         "Lower bound of the time scale per CSS pixel is not finite or is above 10000000000 s: {}",
                         *bound);
        return false;
    }
    return CheckFrameConfiguration(event.mFrameConfiguration);
}

void RenderingManagerNode::HandleFrameStartEvent(const std::string& /*port*/, uint64_t /*pipeIndex*/,
                                                 std::shared_ptr<const FrameStartEvent> event)
{
    if (!CheckFrameStartEvent(*event)) {
        return;
    }
    // Without intervals the event ends here, with neither a delta frame nor a render.
    std::optional<ChannelDataIntervals> intervals = ApplyFrameStartView(*event);
    if (!intervals) {
        return;
    }
    // Sent before the in-flight test, so view changes still reach the output while a render is
    // running.
    SendDeltaFrameIfChanged(*event);
    // The render in flight keeps its id and its results; the next event after
    // its completion starts the next render.
    if (mInProgressRender) {
        return;
    }
    // Must come first: StartRenderIfChanged reads the target that following may leave in
    // mPendingNavigation.
    FollowView();
    StartRenderIfChanged(*event, std::move(*intervals));
}

void RenderingManagerNode::SendDeltaFrameIfChanged(const FrameStartEvent& event)
{
    // The test for a missing last frame stands first because the later terms dereference it.
    const bool changed = !mLastFrame || mViewState != mLastFrame->mViewState || mActiveAnimation ||
                         mMaxTrigger != mLastFrame->mMaxTrigger || event.mForceDraw;
    if (!changed) {
        return;
    }
    std::shared_ptr<RenderedFrameData> frame = BuildDeltaFrame();
    frame->mTriggeringFrameStartEvent = event.mId;
    // Stored before the send, which moves the pointer away. mLastFrame and the receiver share the
    // same frame object.
    mLastFrame = frame;
    SendPipeData("frame-out", std::move(frame));
}

// Each listed mode may replace mPendingNavigation; in other modes a target that is already pending
// stays as it is.
void RenderingManagerNode::FollowView()
{
    switch (mFrameConfiguration.mFollowViewMode) {
    case FollowViewMode::LatestTrigger:
        FollowLatestTrigger();
        break;
    case FollowViewMode::LatestAnalyzerTrigger:
        FollowLatestAnalyzerTrigger();
        break;
    case FollowViewMode::LatestData:
        FollowLatestData();
        break;
    default:
        break;
    }
}

// Looks for the newest trigger that is ready to show. One newer than the current trigger becomes
// the maximum trigger and the navigation target; one that is already the maximum only has its
// details refreshed. If neither moves the view, it is sent back to the maximum trigger when it
// shows a different one.
void RenderingManagerNode::FollowLatestTrigger()
{
    const TriggerInfo& current = mLastCompletedRender.mCurrentTrigger;
    const bool placeholder = current.mType == TriggerInfoType::Placeholder;

    // The whole stores: the newest trigger may lie beyond the maximum one.
    const TriggerRange range = GetTriggerRange(*mDataCollectionManager->GetTriggerDataCollection(), std::nullopt);
    std::vector<std::shared_ptr<WaveformDataCollection>> stores;
    // A channel without a waveform store is skipped, so the context covers only channels that have
    // one.
    for (const DataId& channel : mFrameConfiguration.mWaveformChannelsToRender) {
        if (auto store = mDataCollectionManager->Find_Waveform(channel)) {
            stores.push_back(std::move(store));
        }
    }
    const WaveformContext context = GetWaveformContext(stores, std::nullopt);

    // Before any trigger has been shown the current trigger is a placeholder
    // at time zero, which says nothing about where the view is: a first
    // trigger goes to the middle of the view.
    const double fsr = mViewState.mTimeScaleSeconds;
    // An empty left edge leaves the position to TargetLeftEdge. For a first trigger at 10 s in a 2
    // s view the left edge is given as 9 s.
    const auto target = [placeholder, fsr](const TriggerInfo& trigger) {
        const std::optional<GraphTime> left =
            placeholder ? std::optional<GraphTime>(trigger.mTriggerTime - 0.5 * fsr) : std::nullopt;
        return TriggerTarget{trigger, left};
    };
    ReadyTriggerLimits limits;
    if (!placeholder) {
        limits.mReferenceTime = current.mTriggerTime;
    }
    // Distance from the left edge to the trigger: a current trigger at 10 s with the left edge at
    // 8.5 s gives 1.5 s. The first trigger uses half the view, matching the left edge chosen in
    // target.
    limits.mOffsetSeconds = placeholder ? 0.5 * fsr : current.mTriggerTime - mViewState.mLeftEdgeTime;
    limits.mTimeScaleSeconds = fsr;
    limits.mDisplayableEnd = mDisplayableInterval.mEnd;
    limits.mRenderableEnd = mRenderableInterval.mEnd;
    limits.mMinConfigurationCallId = mFrameConfiguration.mMinWaveformConfigurationCallIdForNewTriggers;
    // A one-shot oscilloscope shows only triggers of its latest configuration.
    if (mOscilloscopeApi) {
        const std::optional<OscilloscopeConfiguration> configuration = mOscilloscopeApi->GetCurrentConfiguration();
        if (configuration &&
            configuration->mTriggerConfiguration.mMode == TriggerConfiguration::TriggerMode::OneShot) {
            limits.mExpectedConfigurationCallId = mOscilloscopeApi->GetLastConfigurationCallId();
        }
    }
    // The search floor is the smaller of the current and maximum ids: current 12 and maximum 9
    // give 9. Without a current id no floor is set.
    if (!placeholder && current.mTriggerId) {
        uint64_t floor = *current.mTriggerId;
        if (mMaxTrigger && mMaxTrigger->mMaxTriggerId < floor) {
            floor = mMaxTrigger->mMaxTriggerId;
        }
        limits.mLowestTriggerId = floor;
    }

    const std::optional<NewestReadyTrigger> candidate = FindNewestReadyTrigger(range, context, limits);
    if (candidate && candidate->mTrigger.mTriggerId) {
        const uint64_t id = *candidate->mTrigger.mTriggerId;
        // Only a higher id moves the view, so finding the trigger already shown does not start a
        // navigation on every event.
        if (placeholder || !current.mTriggerId || *current.mTriggerId < id) {
            mMaxTrigger = MaxTriggerInfo{id, candidate->mTrigger.mConfigurationCallId, candidate->mIsComplete};
            // Alternative 0 of the variant is the trigger target, the one StartRenderIfChanged
            // asks for with get_if<0>.
            mPendingNavigation.emplace(std::in_place_index<0>, target(candidate->mTrigger));
            return;
        }
        // The same trigger can be found again with a changed state, so its call id and
        // completeness are updated without navigating.
        if (mMaxTrigger && mMaxTrigger->mMaxTriggerId == id) {
            mMaxTrigger->mConfigurationCallId = candidate->mTrigger.mConfigurationCallId;
            mMaxTrigger->mIsComplete = candidate->mIsComplete;
        }
    }

    // The view goes back to the maximum trigger while it still exists.
    if (mMaxTrigger && current.mTriggerId != mMaxTrigger->mMaxTriggerId) {
        const TriggerPosition found = range.mReader->FindById(mMaxTrigger->mMaxTriggerId);
        if (found != range.mReader->End()) {
            mPendingNavigation.emplace(std::in_place_index<0>, target(MakeTriggerInfo(**found, &context)));
        }
    }
}

// Moves to the waiting analyzer hit once enough data lies behind the left edge it would give.
// Until then the hit stays pending and is tried again on a later call.
void RenderingManagerNode::FollowLatestAnalyzerTrigger()
{
    const TriggerInfo& current = mLastCompletedRender.mCurrentTrigger;
    const bool placeholder = current.mType == TriggerInfoType::Placeholder;
    const double fsr = mViewState.mTimeScaleSeconds;
    if (mPendingAnalyzerTriggerTime) {
        const GraphTime waiting = *mPendingAnalyzerTriggerTime;
        // A first hit goes to the middle of the view; later ones keep the
        // view's offset from the current trigger.
        const GraphTime left =
            placeholder ? waiting - 0.5 * fsr : waiting + (mViewState.mLeftEdgeTime - current.mTriggerTime);
        // Either the whole view or more than 0.1 s from its left edge must be displayable. With
        // left at 10 s, a 2 s view and data up to 10.5 s, 12 < 10.5 fails but 10.1 < 10.5 holds,
        // so the view moves. For views shorter than 0.1 s the first test is the easier one to
        // meet.
        const GraphTime& end = mDisplayableInterval.mEnd;
        if (left + fsr < end || left + 0.1 < end) {
            VARNEL_LOG_DEBUG(Loggers::rendering__frame, "Setting next trigger: {}", true);
            mPendingAnalyzerTriggerTime.reset();
            // Only the time and type are filled in, because a pending hit is known by its time
            // alone.
            TriggerInfo trigger;
            trigger.mTriggerTime = waiting;
            trigger.mType = TriggerInfoType::Real;
            mPendingNavigation.emplace(std::in_place_index<0>, TriggerTarget{trigger, left});
            return;
        }
    }
    // Until a first hit has been shown, the view follows the data, also while a hit is waiting for
    // enough of it.
    if (placeholder) {
        FollowLatestData();
    }
}

void RenderingManagerNode::FollowLatestData()
{
    // The newest data at 95% of the view's width.
    const GraphTime left = Later(mDisplayableInterval.mBegin,
                                 mDisplayableInterval.mEnd - 0.95 * mViewState.mTimeScaleSeconds);
    // Alternative 2 is a bare left edge. It names no trigger, so the current trigger is chosen by
    // the other rules in StartRenderIfChanged.
    mPendingNavigation.emplace(std::in_place_index<2>, left);
}

// Works out the interval, width and triggers of the next render and starts it only if something
// differs from the last completed one. The intervals come by value because they are clipped here
// and then moved into the render.
void RenderingManagerNode::StartRenderIfChanged(const FrameStartEvent& event, ChannelDataIntervals intervals)
{
    const RenderParams& last = mLastCompletedRender;
    const std::shared_ptr<TriggerDataCollection> triggers = mDataCollectionManager->GetTriggerDataCollection();

    // Checked before the pinned trigger is used below, so a pin whose trigger has left the store
    // can neither become the current trigger nor be recorded in a new render.
    if (mPinnedTrigger) {
        VARNEL_ASSERT(mPinnedTrigger->mTriggerId.has_value(), "Pinned trigger should have an ID");
        const TriggerDataCollection::Reader reader = triggers->GetReader();
        if (reader.FindById(*mPinnedTrigger->mTriggerId) == reader.End()) {
            VARNEL_LOG_INFO(Loggers::rendering__frame, "Pinned trigger not found, clearing");
            mPinnedTrigger.reset();
        }
    }

    // The rendered interval: the view, or where the pending target moves it.
    const GraphTime left = mPendingNavigation ? TargetLeftEdge(*mPendingNavigation) : mViewState.mLeftEdgeTime;
    const double fsr = mViewState.mTimeScaleSeconds;
    const double width = mViewState.mCSSPixelWidth;
    // Points into mPendingNavigation, so it must not be used after that is reset further down. It
    // is null for targets that are not triggers.
    const TriggerTarget* triggerTarget = mPendingNavigation ? std::get_if<0>(&*mPendingNavigation) : nullptr;
    const GraphTime right = left + fsr;

    // A trigger whose waveform is not retrieved yet is shown up to the end of
    // the other channels' data.
    GraphTime renderableEnd = mDisplayableInterval.mEnd;
    const TriggerInfo& lastCurrent = last.mCurrentTrigger;
    if (mFrameConfiguration.mFollowViewMode == FollowViewMode::LatestTrigger && lastCurrent.mTriggerId &&
        !lastCurrent.mWaveformId) {
        const TriggerDataCollection::Reader reader = triggers->GetReader();
        const TriggerPosition found = reader.FindById(*lastCurrent.mTriggerId);
        if (found != reader.End() && std::holds_alternative<Waveform_DataUnavailable>((*found)->mWaveform)) {
            VARNEL_LOG_DEBUG(Loggers::rendering__frame,
                             "Using deferred retrieval unavailable renderable interval end for adjusting physical "
                             "pixel width");
            renderableEnd = mRenderableInterval.mEnd;
        }
    }

    // Only the columns up to the renderable end are rendered.
    const double ratio = event.mPhysicalPixelRatio;
    // A view 1000 CSS pixels wide over 10 s has 0.01 s per pixel. If it ends at 20 s and the data
    // at 17 s, 300 pixels are cut, leaving 700, or 1400 physical pixels at ratio 2. At least one
    // CSS pixel is kept even when the view lies wholly beyond the data.
    double physicalWidth = width * ratio;
    if (right > renderableEnd) {
        physicalWidth = std::max(1.0, width - (right - renderableEnd) / (fsr / width)) * ratio;
    }

    // The implicit trigger: the one nearest to the middle of the interval.
    std::optional<TriggerInfo> implicit;
    {
        const WaveformContext context = ViewWaveformContext();
        const TriggerRange range = ViewTriggerRange();
        if (const auto found = FindImplicitTrigger(context, range, left + 0.5 * fsr)) {
            const TriggerData& trigger = **found->mTrigger;
            TriggerInfo info;
            info.mTriggerTime = trigger.mTime;
            info.mType = trigger.mIsReal ? TriggerInfoType::Real : TriggerInfoType::Timeout;
            // A trigger found without a waveform chunk keeps an empty waveform id.
            if (found->mChunk) {
                info.mWaveformId = (*found->mChunk)->mWaveformId;
                info.mConfigurationCallId = (*found->mChunk)->mConfigurationCallId;
            }
            info.mTriggerId = trigger.mId;
            implicit = info;
        }
    }
    const std::optional<uint64_t> implicitId = implicit ? implicit->mTriggerId : std::nullopt;

    // Stays empty unless one single waveform is to be drawn. Then the trigger being navigated to
    // comes first, next the one last shown, and last the implicit one.
    std::optional<uint64_t> waveformTriggerId;
    if (mFrameConfiguration.mWaveformRenderMode == WaveformRenderMode::Single) {
        if (triggerTarget && triggerTarget->mTrigger.mTriggerId) {
            waveformTriggerId = triggerTarget->mTrigger.mTriggerId;
        } else if (lastCurrent.mTriggerId) {
            waveformTriggerId = lastCurrent.mTriggerId;
        } else {
            waveformTriggerId = implicitId;
        }
    }

    // In order: the navigation target, the last trigger while following the latest one, the pin,
    // the implicit trigger, and the last trigger again. While following, neither a pin nor a
    // trigger nearer to the middle takes over.
    TriggerInfo current;
    if (triggerTarget) {
        current = triggerTarget->mTrigger;
    } else if (mFrameConfiguration.mFollowViewMode == FollowViewMode::LatestTrigger) {
        current = lastCurrent;
    } else if (mPinnedTrigger) {
        current = *mPinnedTrigger;
    } else if (implicit) {
        current = *implicit;
    } else {
        current = lastCurrent;
    }
    const TriggerInfo newImplicit = implicit.value_or(current);

    // Placed before the early returns, so the last completed render gets its measurements even if
    // no new render starts.
    RequestMeasurements();

    const bool noData = intervals.empty();
    // Clipping keeps data that arrives outside the view from causing a render. For a view of 10 s
    // to 20 s, a channel growing from 0–25 s to 0–30 s is clipped to 10–20 s both times and
    // compares equal.
    const GraphInterval clip = Intersect(GraphInterval{left, right}, mDisplayableInterval);
    for (auto& [key, interval] : intervals) {
        interval = Intersect(interval, clip);
    }

    // A pending target always counts as a change, even if its left edge equals the present one,
    // because it may bring a new current trigger.
    const bool unchanged = !mPendingNavigation && last.mViewState.mLeftEdgeTime == left &&
                           last.mViewState.mTimeScaleSeconds == fsr && last.mViewState.mCSSPixelWidth == width &&
                           last.mSelectedTriggerId == waveformTriggerId &&
                           last.mPinnedTriggerAtStart == mPinnedTrigger &&
                           last.mImplicitTrigger.mTriggerId == implicitId &&
                           last.mCurrentTrigger.mTriggerId == current.mTriggerId && last.mDataIntervals == intervals &&
                           last.mConfigureRendersCount == mConfigureRendersCount;
    if (unchanged) {
        return;
    }
    // Holds because HandleFrameStartEvent returns earlier while a render is in flight; a second
    // one here would overwrite the first.
    VARNEL_ASSERT(!mInProgressRender);

    const FrameConfiguration& configuration = mFrameConfiguration;
    const bool nothingListed = configuration.mDigitalChannelsToRender.empty() &&
                               configuration.mAnalogChannelsToRender.empty() &&
                               configuration.mWaveformChannelsToRender.empty();
    // A view narrower than one physical pixel has no column to render.
    const bool tooNarrow = !(width * ratio >= 1.0) || !(physicalWidth >= 1.0);
    // Leaves mPendingNavigation set, so the target is still there for the next event.
    if (nothingListed || noData || tooNarrow) {
        return;
    }

    RenderParams render;
    render.mId = last.mId + 1;
    render.mViewState = RenderViewState{left, fsr, width};
    render.mNavigation = mPendingNavigation;
    render.mCurrentTrigger = current;
    render.mImplicitTrigger = newImplicit;
    render.mPinnedTriggerAtStart = mPinnedTrigger;
    render.mSelectedTriggerId = waveformTriggerId;
    render.mDataIntervals = std::move(intervals);
    render.mStartTime = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyNow().time_since_epoch()).count();
    render.mConfigureRendersCount = mConfigureRendersCount;
    // Copied out because render is moved from on the next line.
    const uint64_t renderId = render.mId;
    mInProgressRender = std::move(render);
    // The target now belongs to the render in flight; left as pending, it would count as a change
    // again after completion.
    mPendingNavigation.reset();

    RenderDispatchParams params;
    params.mLeftEdgeTime = left;
    params.mTimeScaleSeconds = fsr;
    params.mCssPixelWidth = width;
    params.mPhysicalPixelRatio = ratio;
    params.mPhysicalPixelWidth = physicalWidth;
    params.mWaveformTriggerId = waveformTriggerId;
    // Sent last, when mInProgressRender is already set, so whatever reacts to the requests finds
    // the render they belong to.
    DispatchRenderRequests(renderId, params);
}

// Keeps at most one request outstanding and sends none if the results held are for this render or
// a later one.
void RenderingManagerNode::RequestMeasurements()
{
    if (!mMeasurementConnected || mPendingMeasurement) {
        return;
    }
    const RenderParams& render = mInProgressRender ? *mInProgressRender : mLastCompletedRender;
    if (mMeasurementResults && mMeasurementResults->mRenderId >= render.mId) {
        return;
    }
    // The gap is measured on the steady clock, since the system clock used for the reported times
    // can be set back or forward.
    const auto steadyNow = SteadyNow();
    if (render.mCurrentTrigger.mWaveformId) {
        // If the last results were requested at 1000 ms, a call at 1150 ms returns and one at 1200
        // ms goes on. Nothing is queued; a later call tries again.
        if (mMeasurementResults && steadyNow - mMeasurementResults->mRequestSteadyTime < kMeasurementRequestGap) {
            return;
        }
        auto request = std::make_shared<MeasureRangeAllRequest>();
        request->mId = render.mId;
        request->mInterval = GraphInterval{render.mViewState.mLeftEdgeTime,
                                           render.mViewState.mLeftEdgeTime + render.mViewState.mTimeScaleSeconds};
        request->mWaveformId = render.mCurrentTrigger.mWaveformId;
        mPendingMeasurement = PendingMeasurement{render.mId, SystemTicks(), steadyNow};
        SendPipeDataToIndex("measurement-render-requests", 0, std::move(request));
        return;
    }

    // Nothing to measure: an empty result drops the stale measurements at once.
    auto empty = std::make_shared<MeasurementsResultData>();
    // Carrying the render's id makes the test at the top return next time, so the empty result is
    // sent once per render.
    empty->mId = render.mId;
    empty->mResult.mComplete = true;
    // Times of an earlier result are carried over, so the 200 ms gap still counts from that
    // request and clearing the measurements does not delay the next real one.
    const int64_t sentAt = mMeasurementResults ? mMeasurementResults->mRequestTime : SystemTicks();
    const auto steadySentAt = mMeasurementResults ? mMeasurementResults->mRequestSteadyTime : steadyNow;
    mMeasurementResults = ReceivedMeasurement{render.mId, sentAt, sentAt, std::move(empty), steadySentAt};
    // Built after mMeasurementResults is replaced, and sent directly because the delta frame of
    // this event has already been handled.
    std::shared_ptr<RenderedFrameData> frame = BuildDeltaFrame();
    mLastFrame = frame;
    SendPipeData("frame-out", std::move(frame));
}

// Both the request gap and the start time of a render are read through here, so a clock in
// mSteadyClock governs them together.
std::chrono::steady_clock::time_point RenderingManagerNode::SteadyNow() const
{
    return mSteadyClock ? mSteadyClock->Now() : std::chrono::steady_clock::now();
}

} // namespace Varnel::Graph
