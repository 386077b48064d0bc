/*
 * Turns a simulated voltage curve into ADC codes and finds the times at which it crosses a trigger
 * threshold. Requests for samples pass from analog data to codes to grid codes, where a sample is
 * addressed by an origin time and an index. The Newton signal evaluates its voltage function once
 * per sample; for triggers it walks from checkpoint to checkpoint and, where the two ends of a
 * step lie on opposite sides of the threshold, refines the time by Newton's method.
 */
#include "mso_device/simulation/sim_signal/simulator_signal.h"

#include "mso_device/simulation/sim_signal/code_buffer_pool.h"
#include "simulation/sim_signal/code_rounding.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace Varnel {

namespace {

// Bounds the walk: steps without a crossing are added up over one whole search, not just those in
// a row.
constexpr int kMaxCheckpointsWithoutCrossing = 100;
constexpr int kMaxNewtonIterations = 100;
constexpr double kCheckpointStepSeconds = 1e-9;
constexpr double kConvergedVolts = 1e-4;
constexpr double kFlatSlope = 1e-8;

// Both comparisons are strict, so a step that starts or ends exactly on the threshold is not a
// crossing. A curve that crosses and comes back between the two ends goes unnoticed, so the walk
// relies on checkpoints that separate such turns.
bool Crosses(SimulatorTriggerDirection direction, double before, double after, double threshold)
{
    const bool rising = before < threshold && after > threshold;
    const bool falling = before > threshold && after < threshold;
    switch (direction) {
    case SimulatorTriggerDirection::Rising:
        return rising;
    case SimulatorTriggerDirection::Falling:
        return falling;
    case SimulatorTriggerDirection::Either:
        break;
    }
    return rising || falling;
}

} // namespace

// A pulse maps to the edge that ends it: a positive pulse gives Falling, a negative one Rising. A
// type that holds neither an edge nor a pulse makes std::get throw.
SimulatorTriggerDirection TriggerDirectionOf(const TriggerType& type)
{
    if (const auto* edge = std::get_if<TriggerType_Edge>(&type)) {
        switch (edge->mEdgeType) {
        case ScopeEdgeType::Rising:
            return SimulatorTriggerDirection::Rising;
        case ScopeEdgeType::Falling:
            return SimulatorTriggerDirection::Falling;
        default:
            return SimulatorTriggerDirection::Either;
        }
    }
    switch (std::get<TriggerType_Pulse>(type).mPulseType) {
    case ScopePulseType::PositivePulse:
        return SimulatorTriggerDirection::Falling;
    case ScopePulseType::NegativePulse:
        return SimulatorTriggerDirection::Rising;
    default:
        return SimulatorTriggerDirection::Either;
    }
}

SimulatorSignal::SimulatorSignal(const MsoDeviceConstants& constants) : mDeviceConstants(constants) {}

SimulatorSignal::~SimulatorSignal() = default;

int16_t SimulatorSignal::ClampToCode(double code) const
{
    return SimSignal::ClampAndRoundCode(code, mDeviceConstants.mMinAdcCode, mDeviceConstants.mMaxAdcCode);
}

std::shared_ptr<Graph::AnalogData> SimulatorSignal::GenerateSamples(const LinearTransform& adcToVoltage,
                                                                    Graph::GraphTime firstSampleTime,
                                                                    int64_t sampleCount, double sampleRate) const
{
    if (sampleCount < 1) {
        return std::make_shared<Graph::AnalogData>();
    }
    return std::make_shared<Graph::AnalogData>(GenerateCodes(adcToVoltage, firstSampleTime, sampleCount, sampleRate));
}

std::shared_ptr<const std::vector<int16_t>> SimulatorSignal::GenerateCodes(const LinearTransform& adcToVoltage,
                                                                           Graph::GraphTime firstSampleTime,
                                                                           int64_t sampleCount,
                                                                           double sampleRate) const
{
    // The first sample's time becomes the grid's origin, so the samples count from index 0.
    return GenerateGridCodes(adcToVoltage, firstSampleTime, 0, sampleCount, sampleRate);
}

// Without a pool the buffer is new and empty, with room reserved for the samples; a negative count
// is taken as 0. The CSV signal appends its codes, so it relies on a buffer of size 0, while the
// Newton signal resizes first.
std::shared_ptr<std::vector<int16_t>> SimulatorSignal::CodeBuffer(CodeBufferPool* pool, int64_t samples)
{
    const auto count = static_cast<std::size_t>(std::max<int64_t>(samples, 0));
    if (pool != nullptr) {
        return pool->Take(count);
    }
    auto codes = std::make_shared<std::vector<int16_t>>();
    codes->reserve(count);
    return codes;
}

std::shared_ptr<const std::vector<int16_t>> SimulatorSignalNewton::MakeGridCodes(const LinearTransform& adcToVoltage,
                                                                                 Graph::GraphTime origin,
                                                                                 int64_t firstSample,
                                                                                 int64_t sampleCount,
                                                                                 double sampleRate,
                                                                                 CodeBufferPool* pool) const
{
    if (sampleCount < 1) {
        return std::make_shared<const std::vector<int16_t>>();
    }
    const LinearTransform voltageToCode = adcToVoltage.Inverse();
    auto codes = CodeBuffer(pool, sampleCount);
    codes->resize(static_cast<std::size_t>(sampleCount));
    for (int64_t i = 0; i < sampleCount; ++i) {
        // Worked out from the origin for every sample instead of adding up steps, so rounding
        // errors do not pile up and a sample's time does not depend on where the call starts.
        const Graph::GraphTime time = origin + static_cast<double>(firstSample + i) / sampleRate;
        (*codes)[static_cast<std::size_t>(i)] = ClampToCode(voltageToCode.Apply(VoltageAt(time)));
    }
    return codes;
}

std::optional<Graph::GraphTime> SimulatorSignalNewton::FindTrigger(const TriggerConfiguration& trigger,
                                                                   const AnalogChannelConfiguration& /*channel*/,
                                                                   Graph::GraphInterval interval,
                                                                   SimulatorSignalTriggerState& /*state*/) const
{
    const SimulatorTriggerDirection direction = TriggerDirectionOf(trigger.mType);
    const double threshold = trigger.mThreshold;
    Graph::GraphTime t = interval.mBegin;
    double v = VoltageAt(t);
    int steps = 0;
    while (steps < kMaxCheckpointsWithoutCrossing) {
        std::optional<Graph::GraphTime> checkpoint =
            NextCheckpoint(Graph::GraphInterval{t + kCheckpointStepSeconds, interval.mEnd});
        // With no checkpoint left, the end of the interval closes the last step and the walk stops
        // after it.
        const bool last = !checkpoint.has_value();
        const Graph::GraphTime q = last ? interval.mEnd : *checkpoint;
        const double vq = VoltageAt(q);
        if (!Crosses(direction, v, vq, threshold)) {
            ++steps;
        } else {
            Graph::GraphTime x = t + (q - t) / 2.0;
            bool converged = false;
            for (int iteration = 0; iteration < kMaxNewtonIterations; ++iteration) {
                const double difference = VoltageAt(x) - threshold;
                // Tested before the slope, so a point already close enough to the threshold is
                // accepted even where the curve is flat.
                if (std::abs(difference) < kConvergedVolts) {
                    converged = true;
                    break;
                }
                const double slope = SlopeAt(x);
                // Dividing by a slope near 0 would throw the next estimate far out of the step.
                if (std::abs(slope) < kFlatSlope) {
                    break;
                }
                x = x - difference / slope;
                // An estimate outside the step no longer belongs to the crossing that was
                // bracketed.
                if (x < t || x > q) {
                    break;
                }
            }
            if (converged) {
                return x;
            }
            // The failed step is passed over without counting towards the limit, and the walk goes
            // on behind it.
            VARNEL_LOG_ERROR(Loggers::mso__scope, "newton's method failed to converge");
        }
        if (last) {
            break;
        }
        t = q + kCheckpointStepSeconds;
        v = vq;
    }
    return std::nullopt;
}

} // namespace Varnel
