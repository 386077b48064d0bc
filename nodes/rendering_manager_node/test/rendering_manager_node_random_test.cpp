/*
 * Drives the node with long pseudo-random runs of actions and frames and checks, after each frame,
 * rules that must hold whatever the input was. Field, Time and OffsetMilliseconds draw the values,
 * RandomAction builds one action from them, and the test queues up to three, runs a frame through
 * the fixture and calls CheckView on the node's state. All draws come from one generator, so the
 * seed in a failure's trace gives the same draws again. RandomAction also notes whether a frame's
 * actions ignore the view limits, which decides what CheckView may demand.
 */
#include "rendering_manager_node/rendering_manager_node.h"

#include "fake_analyzer_api.h"
#include "rendering_manager_node_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace Varnel::Graph {
namespace {

using Testing::Seconds;

// Seeded random sequences of frames and actions whose fields include 0,
// negative, NaN, infinite and huge values, at widths that include 0. After
// every frame the view must be finite, within the range of views and its
// time-scale bounds, inside uncrossed left-edge limits, and the reported
// animation must be writable.
class RandomActionsTest : public Testing::RenderingManagerNodeFixture {
protected:
    // Draws 0 to 19: below 10 it indexes the table of special values, so 5 gives NaN, and from 10
    // up it returns an ordinary number between -2000 and 2000. About half the fields are thus edge
    // cases. The bound of 10 has to follow the table's length.
    double Field()
    {
        static constexpr double kValues[] = {0.0,
                                             -0.0,
                                             -1.0,
                                             1e300,
                                             -1e300,
                                             std::numeric_limits<double>::quiet_NaN(),
                                             std::numeric_limits<double>::infinity(),
                                             -std::numeric_limits<double>::infinity(),
                                             1e-300,
                                             5e-9};
        std::uniform_int_distribution<int> pick(0, 19);
        const int choice = pick(mRandom);
        if (choice < 10) {
            return kValues[choice];
        }
        std::uniform_real_distribution<double> value(-2000.0, 2000.0);
        return value(mRandom);
    }

    // Two draws in six are extreme: 20'000'000'000'000 ms is twice the node's default left-edge
    // limit of 10'000'000'000'000, and -9'999'999'999'999 with -0.5 lies half a millisecond inside
    // the lower limit. The others fall within 100 s of the origin.
    GraphTime Time()
    {
        std::uniform_int_distribution<int> pick(0, 5);
        switch (pick(mRandom)) {
        case 0:
            return GraphTime(20'000'000'000'000, 0.0);
        case 1:
            return GraphTime(-9'999'999'999'999, -0.5);
        default:
            return Seconds(std::uniform_real_distribution<double>(-100.0, 100.0)(mRandom));
        }
    }

    // Two draws in five are the ends of int64_t, which overflow when added to a time of the same
    // sign without a check. The rest reach up to twice the default left-edge limit either way.
    int64_t OffsetMilliseconds()
    {
        switch (std::uniform_int_distribution<int>(0, 4)(mRandom)) {
        case 0:
            return std::numeric_limits<int64_t>::min();
        case 1:
            return std::numeric_limits<int64_t>::max();
        default:
            return std::uniform_int_distribution<int64_t>(-20'000'000'000'000, 20'000'000'000'000)(mRandom);
        }
    }

    RenderingManagerNode::Action RandomAction()
    {
        std::uniform_int_distribution<int> kind(0, 9);
        // Each call uses up an id, also for the kinds that carry none, so the ids the node sees
        // are distinct but may have gaps.
        const uint64_t id = mNextId++;
        switch (kind(mRandom)) {
        case 0: {
            SetRenderViewState action;
            if (std::bernoulli_distribution(0.5)(mRandom)) {
                action.mLeftEdge = LeftEdgeTime{Time()};
            } else {
                action.mLeftEdge = LeftEdgeTriggerOffset{
                    GraphTimeDelta{OffsetMilliseconds(),
                                   Field()}};
            }
            action.mTimeScaleSeconds = Field();
            action.mIgnoreViewLimits = std::bernoulli_distribution(0.3)(mRandom);
            // Sticky across the actions of a frame: one that ignores the limits is enough to lift
            // them for that frame's check, even if later ones don't.
            mIgnoredLimits = mIgnoredLimits || action.mIgnoreViewLimits;
            return action;
        }
        case 1: {
            AnimateViewStatePanPixels action;
            action.mId = id;
            action.mDuration = DurationSeconds(Field());
            action.mDeltaCSSPixels = Field();
            return action;
        }
        case 2: {
            AnimateViewStateToTime action;
            action.mId = id;
            action.mDuration = DurationSeconds(Field());
            action.mDestinationTime = Time();
            action.mDestinationPosition =
                static_cast<DestinationPosition>(std::uniform_int_distribution<int32_t>(0, 3)(mRandom));
            if (std::bernoulli_distribution(0.5)(mRandom)) {
                action.mTriggerRelative = Time();
            }
            return action;
        }
        case 3: {
            AnimateViewStateToRange action;
            action.mId = id;
            action.mDuration = DurationSeconds(Field());
            // The two ends are drawn independently, so the interval may be reversed or empty.
            action.mDestinationInterval = GraphInterval{Time(), Time()};
            return action;
        }
        case 4: {
            AnimateViewStateZoom action;
            action.mId = id;
            action.mDuration = DurationSeconds(Field());
            action.mFixpointCSSPixels = Field();
            action.mZoomFactor = Field();
            return action;
        }
        case 5: {
            AnimateViewStateZoomAbsolute action;
            action.mId = id;
            action.mDuration = DurationSeconds(Field());
            action.mFixpointCSSPixels = Field();
            action.mTimeScaleSeconds = Field();
            return action;
        }
        case 6: {
            AnimateViewStatePanDecay action;
            action.mId = id;
            action.mCSSPixelVelocity = Field();
            action.mTimeConstant = Field();
            return action;
        }
        case 7: {
            AnimateViewStatePanIndefinite action;
            action.mId = id;
            action.mCSSPixelVelocity = Field();
            return action;
        }
        case 8:
            return AnimateViewStateCancel();
        default:
            return ConfigureRenders();
        }
    }

    // The ASSERT macros return from this function alone, so the caller has to look at
    // HasFatalFailure afterwards.
    void CheckView()
    {
        const RenderViewState& view = mNode.mViewState;
        ASSERT_TRUE(IsLeftEdgeInRange(view.mLeftEdgeTime));
        ASSERT_TRUE(std::isfinite(view.mLeftEdgeTime.mFractionalMilliseconds));
        ASSERT_TRUE(IsTimeScaleInRange(view.mTimeScaleSeconds)) << view.mTimeScaleSeconds;
        ASSERT_TRUE(std::isfinite(view.mCSSPixelWidth));
        const ViewLimits& limits = mNode.mViewLimits;
        ASSERT_LE(limits.mMinLeftEdgeTime, limits.mMaxLeftEdgeTime);
        // An action that ignores the limits may leave the view outside them, so these bounds are
        // checked for the other frames only. That the limits themselves aren't crossed is checked
        // above in either case.
        if (!mIgnoredLimits) {
            ASSERT_GE(view.mLeftEdgeTime, limits.mMinLeftEdgeTime);
            ASSERT_LE(view.mLeftEdgeTime, limits.mMaxLeftEdgeTime);
            ASSERT_GE(view.mTimeScaleSeconds, mFrameConfiguration.mMinFsrSeconds);
            // The ceiling is the larger of the two bounds. While
            // mLowerBoundOfMaxTimeSecPerCSSPixel is unset, value_or(0.0) leaves the limit's own
            // maximum to decide.
            ASSERT_LE(view.mTimeScaleSeconds,
                      std::max(limits.mMaxTimeScaleSeconds, mNode.mLowerBoundOfMaxTimeSecPerCSSPixel.value_or(0.0)));
        }
        // The destination has to be a possible view too, not just the view reached so far.
        if (mNode.mActiveAnimation) {
            const ActiveAnimation& animation = *mNode.mActiveAnimation;
            ASSERT_TRUE(std::isfinite(animation.mAnimationParameter));
            ASSERT_TRUE(IsLeftEdgeInRange(animation.mDestinationViewState.mLeftEdgeTime));
            ASSERT_TRUE(IsTimeScaleInRange(animation.mDestinationViewState.mTimeScaleSeconds));
        }
    }

    std::mt19937_64 mRandom;
    uint64_t mNextId = 1;
    bool mIgnoredLimits = false;
};

TEST_F(RandomActionsTest, ViewStaysFiniteAndWithinItsLimits)
{
    auto frames = std::make_shared<AnalyzerDataCollection>();
    frames->PushBack(FrameV2Data{"x", GraphInterval{Seconds(0), Seconds(10)}, {}});
    mNode.SetApi(std::make_shared<Testing::FakeAnalyzerApi>(frames), 1);
    constexpr double kWidths[] = {0.0, 1000.0, 1.5, 4096.0};
    // Five seeds of 400 frames give 2000 checks on one node. The generator and the timestamp
    // restart with each seed, but the node's view and animation and the ids carry over, so the
    // clock jumps back to 0 under whatever state the last seed left.
    for (uint64_t seed : {1u, 2u, 3u, 17u, 4242u}) {
        SCOPED_TRACE(seed);
        mRandom.seed(seed);
        double timestamp = 0.0;
        for (int frame = 0; frame < 400; ++frame) {
            SCOPED_TRACE(frame);
            mWidth = kWidths[std::uniform_int_distribution<int>(0, 3)(mRandom)];
            if (std::bernoulli_distribution(0.1)(mRandom)) {
                mFrameConfiguration.mPanLimitMode =
                    static_cast<ViewLimitMode>(std::uniform_int_distribution<int32_t>(0, 1)(mRandom));
                mFrameConfiguration.mZoomLimitMode =
                    static_cast<ViewLimitMode>(std::uniform_int_distribution<int32_t>(0, 1)(mRandom));
                mFrameConfiguration.mFollowViewMode =
                    static_cast<FollowViewMode>(std::uniform_int_distribution<int32_t>(0, 1)(mRandom));
            }
            // Cleared for each frame, so a view let past its limits in one frame has to be within
            // them again after the next frame without such an action.
            mIgnoredLimits = false;
            // Zero actions is a case of its own: the frame then has just a new timestamp, width
            // and perhaps configuration to apply to the state already there.
            const int actions = std::uniform_int_distribution<int>(0, 3)(mRandom);
            for (int i = 0; i < actions; ++i) {
                mNode.mPendingActions.push_back(RandomAction());
            }
            timestamp += std::uniform_real_distribution<double>(0.0, 100.0)(mRandom);
            Frame(timestamp);
            CheckView();
            // Covers the ASSERTs in both Frame and CheckView, and stops at the first broken frame,
            // whose seed and number are in the traces.
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

} // namespace
} // namespace Varnel::Graph
