/*
 * These tests drive a rendering manager node without a window and check its view, which is a left
 * edge time plus a time scale, the seconds shown across the whole width. The setter tests write
 * limits and data intervals into the node and call its setter directly. The action tests put an
 * action in the pending list, run frames at chosen timestamps in milliseconds, and read back the
 * view and two optionals: the running animation, which still moves the view, and the active one,
 * which reports progress and outlives it by a frame. Refusals are checked twice, by the unchanged
 * view and by text in the captured log.
 */
#include "rendering_manager_node/rendering_manager_node.h"

#include "rendering_manager_node/log_formatting.h"
#include "rendering_manager_node_fixture.h"

#include "test_support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Varnel::Graph {
namespace {

using Testing::PanPixels;
using Testing::Seconds;

// NaN fails every ordered comparison, so a plain test against a minimum and a maximum can let it
// through. That is why it gets its own cases beside infinity and negative numbers.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// No test of this suite queues an action: each calls the setter or the bounding function itself,
// so the limits in force are those written by the test or recomputed by the setter.
class ViewSetterTest : public Testing::RenderingManagerNodeFixture {};

// Bounding yields an optional: a value for finite, non-negative requests and nothing for the rest.
// Zero counts as a valid request and is raised to the minimum.
TEST_F(ViewSetterTest, TimeScaleIsBoundedByTheLimits)
{
    struct Case {
        const char* mName;
        double mMin;
        double mMax;
        std::optional<double> mLowerBoundOfMax;
        double mRequested;
        double mBounded;
    };
    // The columns are minimum, maximum, optional lower bound of the maximum, request and result.
    // The bound can only raise the maximum: with a maximum of 10, a bound of 15 lets 20 through as
    // 15, while a bound of 5 leaves 10 in force. With a minimum of 2 above a maximum of 1, a
    // request of 1.5 gives 2, so the minimum has the last word. The final case shows a fixed cap
    // of 1e10 s that holds even when the configured maximum is larger.
    const Case cases[] = {
        {"below the minimum", 1e-3, 10.0, std::nullopt, 1e-6, 1e-3},
        {"zero", 1e-3, 10.0, std::nullopt, 0.0, 1e-3},
        {"above the maximum", 1e-3, 10.0, std::nullopt, 20.0, 10.0},
        {"bound above the maximum raises it", 1e-3, 10.0, 15.0, 20.0, 15.0},
        {"bound below the maximum changes nothing", 1e-3, 10.0, 5.0, 20.0, 10.0},
        {"minimum above maximum wins", 2.0, 1.0, std::nullopt, 1.5, 2.0},
        {"limits beyond the range of views", 1e-3, 1e300, std::nullopt, 1e20, 1e10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        mNode.mViewLimits.mMinTimeScaleSeconds = c.mMin;
        mNode.mViewLimits.mMaxTimeScaleSeconds = c.mMax;
        mNode.mLowerBoundOfMaxTimeSecPerCSSPixel = c.mLowerBoundOfMax;
        // The comparison is between an optional and a double, so an empty result fails it as well
        // as a wrong number.
        EXPECT_EQ(mNode.BoundTimeScaleSeconds(c.mRequested), c.mBounded);
    }
    Varnel::Testing::LogCapture log;
    for (double bad : {kNaN, kInf, -1.0}) {
        EXPECT_FALSE(mNode.BoundTimeScaleSeconds(bad).has_value());
    }
    EXPECT_NE(log.Text().find("FSR is not finite or is negative, value is: -1"), std::string::npos);
}

// With the minimum at 5 s and the maximum at 3 s no left edge satisfies both. The maximum wins
// here, the opposite of the time scale, where the minimum wins.
TEST_F(ViewSetterTest, CrossedLeftEdgeLimitsGiveTheMaximum)
{
    mNode.mViewLimits.mMinLeftEdgeTime = Seconds(5.0);
    mNode.mViewLimits.mMaxLeftEdgeTime = Seconds(3.0);
    for (double left : {-100.0, 4.0, 100.0}) {
        // Passing the current time scale back matters: a changed time scale makes the setter
        // recompute the limits, which would overwrite the two set by hand above.
        mNode.SetLeftEdgeAndTimeScale(Seconds(left), mNode.mViewState.mTimeScaleSeconds);
        EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(3.0));
    }
    // A limit at the time origin clamps like any other.
    mNode.mViewLimits.mMinLeftEdgeTime = Seconds(-1.0);
    // A default GraphTime equals time zero, so this checks that zero is treated as a real limit
    // and not as an unset one. The minimum moves to -1 s first so that the limits are no longer
    // crossed.
    mNode.mViewLimits.mMaxLeftEdgeTime = GraphTime();
    mNode.SetLeftEdgeAndTimeScale(Seconds(100.0), mNode.mViewState.mTimeScaleSeconds);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, GraphTime());
}

// Two regimes are covered with data from 0 to 10 s. In a 1 s view the left edge may go 0.6 view
// widths before the data begins (-0.6) and up to 0.4 widths before it ends (10 - 0.4 = 9.6). In a
// 100 s view all data fits, so the limits keep it wholly visible: from 10 - 100 = -90, where the
// data touches the right edge, to 0, where it touches the left.
TEST_F(ViewSetterTest, DataLimitedPanKeepsDataInView)
{
    mFrameConfiguration.mPanLimitMode = ViewLimitMode::DataLimited;
    mNode.mDisplayableInterval = GraphInterval{Seconds(0), Seconds(10)};
    mNode.mFrameConfiguration = mFrameConfiguration;
    mNode.SetLeftEdgeAndTimeScale(Seconds(-50), 1.0);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(-0.6));
    mNode.SetLeftEdgeAndTimeScale(Seconds(50), 1.0);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(9.6));
    // Going from 1 s to 100 s makes the setter compute new limits within this call, before the
    // left edge is clamped. With the old limits the result would be -0.6.
    mNode.SetLeftEdgeAndTimeScale(Seconds(-500), 100.0);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(-90));
    mNode.SetLeftEdgeAndTimeScale(Seconds(500), 100.0);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(0));

    // The same time scale again does not recompute the limits: a new
    // displayable interval reaches them only with the next frame.
    mNode.mDisplayableInterval = GraphInterval{Seconds(0), Seconds(1000)};
    // Limits computed from the new interval would admit 500 s, since 1000 - 0.4 * 100 = 960. The
    // result of 0 shows that the limits of the earlier call are still in force.
    mNode.SetLeftEdgeAndTimeScale(Seconds(500), 100.0);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(0));
}

// In this mode the requested left edge of 3 s has no effect; the setter derives the edge from the
// displayable interval. At 10 s per view the newest data sits at 95 % of the width: 100 - 0.95 *
// 10 = 90.5.
TEST_F(ViewSetterTest, LatestDataPinsTheNewestDataNearTheRightEdge)
{
    mNode.mFrameConfiguration.mFollowViewMode = FollowViewMode::LatestData;
    mNode.mDisplayableInterval = GraphInterval{Seconds(0), Seconds(100)};
    mNode.SetLeftEdgeAndTimeScale(Seconds(3), 10.0);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(90.5));
    // At 200 s per view the same rule would give 100 - 190 = -90 and leave an empty stretch before
    // the data, so the left edge stops at the start of the data, 0.
    mNode.SetLeftEdgeAndTimeScale(Seconds(3), 200.0);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(0));
}

// The setter's refusal keeps the view and says why.
TEST_F(ViewSetterTest, RefusedValuesKeepTheView)
{
    StartAt(10.0, 1.0);
    const RenderViewState before = mNode.mViewState;
    Varnel::Testing::LogCapture log;
    mNode.SetLeftEdgeAndTimeScale(Seconds(20), kNaN);
    mNode.SetLeftEdgeAndTimeScale(Seconds(20), -2.0);
    // The first argument counts milliseconds, so this is 2e10 s, twice the largest left edge
    // allowed. The time scale of 1 s is valid, which leaves the left edge as the only reason for
    // refusal.
    mNode.SetLeftEdgeAndTimeScale(GraphTime(20'000'000'000'000, 0.0), 1.0);
    // The whole state is compared because the first two calls carry a valid left edge of 20 s: a
    // refused time scale must not let the left edge through on its own.
    EXPECT_EQ(mNode.mViewState, before);
    const std::string text = log.Text();
    EXPECT_NE(text.find("Timescale is not finite or is negative, value is: nan"), std::string::npos);
    EXPECT_NE(text.find("Timescale is not finite or is negative, value is: -2"), std::string::npos);
    EXPECT_NE(text.find("Left edge is out of range"), std::string::npos);
}

// These tests go through the pending actions and the frame loop, so they also fix the order of
// work in a frame: actions are applied first, then the running animation is advanced to the
// frame's timestamp.
class ViewActionsTest : public Testing::RenderingManagerNodeFixture {};

// The second pan starts from the destination of the first, not from the view on screen. With 1 s
// across 1000 px, 100 px are 0.1 s, so the destinations go from 10.1 to 10.2 and the second
// action's id replaces the first. If each pan used the current view, quick successive pans would
// lose distance.
TEST_F(ViewActionsTest, TwoPansInOneFrameAddUp)
{
    StartAt(10.0, 1.0);
    Queue(PanPixels(100, 0.5, 1));
    Queue(PanPixels(100, 0.5, 2));
    Frame(0.0);  // the animation starts at this frame's timestamp: no movement yet
    ASSERT_TRUE(mNode.mActiveAnimation.has_value());
    EXPECT_EQ(mNode.mActiveAnimation->mActiveAnimationId, 2u);
    EXPECT_EQ(mNode.mActiveAnimation->mDestinationViewState.mLeftEdgeTime, Seconds(10.2));
    EXPECT_EQ(mNode.mActiveAnimation->mAnimationParameter, 0.0);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(10.0));
    Frame(250.0);
    // Half of the 0.5 s has passed but the parameter is already 0.75, so the motion is eased, fast
    // at first and slower towards the end. The view follows the parameter: 10 + 0.75 * 0.2 =
    // 10.15.
    EXPECT_EQ(mNode.mActiveAnimation->mAnimationParameter, 0.75);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(10.15));
    Frame(500.0);  // finished: reported in this frame, gone in the next
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(10.2));
    ASSERT_TRUE(mNode.mActiveAnimation.has_value());
    EXPECT_EQ(mNode.mActiveAnimation->mAnimationParameter, 1.0);
    EXPECT_FALSE(mNode.mRunningAnimation.has_value());
    Frame(516.0);
    EXPECT_FALSE(mNode.mActiveAnimation.has_value());
}

// The first pan heads for 10.1 and is still under way when the second arrives. The jump adds its
// 50 px, 0.05 s, to that destination, which gives 10.15 whatever position the animation had
// reached.
TEST_F(ViewActionsTest, ZeroDurationJumpsPastTheRunningAnimation)
{
    StartAt(10.0, 1.0);
    Queue(PanPixels(100, 0.5));
    Frame(0.0);
    Frame(100.0);
    Queue(PanPixels(50, 0.0));
    Frame(150.0);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(10.15));
    EXPECT_FALSE(mNode.mRunningAnimation.has_value());
    // A jump never becomes an animation, so nothing is reported even in the frame that applies it,
    // unlike an animation that runs to its end.
    EXPECT_FALSE(mNode.mActiveAnimation.has_value());
}

// Every action here takes effect within a single frame, so the view after that frame is the
// action's destination and can be checked directly.
TEST_F(ViewActionsTest, TargetsOfTheViewActions)
{
    struct Case {
        const char* mName;
        RenderingManagerNode::Action mAction;
        GraphTime mLeft;
        double mTimeScale;
    };
    auto toTime = [](double time, DestinationPosition position, std::optional<double> triggerRelative) {
        AnimateViewStateToTime action;
        action.mDestinationTime = Seconds(time);
        action.mDestinationPosition = position;
        if (triggerRelative) {
            // Without a trigger the destination is an absolute time. With one, it is meant
            // relative to that trigger and is shifted by the distance to the current trigger.
            action.mTriggerRelative = Seconds(*triggerRelative);
        }
        return action;
    };
    auto toRange = [](double begin, double end, std::optional<double> triggerRelative) {
        AnimateViewStateToRange action;
        action.mDestinationInterval = GraphInterval{Seconds(begin), Seconds(end)};
        if (triggerRelative) {
            action.mTriggerRelative = Seconds(*triggerRelative);
        }
        return action;
    };
    auto zoom = [](double fixpoint, double factor) {
        AnimateViewStateZoom action;
        action.mFixpointCSSPixels = fixpoint;
        action.mZoomFactor = factor;
        return action;
    };
    auto zoomAbsolute = [](double fixpoint, double timeScale) {
        AnimateViewStateZoomAbsolute action;
        action.mFixpointCSSPixels = fixpoint;
        action.mTimeScaleSeconds = timeScale;
        return action;
    };
    // View: 2 s from 10 s, 1000 px; the current trigger lies at 4 s.
    const Case cases[] = {
        {"pan", PanPixels(-250, 0), Seconds(9.5), 2.0},
        {"to time, left", toTime(10, DestinationPosition::Left, std::nullopt), Seconds(10), 2.0},
        {"to time, center", toTime(10, DestinationPosition::Center, std::nullopt), Seconds(9), 2.0},
        {"to time, right", toTime(10, DestinationPosition::Right, std::nullopt), Seconds(8), 2.0},
        {"to time, another trigger", toTime(10, DestinationPosition::Center, 3.0), Seconds(10), 2.0},
        {"to time, the current trigger", toTime(10, DestinationPosition::Center, 4.0), Seconds(9), 2.0},
        {"to range", toRange(20, 25, std::nullopt), Seconds(20), 5.0},
        {"to range, another trigger", toRange(20, 25, 3.0), Seconds(21), 5.0},
        {"zoom in about the middle", zoom(500, 0.5), Seconds(10.5), 1.0},
        {"zoom out about the left", zoom(0, 2.0), Seconds(10), 4.0},
        {"zoom beyond the limit", zoom(1000, 1e6), Seconds(12 - 500), 500.0},
        {"absolute zoom about the right", zoomAbsolute(1000, 1.0), Seconds(11), 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        StartAt(10.0, 2.0);
        mNode.mLastCompletedRender.mCurrentTrigger.mTriggerTime = Seconds(4.0);
        mNode.mPendingActions.push_back(c.mAction);
        Frame(0.0);
        EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, c.mLeft);
        EXPECT_DOUBLE_EQ(mNode.mViewState.mTimeScaleSeconds, c.mTimeScale);
        EXPECT_FALSE(mNode.mRunningAnimation.has_value());
    }
}

// The time scale of a range is its end minus its begin, here 20 - 25 = -5. The log text starts
// with "Timescale", the setter's wording, while the bounding function says "FSR"; this shows which
// of the two checks refused the value.
TEST_F(ViewActionsTest, ReversedRangeIsRefusedByTheSetter)
{
    StartAt(10.0, 2.0);
    AnimateViewStateToRange action;
    action.mDestinationInterval = GraphInterval{Seconds(25), Seconds(20)};
    Varnel::Testing::LogCapture log;
    Queue(action);
    Frame(0.0);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(10));
    EXPECT_EQ(mNode.mViewState.mTimeScaleSeconds, 2.0);
    EXPECT_NE(log.Text().find("Timescale is not finite or is negative, value is: -5"), std::string::npos);
}

TEST_F(ViewActionsTest, PanDecayLimitsItsVelocity)
{
    StartAt(10.0, 1.0);
    AnimateViewStatePanDecay action;
    action.mId = 4;
    action.mCSSPixelVelocity = -8000.0;
    action.mTimeConstant = 0.25;
    Queue(action);
    Frame(0.0);
    ASSERT_TRUE(mNode.mActiveAnimation.has_value());
    // A negative velocity moves the left edge to earlier times, hence the negative distance. The
    // check allows a small tolerance because the distance comes from floating-point arithmetic.
    EXPECT_NEAR(mNode.mActiveAnimation->mDestinationViewState.mLeftEdgeTime - Seconds(10.0), -5.756462732, 1e-9);
    Frame(250.0);  // one time constant
    EXPECT_NEAR(mNode.mActiveAnimation->mAnimationParameter, 1.0 - std::exp(-1.0), 1e-12);
}

// A decay approaches its destination exponentially and would never quite arrive, so it needs a
// cutoff. After one time constant, 200 ms, the parameter is 1 - 1/e, about 0.632.
TEST_F(ViewActionsTest, DecayReachesItsParameterAndFinishes)
{
    StartAt(10.0, 1.0);
    AnimateViewStatePanDecay action;
    action.mCSSPixelVelocity = 100.0;
    action.mTimeConstant = 0.2;
    Queue(action);
    Frame(0.0);
    Frame(200.0);
    EXPECT_NEAR(mNode.mActiveAnimation->mAnimationParameter, 0.632, 0.0005);
    // The two frames enclose the cutoff. At 1380 ms the remaining share is exp(-6.9), about
    // 0.00101, and at 1390 ms it is exp(-6.95), about 0.00096, so the animation ends once about a
    // thousandth of the way is left, near 0.2 * ln(1000) = 1.3816 s.
    Frame(1380.0);
    EXPECT_TRUE(mNode.mRunningAnimation.has_value());
    Frame(1390.0);
    EXPECT_FALSE(mNode.mRunningAnimation.has_value());
    EXPECT_TRUE(mNode.mActiveAnimation.has_value());  // the finishing frame still reports it
}

TEST_F(ViewActionsTest, IndefinitePanRunsUntilCancelled)
{
    StartAt(10.0, 1.0, 1000.0);
    AnimateViewStatePanIndefinite action;
    action.mId = 9;
    action.mCSSPixelVelocity = 100.0;
    Queue(action);
    Frame(1000.0);
    // For this action the parameter is the elapsed time in seconds and is not held at 1. After 2.5
    // s at 100 px/s, which is 0.1 s of data per second, the view has moved 0.25 s. The reported
    // destination is the view at parameter 1, 10.1, and the animation passes it without stopping.
    Frame(3500.0);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(10.25));
    EXPECT_EQ(mNode.mActiveAnimation->mAnimationParameter, 2.5);
    EXPECT_EQ(mNode.mActiveAnimation->mDestinationViewState.mLeftEdgeTime, Seconds(10.1));
    Queue(AnimateViewStateCancel());
    Frame(4000.0);
    // Had the animation been advanced once more before the cancel took effect, the left edge would
    // be 10.3. It stays where the previous frame drew it, and the active animation is cleared at
    // once instead of being reported for a last frame.
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(10.25));
    EXPECT_FALSE(mNode.mRunningAnimation.has_value());
    EXPECT_FALSE(mNode.mActiveAnimation.has_value());
    Queue(AnimateViewStateCancel());  // nothing running: nothing happens
    Frame(4100.0);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(10.25));
}

// The first frame's animation starts at timestamp 0, so the whole first
// timestamp counts as elapsed.
TEST_F(ViewActionsTest, AnAnimationOfTheFirstFrameStartsAtZero)
{
    Queue(PanPixels(300, 0.5));
    Frame(1000.0);
    EXPECT_FALSE(mNode.mRunningAnimation.has_value());
    ASSERT_TRUE(mNode.mActiveAnimation.has_value());
    EXPECT_EQ(mNode.mActiveAnimation->mAnimationParameter, 1.0);
    // This test does not set a view first, so it starts from a left edge of zero and a time scale
    // of 1e-05 s. The 300 px of 1000 move it by 3e-06 s, and the 1000 ms that count as elapsed
    // exceed the duration of 0.5 s, so the pan completes in this very frame.
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, GraphTime() + 1e-05 * 300 / 1000);
}

TEST_F(ViewActionsTest, IgnoringViewLimitsHoldsForOneFrame)
{
    StartAt(10.0, 1.0);
    SetRenderViewState action;
    action.mLeftEdge = LeftEdgeTime{Seconds(3)};
    action.mTimeScaleSeconds = 2000.0;  // above the 500 s maximum
    action.mIgnoreViewLimits = true;
    Queue(action);
    Frame(0.0);
    EXPECT_EQ(mNode.mViewState.mTimeScaleSeconds, 2000.0);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(3));
    // This frame has no action, yet the time scale falls back to 500 s: the limits are applied to
    // the view again in each frame, and the exemption does not last beyond the action's own frame.
    Frame(16.0);
    EXPECT_EQ(mNode.mViewState.mTimeScaleSeconds, 500.0);
}

TEST_F(ViewActionsTest, SetViewStateRelativeToTheTrigger)
{
    mNode.mLastCompletedRender.mCurrentTrigger.mTriggerTime = GraphTime(4'000, 0.5);
    SetRenderViewState action;
    // Times are held as whole milliseconds plus a fraction. 4000.5 ms minus 1000.75 ms is 2999.75
    // ms, which must come out as 2999 and 0.75, with a non-negative fraction, and not as 3000 and
    // -0.25.
    action.mLeftEdge = LeftEdgeTriggerOffset{GraphTimeDelta{-1'000, -0.75}};
    action.mTimeScaleSeconds = 0.5;
    Queue(action);
    Frame(0.0);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, GraphTime(2'999, 0.75));
    EXPECT_EQ(mNode.mViewState.mTimeScaleSeconds, 0.5);
}

// Both actions count although they arrive in one frame, but the second one's templates replace the
// map as a whole. Merging would leave the keys 1, 2 and 5. The view is not touched.
TEST_F(ViewActionsTest, ConfigureRendersCountsAndReplacesTemplates)
{
    StartAt(10.0, 1.0);
    ConfigureRenders first;
    first.mAnalyzerRequestTemplates[1] = AnalyzerRenderRequestData();
    first.mAnalyzerRequestTemplates[2] = AnalyzerRenderRequestData();
    ConfigureRenders second;
    second.mAnalyzerRequestTemplates[5] = AnalyzerRenderRequestData();
    Queue(first);
    Queue(second);
    Frame(0.0);
    EXPECT_EQ(mNode.mConfigureRendersCount, 2u);
    ASSERT_EQ(mNode.mAnalyzerRequestTemplates.size(), 1u);
    EXPECT_EQ(mNode.mAnalyzerRequestTemplates.count(5), 1u);
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(10.0));
}

TEST_F(ViewActionsTest, ChangedWidthOrFollowModeCancelsTheAnimation)
{
    // Round 0 changes the width, round 1 the follow mode, and round 2 changes nothing. The last is
    // the control: it shows that the animation is still running at 100 ms of its 1 s and that the
    // change alone ends it.
    for (int change = 0; change < 3; ++change) {
        SCOPED_TRACE(change);
        // The rounds share one fixture, so the width and the configuration changed by the previous
        // round are put back before the view is set.
        mWidth = 1000.0;
        mFrameConfiguration = FrameConfiguration();
        StartAt(10.0, 1.0);
        Queue(PanPixels(100, 1.0));
        Frame(0.0);
        ASSERT_TRUE(mNode.mRunningAnimation.has_value());
        if (change == 0) {
            mWidth = 800.0;
        } else if (change == 1) {
            mFrameConfiguration.mFollowViewMode = FollowViewMode::LatestData;
        }
        Frame(100.0);
        EXPECT_EQ(mNode.mRunningAnimation.has_value(), change == 2);
    }
}

// Each mend against values that would overflow or poison the view: the
// action is refused with a warning and the view and animation stay.
TEST_F(ViewActionsTest, OutOfRangeActionsAreRefused)
{
    struct Case {
        const char* mName;
        RenderingManagerNode::Action mAction;
        double mWidth;
        const char* mWarning;
    };
    auto setView = [](GraphTime left, double timeScale) {
        SetRenderViewState action;
        action.mLeftEdge = LeftEdgeTime{left};
        action.mTimeScaleSeconds = timeScale;
        return action;
    };
    auto offsetView = [](int64_t milliseconds, double fraction) {
        SetRenderViewState action;
        action.mLeftEdge = LeftEdgeTriggerOffset{GraphTimeDelta{milliseconds, fraction}};
        action.mTimeScaleSeconds = 1.0;
        return action;
    };
    auto zoom = [](double fixpoint, double factor) {
        AnimateViewStateZoom action;
        action.mFixpointCSSPixels = fixpoint;
        action.mZoomFactor = factor;
        return action;
    };
    auto zoomAbsolute = [](double timeScale) {
        AnimateViewStateZoomAbsolute action;
        action.mTimeScaleSeconds = timeScale;
        return action;
    };
    auto decay = [](double velocity, double timeConstant) {
        AnimateViewStatePanDecay action;
        action.mCSSPixelVelocity = velocity;
        action.mTimeConstant = timeConstant;
        return action;
    };
    auto indefinite = [](double velocity) {
        AnimateViewStatePanIndefinite action;
        action.mCSSPixelVelocity = velocity;
        return action;
    };
    auto toTime = [](GraphTime time, std::optional<GraphTime> triggerRelative) {
        AnimateViewStateToTime action;
        action.mDestinationTime = time;
        action.mTriggerRelative = triggerRelative;
        return action;
    };
    // One millisecond beyond the largest left edge allowed, so the cases using it fail on the
    // range check by the smallest possible step.
    const GraphTime far(10'000'000'000'001, 0.0);
    // Several cases pass a first check and fail a later one. A pan of 1e300 px and a time constant
    // of 1e300 s are finite, but their destinations are out of range. A zoom factor of -2 makes a
    // time scale of -2 s, which the bounding function rejects. The last offset is itself in range,
    // but added to the trigger at 5000 s it gives 10'000'004'999'000 ms, above the limit of
    // 10'000'000'000'000.
    const Case cases[] = {
        {"pan at width 0", PanPixels(10, 0), 0.0, "the view is 0 CSS pixels wide"},
        {"zoom at width 0", zoom(10, 2), 0.0, "the view is 0 CSS pixels wide"},
        {"absolute zoom at width 0", zoomAbsolute(1.0), 0.0, "the view is 0 CSS pixels wide"},
        {"decay at width 0", decay(10, 1), 0.0, "the view is 0 CSS pixels wide"},
        {"indefinite pan at width 0", indefinite(10), 0.0, "the view is 0 CSS pixels wide"},
        {"NaN pixels", PanPixels(kNaN, 0), 1000.0, "deltaCSSPixels is not finite"},
        {"huge pan", PanPixels(1e300, 0), 1000.0, "is out of range"},
        {"infinite fixpoint", zoom(kInf, 2), 1000.0, "fixpointCSSPixels is not finite"},
        {"NaN zoom factor", zoom(10, kNaN), 1000.0, "zoomFactor is not finite"},
        {"negative zoom factor", zoom(10, -2), 1000.0, "FSR is not finite or is negative"},
        {"NaN absolute time scale", zoomAbsolute(kNaN), 1000.0, "time scale nan s is out of range"},
        {"huge absolute time scale", zoomAbsolute(1e300), 1000.0, "time scale 1e+300 s is out of range"},
        {"NaN velocity", decay(kNaN, 1), 1000.0, "cSSPixelVelocity is not finite"},
        {"zero time constant", decay(10, 0), 1000.0, "time constant 0 s is not positive and finite"},
        {"negative time constant", decay(10, -1), 1000.0, "time constant -1 s is not positive and finite"},
        {"infinite time constant", decay(10, kInf), 1000.0, "time constant inf s is not positive and finite"},
        {"huge time constant", decay(10, 1e300), 1000.0, "is out of range"},
        {"infinite indefinite velocity", indefinite(-kInf), 1000.0, "cSSPixelVelocity is not finite"},
        {"far destination", toTime(far, std::nullopt), 1000.0, "the destination time is out of range"},
        {"far trigger", toTime(Seconds(1), far), 1000.0, "the trigger time is out of range"},
        {"far left edge", setView(far, 1.0), 1000.0, "the left edge is out of range"},
        {"huge time scale", setView(Seconds(1), 1e11), 1000.0, "time scale 100000000000 s is out of range"},
        {"infinite time scale", setView(Seconds(1), kInf), 1000.0, "time scale inf s is out of range"},
        {"far trigger offset", offsetView(20'000'000'000'000, 0.0), 1000.0, "trigger offset"},
        {"NaN trigger offset", offsetView(0, kNaN), 1000.0, "trigger offset"},
        {"offset to a far left edge", offsetView(9'999'999'999'000, 0.0), 1000.0, "the left edge is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        mWidth = c.mWidth;
        StartAt(10.0, 1.0);
        mNode.mLastCompletedRender.mCurrentTrigger.mTriggerTime = Seconds(5000.0);
        // Its destination is the view it starts from, so advancing it does not shift the view and
        // the exact comparisons below hold. It also needs no conversion from pixels, so it can run
        // in the cases with width 0.
        AnimateViewStateToTime running;  // an animation that must survive
        running.mId = 3;
        running.mDuration = DurationSeconds(10.0);
        running.mDestinationTime = Seconds(10.0);
        Queue(running);
        Frame(0.0);
        // Capturing begins only after the frame that starts the animation, so a warning found
        // below comes from the frame with the refused action.
        Varnel::Testing::LogCapture log;
        mNode.mPendingActions.push_back(c.mAction);
        Frame(1.0);
        EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(10.0));
        EXPECT_EQ(mNode.mViewState.mTimeScaleSeconds, 1.0);
        ASSERT_TRUE(mNode.mRunningAnimation.has_value());
        EXPECT_EQ(mNode.mRunningAnimation->mId, 3u);
        EXPECT_NE(log.Text().find(c.mWarning), std::string::npos) << log.Text();
        // The animation lasts 10 s and would otherwise still be running when the next case begins.
        mNode.CancelActiveAnimation();
    }
}

TEST_F(ViewActionsTest, AnAnimationLeavingTheRangeOfViewsStops)
{
    StartAt(10.0, 1.0);
    AnimateViewStatePanIndefinite action;
    action.mCSSPixelVelocity = 1e14;  // 1e11 s per second: beyond the range at parameter 1
    Varnel::Testing::LogCapture log;
    Queue(action);
    // At parameter 0 the view would still be valid, but the destination at parameter 1 is already
    // beyond 1e10 s. The animation is therefore stopped in the frame that starts it, before it has
    // moved the view.
    Frame(0.0);
    EXPECT_FALSE(mNode.mRunningAnimation.has_value());
    EXPECT_FALSE(mNode.mActiveAnimation.has_value());
    EXPECT_EQ(mNode.mViewState.mLeftEdgeTime, Seconds(10.0));
    EXPECT_NE(log.Text().find("stopped: its view left the range of views"), std::string::npos);

    // A frame clock that jumps to infinity or NaN stops a running animation
    // too, and the view stays where the last frame left it.
    for (double clock : {kInf, kNaN}) {
        SCOPED_TRACE(clock);
        AnimateViewStatePanIndefinite pan;
        pan.mCSSPixelVelocity = 100.0;
        // After the round with the infinite clock this frame gives the node a finite timestamp
        // again, so the new animation does not inherit the bad one.
        Frame(5.0);
        Queue(pan);
        Frame(10.0);
        Frame(20.0);
        ASSERT_TRUE(mNode.mRunningAnimation.has_value());
        const RenderViewState before = mNode.mViewState;
        Frame(clock);
        EXPECT_FALSE(mNode.mRunningAnimation.has_value());
        EXPECT_FALSE(mNode.mActiveAnimation.has_value());
        EXPECT_EQ(mNode.mViewState, before);
    }
}

// A format specification applies to the number inside the id, so width and base work as for a
// plain integer.
TEST(LoggedIdTest, EmptyIdsPrintNullOpt)
{
    EXPECT_EQ(fmt::format("{}", LoggedId{}), "NullOpt");
    EXPECT_EQ(fmt::format("{}", LoggedId{42}), "42");
    EXPECT_EQ(fmt::format("{:>5}", LoggedId{42}), "   42");
    EXPECT_EQ(fmt::format("{:x}", LoggedId{255}), "ff");
    EXPECT_EQ(fmt::format("{}", FollowViewMode::LatestTrigger), "LatestTrigger");
    EXPECT_EQ(fmt::format("{}", TriggerInfoType::Timeout), "Timeout");
    EXPECT_EQ(fmt::format("{}", NavigateType::Last), "Last");
    // The value 9 has no name in the table of strings. Catching the exception by hand allows its
    // message to be checked too; FAIL is reached only if nothing was thrown.
    try {
        (void)fmt::format("{}", static_cast<FollowViewMode>(9));
        FAIL() << "a value outside the table";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No such string");
    }
}

} // namespace
} // namespace Varnel::Graph
