// The oscilloscope instrument's hardware side of a configuration: what
// changed since the configuration applied before, the state log, and the
// writes to the front ends and the FPGA in their fixed order.

#include "mso_device/instruments/mso_oscilloscope_instrument.h"

#include "mso_device/board/component/dac_8565.h"
#include "mso_device/board/component/mso_fpga.h"
#include "mso_device/board/component/vga_lmh6518.h"
#include "mso_device/board/mso_device_interface.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Varnel {

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// The compile-time channel maximum sizes the per-channel arrays. A device may have fewer channels,
// so ApplyToHardware clamps mAnalogChannelCount to this value before it indexes with it.
constexpr std::size_t kChannels = MsoConstants::MaxScopeChannels;

bool Any(const std::array<bool, kChannels>& flags)
{
    return std::any_of(flags.begin(), flags.end(), [](bool flag) { return flag; });
}

// How long the front end of a changed channel takes to settle.
microseconds SettleDelay(const MsoOscilloscopeInstrument::ConfigurationChanges& changes, std::size_t ch)
{
    // CompareConfigurationStates sets mAnalog when at least one of the five part flags below is
    // set, so a channel without it has nothing to wait for. Its settle time then becomes simply
    // the current moment.
    if (!changes.mAnalog[ch]) {
        return microseconds(0);
    }
    microseconds delay(0);
    // The parts settle side by side, so the longest delay counts and not the sum. A change of both
    // coupling and DAC gives max(500000, 10000) = 500000 us, half a second.
    const auto raise = [&delay](bool changed, int64_t us) {
        if (changed) {
            delay = std::max(delay, microseconds(us));
        }
    };
    raise(changes.mAttenuator1[ch], 500);
    raise(changes.mAttenuator2[ch], 500);
    raise(changes.mCoupling[ch], 500000);
    raise(changes.mVga[ch], 1500);
    raise(changes.mDac[ch], 10000);
    return delay;
}

// A voltage on a channel as the nearest ADC code inside the ADC's range.
int16_t VoltsToCode(const MsoDeviceConstants& constants, const LinearTransform& adcToVolts, double volts)
{
    // The inverse transform turns volts into a fractional code. At 0.01 V per code and no offset,
    // 0.256 V becomes 25.6 and rounds to 26. The value stays a double until the range checks are
    // done, because converting an out-of-range double to int16_t is undefined.
    const double code = std::round(adcToVolts.Inverse().Apply(volts));
    // The negated comparison also catches NaN, which fails every ordered comparison. NaN therefore
    // ends at the minimum code and never reaches the cast below.
    if (!(code >= constants.mMinAdcCode)) {
        return constants.mMinAdcCode;
    }
    if (code > constants.mMaxAdcCode) {
        return constants.mMaxAdcCode;
    }
    return static_cast<int16_t>(code);
}

// The glitch filter length of a minimum pulse width.
uint32_t PulseWidthSamples(double seconds, double sampleRate)
{
    const double samples = seconds * sampleRate;
    uint32_t whole = 0;
    // Saturates before the cast, since a double beyond the uint32_t range can't be converted.
    // Zero, negative and NaN widths fail both tests and leave the length at 0.
    if (samples >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        whole = std::numeric_limits<uint32_t>::max();
    } else if (samples > 0.0) {
        whole = static_cast<uint32_t>(samples);
    }
    // The quantizer gets a truncated count, not a rounded one: 25 ns at 100 MHz is 2.5 samples and
    // goes in as 2.
    return QuantizeGlitchFilterLength(whole);
}

// A time already past gives 0 and not a negative duration, so callers can turn the result into a
// sample count or add it to an unsigned timestamp.
int64_t NanosecondsUntil(steady_clock::time_point until, steady_clock::time_point now)
{
    return std::max<int64_t>(0, std::chrono::duration_cast<nanoseconds>(until - now).count());
}

// Counts are taken at the full analog rate, without the downsample ratio: 500000 samples at 500
// MHz print as 1 ms.
double SamplesToMs(int64_t samples, const MsoDeviceConstants& constants)
{
    return static_cast<double>(samples) / constants.mAnalogSampleRate * 1000.0;
}

} // namespace

// Decides which hardware writes ApplyToHardware makes and how long SettleDelay waits. A setting
// that reaches the hardware through a write guarded by one of these flags must be compared here,
// or a change to it is silently dropped.
MsoOscilloscopeInstrument::ConfigurationChanges MsoOscilloscopeInstrument::CompareConfigurationStates(
    const std::optional<ConfigurationState>& previous, const ConfigurationState& next)
{
    ConfigurationChanges changes;
    // With no earlier state there is nothing to compare with, so every flag is raised and the
    // whole configuration is written.
    if (!previous) {
        changes.mAnalog.fill(true);
        changes.mTrigger = true;
        changes.mSampling = true;
        changes.mDigital.fill(true);
        changes.mAttenuator1.fill(true);
        changes.mAttenuator2.fill(true);
        changes.mCoupling.fill(true);
        changes.mVga.fill(true);
        changes.mDac.fill(true);
        return changes;
    }
    const OscilloscopeConfiguration& before = previous->mConfiguration;
    const OscilloscopeConfiguration& after = next.mConfiguration;
    // The trigger mode counts as a sampling change too. ApplyToHardware derives the default DDR
    // overflow behavior and the continuous argument of the sampling write from it, so a mode
    // change alone has to repeat that write.
    const bool modeChanged = before.mTriggerConfiguration.mMode != after.mTriggerConfiguration.mMode;
    changes.mTrigger = before.mTriggerConfiguration != after.mTriggerConfiguration;
    changes.mSampling = modeChanged || before.mAnalogSamplingConfiguration != after.mAnalogSamplingConfiguration;
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
        const ChannelHardwareConfiguration& oldHardware = previous->mHardware.mChannels[ch];
        const ChannelHardwareConfiguration& newHardware = next.mHardware.mChannels[ch];
        const AnalogChannelConfiguration& oldAnalog = before.mChannelConfigurations[ch].mAnalogSettings;
        const AnalogChannelConfiguration& newAnalog = after.mChannelConfigurations[ch].mAnalogSettings;
        changes.mAttenuator1[ch] = oldHardware.mAttenuator1 != newHardware.mAttenuator1;
        changes.mAttenuator2[ch] = oldHardware.mAttenuator2 != newHardware.mAttenuator2;
        changes.mCoupling[ch] = oldAnalog.mCoupling != newAnalog.mCoupling;
        // The bandwidth limit is grouped with the VGA because it is written as the filter field of
        // the same VgaConfig. The linear gain is left out, as only the preamp mode and the ladder
        // attenuation go to the chip.
        changes.mVga[ch] = oldHardware.mVga.mLadderAttenuation != newHardware.mVga.mLadderAttenuation ||
                           oldHardware.mVga.mPreampMode != newHardware.mVga.mPreampMode ||
                           oldAnalog.mBandwidthLimit != newAnalog.mBandwidthLimit;
        changes.mDac[ch] = oldHardware.mDacVoltage != newHardware.mDacVoltage;
        // Switching a channel's mEnabled is not a front end change: ApplyToHardware sends the
        // analog enable mask on each pass where a channel is on, whatever the flags say.
        changes.mAnalog[ch] = changes.mAttenuator1[ch] || changes.mAttenuator2[ch] || changes.mCoupling[ch] ||
                              changes.mVga[ch] || changes.mDac[ch];
        const DigitalDerivedChannelConfiguration& newDigital = after.mChannelConfigurations[ch].mDigitalSettings;
        // Thresholds are given in volts but written as ADC codes, so a front end change makes the
        // codes of an enabled derived channel stale even when its settings are equal. A disabled
        // channel can wait, because enabling it later changes its settings and raises the flag
        // then.
        changes.mDigital[ch] = before.mChannelConfigurations[ch].mDigitalSettings != newDigital ||
                               (newDigital.mEnabled && changes.mAnalog[ch]);
    }
    return changes;
}

// Builds one text and logs it with a single call, so the sections of a state stay together. The
// text is formatted before the log macro is reached, so that work is done at whatever log level is
// set.
void MsoOscilloscopeInstrument::LogConfigurationState(const ConfigurationState& state,
                                                      const MsoDeviceConstants& constants)
{
    const OscilloscopeConfiguration& configuration = state.mConfiguration;
    const AnalogSamplingConfiguration& sampling = configuration.mAnalogSamplingConfiguration;
    const TriggerConfiguration& trigger = configuration.mTriggerConfiguration;
    const TriggerParameters& parameters = state.mTriggerParameters;

    // The size is post minus pre, both being signed indexes relative to the trigger: pre=-1000 and
    // post=3000 print size=4000. The configured threshold and hysteresis stand next to the codes
    // computed from them.
    std::string text = fmt::format(
        "\n  Id={} [0x{:0x}], CallId={},\n  Sampling Configuration\n    downsample={}, pre={}, post={}, size={}\n\n"
        "  Trigger\n    enabled={}, source={}, mode={}, type={}, threshold={} [{}], hysteresis={} [{} {}]\n"
        "    holdoff_samples={} ({} ms), real_timeout_samples={} ({} ms)\n    auto_timeout_samples={} ({} ms)\n\n"
        "  Analog Channels\n",
        state.mConfigurationId, state.mConfigurationId, state.mCallId, sampling.mDownsampleRatio,
        sampling.mPreTriggerIndex, sampling.mPostTriggerIndex, sampling.mPostTriggerIndex - sampling.mPreTriggerIndex,
        trigger.mEnabled, trigger.mChannelSource, trigger.mMode, trigger.mType, trigger.mThreshold,
        parameters.mThresholdCode, trigger.mHysteresis, parameters.mLowerCode, parameters.mUpperCode,
        trigger.mTriggerHoldoffSamples, SamplesToMs(trigger.mTriggerHoldoffSamples, constants),
        trigger.mRealTriggerTimeoutSamples, SamplesToMs(trigger.mRealTriggerTimeoutSamples, constants),
        trigger.mAutoTriggerTimeoutSamples, SamplesToMs(trigger.mAutoTriggerTimeoutSamples, constants));
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
        const AnalogChannelConfiguration& analog = configuration.mChannelConfigurations[ch].mAnalogSettings;
        text += fmt::format("    {}: enabled={}, coupling={}, probe_attenuation={}, afe_config={}\n", ch,
                            analog.mEnabled, analog.mCoupling, analog.mProbeAttenuation, AfeConfigText(analog.mAfeConfig));
    }
    text += "\n  Digital Derived Channels\n";
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
        const DigitalDerivedChannelConfiguration& digital = configuration.mChannelConfigurations[ch].mDigitalSettings;
        text += fmt::format("    {}: enabled={}, low={} V, high={} V, invert={}, min_pulse_width={} us\n", ch,
                            digital.mEnabled, digital.mVinLow, digital.mVinHigh, digital.mInvert,
                            digital.mMinimumPulseWidthSeconds * 1000000.0);
    }
    text += "\n  Hardware Configuration\n";
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
        const ChannelHardwareConfiguration& hardware = state.mHardware.mChannels[ch];
        text += fmt::format(
            "    {}: attn1={}, attn2={}, vga_gain={}, vga_preamp={}, vga_ladder={}, dac={} V, min={} V, max={} V\n", ch,
            hardware.mAttenuator1, hardware.mAttenuator2, hardware.mVga.mLinearGain, hardware.mVga.mPreampMode,
            static_cast<int>(hardware.mVga.mLadderAttenuation), hardware.mDacVoltage, hardware.mVoltageScaleMin,
            hardware.mVoltageScaleMax);
    }
    VARNEL_LOG_DEBUG(Loggers::mso__scope, "{}", text);
}

// Works from off to on: stop trigger and channels, write sampling and front end settings, record
// when each channel settles, then write the derived channels, the ids, the analog enables and last
// the trigger. The later steps use the settle times set in the middle, so the order can't be
// changed freely.
void MsoOscilloscopeInstrument::ApplyToHardware(MsoDeviceInterface& deviceInterface,
                                                const ConfigurationChanges& changes, const ConfigurationState& state,
                                                const std::optional<ConfigurationState>& previous)
{
    MsoFpga& fpga = deviceInterface.GetFpga();
    const OscilloscopeConfiguration& configuration = state.mConfiguration;
    const AnalogSamplingConfiguration& sampling = configuration.mAnalogSamplingConfiguration;
    const TriggerConfiguration& trigger = configuration.mTriggerConfiguration;
    const bool continuous = trigger.mMode == TriggerConfiguration::TriggerMode::Continuous;
    // The count comes from device constants, so it is clamped to the array size. The front end and
    // derived channel loops stop at this count, which keeps them from addressing a VGA or DAC
    // channel the device doesn't have.
    const auto channelCount = static_cast<std::size_t>(
        std::clamp<int64_t>(mDeviceConstants.mAnalogChannelCount, 0, static_cast<int64_t>(kChannels)));
    const auto& channels = configuration.mChannelConfigurations;

    // Channels and trigger off while they change.
    if (Any(changes.mAnalog) || changes.mTrigger || changes.mSampling) {
        VARNEL_LOG_DEBUG(Loggers::mso__scope, "Disabling analog channels before applying configuration changes");
        // The trigger goes off before the channels it watches. When neither the front end, the
        // trigger nor the sampling changed, it is left as it is.
        fpga.DisableAnalogTrigger();
    }
    // Runs on every pass, even when no analog setting changed. The enable write near the end
    // brings the wanted channels back.
    fpga.DisableAnalogChannels();

    // Derived digital channels being changed go off; the others keep running.
    bool anyChannelChanged = false;
    std::array<bool, kChannels> duringChange{};
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
        // A front end change also stops the derived channel, since its input moves while the
        // analog parts settle. If channels 0 and 1 are enabled and only 0 changes, the mask during
        // the change is {false, true, ...}.
        const bool changing = changes.mDigital[ch] || changes.mAnalog[ch];
        anyChannelChanged = anyChannelChanged || changing;
        duringChange[ch] = !changing && channels[ch].mDigitalSettings.mEnabled;
    }
    if (anyChannelChanged) {
        fpga.SetEnabledDigitalDerivedChannels(duringChange);
    }

    // Written on the first pass and when the option flips. mTestPatternForced keeps the pattern on
    // whatever the option says.
    if (!previous || previous->mConfiguration.mOptions.mEnableFpgaTriangleTestPattern !=
                         configuration.mOptions.mEnableFpgaTriangleTestPattern) {
        MsoFpga::TestDataConfiguration testData;
        testData.mTestPatternEnabled = mTestPatternForced || configuration.mOptions.mEnableFpgaTriangleTestPattern;
        testData.mDataObjectEnabled = false;
        testData.mSize = 0;
        testData.mFreq = 0;
        fpga.SetTestDataConfiguration(testData);
    }

    if (changes.mSampling) {
        // An explicit override wins. Otherwise continuous mode aborts a waveform on DDR overflow,
        // and the other modes finish it.
        const DdrOverflowBehavior ddrOverflowBehavior = sampling.mOverrideDdrOverflowBehavior.value_or(
            continuous ? DdrOverflowBehavior::AbortWaveform : DdrOverflowBehavior::FinishWaveform);
        const MsoFpga::AnalogChannelConfiguration record =
            ToFpgaSamplingConfig(sampling, mDeviceConstants, ddrOverflowBehavior);
        VARNEL_LOG_DEBUG(Loggers::mso__scope,
                         "Setting sampling config, downsample={}, pre={}, post={}, stats={}, chunk_size={}, "
                         "ddr_overflow_behavior={}",
                         record.mDownsampleRatio, record.mPreTriggerLength, record.mPostTriggerLength,
                         record.mAnalogStatsEnabled, record.mSamplesPerChunk, record.mDdrOverflowBehavior);
        fpga.SetAnalogChannelConfiguration(record, continuous);
    }

    if (Any(changes.mAnalog)) {
        AfeConfiguration afe{};
        // ConfigureAfe takes the settings of all channels at once, so each entry needs a value
        // even when one channel changed. Entries past channelCount keep this one: DC coupling with
        // both attenuator flags set.
        afe.fill(AfeChannelConfiguration{true, true, true});
        for (std::size_t ch = 0; ch < channelCount; ++ch) {
            const ChannelHardwareConfiguration& hardware = state.mHardware.mChannels[ch];
            const AnalogChannelConfiguration& analog = channels[ch].mAnalogSettings;
            afe[ch] = AfeChannelConfiguration{analog.mCoupling == ScopeCoupling::DcCoupling, hardware.mAttenuator1,
                                              hardware.mAttenuator2};
            // Unlike the AFE array, VGA and DAC are written per channel, so unchanged channels are
            // skipped and not disturbed.
            if (changes.mVga[ch]) {
                VgaConfig vga;
                vga.mPreampMode = hardware.mVga.mPreampMode;
                vga.mPowerMode = VgaPowerMode::HighImpedance;
                // A channel without its own bandwidth limit gets the device's default filter.
                vga.mFilter = analog.mBandwidthLimit.value_or(mDeviceConstants.mVgaFilter);
                vga.mLadderAttenuation = hardware.mVga.mLadderAttenuation;
                VARNEL_LOG_DEBUG(Loggers::mso__scope, "Updating VGA ch {} gain={} attn={} filter={}", ch,
                                 vga.mPreampMode == VgaPreampMode::HighGain ? "high" : "low",
                                 static_cast<int>(vga.mLadderAttenuation), vga.mFilter);
                deviceInterface.GetVga(static_cast<uint8_t>(ch)).WriteConfig(vga);
            }
            if (changes.mDac[ch]) {
                VARNEL_LOG_DEBUG(Loggers::mso__scope, "Updating DAC ch {} = {}", ch, hardware.mDacVoltage);
                deviceInterface.GetDac().SetChannelVoltage(static_cast<uint8_t>(ch), hardware.mDacVoltage);
            }
            VARNEL_LOG_DEBUG(Loggers::mso__scope, "Ch {} transform, gain={}, offset={}", ch,
                             hardware.mAdcToVoltageTransform.mScale, hardware.mAdcToVoltageTransform.mTranslation);
        }
        VARNEL_LOG_DEBUG(Loggers::mso__scope, "Updating AFE");
        deviceInterface.ConfigureAfe(afe, false);
        // The clock is read after the VGA, DAC and AFE writes, so the settle delay counts from the
        // end of the last write and time spent writing doesn't shorten it.
        const steady_clock::time_point now1 = mSteadyClock();
        for (std::size_t ch = 0; ch < kChannels; ++ch) {
            // The maximum keeps a longer wait from an earlier pass. If a coupling change at 0 ms
            // settles at 500 ms and a VGA change follows at 100 ms, the new value of 101.5 ms must
            // not replace 500 ms.
            mSettleTimes[ch] = std::max(mSettleTimes[ch], now1 + SettleDelay(changes, ch));
        }
    }

    const steady_clock::time_point now2 = mSteadyClock();
    std::array<bool, kChannels> finalMask{};
    for (std::size_t ch = 0; ch < channelCount; ++ch) {
        const DigitalDerivedChannelConfiguration& digital = channels[ch].mDigitalSettings;
        // The final mask covers unchanged channels too, because the enable write below replaces
        // the setting of all derived channels.
        finalMask[ch] = digital.mEnabled;
        if (!changes.mDigital[ch]) {
            continue;
        }
        // The holdoff spans the rest of the settle time, so a derived channel doesn't report edges
        // caused by the front end still moving. Without a front end change in this pass it isn't
        // rewritten.
        if (Any(changes.mAnalog)) {
            // The FPGA has one holdoff: with several channels the last stays.
            fpga.SetDigitalDerivedInitialHoldoffSamples(
                DurationToSamples(mDeviceConstants, NanosecondsUntil(mSettleTimes[ch], now2)));
        }
        if (digital.mEnabled) {
            const uint32_t pulseWidth =
                PulseWidthSamples(digital.mMinimumPulseWidthSeconds, mDeviceConstants.mScopeDigitalSampleRate);
            fpga.SetDigitalDerivedConfiguration(static_cast<uint8_t>(ch),
                                                DigitalChannelConfiguration{digital.mInvert, pulseWidth});
            // The thresholds use the transform of the new state, which matches the gain and offset
            // just written. The previous transform would put them at the wrong voltages.
            const LinearTransform& transform = state.mHardware.mChannels[ch].mAdcToVoltageTransform;
            const int16_t low = VoltsToCode(mDeviceConstants, transform, digital.mVinLow);
            const int16_t high = VoltsToCode(mDeviceConstants, transform, digital.mVinHigh);
            fpga.SetDigitalDerivedThresholds(static_cast<uint8_t>(ch), low, high);
            VARNEL_LOG_DEBUG(Loggers::mso__scope, "ch {} thresholds= {}, {}, pulse_width={}", ch, low, high,
                             pulseWidth);
        }
    }
    // The id goes out before the final mask, so channels switched on by that mask start under the
    // new configuration id.
    fpga.SetDigitalDerivedConfigurationId(state.mConfigurationId);
    fpga.SetEnabledDigitalDerivedChannels(finalMask);
    fpga.SetConfigurationIds(state.mConfigurationId, state.mConfigurationId, state.mConfigurationId,
                             state.mConfigurationId);

    {
        // Other methods read mHistory under mStateMutex. The lock covers just the push and is
        // released before the FPGA writes that follow.
        std::lock_guard lock(mStateMutex);
        mHistory.Push(state);
    }

    std::array<bool, kChannels> analogEnabled{};
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
        analogEnabled[ch] = channels[ch].mAnalogSettings.mEnabled;
    }
    // With no analog channel enabled the write is skipped, and the channels stay off from
    // DisableAnalogChannels above.
    if (Any(analogEnabled)) {
        fpga.SetAnalogChannelEnabled(analogEnabled);
    }
    // Comes after the channel enables and gets the settle times with a fresh clock reading.
    // Nothing is written for a disabled trigger: switching it off has to show up as a trigger
    // change, so that DisableAnalogTrigger runs at the top.
    if (trigger.mEnabled) {
        fpga.SetAnalogTriggerConfiguration(
            ToFpgaTriggerConfig(configuration, state.mTriggerParameters, mDeviceConstants, mSettleTimes,
                                mSteadyClock()));
    }

    // The slowest channel decides, because a waveform can hold samples from all of them.
    const steady_clock::time_point latest = *std::max_element(mSettleTimes.begin(), mSettleTimes.end());
    const uint64_t fpgaNow = fpga.GetTimestamp();
    // The remaining time is measured from now2, which is earlier than the FPGA reading it is added
    // to. The sum therefore errs towards a later begin, never an earlier one.
    const uint64_t validFrom =
        fpgaNow + static_cast<uint64_t>(DurationToSamples(mDeviceConstants, NanosecondsUntil(latest, now2)));

    // The flag and the begin timestamp change under one lock, so RequestWaveform can't see the
    // configuration as finished while the old begin timestamp still stands.
    std::lock_guard lock(mStateMutex);
    mConfiguring = false;
    mEstimatedAnalogBeginTimestamp = validFrom;
    if (mPendingRequest) {
        // The request was made against the previous configuration, so it is cancelled and not
        // answered with data from the new one. The id is copied first because reset() destroys the
        // request that holds it.
        const uint64_t requestId = mPendingRequest->mRequestId;
        VARNEL_LOG_DEBUG(Loggers::mso__scope, "  Cancel pending waveform request {}", requestId);
        mPendingRequest.reset();
        mRequestFailureCallbacks->InvokeCallbacks(requestId, WaveformRequestFailure::Cancelled);
    }
}

} // namespace Varnel
