/*
 * Computes the view for each frame of an animation from two independent parts. An Interpolation
 * turns the frame's timestamp into a parameter and a finished flag, and an Animation turns that
 * parameter into a view. Neither part stores progress, so frames can be evaluated in any order.
 */
#include "rendering_manager_node/view_animations.h"

#include <algorithm>
#include <cmath>

namespace Varnel::Graph::RenderingManager {

Animation::Animation(const RenderViewState& start) : mStart(start) {}

Animation::~Animation() = default;

bool Animation::OffsetLeftEdge(double /*seconds*/)
{
    return false;
}

bool Animation::SetLeftEdge(GraphTime /*leftEdge*/)
{
    return false;
}

AnimateViewState::AnimateViewState(const RenderViewState& start, const RenderViewState& destination)
    : Animation(start), mDestination(destination)
{
}

RenderViewState AnimateViewState::Interpolate(const RenderingManagerNode& /*node*/, double parameter) const
{
    // The copy carries over all fields that are not animated.
    RenderViewState view = mStart;
    view.mLeftEdgeTime = mStart.mLeftEdgeTime + (mDestination.mLeftEdgeTime - mStart.mLeftEdgeTime) * parameter;
    view.mTimeScaleSeconds =
        mStart.mTimeScaleSeconds + (mDestination.mTimeScaleSeconds - mStart.mTimeScaleSeconds) * parameter;
    return view;
}

bool AnimateViewState::OffsetLeftEdge(double seconds)
{
    // Shifting both ends by the same amount keeps the remaining movement unchanged.
    mStart.mLeftEdgeTime += seconds;
    mDestination.mLeftEdgeTime += seconds;
    return true;
}

bool AnimateViewState::SetLeftEdge(GraphTime leftEdge)
{
    // With both ends equal the left edge stays fixed, while the time scale goes on animating.
    mStart.mLeftEdgeTime = leftEdge;
    mDestination.mLeftEdgeTime = leftEdge;
    return true;
}

AnimatePanIndefinite::AnimatePanIndefinite(const RenderViewState& start,
                                           const AnimateViewStatePanIndefinite& action)
    : Animation(start), mAction(action)
{
}

RenderViewState AnimatePanIndefinite::Interpolate(const RenderingManagerNode& /*node*/, double parameter) const
{
    RenderViewState view = mStart;
    // Scale over width is seconds per CSS pixel, so the width must not be zero. With 10 s across
    // 1000 pixels, a velocity of 200 and parameter 3, the edge moves 6 s.
    view.mLeftEdgeTime = mStart.mLeftEdgeTime +
                         (mStart.mTimeScaleSeconds / mStart.mCSSPixelWidth) * mAction.mCSSPixelVelocity * parameter;
    return view;
}

Interpolation::~Interpolation() = default;

EaseOut::EaseOut(double startTimestampMs, double durationSeconds)
    : mStartTimestampMs(startTimestampMs), mDurationSeconds(durationSeconds)
{
}

InterpolationResult EaseOut::Evaluate(double timestampMs) const
{
    const double elapsed = (timestampMs - mStartTimestampMs) / 1000.0;
    double x = elapsed / mDurationSeconds;
    // Without this limit the parabola below would fall again after x = 1. Halfway through, x = 0.5
    // gives p = 0.75.
    x = std::min(x, 1.0);
    x = std::max(x, 0.0);
    const double p = (2.0 - x) * x;
    return InterpolationResult{std::min(p, 1.0), p >= 1.0};
}

Decay::Decay(double startTimestampMs, double timeConstantSeconds)
    : mStartTimestampMs(startTimestampMs), mTimeConstantSeconds(timeConstantSeconds)
{
}

InterpolationResult Decay::Evaluate(double timestampMs) const
{
    const double elapsed = (timestampMs - mStartTimestampMs) / 1000.0;
    const double parameter = 1.0 - std::exp(-elapsed / mTimeConstantSeconds);
    // Reached after about 6.9 time constants. The parameter is then still just under 1, not
    // snapped to it.
    return InterpolationResult{parameter, std::fabs(1.0 - parameter) < 0.001};
}

LinearUnbounded::LinearUnbounded(double startTimestampMs) : mStartTimestampMs(startTimestampMs) {}

InterpolationResult LinearUnbounded::Evaluate(double timestampMs) const
{
    return InterpolationResult{(timestampMs - mStartTimestampMs) / 1000.0, false};
}

} // namespace Varnel::Graph::RenderingManager
