#pragma once

// A simulated signal read from a CSV file of (time, voltage) points and
// repeated forever with the last point's time as its period. Between points
// the voltage is interpolated linearly; before the first point it runs from
// the last point's voltage at time 0, so the waveform joins up across
// repetitions.
//
// File: text without header, one point per line: a time in seconds, a comma
// directly after it, a voltage in volts, and a line end (LF or CR LF; the last
// line may lack it). Whitespace, blank lines included, is skipped before each
// number. Example, a 0.5 s triangle then 0.5 s at 0 V, every second:
//   0,0
//   0.25,1
//   0.5,0
//   1,0
//
// Tick table: the period and the points' times in integer counts of 2^-40 s;
// sample offsets are reduced modulo the period, so the phase never drifts. mTickTimes holds every point's time in
// ticks (seconds x 2^40, truncated), with a point at tick 0 in front carrying
// the last voltage when the first time is not 0.
//
// Built and loaded by the oscilloscope simulator, then only read:
// GenerateCodes and FindTrigger leave the signal unchanged.

#include "mso_device/simulation/sim_signal/simulator_signal.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {

class SimulatorSignalCsvRepeating : public SimulatorSignal {
public:
    // Ticks per second.
    static constexpr double kTicksPerSecond = 1099511627776.0;  // 2^40

    // No points; period 1 s.
    explicit SimulatorSignalCsvRepeating(const MsoDeviceConstants& constants);

    // Replaces the points with those of the file. False, with the failure
    // logged on mso__scope and the signal left without points, when the file
    // does not parse ("failed loading CSV file at {path}:{line}: {text}" with
    // the lines completed before the failing one and "expected floating point
    // time value", "expected comma", "expected floating point voltage value",
    // "expected newline after CR" or "expected EOL"), when its points define
    // no repeating signal ("failed loading CSV file at {path}: {text}": no
    // points, a negative time, times not ascending, a last time not above 0,
    // a period of 2^22 s or more, or fewer period ticks than tick table
    // entries), or when reading fails ("IO failed loading CSV file at {}:
    // {}"). A file that cannot be opened fails at line 0 with "expected
    // floating point time value".
    [[nodiscard]] bool LoadFile(std::filesystem::path path);

    // Not armed: arms at FindHysteresisArming (none: no trigger, still not
    // armed) and searches from there. Then the first crossing of the
    // threshold in the trigger's direction; a rising trigger that starts
    // above the threshold first waits for the signal to fall to it (falling
    // alike). A crossing after the interval's end (by more than 1e-15 s)
    // gives none and leaves the state armed; after a trigger the state stays
    // armed only when the signal re-arms before the interval's end.
    [[nodiscard]] std::optional<Graph::GraphTime> FindTrigger(const TriggerConfiguration& trigger,
                                                              const AnalogChannelConfiguration& channel,
                                                              Graph::GraphInterval interval,
                                                              SimulatorSignalTriggerState& state) const override;

    // When the trigger becomes armed within the interval: at once for a
    // hysteresis of exactly 0 or when the signal already lies beyond the
    // band (at or below threshold - h for a rising trigger, at or above
    // threshold + h for a falling one, either for Either), else where it next
    // crosses the band's edge. h is the hysteresis clamped to [0, span], the
    // span being the channel's voltage-scale range (1.0 for a raw setting).
    [[nodiscard]] std::optional<Graph::GraphTime> FindHysteresisArming(const TriggerConfiguration& trigger,
                                                                       const AnalogChannelConfiguration& channel,
                                                                       Graph::GraphInterval interval) const;

    [[nodiscard]] double Period() const { return mPeriod; }
    [[nodiscard]] const std::vector<uint64_t>& TickTimes() const { return mTickTimes; }
    [[nodiscard]] const std::vector<float>& TickVoltages() const { return mTickVoltages; }

protected:
    // Per sample, the segment k with tick[k] < t <= tick[k + 1] (k = 0 up to
    // tick[1]) of the sample's offset t within the period, and the voltage
    // interpolated there. Sample n lies n x 2^40 / rate ticks after the
    // origin, exactly: the step is held as a whole number of ticks and a
    // fraction, never truncated and summed. Empty without points, and for a
    // rate outside [2^-20, 2^40) samples per second.
    [[nodiscard]] std::shared_ptr<const std::vector<int16_t>> MakeGridCodes(const LinearTransform& adcToVoltage,
                                                                            Graph::GraphTime origin,
                                                                            int64_t firstSample, int64_t sampleCount,
                                                                            double sampleRate,
                                                                            CodeBufferPool* pool) const override;

private:
    // A point found by a search over the points, and whether the search
    // wrapped to the start of the list (the point lies one period later).
    struct Found {
        std::size_t mIndex = 0;
        bool mWrapped = false;
    };
    enum class Beyond { AtOrAbove, AtOrBelow };

    // Parses the file into the point lists; the error text when it fails.
    [[nodiscard]] std::optional<std::string> ParseFile(const std::filesystem::path& path, int& line);
    // Why the points define no repeating signal, if they do not.
    [[nodiscard]] std::optional<std::string> CheckPoints() const;
    void BuildTickTable();
    void Clear();

    // The offset of `time` within the period, in [0, mPeriod).
    [[nodiscard]] double OffsetOf(Graph::GraphTime time) const;
    // The voltage at an offset within the period.
    [[nodiscard]] float VoltageAt(double offset) const;
    // The index of the first point after `offset`.
    [[nodiscard]] std::size_t FirstPointAfter(double offset) const;
    // The first point beyond `level` from point `start` on, then, marked as
    // wrapped, from the first point up to `start`; `start` may equal the
    // point count (every point then lies in the next repetition).
    [[nodiscard]] std::optional<Found> Search(std::size_t start, Beyond beyond, float level) const;
    // The crossing time of `level` before point `found`, for a search that
    // began at `start` (offset `startOffset`).
    [[nodiscard]] Graph::GraphTime CrossingTime(const Found& found, float level, Graph::GraphTime start,
                                                double startOffset) const;

    std::vector<float> mSampleVoltages;
    std::vector<double> mSampleTimes;
    std::vector<uint64_t> mTickTimes;
    std::vector<float> mTickVoltages;
    double mPeriod = 1.0;
};

} // namespace Varnel
