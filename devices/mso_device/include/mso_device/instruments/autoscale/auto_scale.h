#pragma once

// Auto-scale of the oscilloscope's analog channels: a kernel decides, from
// one waveform per enabled channel under each trial configuration, the next
// trial or that the run is done; the runner applies the trials to the
// instrument (call id MsoConstants::AutoScaleCallId) and collects the
// waveforms of the trial it waits for.
//
// VerticalScaleKernel finds each selected channel's voltage range (at most
// five trials; a clipped channel ends SignalOutsideRange). FullScaleKernel
// runs the same search, then estimates the primary channel's frequency from
// zero crossings at up to five growing time scales.
//
// One runner and one kernel serve one run; every call of a run comes from
// one thread (the oscilloscope node's mailbox). Nothing is locked here.

#include "mso_device/board/afe_config.h"
#include "mso_device/board/mso_device_constants.h"
#include "mso_device/records/oscilloscope_configuration.h"
#include "mso_device/records/oscilloscope_state_records.h"
#include "waveform_data/waveform_data.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace Varnel {

class MsoOscilloscopeInstrument;

namespace MsoConstants {
inline constexpr uint64_t AutoScaleCallId = std::numeric_limits<uint64_t>::max();
} // namespace MsoConstants

struct AutoScaleState_Done {};
struct AutoScaleState_Running {
    // The trial to apply and measure next.
    OscilloscopeConfiguration mConfiguration;
};
using AutoScaleState = std::variant<AutoScaleState_Done, AutoScaleState_Running>;

using AutoScaleWaveforms = std::array<std::optional<Graph::RawWaveformData>, MsoConstants::MaxScopeChannels>;
using AutoScaleRanges = std::array<std::optional<std::pair<double, double>>, MsoConstants::MaxScopeChannels>;

class AutoScaleKernel {
public:
    virtual ~AutoScaleKernel() = default;
    [[nodiscard]] virtual AutoScaleState GetInitialState() = 0;
    // `state` is the running state the waveforms were measured under. A
    // waveform whose samples cannot be read throws std::runtime_error.
    [[nodiscard]] virtual AutoScaleState HandleWaveform(AutoScaleState state, AutoScaleWaveforms waveforms) = 0;
};

// The trial configuration for `ranges` (low, high volts per channel; a channel
// without a range is disabled) covering `durationSeconds` in 6400 samples.
[[nodiscard]] OscilloscopeConfiguration MakeAutoScaleConfiguration(const MsoDeviceConstants& constants,
                                                                   const OscilloscopeConfiguration& user,
                                                                   const AutoScaleRanges& ranges,
                                                                   double durationSeconds);

// The measurement of one trial, pure: for the minimum and maximum code of
// `codes` and the channel's transform, the channel's next state.
struct VerticalMeasurement {
    bool mClipped = false;
    double mMinVoltage = 0.0;
    double mMaxVoltage = 0.0;
    // The next trial's range (empty when clipped).
    std::optional<std::pair<double, double>> mRange;
};
[[nodiscard]] VerticalMeasurement MeasureVertical(int16_t minCode, int16_t maxCode, const LinearTransform& transform,
                                                  const MsoDeviceConstants& constants);

// Zero crossings with hysteresis `threshold` (codes): armed low at <=
// -threshold or high at >= threshold; a crossing back through 0 counts.
struct ZeroCrossings {
    int64_t mCount = 0;
    int64_t mFirst = 0;  // sample index of the first crossing
    int64_t mLast = 0;   // and of the last
};
class ZeroCrossingCounter {
public:
    explicit ZeroCrossingCounter(int32_t threshold) : mThreshold(threshold) {}
    void Add(int16_t code);
    [[nodiscard]] const ZeroCrossings& Result() const { return mResult; }

private:
    enum class Armed { None, Low, High };
    int32_t mThreshold;
    Armed mArmed = Armed::None;
    int64_t mIndex = 0;
    ZeroCrossings mResult;
};
// trunc(0.05 x code count), the count taken as a signed 16-bit number.
[[nodiscard]] int32_t CrossingThreshold(const MsoDeviceConstants& constants);
// The frequency for 6 to 2599 crossings, empty otherwise.
[[nodiscard]] std::optional<double> FrequencyOfCrossings(const ZeroCrossings& crossings, double sampleRate,
                                                         uint32_t downsampleRatio);

class VerticalScaleKernel : public AutoScaleKernel {
public:
    VerticalScaleKernel(const MsoDeviceConstants& constants, OscilloscopeConfiguration configuration,
                        std::array<bool, MsoConstants::MaxScopeChannels> channels);
    [[nodiscard]] AutoScaleState GetInitialState() override;
    [[nodiscard]] AutoScaleState HandleWaveform(AutoScaleState state, AutoScaleWaveforms waveforms) override;
    [[nodiscard]] VerticalScaleResult GetResult() const { return mResult; }
    [[nodiscard]] int32_t GetIteration() const { return mIteration; }

private:
    int32_t mIteration = 0;
    VerticalScaleResult mResult;
    MsoDeviceConstants mConstants;
    OscilloscopeConfiguration mConfiguration;
};

// Preconditions (asserted; callers check first): 0 <= primaryChannel < 4 and
// channels[primaryChannel].
class FullScaleKernel : public AutoScaleKernel {
public:
    FullScaleKernel(const MsoDeviceConstants& constants, OscilloscopeConfiguration configuration,
                    std::array<bool, MsoConstants::MaxScopeChannels> channels, int primaryChannel);
    [[nodiscard]] AutoScaleState GetInitialState() override;
    [[nodiscard]] AutoScaleState HandleWaveform(AutoScaleState state, AutoScaleWaveforms waveforms) override;
    [[nodiscard]] FullScaleResult GetResult() const { return mResult; }

private:
    [[nodiscard]] AutoScaleState NextTimeScaleStep();

    bool mHorizontalPhase = false;
    VerticalScaleKernel mVerticalKernel;
    int32_t mHorizontalStep = 0;
    int32_t mPrimaryChannel = 0;
    FullScaleResult mResult;
    MsoDeviceConstants mConstants;
    OscilloscopeConfiguration mConfiguration;
};

class AutoScaleRunner {
public:
    // Applies a configuration with a call id; returns its configuration id.
    using ApplyConfiguration = std::function<uint32_t(OscilloscopeConfiguration, uint64_t)>;

    explicit AutoScaleRunner(std::shared_ptr<AutoScaleKernel> kernel);

    // Starts the run: applies the kernel's first trial. What applying throws
    // passes out; the runner is then done, as before.
    void Run(MsoOscilloscopeInstrument& instrument);
    void Run(const ApplyConfiguration& apply);
    // True once done (also before Run). A chunk of another configuration id
    // or call id is ignored; a channel index above 3 throws std::out_of_range.
    bool OnWaveform(MsoOscilloscopeInstrument& instrument, const Graph::RawWaveformData& data);
    bool OnWaveform(const ApplyConfiguration& apply, const Graph::RawWaveformData& data);
    [[nodiscard]] bool IsDone() const { return std::holds_alternative<AutoScaleState_Done>(mState); }
    // The configuration id awaited (0 before the first trial).
    [[nodiscard]] uint32_t GetAwaitedConfigurationId() const { return mConfigurationId; }

private:
    void HandleState(const ApplyConfiguration& apply, AutoScaleState state);

    AutoScaleState mState = AutoScaleState_Done{};
    std::shared_ptr<AutoScaleKernel> mKernel;
    AutoScaleWaveforms mWaveforms{};
    uint32_t mConfigurationId = 0;
};

} // namespace Varnel
