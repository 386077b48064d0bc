/*
 * Turns queued view actions into a new left edge and time scale, either at once or through an
 * animation advanced at each frame start. The pan, zoom and go-to actions build a target from the
 * running animation's destination, or from the view when nothing runs, and hand it to a jump or a
 * new animation. Jumps and animation steps end in SetLeftEdgeAndTimeScale, which bounds them by
 * mViewLimits; only a SetRenderViewState that ignores the limits writes mViewState directly. An
 * action that fails a check logs a warning and is dropped, and the actions after it still run. The
 * time scale is the time span of the whole view width, so dividing it by the CSS width gives
 * seconds per pixel.
 */
#include "rendering_manager_node/rendering_manager_node.h"

#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <cmath>

namespace Varnel::Graph {

namespace {

// The largest move of a left edge that can stay within the range of views.
constexpr double kMaxLeftEdgeMoveSeconds = 2.0 * static_cast<double>(kMaxLeftEdgeMilliseconds) / 1000.0;
// ln(100): a decaying pan covers its distance up to 1%.
constexpr double kLn100 = 4.605170185988092;
// In CSS pixels per second, applied in both directions: a velocity of -20000 is treated as -5000.
constexpr double kMaxDecayVelocity = 5000.0;

// `time` moved by `seconds`, or nothing (with a warning) when the move or the
// result lies outside the range of views.
std::optional<GraphTime> MoveTime(const GraphTime& time, double seconds)
{
    // The size is checked before the addition, so GraphTime arithmetic gets neither NaN nor a huge
    // number. The bound is twice the range because a legal move may go from one end of it to the
    // other; the sum still needs its own check below.
    if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxLeftEdgeMoveSeconds) {
        VARNEL_LOG_WARN(Loggers::rendering__actions, "Action refused: a move of {} s is out of range", seconds);
        return std::nullopt;
    }
    GraphTime moved = time + seconds;
    if (!IsLeftEdgeInRange(moved)) {
        VARNEL_LOG_WARN(Loggers::rendering__actions, "Action refused: time {} is out of range", moved.ToLogString());
        return std::nullopt;
    }
    return moved;
}

// False, with a warning, for a time beyond the range of views.
bool CheckTime(const GraphTime& time, std::string_view what)
{
    if (IsLeftEdgeInRange(time)) {
        return true;
    }
    VARNEL_LOG_WARN(Loggers::rendering__actions, "Action refused: {} is out of range ({} ms, {} ms)", what,
                    time.mUnixTimeMilliseconds, time.mFractionalMilliseconds);
    return false;
}

// False, with a warning, for a field that is not finite.
bool CheckFinite(double value, std::string_view what)
{
    if (std::isfinite(value)) {
        return true;
    }
    VARNEL_LOG_WARN(Loggers::rendering__actions, "Action refused: {} is not finite: {}", what, value);
    return false;
}

// False, with a warning, for a time scale that is not finite or above
// kMaxTimeScaleSeconds (a negative one is the setter's to refuse).
bool CheckTimeScale(double timeScaleSeconds)
{
    // NaN and infinity fail the first test. Negative values pass, so a caller that does not end in
    // the setter has to deal with them itself.
    if (std::isfinite(timeScaleSeconds) && timeScaleSeconds <= kMaxTimeScaleSeconds) {
        return true;
    }
    VARNEL_LOG_WARN(Loggers::rendering__actions, "Action refused: time scale {} s is out of range", timeScaleSeconds);
    return false;
}

// False, with a warning, for a view that has no width to convert pixels with.
bool CheckWidth(const RenderViewState& view)
{
    // The width is a divisor in the pixel conversions, so zero has to be refused; NaN fails the
    // comparison too.
    if (view.mCSSPixelWidth > 0 && std::isfinite(view.mCSSPixelWidth)) {
        return true;
    }
    VARNEL_LOG_WARN(Loggers::rendering__actions, "Action refused: the view is {} CSS pixels wide",
                    view.mCSSPixelWidth);
    return false;
}

// Silent, unlike the checks above, because AdvanceAnimation logs the failure together with the
// animation's id.
bool IsUsableView(const RenderViewState& view)
{
    return IsLeftEdgeInRange(view.mLeftEdgeTime) && IsTimeScaleInRange(view.mTimeScaleSeconds);
}

} // namespace

std::optional<double> RenderingManagerNode::BoundTimeScaleSeconds(double requested) const
{
    if (!std::isfinite(requested) || requested < 0) {
        VARNEL_LOG_WARN(Loggers::rendering__actions, "FSR is not finite or is negative, value is: {}", requested);
        return std::nullopt;
    }
    // With limits of 5e-08 s and 500 s, a request for 1000 s gives 500 s; if
    // mLowerBoundOfMaxTimeSecPerCSSPixel is 800, it gives 800 s.
    double upper = mViewLimits.mMaxTimeScaleSeconds;
    if (mLowerBoundOfMaxTimeSecPerCSSPixel) {
        upper = std::max(upper, *mLowerBoundOfMaxTimeSecPerCSSPixel);
    }
    // The order decides who wins when the limits cross: the maximum is applied first and the
    // minimum last.
    const double bounded = std::max(std::min(requested, upper), mViewLimits.mMinTimeScaleSeconds);
    // The limits come from the viewer's configuration; whatever they say, the
    // view's time scale stays within the range GraphTime arithmetic is fed.
    return std::clamp(bounded, 0.0, kMaxTimeScaleSeconds);
}

void RenderingManagerNode::SetLeftEdgeAndTimeScale(GraphTime leftEdge, double timeScaleSeconds)
{
    if (!std::isfinite(timeScaleSeconds) || timeScaleSeconds < 0) {
        VARNEL_LOG_WARN(Loggers::rendering__actions, "Timescale is not finite or is negative, value is: {}",
                        timeScaleSeconds);
        return;
    }
    if (!IsLeftEdgeInRange(leftEdge)) {
        VARNEL_LOG_WARN(Loggers::rendering__actions, "Left edge is out of range, value is: {} ms, {} ms",
                        leftEdge.mUnixTimeMilliseconds, leftEdge.mFractionalMilliseconds);
        return;
    }
    // Dereferencing is valid because the check at the top has already refused the values for which
    // BoundTimeScaleSeconds returns nothing.
    const double bounded = *BoundTimeScaleSeconds(timeScaleSeconds);
    // The left edge limits depend on the time scale, so they are recomputed before the left edge
    // is clamped below. With an unchanged scale the limits in mViewLimits are used as they stand.
    if (bounded != mViewState.mTimeScaleSeconds) {
        mViewState.mTimeScaleSeconds = bounded;
        mViewLimits = CalculateViewLimits(GetViewLimitConfiguration(mFrameConfiguration), bounded, mDisplayableInterval);
        if (mFrameConfiguration.mFollowViewMode == FollowViewMode::LatestData) {
            // Places the end of the data at 95% of the view width. For data from 0 s to 100 s and
            // a scale of 10 s the pin is 90.5 s. With a scale of 200 s it would be -90 s, before
            // the data, so the begin at 0 s is taken instead. Both limits get the same value,
            // which fixes the left edge whatever the caller asked for.
            GraphTime pin = mDisplayableInterval.mEnd - 0.95 * bounded;
            if (mDisplayableInterval.mBegin >= pin) {
                pin = mDisplayableInterval.mBegin;
            }
            mViewLimits.mMinLeftEdgeTime = pin;
            mViewLimits.mMaxLeftEdgeTime = pin;
        }
    }
    // The limits hold even when one of them lies at the time origin; the
    // node starts with the whole range of views instead of zero limits.
    if (leftEdge < mViewLimits.mMinLeftEdgeTime) {
        leftEdge = mViewLimits.mMinLeftEdgeTime;
    }
    // Tested after the minimum, so it has the last word: with a minimum of 10 s and a maximum of 5
    // s, the result is 5 s.
    if (mViewLimits.mMaxLeftEdgeTime < leftEdge) {
        leftEdge = mViewLimits.mMaxLeftEdgeTime;
    }
    // Data-limited limits of an odd configuration may lie beyond the range
    // of views; the view never does.
    const GraphTime lowest(-kMaxLeftEdgeMilliseconds, 0.0);
    const GraphTime highest(kMaxLeftEdgeMilliseconds, 0.0);
    if (!(leftEdge >= lowest)) {
        leftEdge = lowest;
    }
    if (!(leftEdge <= highest)) {
        leftEdge = highest;
    }
    mViewState.mLeftEdgeTime = leftEdge;
}

void RenderingManagerNode::ProcessPendingActions()
{
    // Each action sees the view and animation its predecessors left, so order matters. A
    // ProcessAction overload must not append to mPendingActions, since that could invalidate this
    // loop's iterators.
    for (const Action& action : mPendingActions) {
        std::visit([this](const auto& record) { ProcessAction(record); }, action);
    }
    mPendingActions.clear();
}

GraphTime RenderingManagerNode::CurrentTriggerTime() const
{
    // A render still in flight does not count, so trigger-relative actions refer to the trigger of
    // the last render that completed.
    return mLastCompletedRender.mCurrentTrigger.mTriggerTime;
}

RenderViewState RenderingManagerNode::AnimationBaseView() const
{
    // Parameter 1.0 is the end of the animation. Building on it lets quick inputs add up: a second
    // pan of 100 pixels during the first one aims 200 pixels from the start, not 100 pixels from
    // wherever the view happens to be.
    if (mRunningAnimation) {
        return mRunningAnimation->mAnimation->Interpolate(*this, 1.0);
    }
    return mViewState;
}

void RenderingManagerNode::StartAnimation(uint64_t id, std::unique_ptr<RenderingManager::Animation> animation,
                                          std::unique_ptr<RenderingManager::Interpolation> interpolation)
{
    // A running animation is replaced without a stop in between; the view stays where the last
    // step put it. mActiveAnimation is not updated here but by the next AdvanceAnimation.
    if (mRunningAnimation) {
        mRunningAnimation->mId = id;
        mRunningAnimation->mAnimation = std::move(animation);
        mRunningAnimation->mInterpolation = std::move(interpolation);
        return;
    }
    mRunningAnimation = RunningAnimation{id, std::move(animation), std::move(interpolation)};
}

void RenderingManagerNode::AnimateOrJump(uint64_t id, double durationSeconds, const RenderViewState& target)
{
    // Checked before anything changes, so a refused target leaves a running animation going.
    if (!CheckTime(target.mLeftEdgeTime, "the target left edge") || !CheckTimeScale(target.mTimeScaleSeconds)) {
        return;
    }
    // The animation starts at mViewState, the view as it stands, so replacing another animation
    // causes no jump. mFrameStartTimestamp still holds the previous frame start while actions are
    // processed: with frames at 1000 ms and 1016 ms, the first step is evaluated 16 ms into the
    // animation. A NaN duration fails this comparison and jumps.
    if (durationSeconds > 0) {
        StartAnimation(id, std::make_unique<RenderingManager::AnimateViewState>(mViewState, target),
                       std::make_unique<RenderingManager::EaseOut>(mFrameStartTimestamp, durationSeconds));
        return;
    }
    // Without the cancel, the AdvanceAnimation that follows in the same frame start would
    // overwrite the jump.
    CancelActiveAnimation();
    SetLeftEdgeAndTimeScale(target.mLeftEdgeTime, target.mTimeScaleSeconds);
}

void RenderingManagerNode::ProcessAction(const SetRenderViewState& action)
{
    GraphTime leftEdge;
    if (const auto* time = std::get_if<LeftEdgeTime>(&action.mLeftEdge)) {
        leftEdge = time->mLeftEdgeTime;
    } else {
        const GraphTimeDelta& offset = std::get<LeftEdgeTriggerOffset>(action.mLeftEdge).mTriggerOffset;
        const GraphTime trigger = CurrentTriggerTime();
        // Bounding both operands keeps the integer sum of milliseconds from overflowing, and the
        // negated comparison also catches a NaN fraction. The sum can still leave the range, which
        // CheckTime tests below. A trigger at 5000 ms with an offset of -200 ms gives a left edge
        // of 4800 ms.
        if (offset.mMilliseconds > kMaxLeftEdgeMilliseconds || offset.mMilliseconds < -kMaxLeftEdgeMilliseconds ||
            !(std::fabs(offset.mFractionalMilliseconds) <= static_cast<double>(kMaxLeftEdgeMilliseconds)) ||
            !IsLeftEdgeInRange(trigger)) {
            VARNEL_LOG_WARN(Loggers::rendering__actions, "Action refused: trigger offset ({} ms, {} ms) is out of range",
                            offset.mMilliseconds, offset.mFractionalMilliseconds);
            return;
        }
        leftEdge = GraphTime(trigger.mUnixTimeMilliseconds + offset.mMilliseconds,
                             trigger.mFractionalMilliseconds + offset.mFractionalMilliseconds);
    }
    if (!CheckTime(leftEdge, "the left edge") || !CheckTimeScale(action.mTimeScaleSeconds)) {
        return;
    }
    CancelActiveAnimation();
    if (!action.mIgnoreViewLimits) {
        SetLeftEdgeAndTimeScale(leftEdge, action.mTimeScaleSeconds);
        return;
    }
    // CheckTimeScale lets negative values through, and this path bypasses the setter that would
    // refuse them. The running animation has already been cancelled at this point.
    if (action.mTimeScaleSeconds < 0) {
        VARNEL_LOG_WARN(Loggers::rendering__actions, "Timescale is not finite or is negative, value is: {}",
                        action.mTimeScaleSeconds);
        return;
    }
    // Written without bounding, and mViewLimits is not recomputed for the new scale.
    mViewState.mLeftEdgeTime = leftEdge;
    mViewState.mTimeScaleSeconds = action.mTimeScaleSeconds;
}

void RenderingManagerNode::ProcessAction(const AnimateViewStatePanPixels& action)
{
    RenderViewState target = AnimationBaseView();
    if (!CheckWidth(target) || !CheckFinite(action.mDeltaCSSPixels, "deltaCSSPixels")) {
        return;
    }
    // A view of 3 s across 300 pixels has 0.01 s per pixel, so a delta of 100 moves the left edge
    // 1 s later and a negative delta moves it earlier.
    const auto left =
        MoveTime(target.mLeftEdgeTime, target.mTimeScaleSeconds / target.mCSSPixelWidth * action.mDeltaCSSPixels);
    if (!left) {
        return;
    }
    target.mLeftEdgeTime = *left;
    AnimateOrJump(action.mId, action.mDuration.count(), target);
}

namespace {

// `time` moved with the trigger it was chosen against, when that is not the
// current trigger.
std::optional<GraphTime> FollowTrigger(const GraphTime& time, const std::optional<GraphTime>& triggerRelative,
                                       const GraphTime& currentTrigger)
{
    // A time of 11 s chosen against a trigger at 10 s becomes 13 s once the current trigger is at
    // 12 s. Without a reference trigger the time is absolute.
    if (!triggerRelative || *triggerRelative == currentTrigger) {
        return time;
    }
    return MoveTime(time, currentTrigger - *triggerRelative);
}

} // namespace

void RenderingManagerNode::ProcessAction(const AnimateViewStateToTime& action)
{
    if (!CheckTime(action.mDestinationTime, "the destination time") ||
        (action.mTriggerRelative && !CheckTime(*action.mTriggerRelative, "the trigger time"))) {
        return;
    }
    RenderViewState target = AnimationBaseView();
    const auto time = FollowTrigger(action.mDestinationTime, action.mTriggerRelative, CurrentTriggerTime());
    if (!time) {
        return;
    }
    // The shift goes from the requested time back to the left edge. For a time of 10 s and a scale
    // of 4 s, the left edge is 10 s for Left, 8 s for Center and 6 s for Right.
    double shift = 0.0;
    switch (action.mDestinationPosition) {
    case DestinationPosition::Left:
        break;
    case DestinationPosition::Center:
        shift = -0.5 * target.mTimeScaleSeconds;
        break;
    case DestinationPosition::Right:
        shift = -target.mTimeScaleSeconds;
        break;
    // A value outside the enumerators is refused instead of passing as Left.
    default:
        VARNEL_LOG_WARN(Loggers::rendering__actions, "Action refused: no destination position {}",
                        static_cast<int32_t>(action.mDestinationPosition));
        return;
    }
    const auto left = MoveTime(*time, shift);
    if (!left) {
        return;
    }
    target.mLeftEdgeTime = *left;
    AnimateOrJump(action.mId, action.mDuration.count(), target);
}

void RenderingManagerNode::ProcessAction(const AnimateViewStateToRange& action)
{
    const GraphInterval& interval = action.mDestinationInterval;
    if (!CheckTime(interval.mBegin, "the destination begin") || !CheckTime(interval.mEnd, "the destination end") ||
        (action.mTriggerRelative && !CheckTime(*action.mTriggerRelative, "the trigger time"))) {
        return;
    }
    const GraphTime trigger = CurrentTriggerTime();
    // Both ends move by the same trigger distance, so the width of the range is kept.
    const auto begin = FollowTrigger(interval.mBegin, action.mTriggerRelative, trigger);
    const auto end = FollowTrigger(interval.mEnd, action.mTriggerRelative, trigger);
    if (!begin || !end) {
        return;
    }
    RenderViewState target = AnimationBaseView();
    target.mLeftEdgeTime = *begin;
    // The range fills the view exactly: 2 s to 6 s gives a left edge of 2 s and a scale of 4 s. A
    // reversed range gives a negative scale, which CheckTimeScale does not catch; on a jump the
    // setter refuses it.
    target.mTimeScaleSeconds = *end - *begin;
    AnimateOrJump(action.mId, action.mDuration.count(), target);
}

namespace {

// The left edge that keeps the time at `anchor` in place when the time scale
// goes from `from` to `to`.
std::optional<GraphTime> ZoomLeftEdge(const GraphTime& anchor, const GraphTime& left, double from, double to)
{
    // Scales the distance from anchor to left edge by the zoom ratio. With the left edge at 0 s,
    // the anchor at 3 s and a scale going from 10 s to 5 s, the new left edge is 1.5 s and the
    // anchor stays at 30% of the width. A `from` of zero makes the move non-finite, which MoveTime
    // refuses.
    return MoveTime(anchor, to / from * (left - anchor));
}

} // namespace

void RenderingManagerNode::ProcessAction(const AnimateViewStateZoom& action)
{
    RenderViewState target = AnimationBaseView();
    if (!CheckWidth(target) || !CheckFinite(action.mFixpointCSSPixels, "fixpointCSSPixels") ||
        !CheckFinite(action.mZoomFactor, "zoomFactor")) {
        return;
    }
    const double scale = target.mTimeScaleSeconds;
    const auto anchor = MoveTime(target.mLeftEdgeTime, scale / target.mCSSPixelWidth * action.mFixpointCSSPixels);
    // Bounded before the left edge is computed; otherwise a later cut of the scale would let the
    // fixpoint slide. At 400 s with factor 2 and a maximum of 500 s, the ratio used is 1.25, not
    // 2. Factors above 1 show more time, and a product that is negative or overflows is refused.
    const auto bounded = BoundTimeScaleSeconds(scale * action.mZoomFactor);
    if (!anchor || !bounded) {
        return;
    }
    const auto left = ZoomLeftEdge(*anchor, target.mLeftEdgeTime, scale, *bounded);
    if (!left) {
        return;
    }
    target.mLeftEdgeTime = *left;
    target.mTimeScaleSeconds = *bounded;
    AnimateOrJump(action.mId, action.mDuration.count(), target);
}

void RenderingManagerNode::ProcessAction(const AnimateViewStateZoomAbsolute& action)
{
    RenderViewState target = AnimationBaseView();
    if (!CheckWidth(target) || !CheckFinite(action.mFixpointCSSPixels, "fixpointCSSPixels") ||
        !CheckTimeScale(action.mTimeScaleSeconds)) {
        return;
    }
    const double scale = target.mTimeScaleSeconds;
    const auto anchor = MoveTime(target.mLeftEdgeTime, action.mFixpointCSSPixels / target.mCSSPixelWidth * scale);
    // Same order as in the relative zoom: the left edge has to be derived from the scale that will
    // really be applied.
    const auto bounded = BoundTimeScaleSeconds(action.mTimeScaleSeconds);
    if (!anchor || !bounded) {
        return;
    }
    const auto left = ZoomLeftEdge(*anchor, target.mLeftEdgeTime, scale, *bounded);
    if (!left) {
        return;
    }
    target.mLeftEdgeTime = *left;
    target.mTimeScaleSeconds = *bounded;
    AnimateOrJump(action.mId, action.mDuration.count(), target);
}

void RenderingManagerNode::ProcessAction(const AnimateViewStatePanDecay& action)
{
    RenderViewState target = AnimationBaseView();
    if (!CheckWidth(target) || !CheckFinite(action.mCSSPixelVelocity, "cSSPixelVelocity")) {
        return;
    }
    if (!(std::isfinite(action.mTimeConstant) && action.mTimeConstant > 0)) {
        VARNEL_LOG_WARN(Loggers::rendering__actions, "Action refused: time constant {} s is not positive and finite",
                        action.mTimeConstant);
        return;
    }
    const double velocity = std::clamp(action.mCSSPixelVelocity, -kMaxDecayVelocity, kMaxDecayVelocity);
    // The whole distance is fixed up front: at 0.01 s per pixel, a velocity of 1000 and a time
    // constant of 0.5 s, the left edge moves about 23 s. Decay then only determines how the view
    // approaches that target.
    const auto left = MoveTime(target.mLeftEdgeTime, target.mTimeScaleSeconds / target.mCSSPixelWidth * kLn100 *
                                                         action.mTimeConstant * velocity);
    if (!left) {
        return;
    }
    target.mLeftEdgeTime = *left;
    // This action does not go through AnimateOrJump, so it makes the time scale check itself;
    // MoveTime has already checked the left edge.
    if (!CheckTimeScale(target.mTimeScaleSeconds)) {
        return;
    }
    StartAnimation(action.mId, std::make_unique<RenderingManager::AnimateViewState>(mViewState, target),
                   std::make_unique<RenderingManager::Decay>(mFrameStartTimestamp, action.mTimeConstant));
}

void RenderingManagerNode::ProcessAction(const AnimateViewStatePanIndefinite& action)
{
    if (!CheckWidth(mViewState) || !CheckFinite(action.mCSSPixelVelocity, "cSSPixelVelocity")) {
        return;
    }
    // Starts from the view as it stands and gives up the destination of a running animation, as an
    // endless pan has no end point to add to it.
    StartAnimation(action.mId, std::make_unique<RenderingManager::AnimatePanIndefinite>(mViewState, action),
                   std::make_unique<RenderingManager::LinearUnbounded>(mFrameStartTimestamp));
}

void RenderingManagerNode::ProcessAction(const AnimateViewStateCancel& /*action*/)
{
    CancelActiveAnimation();
}

void RenderingManagerNode::ProcessAction(const ConfigureRenders& action)
{
    // The new set replaces the old one as a whole; templates absent from the action are gone.
    mAnalyzerRequestTemplates = action.mAnalyzerRequestTemplates;
    // Raised even when the templates are equal to the old ones. RenderParams records a count per
    // render, so a configuration change can be told by comparing numbers instead of templates.
    ++mConfigureRendersCount;
}

void RenderingManagerNode::AdvanceAnimation(double frameStartTimestampMs)
{
    // Stored even when nothing runs, because the next animation takes it as its start time.
    mFrameStartTimestamp = frameStartTimestampMs;
    if (!mRunningAnimation) {
        mActiveAnimation.reset();
        return;
    }
    const RenderingManager::InterpolationResult result =
        mRunningAnimation->mInterpolation->Evaluate(frameStartTimestampMs);
    const uint64_t id = mRunningAnimation->mId;
    if (!std::isfinite(result.mParameter)) {
        VARNEL_LOG_WARN(Loggers::rendering__actions, "Animation {} stopped: its parameter is {}", id,
                        result.mParameter);
        CancelActiveAnimation();
        mActiveAnimation.reset();
        return;
    }
    // Both views are computed and checked before either is used, so a bad one never reaches
    // mActiveAnimation or the setter. The destination is checked at every step, which stops an
    // animation heading out of range before it gets there.
    const RenderViewState destination = mRunningAnimation->mAnimation->Interpolate(*this, 1.0);
    const RenderViewState view = mRunningAnimation->mAnimation->Interpolate(*this, result.mParameter);
    if (!IsUsableView(destination) || !IsUsableView(view)) {
        VARNEL_LOG_WARN(Loggers::rendering__actions, "Animation {} stopped: its view left the range of views", id);
        CancelActiveAnimation();
        mActiveAnimation.reset();
        return;
    }
    mActiveAnimation = ActiveAnimation{id, result.mParameter, destination};
    // The setter may clamp the step, so the view can rest at a limit while the animation runs on
    // and reports its unclamped destination.
    SetLeftEdgeAndTimeScale(view.mLeftEdgeTime, view.mTimeScaleSeconds);
    // The last step is applied before the animation is dropped. Unlike the stops above, this
    // branch does not reset mActiveAnimation, so the final step can still be reported; the next
    // call clears it if no new animation has started.
    if (result.mFinished) {
        CancelActiveAnimation();
    }
}

} // namespace Varnel::Graph
