/*
 * Tests the two halves of a view animation. An Interpolation turns the current time into a
 * parameter and a finished flag, and an animation turns a parameter into a view state. The tests
 * drive the halves separately, with fixed times and parameters, so no clock is involved.
 */
#include "rendering_manager_node/view_animations.h"

#include "rendering_manager_node/rendering_manager_node.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Varnel::Graph::RenderingManager {
namespace {

constexpr double kStartMs = 1000.0;

TEST(InterpolationTest, ParametersAndFinishedFlags)
{
    struct Case {
        const char* mName;
        const Interpolation* mInterpolation;
        double mElapsedSeconds;
        double mParameter;
        bool mFinished;
    };
    // The start is in milliseconds, but the duration and the time constant are in seconds.
    const EaseOut easeOut(kStartMs, 0.5);
    const Decay decay(kStartMs, 0.2);
    const LinearUnbounded linear(kStartMs);
    // Half way in time the ease-out is at 1 - (1 - 0.5)^2 = 0.75, and it is held between 0 and 1
    // outside its duration. The decay finishes once a thousandth of the way is left, after 0.2 *
    // ln(1000), about 1.38155 s, which lies between the two rows 1.38 and 1.3816. Its parameter is
    // not rounded up to 1 then. The linear parameter is the elapsed seconds, without a bound.
    const Case cases[] = {
        {"ease-out half way in time", &easeOut, 0.25, 0.75, false},
        {"ease-out at its duration", &easeOut, 0.5, 1.0, true},
        {"ease-out after its duration", &easeOut, 0.7, 1.0, true},
        {"ease-out before its start", &easeOut, -0.1, 0.0, false},
        {"decay after one time constant", &decay, 0.2, 1.0 - std::exp(-1.0), false},
        {"decay just short of ln(1000) time constants", &decay, 1.38, 1.0 - std::exp(-1.38 / 0.2), false},
        {"decay at ln(1000) time constants", &decay, 1.3816, 1.0 - std::exp(-1.3816 / 0.2), true},
        {"linear 2.5 s after its start", &linear, 2.5, 2.5, false},
        {"linear long after its start", &linear, 1e6, 1e6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        const InterpolationResult result = c.mInterpolation->Evaluate(kStartMs + c.mElapsedSeconds * 1000.0);
        EXPECT_NEAR(result.mParameter, c.mParameter, 1e-12);
        EXPECT_EQ(result.mFinished, c.mFinished);
    }
    EXPECT_NEAR(decay.Evaluate(kStartMs + 200.0).mParameter, 0.632, 0.0005);
}

class AnimationTest : public ::testing::Test {
protected:
    RenderingManagerNode mNode;
    // The left edge is at 10 s, and 1 s is spread over 1000 CSS pixels.
    const RenderViewState mStart{GraphTime(10'000, 0.0), 1.0, 1000.0};
};

TEST_F(AnimationTest, ViewStateIsLinearInTheParameter)
{
    const AnimateViewState animation(mStart, RenderViewState{GraphTime(14'000, 0.0), 3.0, 500.0});
    const RenderViewState half = animation.Interpolate(mNode, 0.5);
    EXPECT_EQ(half.mLeftEdgeTime, GraphTime(12'000, 0.0));
    // The middle of 1 and 3 is 2; a geometric mean would give about 1.73.
    EXPECT_DOUBLE_EQ(half.mTimeScaleSeconds, 2.0);  // linear, not geometric
    EXPECT_EQ(half.mCSSPixelWidth, 1000.0);         // the start's width
    // The parameter is not clamped: 10 s + 1.5 * 4 s = 16 s, and 1 + 1.5 * 2 = 4 for the time
    // scale.
    const RenderViewState beyond = animation.Interpolate(mNode, 1.5);
    EXPECT_EQ(beyond.mLeftEdgeTime, GraphTime(16'000, 0.0));
    EXPECT_DOUBLE_EQ(beyond.mTimeScaleSeconds, 4.0);
}

TEST_F(AnimationTest, ViewStateReBasesStartAndDestination)
{
    AnimateViewState animation(mStart, RenderViewState{GraphTime(14'000, 0.0), 3.0, 1000.0});
    // An offset moves both ends by 2 s, so the distance still to travel remains 4 s.
    EXPECT_TRUE(animation.OffsetLeftEdge(2.0));
    EXPECT_EQ(animation.Interpolate(mNode, 0.0).mLeftEdgeTime, GraphTime(12'000, 0.0));
    EXPECT_EQ(animation.Interpolate(mNode, 1.0).mLeftEdgeTime, GraphTime(16'000, 0.0));
    // Setting the edge puts both ends at 5 s, which ends the pan, while the time scale still runs
    // to its destination of 3.
    EXPECT_TRUE(animation.SetLeftEdge(GraphTime(5'000, 0.0)));
    EXPECT_EQ(animation.Interpolate(mNode, 0.0).mLeftEdgeTime, GraphTime(5'000, 0.0));
    EXPECT_EQ(animation.Interpolate(mNode, 1.0).mLeftEdgeTime, GraphTime(5'000, 0.0));
    EXPECT_DOUBLE_EQ(animation.Interpolate(mNode, 1.0).mTimeScaleSeconds, 3.0);
}

TEST_F(AnimationTest, IndefinitePanMovesAtItsVelocityAndRefusesReBasing)
{
    AnimateViewStatePanIndefinite action;
    action.mCSSPixelVelocity = 100.0;
    AnimatePanIndefinite animation(mStart, action);
    // The parameter counts seconds here: 2.5 s at 100 pixels per second is 250 pixels, and at 1 s
    // per 1000 pixels that moves the edge by 0.25 s.
    const RenderViewState view = animation.Interpolate(mNode, 2.5);
    EXPECT_EQ(view.mLeftEdgeTime, GraphTime(10'250, 0.0));
    EXPECT_EQ(view.mTimeScaleSeconds, 1.0);
    EXPECT_FALSE(animation.OffsetLeftEdge(2.0));
    EXPECT_FALSE(animation.SetLeftEdge(GraphTime()));
    // The refused calls must leave the animation unchanged, so the same parameter gives the same
    // edge as before.
    EXPECT_EQ(animation.Interpolate(mNode, 2.5).mLeftEdgeTime, GraphTime(10'250, 0.0));
}

} // namespace
} // namespace Varnel::Graph::RenderingManager
