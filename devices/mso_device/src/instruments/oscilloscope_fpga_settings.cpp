/*
 * Translates oscilloscope settings into the register-like configurations the FPGA takes, and holds
 * the sizing arithmetic behind them. The sampling path checks that the downsample ratio is one the
 * floor function would return, decides on statistics and derives the chunk size. The trigger path
 * turns settling time and the pre-trigger span into mask counts, then maps mode, type, pulse
 * widths and hysteresis levels. The functions keep no state between calls. The waveform assembly
 * uses the same chunk size calculation, so a change to it alters both the configured chunk length
 * and the announced number of chunks.
 */
#include "mso_device/instruments/oscilloscope_fpga_settings.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <limits>

namespace Varnel {

namespace {

// Both sizes are whole multiples of their granules below (6400 is 25 times 256), so rounding down
// to a granule leaves them unchanged.
constexpr uint32_t kDefaultChunkWithStats = 6400;
constexpr uint32_t kDefaultChunkWithoutStats = 7680;
constexpr uint32_t kGranuleWithStats = 256;
constexpr uint32_t kGranuleWithoutStats = 2;
constexpr uint32_t kMaxRatioMultiple = MsoConstants::MaxDownsampleRatio / 8;

// A non-negative wanted count; beyond the 64-bit range (a rate of 0 chunks
// per second) it saturates.
uint64_t WantedSamples(double wanted)
{
    // The negated comparison also catches NaN, which compares false with everything. Converting a
    // double of 2^64 or more to a 64-bit integer would be undefined behaviour.
    if (!(wanted < 18446744073709551616.0)) {
        return std::numeric_limits<uint64_t>::max();
    }
    return wanted > 0.0 ? static_cast<uint64_t>(wanted) : 0;
}

// Raises the width to at least one granule, then rounds down to a whole number of them. A width of
// 0 becomes one granule, and two and a half granules become two.
uint32_t RoundPulseWidth(uint32_t width)
{
    width = std::max(width, MsoConstants::PulseWidthGranule);
    return width / MsoConstants::PulseWidthGranule * MsoConstants::PulseWidthGranule;
}

} // namespace

// Picks the supported ratio at or below the request: 7 gives 6, 5 gives 4 and 3 gives 2. The mode
// sets a minimum that can raise the result instead, so a request of 1 gives 4 for MinMax and 2 for
// Average. Feeding a result back in returns it unchanged, which ToFpgaSamplingConfig relies on to
// recognise a valid ratio.
uint32_t DownsampleRatioFloor(DownsampleMode mode, uint32_t ratio)
{
    // From 8 upwards only multiples of 8 are used, up to the device limit, so 29 becomes 24 if the
    // limit allows it.
    if (ratio >= 8) {
        return 8 * std::min(ratio / 8, kMaxRatioMultiple);
    }
    if (ratio >= 6) {
        return 6;
    }
    if (ratio >= 4) {
        return 4;
    }
    if (mode == DownsampleMode::MinMax) {
        return 4;
    }
    if (ratio >= 2 || mode == DownsampleMode::Average) {
        return 2;
    }
    return 1;
}

bool IsAnalogStatsEnabled(uint32_t ratio)
{
    return ratio < MsoConstants::AnalogStatsRatioLimit;
}

// Divides the downsampled rate by the wanted number of chunks per second. At 100 million samples
// per second, a ratio of 8 and 2000 chunks per second, the wanted size is 6250 samples; with
// statistics this becomes 24 granules of 256, or 6144, if the packet limits do not intervene.
// Without a wanted chunk rate the default size is returned directly, with no regard to the packet
// limits.
uint32_t CalculateAnalogChunkSize(const MsoDeviceConstants& constants, bool statisticsPresent,
                                  const AnalogSamplingConfiguration& sampling)
{
    if (!sampling.mMinimumAnalogChunksPerSecond.has_value()) {
        return statisticsPresent ? kDefaultChunkWithStats : kDefaultChunkWithoutStats;
    }
    const double wanted = constants.mAnalogSampleRate / static_cast<double>(sampling.mDownsampleRatio) /
                          static_cast<double>(*sampling.mMinimumAnalogChunksPerSecond);
    return ClampAnalogChunkSize(constants, WantedSamples(wanted), statisticsPresent);
}

uint32_t ClampAnalogChunkSize(const MsoDeviceConstants& constants, uint64_t wantedSamples, bool statisticsPresent)
{
    const uint64_t hard = statisticsPresent ? kDefaultChunkWithStats : kDefaultChunkWithoutStats;
    const uint64_t granule = statisticsPresent ? kGranuleWithStats : kGranuleWithoutStats;
    const uint64_t upper = std::min(constants.mMaxAnalogSamplesPerPacket, hard);
    const uint64_t lower = std::max(wantedSamples, constants.mMinAnalogSamplesPerPacket);
    const uint64_t chosen = upper < wantedSamples ? upper : lower;
    // Rounding down keeps chunks at least as frequent as asked. The minimum of one granule keeps
    // the result above zero, which matters because CalculateChunksInWaveform divides by it.
    const uint64_t granules = std::max<uint64_t>(chosen / granule, 1);
    return static_cast<uint32_t>(granules * granule);
}

int64_t CalculateChunksInWaveform(const MsoDeviceConstants& constants, const AnalogSamplingConfiguration& sampling,
                                  bool statisticsPresent)
{
    const int64_t chunk = CalculateAnalogChunkSize(constants, statisticsPresent, sampling);
    const int64_t samples = sampling.mPostTriggerIndex - sampling.mPreTriggerIndex;
    // Rounds up so that a partly filled last chunk is counted. With chunks of 6400, 10000 samples
    // need 2 chunks and 12800 also need exactly 2.
    return (samples + chunk - 1) / chunk;
}

int64_t DurationToSamples(const MsoDeviceConstants& constants, int64_t nanoseconds)
{
    // Counts at the full analog rate, before downsampling, and drops any fraction: 255 ns at 100
    // million samples per second gives 25.
    return static_cast<int64_t>(static_cast<double>(nanoseconds) / 1e9 * constants.mAnalogSampleRate);
}

// Adds the spans before and after the trigger and converts them to samples at the full rate.
// Indexes of -100 and 300 with a ratio of 4 give 1600. A window that starts after the trigger adds
// nothing for the first part, so the count then runs from the trigger to the window's end.
int64_t GetTriggerMaskCountSamples(int64_t preTriggerIndex, int64_t postTriggerIndex, uint32_t ratio)
{
    return (std::max<int64_t>(0, -preTriggerIndex) + std::max<int64_t>(0, postTriggerIndex)) *
           static_cast<int64_t>(ratio);
}

MsoFpga::AnalogChannelConfiguration ToFpgaSamplingConfig(const AnalogSamplingConfiguration& sampling_config,
                                                         const MsoDeviceConstants& constants,
                                                         DdrOverflowBehavior ddrOverflowBehavior)
{
    // A ratio that the floor function would change is rejected here, not corrected, so callers
    // must round it beforehand.
    VARNEL_ASSERT(sampling_config.mDownsampleRatio == DownsampleRatioFloor( sampling_config.mDownsampleMode, sampling_config.mDownsampleRatio ),
                  "Invalid downsample ratio");
    VARNEL_ASSERT(sampling_config.mDownsampleMode != DownsampleMode::MinMax, "MinMax mode not supported");
    const bool statistics = IsAnalogStatsEnabled(sampling_config.mDownsampleRatio);
    if (statistics) {
        const int64_t total_samples = sampling_config.mPostTriggerIndex - sampling_config.mPreTriggerIndex;
        // Statistics need a total sample count that is a whole multiple of this constant; without
        // statistics there is no such demand.
        VARNEL_ASSERT(( total_samples % MsoConstants::SampleCountMultipleForStats ) == 0,
                      "Invalid sample count for enabling analog stats. sample_count={}", total_samples);
    }
    MsoFpga::AnalogChannelConfiguration config;
    config.mAnalogStatsEnabled = statistics;
    config.mDownsampleRatio = sampling_config.mDownsampleRatio;
    config.mDownsampleMode = sampling_config.mDownsampleMode;
    // The index is negative for samples before the trigger, while the FPGA takes a length, hence
    // the sign change.
    config.mPreTriggerLength = -sampling_config.mPreTriggerIndex;
    config.mPostTriggerLength = sampling_config.mPostTriggerIndex;
    config.mSamplesPerChunk = CalculateAnalogChunkSize(constants, statistics, sampling_config);
    config.mDdrOverflowBehavior = ddrOverflowBehavior;
    return config;
}

// Reads the steady clock and passes it on, so the overload below depends only on its arguments.
MsoFpga::AnalogTriggerConfiguration ToFpgaTriggerConfig(const OscilloscopeConfiguration& configuration,
                                                        TriggerParameters parameters,
                                                        const MsoDeviceConstants& constants, SettleTimes settleTimes)
{
    return ToFpgaTriggerConfig(configuration, parameters, constants, settleTimes, std::chrono::steady_clock::now());
}

MsoFpga::AnalogTriggerConfiguration ToFpgaTriggerConfig(const OscilloscopeConfiguration& configuration,
                                                        TriggerParameters parameters,
                                                        const MsoDeviceConstants& constants, SettleTimes settleTimes,
                                                        std::chrono::steady_clock::time_point now)
{
    const TriggerConfiguration& trigger = configuration.mTriggerConfiguration;
    const AnalogSamplingConfiguration& sampling = configuration.mAnalogSamplingConfiguration;
    MsoFpga::AnalogTriggerConfiguration result;
    result.mTriggerEnabled = trigger.mEnabled;
    result.mTriggerChannel = trigger.mChannelSource;

    // The entry that settles last decides the wait. The list must hold at least one entry, because
    // the iterator is dereferenced directly.
    const auto latest = *std::max_element(settleTimes.begin(), settleTimes.end());
    const int64_t remainingNs = std::chrono::duration_cast<std::chrono::nanoseconds>(latest - now).count();
    int64_t initial_mask_count_for_afe_settling = 0;
    // A settling time already in the past gives a negative remainder and leaves the mask at zero.
    if (remainingNs >= 1) {
        initial_mask_count_for_afe_settling = DurationToSamples(constants, remainingNs);
        VARNEL_LOG_DEBUG(Loggers::mso__scope, "AFE Settling Time: {} ns, {} samples", remainingNs,
                         initial_mask_count_for_afe_settling);
        VARNEL_ASSERT(initial_mask_count_for_afe_settling <= MsoConstants::MaxAfeSettlingTimeSamples);
    }

    // Continuous must be handled before the mode mapping, because ToFpgaTriggerMode has no case
    // for it and would fail. It runs as FreeRun with only the settling mask set.
    if (trigger.mMode == TriggerConfiguration::TriggerMode::Continuous) {
        result.mTriggerInitialMaskCountSamples = static_cast<uint64_t>(initial_mask_count_for_afe_settling);
        result.mTriggerMaskCountSamples = 0;
        result.mTriggerHoldoffSamples = 0;
        result.mTriggerNormal_TimeoutSamples = 0;
        result.mTriggerAuto_TimeoutSamples = 0;
        result.mTriggerMode = MsoFpga::TriggerMode::FreeRun;
    } else {
        const int64_t ratio = sampling.mDownsampleRatio;
        // Adds the pre-trigger span, at the full rate, to the settling time. An index of -100 with
        // a ratio of 4 adds 400 samples, so 25 samples of settling make an initial mask of 425.
        const int64_t preTriggerBuffer = std::max<int64_t>(0, -(sampling.mPreTriggerIndex * ratio));
        const auto initial_mask_count_samples =
            static_cast<uint64_t>(initial_mask_count_for_afe_settling + preTriggerBuffer);
        VARNEL_LOG_DEBUG(Loggers::mso__scope, "max: {}, afe_settling: {}, pre_trigger_buffer: {}, minimum_initial: {}",
                         MsoConstants::MaxInitialMaskCountSamples, initial_mask_count_for_afe_settling,
                         preTriggerBuffer, initial_mask_count_samples);
        VARNEL_ASSERT(initial_mask_count_samples <= MsoConstants::MaxInitialMaskCountSamples);
        result.mTriggerInitialMaskCountSamples = initial_mask_count_samples;
        result.mTriggerMaskCountSamples = static_cast<uint64_t>(
            GetTriggerMaskCountSamples(sampling.mPreTriggerIndex, sampling.mPostTriggerIndex, sampling.mDownsampleRatio));
        // The holdoff and both timeouts are passed on as they are, without the scaling by the
        // ratio that the mask count gets.
        result.mTriggerHoldoffSamples = static_cast<uint64_t>(trigger.mTriggerHoldoffSamples);
        result.mTriggerNormal_TimeoutSamples = static_cast<uint64_t>(trigger.mRealTriggerTimeoutSamples);
        result.mTriggerAuto_TimeoutSamples = static_cast<uint64_t>(trigger.mAutoTriggerTimeoutSamples);
        result.mTriggerMode = ToFpgaTriggerMode(trigger.mMode);
    }

    result.mTriggerType = ToFpgaTriggerType(trigger.mType);
    const FpgaPulseData pulse = Detail::CalculateFpgaPulseData(trigger.mType);
    result.mTriggerPulseType = pulse.mPulseType;
    result.mTriggerPulseMin = pulse.mPulseMin;
    result.mTriggerPulseMax = pulse.mPulseMax;

    const int32_t threshold = parameters.mThresholdCode;
    result.mTriggerThreshold = parameters.mThresholdCode;
    // Keeps this level at least one code above the threshold but within the ADC range. For a
    // threshold of 100, an upper code of 110 is used as it is, while 90 becomes 101. With the
    // threshold at the highest code, the range limit wins and the two are equal.
    result.mTriggerHysteresisFalling = static_cast<int16_t>(
        std::min<int32_t>(std::max<int32_t>(threshold + 1, parameters.mUpperCode), constants.mMaxAdcCode));
    // Mirrors the step above: at least one code below the threshold, but not under the lowest ADC
    // code.
    result.mTriggerHysteresisRising = static_cast<int16_t>(
        std::max<int32_t>(std::min<int32_t>(threshold - 1, parameters.mLowerCode), constants.mMinAdcCode));
    return result;
}

MsoFpga::TriggerMode ToFpgaTriggerMode(TriggerConfiguration::TriggerMode mode)
{
    switch (mode) {
    case TriggerConfiguration::TriggerMode::Normal:
        return MsoFpga::TriggerMode::Normal;
    case TriggerConfiguration::TriggerMode::Auto:
        return MsoFpga::TriggerMode::Auto;
    case TriggerConfiguration::TriggerMode::OneShot:
        return MsoFpga::TriggerMode::OneShot;
    case TriggerConfiguration::TriggerMode::FreeRun:
        return MsoFpga::TriggerMode::FreeRun;
    default:
        VARNEL_FAIL();
    }
}

MsoFpga::TriggerType ToFpgaTriggerType(const TriggerType& type)
{
    if (const auto* edge = std::get_if<TriggerType_Edge>(&type)) {
        switch (edge->mEdgeType) {
        case ScopeEdgeType::Rising:
            return MsoFpga::TriggerType::RisingEdge;
        case ScopeEdgeType::Falling:
            return MsoFpga::TriggerType::FallingEdge;
        case ScopeEdgeType::Either:
            return MsoFpga::TriggerType::EitherEdge;
        default:
            VARNEL_FAIL();
        }
    }
    // A type that holds neither an edge nor a pulse makes std::get throw std::bad_variant_access.
    switch (std::get<TriggerType_Pulse>(type).mPulseType) {
    case ScopePulseType::PositivePulse:
        return MsoFpga::TriggerType::PositivePulse;
    case ScopePulseType::NegativePulse:
        return MsoFpga::TriggerType::NegativePulse;
    case ScopePulseType::EitherPulse:
        return MsoFpga::TriggerType::EitherPulse;
    default:
        VARNEL_FAIL();
    }
}

namespace Detail {

FpgaPulseData CalculateFpgaPulseData(const TriggerType& type)
{
    FpgaPulseData data;
    const auto* pulse = std::get_if<TriggerType_Pulse>(&type);
    // Edge triggers keep the default pulse data, which does not go through the rounding below.
    if (pulse == nullptr) {
        return data;
    }
    // Writes through a reference into the caller's data, with one overload per pulse condition. A
    // condition with a single bound puts 8 in the other field, and that value is rounded later
    // like the rest.
    struct Visitor {
        FpgaPulseData& mData;

        void operator()(const PulseTriggerCondition_Min& min) const
        {
            VARNEL_ASSERT(min.mMinPulseWidthSamples >= 0);
            // Together the two checks make sure the cast to 32 bits keeps the value; the largest
            // 32-bit number itself is refused as well.
            VARNEL_ASSERT(min.mMinPulseWidthSamples < std::numeric_limits<uint32_t>::max());
            mData = {MsoFpga::Trigger_PulseType::MinPulse, static_cast<uint32_t>(min.mMinPulseWidthSamples), 8};
        }
        void operator()(const PulseTriggerCondition_Max& max) const
        {
            VARNEL_ASSERT(max.mMaxPulseWidthSamples >= 0);
            VARNEL_ASSERT(max.mMaxPulseWidthSamples < std::numeric_limits<uint32_t>::max());
            mData = {MsoFpga::Trigger_PulseType::MaxPulse, 8, static_cast<uint32_t>(max.mMaxPulseWidthSamples)};
        }
        void operator()(const PulseTriggerCondition_MinMax& minmax) const
        {
            VARNEL_ASSERT(minmax.mMinPulseWidthSamples >= 0);
            VARNEL_ASSERT(minmax.mMinPulseWidthSamples < std::numeric_limits<uint32_t>::max());
            VARNEL_ASSERT(minmax.mMaxPulseWidthSamples >= 0);
            VARNEL_ASSERT(minmax.mMaxPulseWidthSamples < std::numeric_limits<uint32_t>::max());
            // Reversed limits are only reported; they still go to the FPGA in the order given.
            if (minmax.mMaxPulseWidthSamples < minmax.mMinPulseWidthSamples) {
                VARNEL_LOG_WARN(Loggers::mso__scope,
                                "MinMax Pulse Trigger user settings assign max < min, no triggers can be generated.");
            }
            mData = {MsoFpga::Trigger_PulseType::MinMaxPulse, static_cast<uint32_t>(minmax.mMinPulseWidthSamples),
                     static_cast<uint32_t>(minmax.mMaxPulseWidthSamples)};
        }
        void operator()(const PulseTriggerCondition_MinHold& minhold) const
        {
            VARNEL_ASSERT(minhold.mMinHoldSamples >= 0);
            VARNEL_ASSERT(minhold.mMinHoldSamples < std::numeric_limits<uint32_t>::max());
            mData = {MsoFpga::Trigger_PulseType::Interval, static_cast<uint32_t>(minhold.mMinHoldSamples), 8};
        }
    };
    std::visit(Visitor{data}, pulse->mCondition);
    // Rounding comes after the visit so that it covers each kind of condition. Both bounds round
    // the same way, so their order is kept, though close values can become equal.
    data.mPulseMin = RoundPulseWidth(data.mPulseMin);
    data.mPulseMax = RoundPulseWidth(data.mPulseMax);
    return data;
}

} // namespace Detail

} // namespace Varnel
