#pragma once

// The oscilloscope configuration in the FPGA's terms: the sampling record
// (decimation, trigger window, samples per packet) and the analog trigger
// record (levels, mode, pulse condition, masks, hold-off, time-outs), with
// the downsample-ratio floor and the chunk-size rule that packet assembly
// shares.
//
// Pure functions (ToFpgaTriggerConfig reads the steady clock once); any
// thread. Their preconditions are invariants, asserted: the configuration
// passed ValidateOscilloscopeConfiguration and the instrument's
// preprocessing (a ratio equal to its floor, no MinMax, a window padded to a
// multiple of 256 while statistics are on, pulse widths 0 to 4294967294).
// Log lines go to the mso__scope logger.
//
// Units: the sampling record's lengths and the indices count decimated
// samples; the trigger record's masks, hold-off and time-outs count samples
// at the device's analog rate, so the pre-trigger buffer and the mask count
// multiply the indices by the ratio.

#include "mso_device/board/component/mso_fpga.h"
#include "mso_device/board/mso_device_constants.h"
#include "mso_device/records/oscilloscope_configuration.h"

#include <array>
#include <chrono>
#include <cstdint>

namespace Varnel {

namespace MsoConstants {
// With analog statistics on, the capture window is a multiple of it.
inline constexpr int64_t SampleCountMultipleForStats = 256;
inline constexpr int64_t MaxAfeSettlingTimeSamples = 1600000000;
// Statistics are on for ratios below it.
inline constexpr uint32_t AnalogStatsRatioLimit = 1000;
// DownsampleRatioFloor never returns more (8 x 162500).
inline constexpr uint32_t MaxDownsampleRatio = 1300000;
// Every FPGA pulse width is at least this and a multiple of it.
inline constexpr uint32_t PulseWidthGranule = 8;
} // namespace MsoConstants

// The trigger levels as ADC codes (computed when a configuration is
// preprocessed), then the threshold in volts after clamping.
struct TriggerParameters {
    int16_t mThresholdCode = 0;
    int16_t mUpperCode = 0;
    int16_t mLowerCode = 0;
    double mThresholdVolts = 0.0;

    friend bool operator==(const TriggerParameters&, const TriggerParameters&) = default;
};

struct FpgaPulseData {
    MsoFpga::Trigger_PulseType mPulseType = MsoFpga::Trigger_PulseType::MinPulse;
    uint32_t mPulseMin = 8;
    uint32_t mPulseMax = 8;

    friend bool operator==(const FpgaPulseData&, const FpgaPulseData&) = default;
};

using SettleTimes = std::array<std::chrono::steady_clock::time_point, MsoConstants::MaxScopeChannels>;

// The largest ratio the FPGA supports in `mode` that is not above `ratio`,
// or the mode's smallest (Drop 1, Average 2, MinMax 4) below it:
//   r       Drop  Average  MinMax
//   0, 1     1      2        4
//   2, 3     2      2        4
//   4, 5     4      4        4
//   6, 7     6      6        6
//   >= 8   8 x min(r / 8, 162500) in every mode
// A ratio is valid exactly when it equals its floor.
[[nodiscard]] uint32_t DownsampleRatioFloor(DownsampleMode mode, uint32_t ratio);
// Ratio below 1000.
[[nodiscard]] bool IsAnalogStatsEnabled(uint32_t ratio);

// Samples per packet. Without a minimum chunk rate: 6400 with statistics,
// 7680 without. Otherwise ClampAnalogChunkSize of analog rate / ratio /
// chunks per second, truncated (a rate of 0 chunks per second wants without
// bound).
[[nodiscard]] uint32_t CalculateAnalogChunkSize(const MsoDeviceConstants& constants, bool statisticsPresent,
                                                const AnalogSamplingConfiguration& sampling);
// With hard = 6400 / 7680 and granule = 256 / 2 (with / without
// statistics): upper = min(max samples per packet, hard), lower = max(wanted,
// min samples per packet); upper when upper < wanted, else lower; rounded
// down to the granule, never below one granule.
[[nodiscard]] uint32_t ClampAnalogChunkSize(const MsoDeviceConstants& constants, uint64_t wantedSamples,
                                            bool statisticsPresent);
// ceil((post - pre) / CalculateAnalogChunkSize).
[[nodiscard]] int64_t CalculateChunksInWaveform(const MsoDeviceConstants& constants,
                                                const AnalogSamplingConfiguration& sampling, bool statisticsPresent);

// nanoseconds / 1e9 x analog sample rate, truncated toward zero.
[[nodiscard]] int64_t DurationToSamples(const MsoDeviceConstants& constants, int64_t nanoseconds);
// (max(0, -pre) + max(0, post)) x ratio.
[[nodiscard]] int64_t GetTriggerMaskCountSamples(int64_t preTriggerIndex, int64_t postTriggerIndex, uint32_t ratio);

// The sampling record: statistics for ratios below 1000, the ratio and mode,
// lengths -pre and post, CalculateAnalogChunkSize, `ddrOverflowBehavior`.
// Asserts "Invalid downsample ratio", "MinMax mode not supported" and, with
// statistics, "Invalid sample count for enabling analog stats.
// sample_count={}".
[[nodiscard]] MsoFpga::AnalogChannelConfiguration ToFpgaSamplingConfig(const AnalogSamplingConfiguration& sampling,
                                                                       const MsoDeviceConstants& constants,
                                                                       DdrOverflowBehavior ddrOverflowBehavior);

// The trigger record. `settleTimes` hold, per channel, when its front end has
// settled; the remaining time until the latest one becomes the settling part
// of the initial mask count (logged at debug when at least 1 ns). Continuous
// runs as FreeRun with only the settling mask; other modes add the
// pre-trigger buffer max(0, -pre x ratio), the mask count, hold-off and
// time-outs. Levels: falling = min(max(threshold + 1, upper), max code),
// rising = max(min(threshold - 1, lower), min code).
[[nodiscard]] MsoFpga::AnalogTriggerConfiguration ToFpgaTriggerConfig(const OscilloscopeConfiguration& configuration,
                                                                      TriggerParameters parameters,
                                                                      const MsoDeviceConstants& constants,
                                                                      SettleTimes settleTimes);
// The same with the present time given.
[[nodiscard]] MsoFpga::AnalogTriggerConfiguration ToFpgaTriggerConfig(const OscilloscopeConfiguration& configuration,
                                                                      TriggerParameters parameters,
                                                                      const MsoDeviceConstants& constants,
                                                                      SettleTimes settleTimes,
                                                                      std::chrono::steady_clock::time_point now);

// The FPGA mode of the same name; Continuous or a value without a name is a
// broken invariant.
[[nodiscard]] MsoFpga::TriggerMode ToFpgaTriggerMode(TriggerConfiguration::TriggerMode mode);
// RisingEdge, FallingEdge, EitherEdge for the edges; PositivePulse,
// NegativePulse, EitherPulse for the pulses.
[[nodiscard]] MsoFpga::TriggerType ToFpgaTriggerType(const TriggerType& type);

namespace Detail {
// Edge: MinPulse, 8, 8. Pulse: Min -> MinPulse (min, 8), Max -> MaxPulse (8,
// max), MinMax -> MinMaxPulse (min, max; a maximum below the minimum logs a
// warning), MinHold -> Interval (hold, 8); each width raised to 8 and
// rounded down to a multiple of 8. Source widths must be 0 to 4294967294.
[[nodiscard]] FpgaPulseData CalculateFpgaPulseData(const TriggerType& type);
} // namespace Detail

} // namespace Varnel
