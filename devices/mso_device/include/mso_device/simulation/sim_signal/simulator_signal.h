#pragma once

// A simulated voltage at one oscilloscope channel's input. The oscilloscope
// simulator keeps one per channel and asks it for the ADC codes of any span
// of time and for the next trigger crossing in an interval. The simulator
// serializes every call on a signal under its own mutex; the signals take no
// locks.
//
// Codes: a voltage goes through the inverse of the channel's ADC-to-volts
// transform, is rounded to the nearest integer (halves away from zero) and
// clamped to the device's [mMinAdcCode, mMaxAdcCode] (NaN gives mMinAdcCode).
//
// Trigger direction: an edge trigger's own; a pulse trigger fires on the
// edge that ends its pulse (PositivePulse falling, NegativePulse rising,
// EitherPulse either). Pulse widths are not simulated.

#include "analog_data/analog_data.h"
#include "graph_data/linear_transform.h"
#include "mso_device/board/mso_device_constants.h"
#include "mso_device/records/oscilloscope_configuration.h"
#include "varnel_base/graph_time.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Varnel {

class CodeBufferPool;

// Kept by the caller between FindTrigger calls of one trigger: whether the
// hysteresis condition has been met since the last trigger found.
struct SimulatorSignalTriggerState {
    bool mArmed = false;
};

enum class SimulatorTriggerDirection { Rising, Falling, Either };

// The direction of a trigger type (a value without a name counts as Either).
[[nodiscard]] SimulatorTriggerDirection TriggerDirectionOf(const TriggerType& type);

class SimulatorSignal {
public:
    explicit SimulatorSignal(const MsoDeviceConstants& constants);
    virtual ~SimulatorSignal();

    // One code per sample, the first at `firstSampleTime`, `sampleRate`
    // samples per second (finite, above 0). None for a count below 1.
    [[nodiscard]] std::shared_ptr<Graph::AnalogData> GenerateSamples(const LinearTransform& adcToVoltage,
                                                                     Graph::GraphTime firstSampleTime,
                                                                     int64_t sampleCount, double sampleRate) const;
    // The same codes without the analog record's min/max levels (the
    // oscilloscope simulator hands them out as waveform bytes); empty for a
    // count below 1.
    [[nodiscard]] std::shared_ptr<const std::vector<int16_t>> GenerateCodes(const LinearTransform& adcToVoltage,
                                                                            Graph::GraphTime firstSampleTime,
                                                                            int64_t sampleCount,
                                                                            double sampleRate) const;
    // The codes of samples [firstSample, firstSample + sampleCount) of the
    // grid whose sample n lies at `origin` + n / sampleRate (firstSample not
    // negative). A sample's code depends on its place on the grid alone, not
    // on where the call starts: a run of calls over consecutive samples gives
    // exactly the codes of one call over all of them. With a pool, the codes
    // are made in a buffer taken from it.
    [[nodiscard]] std::shared_ptr<const std::vector<int16_t>> GenerateGridCodes(const LinearTransform& adcToVoltage,
                                                                                Graph::GraphTime origin,
                                                                                int64_t firstSample,
                                                                                int64_t sampleCount,
                                                                                double sampleRate,
                                                                                CodeBufferPool* pool = nullptr) const
    {
        return MakeGridCodes(adcToVoltage, origin, firstSample, sampleCount, sampleRate, pool);
    }
    // The first crossing of the trigger threshold in `interval`, or none.
    [[nodiscard]] virtual std::optional<Graph::GraphTime> FindTrigger(const TriggerConfiguration& trigger,
                                                                      const AnalogChannelConfiguration& channel,
                                                                      Graph::GraphInterval interval,
                                                                      SimulatorSignalTriggerState& state) const = 0;

protected:
    // GenerateGridCodes.
    [[nodiscard]] virtual std::shared_ptr<const std::vector<int16_t>> MakeGridCodes(
        const LinearTransform& adcToVoltage, Graph::GraphTime origin, int64_t firstSample, int64_t sampleCount,
        double sampleRate, CodeBufferPool* pool) const = 0;
    // An empty buffer for `samples` codes: from `pool`, or a new one.
    [[nodiscard]] static std::shared_ptr<std::vector<int16_t>> CodeBuffer(CodeBufferPool* pool, int64_t samples);

    // The code of a value already in code units.
    [[nodiscard]] int16_t ClampToCode(double code) const;

    MsoDeviceConstants mDeviceConstants;
};

// An analytic signal given by its voltage and slope; triggers are found by
// looking at the voltage at successive checkpoints and refining a crossing
// with Newton's method. No concrete signal of this kind exists yet.
class SimulatorSignalNewton : public SimulatorSignal {
public:
    using SimulatorSignal::SimulatorSignal;

    // At most 100 checkpoints without a crossing; a crossing between two
    // checkpoints is refined from their midpoint until within 1e-4 V (at most
    // 100 steps, each staying between the checkpoints, with a slope of at
    // least 1e-8 V/s), else "newton's method failed to converge" is logged
    // and the scan goes on. Ignores the hysteresis and the state.
    [[nodiscard]] std::optional<Graph::GraphTime> FindTrigger(const TriggerConfiguration& trigger,
                                                              const AnalogChannelConfiguration& channel,
                                                              Graph::GraphInterval interval,
                                                              SimulatorSignalTriggerState& state) const override;

    [[nodiscard]] virtual double VoltageAt(Graph::GraphTime time) const = 0;
    // Volts per second.
    [[nodiscard]] virtual double SlopeAt(Graph::GraphTime time) const = 0;
    // The next time inside `interval` at which the trigger search looks at
    // the voltage; none before the interval's end.
    [[nodiscard]] virtual std::optional<Graph::GraphTime> NextCheckpoint(Graph::GraphInterval interval) const = 0;

protected:
    // Sample n's code is VoltageAt(origin + n / rate).
    [[nodiscard]] std::shared_ptr<const std::vector<int16_t>> MakeGridCodes(const LinearTransform& adcToVoltage,
                                                                            Graph::GraphTime origin,
                                                                            int64_t firstSample, int64_t sampleCount,
                                                                            double sampleRate,
                                                                            CodeBufferPool* pool) const override;
};

} // namespace Varnel
