/*
 * Checks a requested oscilloscope or probe configuration against the device's limits, its
 * calibration and its cable, without changing it. The checks return a Refusal, which is empty when
 * the value is acceptable and otherwise a message naming the field; the first refusal ends the
 * whole check. For an oscilloscope the path goes through the channels, the sampling settings and
 * the trigger, and finally the window and counts, where later steps rely on what earlier ones have
 * established. GetTriggerWindowLimits turns the same window limits around and reports which window
 * lengths fit at a given ratio.
 */
#include "mso_device/instruments/mso_configuration_validation.h"

#include "mso_device/board/afe_config.h"
#include "mso_device/board/component/mso_fpga.h"
#include "mso_device/instruments/oscilloscope_fpga_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace Varnel {

namespace {

using Refusal = std::optional<std::string>;

constexpr int64_t kMaxPulseWidthSamples = MsoConstants::MaxTriggerPulseWidthSamples;
// Pattern counts are multiples of 10 and a tenth of each has to fit 32 bits, which allows up to
// 42949672950.
constexpr uint64_t kMaxPatternWordSamples = uint64_t{std::numeric_limits<uint32_t>::max()} * 10;
constexpr uint16_t kMaxTransitionCount = 1023;

// An enum variable can hold a number that matches no enumerator, for instance after a cast from an
// integer, so the value is looked up in the reflected list.
template <ReflectedEnum E>
bool IsNamed(E value)
{
    const auto& values = EnumReflection<E>::kValues;
    return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

template <ReflectedEnum E>
Refusal CheckNamed(const std::string& field, E value)
{
    if (IsNamed(value)) {
        return std::nullopt;
    }
    // Prints the number, since a value outside the enumeration has no name to show.
    return fmt::format("{} = {}: not a value of the enumeration", field, static_cast<int64_t>(value));
}

// Refuses NaN and both infinities; NaN would otherwise slip through comparisons, which are false
// for it.
Refusal CheckFinite(const std::string& field, double value)
{
    if (std::isfinite(value)) {
        return std::nullopt;
    }
    return fmt::format("{} = {}: must be finite", field, value);
}

// Both ends are allowed values.
Refusal CheckRange(const std::string& field, int64_t value, int64_t lowest, int64_t highest)
{
    if (value >= lowest && value <= highest) {
        return std::nullopt;
    }
    return fmt::format("{} = {}: must be between {} and {}", field, value, lowest, highest);
}

// The transform a calibration entry gives a table row at DAC voltage `dac`
// and probe factor `factor` must be usable: finite, invertible, with a
// finite voltage range.
Refusal CheckTransform(const std::string& field, const AfeConfig_RawHardware& row,
                       const MsoChannelCalibration& calibration, double dac, double factor,
                       const MsoDeviceConstants& constants)
{
    // Works on a copy, so the table row keeps its own DAC voltage.
    AfeConfig_RawHardware setting = row;
    setting.mDacVoltage = dac;
    const LinearTransform transform = CalculateAdcToVoltageTransform(setting, calibration, factor);
    // The transform is linear, so if both end codes give finite voltages, the codes between them
    // do too.
    const double low = transform.Apply(constants.mMinAdcCode);
    const double high = transform.Apply(constants.mMaxAdcCode);
    // The reciprocal is tested separately because a tiny scale can pass the first two tests and
    // still overflow: 1e-310 is finite and not zero, but 1 / 1e-310 is infinite.
    if (std::isfinite(transform.mScale) && transform.mScale != 0.0 && std::isfinite(1.0 / transform.mScale) &&
        std::isfinite(transform.mTranslation) && std::isfinite(low) && std::isfinite(high)) {
        return std::nullopt;
    }
    return fmt::format("{}: the calibration of front-end setting {} gives no finite voltage range (scale {}, "
                       "translation {})",
                       field, row.GetConfigNumber(), transform.mScale, transform.mTranslation);
}

// One calibration entry the mapping of a channel uses, at each DAC voltage
// it may program.
Refusal CheckCalibrationEntry(const std::string& field, const AfeConfig_RawHardware& row,
                              const MsoChannelCalibration& calibration, bool requireCalibrated,
                              const std::vector<double>& dacVoltages, double factor,
                              const MsoDeviceConstants& constants)
{
    // The setting's number is the index of its calibration entry, so row should come from
    // AllConfigs.
    const int number = row.GetConfigNumber();
    const AfeConfigCalibration& entry = calibration.mAfeConfigCalibrations[static_cast<std::size_t>(number)];
    // Without requireCalibrated a null entry is let through here, but its numbers must still pass
    // the checks below.
    if (requireCalibrated && entry.IsNull()) {
        return fmt::format("{}: front-end setting {} has no calibration", field, number);
    }
    const double scale = entry.mAdcToVoltageTransform.mScale;
    const double dacScale = entry.mAdcToDacVoltageScale;
    // The stored values are checked before any transform is calculated from them, so the message
    // can name the bad entry itself; neither scale may be zero.
    if (!std::isfinite(scale) || !std::isfinite(entry.mAdcToVoltageTransform.mTranslation) ||
        !std::isfinite(dacScale) || scale == 0.0 || dacScale == 0.0) {
        return fmt::format("{}: the calibration of front-end setting {} is unusable (scale {}, translation {}, DAC "
                           "scale {})",
                           field, number, scale, entry.mAdcToVoltageTransform.mTranslation, dacScale);
    }
    // Callers pass either one fixed DAC voltage or the two ends of the usable range; the first
    // voltage that fails decides the message.
    for (const double dac : dacVoltages) {
        if (Refusal refusal = CheckTransform(field, row, calibration, dac, factor, constants)) {
            return refusal;
        }
    }
    return std::nullopt;
}

// The table row of a raw setting, if it is one.
const AfeConfig_RawHardware* FindRow(const AfeConfig_RawHardware& raw)
{
    // An unknown preamp mode matches no row, so it is turned away before the comparison.
    if (!IsNamed(raw.mVgaConfig.mPreampMode)) {
        return nullptr;
    }
    // The result points into AllConfigs and is not owned by the caller; nullptr means that no row
    // has this combination.
    const auto it = std::find_if(AllConfigs.begin(), AllConfigs.end(),
                                 [&](const AfeConfig_RawHardware& row) { return row.IsSameConfiguration(raw); });
    return it == AllConfigs.end() ? nullptr : &*it;
}

// Expects an index below the device's channel count. The digital settings and the probe
// attenuation are checked for disabled channels as well. How much calibration is demanded depends
// on the front-end setting: the parked row for a disabled channel, the whole table for a voltage
// scale, or a single row for a raw setting.
Refusal CheckChannel(std::size_t index, const OscilloscopeChannelConfiguration& channel,
                     const MsoDeviceConstants& constants, const MsoChannelCalibration& calibration)
{
    const std::string name = fmt::format("channelConfigurations[{}]", index);
    const AnalogChannelConfiguration& analog = channel.mAnalogSettings;
    const DigitalDerivedChannelConfiguration& digital = channel.mDigitalSettings;
    // The digital path alone is enough to make the channel enabled, so its front-end setting is
    // then checked in full.
    const bool enabled = analog.mEnabled || digital.mEnabled;

    const std::string digitalName = name + ".digitalSettings";
    if (Refusal refusal = CheckFinite(digitalName + ".vinHigh", digital.mVinHigh)) {
        return refusal;
    }
    if (Refusal refusal = CheckFinite(digitalName + ".vinLow", digital.mVinLow)) {
        return refusal;
    }
    const double pulseWidth = digital.mMinimumPulseWidthSeconds;
    // The width in samples has to fit uint32_t after truncation, hence a limit of 2^32 that is
    // itself excluded. At 1e9 samples per second, 1 s gives 1e9 and passes, while 5 s gives 5e9
    // and is refused. The negated comparison also refuses NaN, and a product that overflows to
    // infinity fails it too.
    const double pulseSamples = pulseWidth * constants.mScopeDigitalSampleRate;
    if (!std::isfinite(pulseWidth) || pulseWidth < 0.0 ||
        !(pulseSamples < static_cast<double>(std::numeric_limits<uint32_t>::max()) + 1.0)) {
        return fmt::format("{}.minimumPulseWidthSeconds = {}: must be finite, not negative and at most {} samples",
                           digitalName, pulseWidth, std::numeric_limits<uint32_t>::max());
    }

    const double attenuation = analog.mProbeAttenuation;
    // The reciprocal is what gets used, so an attenuation too small to invert is refused along
    // with zero, negative and non-finite ones.
    if (!std::isfinite(attenuation) || attenuation <= 0.0 || !std::isfinite(1.0 / attenuation)) {
        return fmt::format("{}.analogSettings.probeAttenuation = {}: must be finite and above 0", name, attenuation);
    }
    // An attenuation of 10 becomes a factor of 0.1, the form the transform calculation takes.
    const double factor = 1.0 / attenuation;
    const std::vector<double> usableDacRange = {constants.mMinUsableDacVoltage, constants.mMaxUsableDacVoltage};

    if (!enabled) {
        // Parked at the most attenuated setting, with its table DAC voltage.
        const AfeConfig_RawHardware& parked = AfeConfig_RawHardware::GetMaxAttenuatedConfiguration();
        // The false means a disabled channel does not need a calibration of its own, only numbers
        // that give a finite range.
        return CheckCalibrationEntry(name, parked, calibration, false, {parked.mDacVoltage}, factor, constants);
    }
    const std::string afeName = name + ".analogSettings.afeConfig";
    if (const auto* scale = std::get_if<AfeConfig_VoltageScale>(&analog.mAfeConfig)) {
        if (Refusal refusal = CheckFinite(afeName + ".minVoltageScale", scale->mMinVoltageScale)) {
            return refusal;
        }
        if (Refusal refusal = CheckFinite(afeName + ".maxVoltageScale", scale->mMaxVoltageScale)) {
            return refusal;
        }
        // Equal ends are refused too, since they leave a range of no width.
        if (!(scale->mMinVoltageScale < scale->mMaxVoltageScale)) {
            return fmt::format("{}: minVoltageScale {} must be below maxVoltageScale {}", afeName,
                               scale->mMinVoltageScale, scale->mMaxVoltageScale);
        }
        // The search may examine any enabled row.
        for (const AfeConfig_RawHardware& row : AllConfigs) {
            // Disabled rows are left out, so a missing calibration there does not matter. One
            // enabled row without calibration, however, refuses any voltage scale.
            if (row.IsDisabled()) {
                continue;
            }
            if (Refusal refusal =
                    CheckCalibrationEntry(afeName, row, calibration, true, usableDacRange, factor, constants)) {
                return refusal;
            }
        }
    } else {
        // The remaining case is a raw setting; std::get would throw for any other alternative.
        const auto& raw = std::get<AfeConfig_RawHardware>(analog.mAfeConfig);
        const VgaConfig& vga = raw.mVgaConfig;
        if (Refusal refusal = CheckNamed(afeName + ".vgaConfig.powerMode", vga.mPowerMode)) {
            return refusal;
        }
        if (Refusal refusal = CheckNamed(afeName + ".vgaConfig.filter", vga.mFilter)) {
            return refusal;
        }
        // The attenuators, preamp mode and ladder have to form a combination from the table. The
        // row then selects the calibration entry, while the DAC voltage still comes from the
        // request.
        const AfeConfig_RawHardware* row = FindRow(raw);
        if (row == nullptr) {
            return fmt::format("{}: attenuator1 {}, attenuator2 {}, preampMode {}, ladderAttenuation {} is no "
                               "front-end setting",
                               afeName, raw.mAttenuator1, raw.mAttenuator2, static_cast<int>(vga.mPreampMode),
                               static_cast<int>(vga.mLadderAttenuation));
        }
        if (Refusal refusal = CheckFinite(afeName + ".dacVoltage", raw.mDacVoltage)) {
            return refusal;
        }
        // With mCenterCalibratedZero both ends of the usable range are tried and a calibration is
        // required. Otherwise the requested voltage is the only one tried, and a null entry is
        // acceptable if its numbers are usable.
        const std::vector<double> dacVoltages = raw.mCenterCalibratedZero ? usableDacRange
                                                                          : std::vector<double>{raw.mDacVoltage};
        if (Refusal refusal = CheckCalibrationEntry(afeName, *row, calibration, raw.mCenterCalibratedZero,
                                                    dacVoltages, factor, constants)) {
            return refusal;
        }
    }
    return std::nullopt;
}

// Checks the sample counts of whichever condition is held; both ends of 0 to kMaxPulseWidthSamples
// are allowed.
Refusal CheckPulseCondition(const PulseTriggerCondition& condition)
{
    const std::string name = "triggerConfiguration.type.condition";
    // Holds the name by reference, which is fine because name lives until std::visit has returned.
    struct Visitor {
        const std::string& mName;

        Refusal operator()(const PulseTriggerCondition_Min& min) const
        {
            return CheckRange(mName + ".minPulseWidthSamples", min.mMinPulseWidthSamples, 0, kMaxPulseWidthSamples);
        }
        Refusal operator()(const PulseTriggerCondition_Max& max) const
        {
            return CheckRange(mName + ".maxPulseWidthSamples", max.mMaxPulseWidthSamples, 0, kMaxPulseWidthSamples);
        }
        Refusal operator()(const PulseTriggerCondition_MinMax& minmax) const
        {
            if (Refusal refusal = CheckRange(mName + ".minPulseWidthSamples", minmax.mMinPulseWidthSamples, 0,
                                             kMaxPulseWidthSamples)) {
                return refusal;
            }
            return CheckRange(mName + ".maxPulseWidthSamples", minmax.mMaxPulseWidthSamples, 0,
                              kMaxPulseWidthSamples);
        }
        Refusal operator()(const PulseTriggerCondition_MinHold& minhold) const
        {
            return CheckRange(mName + ".minHoldSamples", minhold.mMinHoldSamples, 0, kMaxPulseWidthSamples);
        }
    };
    return std::visit(Visitor{name}, condition);
}

// Looks at the enumeration value only, so it can run for a disabled trigger; the pulse counts are
// left to CheckPulseCondition.
Refusal CheckTriggerType(const TriggerType& type)
{
    if (const auto* edge = std::get_if<TriggerType_Edge>(&type)) {
        return CheckNamed("triggerConfiguration.type.edgeType", edge->mEdgeType);
    }
    return CheckNamed("triggerConfiguration.type.pulseType", std::get<TriggerType_Pulse>(type).mPulseType);
}

// The sampling window and, for an enabled trigger outside Continuous mode,
// the trigger's counts, as the instrument pads and converts them.
Refusal CheckWindowAndTrigger(const OscilloscopeConfiguration& configuration, const MsoDeviceConstants& constants)
{
    // The order below matters: the indices are bounded first, then the window is formed and
    // padded, and the trigger's masks are worked out from the padded window rather than from the
    // requested one.
    const AnalogSamplingConfiguration& sampling = configuration.mAnalogSamplingConfiguration;
    const TriggerConfiguration& trigger = configuration.mTriggerConfiguration;
    const std::string samplingName = "analogSamplingConfiguration";
    const int64_t pre = sampling.mPreTriggerIndex;
    const int64_t post = sampling.mPostTriggerIndex;
    // From here on the window holds at least one sample.
    if (!(pre < post)) {
        return fmt::format("{}: preTriggerIndex {} must be below postTriggerIndex {}", samplingName, pre, post);
    }
    // The narrower of the general and the device's own limit applies at each end.
    const int64_t lowestIndex =
        std::max(MsoConstants::MinTriggerBufferIndex_Xilinx, constants.mAnalogLimit_MinTriggerBufferIndex);
    const int64_t highestIndex =
        std::min(MsoConstants::MaxTriggerBufferIndex, constants.mAnalogLimit_MaxTriggerBufferIndex);
    if (Refusal refusal = CheckRange(samplingName + ".preTriggerIndex", pre, lowestIndex, highestIndex)) {
        return refusal;
    }
    if (Refusal refusal = CheckRange(samplingName + ".postTriggerIndex", post, lowestIndex, highestIndex)) {
        return refusal;
    }
    // Both indices have been range-checked by now, so the subtraction cannot overflow.
    int64_t window = post - pre;
    if (IsAnalogStatsEnabled(sampling.mDownsampleRatio)) {
        const int64_t multiple = MsoConstants::SampleCountMultipleForStats;
        // Rounds up to a whole multiple: with a multiple of 64, a window of 100 becomes (100 + 63)
        // / 64 = 2 blocks, or 128 samples.
        window = (window + multiple - 1) / multiple * multiple;
        // Padding moves the end of the window and not its start, so only the upper limit needs a
        // second look.
        if (pre + window > highestIndex) {
            return fmt::format("{}.postTriggerIndex = {}: padded to a window of {} samples it passes {}",
                               samplingName, post, window, highestIndex);
        }
    }
    const int64_t shortest = std::max(MsoConstants::MinTriggerBufferSamples,
                                      constants.mAnalogLimit_MinTotalTriggerBufferLength);
    const int64_t longest = std::min(MsoConstants::MaxTriggerBufferSamples_Xilinx,
                                     constants.mAnalogLimit_MaxTotalTriggerBufferLength);
    // Compares the padded length, so a request slightly below the shortest window can pass once it
    // is rounded up.
    if (window < shortest || window > longest) {
        return fmt::format("{}: a window of {} samples (postTriggerIndex {} - preTriggerIndex {}) must be between "
                           "{} and {}",
                           samplingName, window, post, pre, shortest, longest);
    }

    // The counts and masks below belong to the trigger; without one, the window checks above are
    // sufficient.
    if (!trigger.mEnabled) {
        return std::nullopt;
    }
    const std::string triggerName = "triggerConfiguration";
    // A negative device limit is raised to 0 before the cast, where it would otherwise turn into a
    // huge unsigned number and lift the limit.
    const auto timeoutLimit = static_cast<int64_t>(std::min<uint64_t>(
        MsoConstants::MaxTimeoutSamples, static_cast<uint64_t>(std::max<int64_t>(0, constants.mAnalogLimit_MaxTimeoutSamples))));
    const auto holdoffLimit = static_cast<int64_t>(std::min<uint64_t>(
        MsoConstants::MaxHoldoffSamples, static_cast<uint64_t>(std::max<int64_t>(0, constants.mAnalogLimit_MaxHoldoffSamples))));
    if (Refusal refusal = CheckRange(triggerName + ".realTriggerTimeoutSamples", trigger.mRealTriggerTimeoutSamples, 0,
                                     timeoutLimit)) {
        return refusal;
    }
    if (Refusal refusal = CheckRange(triggerName + ".autoTriggerTimeoutSamples", trigger.mAutoTriggerTimeoutSamples, 0,
                                     timeoutLimit)) {
        return refusal;
    }
    if (Refusal refusal =
            CheckRange(triggerName + ".triggerHoldoffSamples", trigger.mTriggerHoldoffSamples, 0, holdoffLimit)) {
        return refusal;
    }
    // Both masks in 128 bits: the indices reach 2^48 and the ratio 2^21.
    const __int128 ratio = sampling.mDownsampleRatio;
    // Samples needed ahead of the trigger, counted at the device's rate: index -1000 at ratio 4
    // needs 4000. A window that starts at or after the trigger needs none, which leaves just the
    // settling time in the mask.
    const __int128 preTriggerBuffer = pre < 0 ? -static_cast<__int128>(pre) * ratio : 0;
    const __int128 initialMask = preTriggerBuffer + MsoConstants::MaxAfeSettlingTimeSamples;
    if (initialMask > static_cast<__int128>(MsoConstants::MaxInitialMaskCountSamples)) {
        return fmt::format("{}: preTriggerIndex {} at downsample ratio {} reaches back beyond the trigger's "
                           "initial mask of {} samples",
                           samplingName, pre, sampling.mDownsampleRatio, MsoConstants::MaxInitialMaskCountSamples);
    }
    // Adds the part before the trigger to the distance from the trigger to the window's end. A
    // start of -1000 with 3000 samples gives 1000 + 2000; a start of 500 with 1000 samples gives 0
    // + 1500, so the delay counts as well; a start of -1000 with 400 samples ends before the
    // trigger and gives 1000 + 0.
    const __int128 mask = (static_cast<__int128>(std::max<int64_t>(0, -pre)) + std::max<int64_t>(0, pre + window)) *
                          ratio;
    if (mask > static_cast<__int128>(MsoConstants::MaxMaskCountSamples)) {
        return fmt::format("{}: the window from {} to {} at downsample ratio {} exceeds the trigger's mask of {} "
                           "samples",
                           samplingName, pre, pre + window, sampling.mDownsampleRatio,
                           MsoConstants::MaxMaskCountSamples);
    }
    return std::nullopt;
}

// Runs the checks from the single fields to the combinations. Enumerations and finite values are
// checked even for parts that are switched off, whereas pulse counts need an enabled trigger and
// the window is skipped in Continuous mode.
Refusal CheckOscilloscope(const OscilloscopeConfiguration& configuration, const MsoDeviceConstants& constants,
                          const MsoCalibrationProfile& calibration)
{
    const int64_t channelCount = constants.mAnalogChannelCount;
    for (std::size_t i = 0; i < configuration.mChannelConfigurations.size(); ++i) {
        const OscilloscopeChannelConfiguration& channel = configuration.mChannelConfigurations[i];
        const std::string name = fmt::format("channelConfigurations[{}]", i);
        // Comes before the channel count test, so coupling and bandwidth limit must be valid on
        // channels the device does not have, too.
        if (Refusal refusal = CheckNamed(name + ".analogSettings.coupling", channel.mAnalogSettings.mCoupling)) {
            return refusal;
        }
        if (channel.mAnalogSettings.mBandwidthLimit.has_value()) {
            if (Refusal refusal =
                    CheckNamed(name + ".analogSettings.bandwidthLimit", *channel.mAnalogSettings.mBandwidthLimit)) {
                return refusal;
            }
        }
        const auto index = static_cast<int64_t>(i);
        // The configuration can have more channel slots than the device has channels; a surplus
        // slot is accepted if it is off in both analog and digital settings, and its calibration
        // is not consulted.
        if (index >= channelCount) {
            if (channel.mAnalogSettings.mEnabled || channel.mDigitalSettings.mEnabled) {
                return fmt::format("{}: channel {} is enabled, but the device has {} analog channels", name, i,
                                   channelCount);
            }
            continue;
        }
        if (Refusal refusal = CheckChannel(i, channel, constants, calibration.mAfeChannels[i])) {
            return refusal;
        }
    }

    const AnalogSamplingConfiguration& sampling = configuration.mAnalogSamplingConfiguration;
    if (Refusal refusal = CheckNamed("analogSamplingConfiguration.downsampleMode", sampling.mDownsampleMode)) {
        return refusal;
    }
    // MinMax is a named value and so passes the check above; it has to be refused on its own.
    if (sampling.mDownsampleMode == DownsampleMode::MinMax) {
        return std::string("analogSamplingConfiguration.downsampleMode = MinMax: not supported");
    }
    // A ratio is supported when rounding leaves it unchanged; otherwise the rounded value goes
    // into the message as a suggestion.
    const uint32_t floor = DownsampleRatioFloor(sampling.mDownsampleMode, sampling.mDownsampleRatio);
    if (sampling.mDownsampleRatio != floor) {
        return fmt::format("analogSamplingConfiguration.downsampleRatio = {}: not a supported ratio in {} mode (the "
                           "nearest supported one is {})",
                           sampling.mDownsampleRatio, sampling.mDownsampleMode, floor);
    }
    if (sampling.mOverrideDdrOverflowBehavior.has_value()) {
        if (Refusal refusal = CheckNamed("analogSamplingConfiguration.overrideDdrOverflowBehavior",
                                         *sampling.mOverrideDdrOverflowBehavior)) {
            return refusal;
        }
    }
    // The chunk size depends on the ratio and on whether statistics are on, so it is worked out
    // only after the ratio has been accepted.
    const bool statistics = IsAnalogStatsEnabled(sampling.mDownsampleRatio);
    const uint32_t chunk = CalculateAnalogChunkSize(constants, statistics, sampling);
    if (chunk < FpgaConstants::MinSamplesPerPacket_Xilinx || chunk > FpgaConstants::MaxSamplesPerPacket_Xilinx) {
        return fmt::format("analogSamplingConfiguration.minimumAnalogChunksPerSecond: gives {} samples per chunk, "
                           "outside {} to {}",
                           chunk, FpgaConstants::MinSamplesPerPacket_Xilinx, FpgaConstants::MaxSamplesPerPacket_Xilinx);
    }

    const TriggerConfiguration& trigger = configuration.mTriggerConfiguration;
    // Channel numbers start at 0, so the count itself is already out of range.
    if (trigger.mChannelSource >= channelCount) {
        return fmt::format("triggerConfiguration.channelSource = {}: the device has {} analog channels",
                           trigger.mChannelSource, channelCount);
    }
    if (Refusal refusal = CheckNamed("triggerConfiguration.mode", trigger.mMode)) {
        return refusal;
    }
    if (Refusal refusal = CheckTriggerType(trigger.mType)) {
        return refusal;
    }
    if (Refusal refusal = CheckFinite("triggerConfiguration.threshold", trigger.mThreshold)) {
        return refusal;
    }
    if (Refusal refusal = CheckFinite("triggerConfiguration.hysteresis", trigger.mHysteresis)) {
        return refusal;
    }
    if (trigger.mEnabled) {
        if (const auto* pulse = std::get_if<TriggerType_Pulse>(&trigger.mType)) {
            if (Refusal refusal = CheckPulseCondition(pulse->mCondition)) {
                return refusal;
            }
        }
    }
    // Continuous mode replaces the window and zeroes the trigger's counts.
    if (trigger.mMode == TriggerConfiguration::TriggerMode::Continuous) {
        return std::nullopt;
    }
    return CheckWindowAndTrigger(configuration, constants);
}

// The five durations share one rule and the two transition counts another. Messages use the
// configuration's key names, which for the transition counts differ from the member names.
Refusal CheckPattern(const std::string& name, const MsoFpga::DigitalTestPatternConfiguration& pattern)
{
    // Pairs each value with its key, so the loop below can name the one that fails.
    const struct {
        const char* key;
        uint64_t value;
    } counts[] = {
        {"samplesOn", pattern.mSamplesOn},           {"samplesOff", pattern.mSamplesOff},
        {"startDelaySamples", pattern.mStartDelaySamples}, {"allHighSamples", pattern.mAllHighSamples},
        {"allLowSamples", pattern.mAllLowSamples},
    };
    for (const auto& count : counts) {
        // A count of 30 passes and 25 does not; 0 is accepted.
        if (count.value % 10 != 0 || count.value > kMaxPatternWordSamples) {
            return fmt::format("{}.{} = {}: must be a multiple of 10, at most {}", name, count.key, count.value,
                               kMaxPatternWordSamples);
        }
    }
    if (pattern.mFirstCount > kMaxTransitionCount) {
        return fmt::format("{}.transitionLowToHighSamples = {}: must be at most {}", name, pattern.mFirstCount,
                           kMaxTransitionCount);
    }
    if (pattern.mSecondCount > kMaxTransitionCount) {
        return fmt::format("{}.transitionHighToLowSamples = {}: must be at most {}", name, pattern.mSecondCount,
                           kMaxTransitionCount);
    }
    return std::nullopt;
}

// Serves both the single-ended and the differential channel type, which share the two members read
// here.
template <typename Channel>
Refusal CheckProbeChannel(std::size_t index, const Channel& channel)
{
    const std::string name = fmt::format("channelConfigurations[{}]", index);
    // Only a width given in samples is tested here; any other way of stating it passes.
    if (const auto* samples = std::get_if<PulseWidth_Samples>(&channel.mMinimumPulseWidth)) {
        if (samples->mSamples < 0) {
            return fmt::format("{}.minimumPulseWidth.samples = {}: must not be negative", name, samples->mSamples);
        }
    }
    if (channel.mInternalPatternGeneratorConfiguration.has_value()) {
        return CheckPattern(name + ".internalPatternGeneratorConfiguration",
                            *channel.mInternalPatternGeneratorConfiguration);
    }
    return std::nullopt;
}

// The cable decides which alternative the configuration must hold, and a mismatch is refused
// before any field is read. Cable kinds other than the two digital probes are refused outright.
Refusal CheckProbe(const ProbeConfiguration& configuration, SmartCableType cableKind)
{
    if (cableKind == SmartCableType::DigitalProbe) {
        const auto* single = std::get_if<DigitalProbeConfiguration>(&configuration);
        if (single == nullptr) {
            return std::string("a differential probe configuration for a single-ended digital probe");
        }
        // The single-ended probe has one threshold voltage for all its channels, while the
        // differential one has an enumerated threshold for each channel.
        if (Refusal refusal = CheckFinite("thresholdVoltage", single->mThresholdVoltage)) {
            return refusal;
        }
        for (std::size_t i = 0; i < single->mChannelConfigurations.size(); ++i) {
            if (Refusal refusal = CheckProbeChannel(i, single->mChannelConfigurations[i])) {
                return refusal;
            }
        }
        return std::nullopt;
    }
    if (cableKind == SmartCableType::DiffDigitalProbe) {
        const auto* differential = std::get_if<DiffDigitalProbeConfiguration>(&configuration);
        if (differential == nullptr) {
            return std::string("a single-ended probe configuration for a differential digital probe");
        }
        for (std::size_t i = 0; i < differential->mChannelConfigurations.size(); ++i) {
            const DiffDigitalProbeChannelConfiguration& channel = differential->mChannelConfigurations[i];
            const std::string name = fmt::format("channelConfigurations[{}]", i);
            if (Refusal refusal = CheckNamed(name + ".threshold", channel.mThreshold)) {
                return refusal;
            }
            if (Refusal refusal = CheckNamed(name + ".hysteresis", channel.mHysteresis)) {
                return refusal;
            }
            if (Refusal refusal = CheckProbeChannel(i, channel)) {
                return refusal;
            }
        }
        return std::nullopt;
    }
    return fmt::format("cable kind {}: not a logic-analyzer cable", static_cast<int64_t>(cableKind));
}

} // namespace

// A refusal becomes the error of the Result, and an empty Result means the configuration was
// accepted.
Result<void, std::string> ValidateOscilloscopeConfiguration(const OscilloscopeConfiguration& configuration,
                                                            const MsoDeviceConstants& constants,
                                                            const MsoCalibrationProfile& calibration)
{
    if (Refusal refusal = CheckOscilloscope(configuration, constants, calibration)) {
        return std::move(*refusal);
    }
    return {};
}

// Gives the fewest and the most samples a window may have at this ratio, wherever it lies around
// the trigger. When statistics are on, both allow for the padding to a whole multiple. If the
// second number is below the first, no window fits.
TriggerWindowLimits GetTriggerWindowLimits(const MsoDeviceConstants& constants, uint32_t ratio)
{
    const int64_t step = IsAnalogStatsEnabled(ratio) ? MsoConstants::SampleCountMultipleForStats : 1;
    const int64_t shortest = std::max(MsoConstants::MinTriggerBufferSamples,
                                      constants.mAnalogLimit_MinTotalTriggerBufferLength);
    const int64_t lowestIndex =
        std::max(MsoConstants::MinTriggerBufferIndex_Xilinx, constants.mAnalogLimit_MinTriggerBufferIndex);
    const int64_t highestIndex =
        std::min(MsoConstants::MaxTriggerBufferIndex, constants.mAnalogLimit_MaxTriggerBufferIndex);
    // The masks count samples at the device's rate.
    const auto perSample = static_cast<uint64_t>(std::max<uint32_t>(ratio, 1));
    const auto maskLimit = static_cast<int64_t>(MsoConstants::MaxMaskCountSamples / perSample);
    // A window lying wholly before the trigger has to fit into the initial mask together with the
    // settling time, hence the subtraction.
    const auto initialMaskLimit = static_cast<int64_t>(
        (MsoConstants::MaxInitialMaskCountSamples - MsoConstants::MaxAfeSettlingTimeSamples) / perSample);
    // Including -lowestIndex and highestIndex lets the window lie entirely before or entirely
    // after the trigger without leaving the index range.
    const int64_t longest = std::min({MsoConstants::MaxTriggerBufferSamples_Xilinx,
                                      constants.mAnalogLimit_MaxTotalTriggerBufferLength, -lowestIndex, highestIndex,
                                      maskLimit, initialMaskLimit});
    // The fewest samples whose padded window reaches the shortest.
    const int64_t fewest = std::max<int64_t>(1, (shortest + step - 1) / step * step - step + 1);
    // The upper end is rounded down so that padding cannot carry it past the limit: 1000 with step
    // 64 becomes 960. A negative limit becomes 0.
    return {fewest, std::max<int64_t>(longest, 0) / step * step};
}

// Needs the kind of the attached cable, since the same configuration can be right for one probe
// and wrong for the other.
Result<void, std::string> ValidateProbeConfiguration(const ProbeConfiguration& configuration,
                                                     SmartCableType cableKind)
{
    if (Refusal refusal = CheckProbe(configuration, cableKind)) {
        return std::move(*refusal);
    }
    return {};
}

} // namespace Varnel
