#pragma once

// The view animations of the rendering manager. An animation is a pair owned
// by the node while it runs: an Animation maps a parameter to a view state, an
// Interpolation maps a frame's start timestamp (milliseconds) to that
// parameter and says when the animation is finished. Created, advanced and
// destroyed on the node's mailbox thread only.

#include "rendering_manager_node/render_view_values.h"
#include "rendering_manager_node/action_records.h"

#include "varnel_base/graph_time.h"

namespace Varnel::Graph {
class RenderingManagerNode;
} // namespace Varnel::Graph

namespace Varnel::Graph::RenderingManager {

struct InterpolationResult {
    double mParameter = 0.0;
    bool mFinished = false;
};

class Animation {
public:
    explicit Animation(const RenderViewState& start);
    virtual ~Animation();
    Animation(const Animation&) = delete;
    Animation& operator=(const Animation&) = delete;

    // The view at `parameter`; values outside [0, 1] extrapolate. `node` is
    // there for animations that need the node's state.
    [[nodiscard]] virtual RenderViewState Interpolate(const RenderingManagerNode& node, double parameter) const = 0;
    // Moves the animation by `seconds`; false when it cannot (the default).
    virtual bool OffsetLeftEdge(double seconds);
    // Makes the animation's left edge `leftEdge`; false when it cannot (the
    // default).
    virtual bool SetLeftEdge(GraphTime leftEdge);

protected:
    RenderViewState mStart;
};

// From one view to another, linear in the parameter (left edge and time
// scale); the width stays the start's.
class AnimateViewState final : public Animation {
public:
    AnimateViewState(const RenderViewState& start, const RenderViewState& destination);

    [[nodiscard]] RenderViewState Interpolate(const RenderingManagerNode& node, double parameter) const override;
    // Both move: start and destination.
    bool OffsetLeftEdge(double seconds) override;
    bool SetLeftEdge(GraphTime leftEdge) override;

private:
    RenderViewState mDestination;
};

// A pan at the action's constant CSS-pixel velocity; the parameter is the
// elapsed time in seconds. Never re-based.
class AnimatePanIndefinite final : public Animation {
public:
    AnimatePanIndefinite(const RenderViewState& start, const AnimateViewStatePanIndefinite& action);

    [[nodiscard]] RenderViewState Interpolate(const RenderingManagerNode& node, double parameter) const override;

private:
    AnimateViewStatePanIndefinite mAction;
};

class Interpolation {
public:
    Interpolation() = default;
    virtual ~Interpolation();
    Interpolation(const Interpolation&) = delete;
    Interpolation& operator=(const Interpolation&) = delete;

    [[nodiscard]] virtual InterpolationResult Evaluate(double timestampMs) const = 0;
};

// Quadratic ease-out: p = (2 - x) x with x the elapsed share of the duration,
// limited to [0, 1]; finished once p reaches 1.
class EaseOut final : public Interpolation {
public:
    EaseOut(double startTimestampMs, double durationSeconds);
    [[nodiscard]] InterpolationResult Evaluate(double timestampMs) const override;

private:
    double mStartTimestampMs;
    double mDurationSeconds;
};

// Exponential approach: p = 1 - exp(-elapsed / time constant); finished once
// within 0.001 of 1.
class Decay final : public Interpolation {
public:
    Decay(double startTimestampMs, double timeConstantSeconds);
    [[nodiscard]] InterpolationResult Evaluate(double timestampMs) const override;

private:
    double mStartTimestampMs;
    double mTimeConstantSeconds;
};

// p = elapsed seconds; never finished.
class LinearUnbounded final : public Interpolation {
public:
    explicit LinearUnbounded(double startTimestampMs);
    [[nodiscard]] InterpolationResult Evaluate(double timestampMs) const override;

private:
    double mStartTimestampMs;
};

} // namespace Varnel::Graph::RenderingManager
