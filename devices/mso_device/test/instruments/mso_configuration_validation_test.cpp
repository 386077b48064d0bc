/*
 * Checks which oscilloscope and probe configurations the validators accept and which they refuse,
 * mostly with values on either side of a limit. A scope case is a named change to a known good
 * configuration: the table runner applies it, validates the result and compares the refusal by a
 * part of its text. What is accepted then goes through the conversions and FPGA setters, so that a
 * configuration let through too generously trips an assertion there. The window-limit test feeds
 * computed edges into the same runner, and the probe test follows the same pattern with its own
 * table and the digital pattern setters.
 */
#include "mso_device/instruments/mso_configuration_validation.h"

#include "mso_device/board/afe_config.h"
#include "mso_device/board/component/mso_fpga.h"
#include "mso_device/instruments/oscilloscope_fpga_settings.h"
#include "test_support/result_matchers.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using ::testing::HasSubstr;
using Mode = TriggerConfiguration::TriggerMode;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 4 channels, 1e9 samples per second, a trigger buffer of 1048559616
// samples.
MsoDeviceConstants FourChannels()
{
    return GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_4ch_100Mhz_12b_1000Ms);
}

MsoDeviceConstants TwoChannels()
{
    return GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_2ch_100Mhz_12b_1000Ms);
}

// Each entry has scale 1, translation 0 and DAC scale 1. The validator treats such an entry as
// missing calibration where a request depends on calibrated values, but lets a plain raw setting
// through.
MsoCalibrationProfile UnityCalibration()
{
    MsoCalibrationProfile profile;
    for (MsoChannelCalibration& channel : profile.mAfeChannels) {
        for (AfeConfigCalibration& entry : channel.mAfeConfigCalibrations) {
            entry = {LinearTransform{1.0, 0.0}, 1.0};
        }
    }
    return profile;
}

// Channel 0 on, trigger on it in Auto mode.
OscilloscopeConfiguration Base()
{
    OscilloscopeConfiguration configuration;
    // Source channel and trigger mode keep their defaults. Each case changes as little as it can
    // from here, so that a refusal comes from the field under test.
    configuration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    configuration.mTriggerConfiguration.mEnabled = true;
    return configuration;
}

// The power mode and filter are fixed to named values, leaving the attenuators, preamp and ladder
// to decide whether the setting exists. The ladder value is narrowed to int8_t, so it must lie
// within -128 to 127; the cases use -22 to 2.
AfeConfig_RawHardware Raw(bool attenuator1, bool attenuator2, VgaPreampMode preamp, int ladder)
{
    AfeConfig_RawHardware raw;
    raw.mAttenuator1 = attenuator1;
    raw.mAttenuator2 = attenuator2;
    raw.mVgaConfig = {preamp, VgaPowerMode::HighImpedance, VgaFilter::MHz_350, static_cast<int8_t>(ladder)};
    return raw;
}

// What the instrument does with an accepted configuration, with the
// assertions of the front-end mapping, the FPGA conversions and the FPGA's
// setters (writing to nowhere): preprocessing, mapping every channel of the
// pod, sampling and trigger records, derived-digital filters.
void ApplyLikeTheInstrument(OscilloscopeConfiguration configuration, const MsoDeviceConstants& constants,
                            const MsoCalibrationProfile& calibration)
{
    // The transfer function drops what is written and answers reads with zeros, so a setter that
    // reads a register gets a defined value.
    MsoFpga fpga([](gsl::span<const uint8_t>, gsl::span<uint8_t> read) { std::fill(read.begin(), read.end(), 0); });
    HardwareConfiguration hardware;
    // Runs over the channels the pod has, not over the whole array. The settings and calibration
    // of a channel beyond that count are not used here, which matches the validator accepting odd
    // values there.
    for (int64_t i = 0; i < constants.mAnalogChannelCount; ++i) {
        const auto index = static_cast<std::size_t>(i);
        OscilloscopeChannelConfiguration& channel = configuration.mChannelConfigurations[index];
        // A channel with both its analog and digital side off is still mapped, at maximum
        // attenuation. Its calibration entry for that setting and its probe attenuation therefore
        // matter although the channel is disabled. The configuration was passed by value, so the
        // caller's copy is not changed.
        if (!channel.mAnalogSettings.mEnabled && !channel.mDigitalSettings.mEnabled) {
            channel.mAnalogSettings.mAfeConfig = AfeConfig_RawHardware::GetMaxAttenuatedConfiguration();
        }
        // The probe attenuation goes in as its reciprocal, 10 as 0.1. This is why an attenuation
        // of 0, or one so small that its reciprocal overflows, such as 1e-320, has to be refused
        // beforehand.
        hardware.mChannels[index] =
            AfeConfigToHardwareConfig(channel.mAnalogSettings.mAfeConfig, constants, calibration.mAfeChannels[index],
                                      1.0 / channel.mAnalogSettings.mProbeAttenuation);
        const DigitalDerivedChannelConfiguration& digital = channel.mDigitalSettings;
        if (digital.mEnabled) {
            // Converting a double to uint32_t is undefined when the value does not fit. At 1e9
            // samples per second 4.294967295 s gives 4294967295, the largest value that does, and
            // 4.294967296 s would already be one too many.
            const auto width = static_cast<uint32_t>(digital.mMinimumPulseWidthSeconds * constants.mScopeDigitalSampleRate);
            fpga.SetDigitalDerivedConfiguration(static_cast<uint8_t>(i), {digital.mInvert, QuantizeGlitchFilterLength(width)});
        }
    }
    AnalogSamplingConfiguration& sampling = configuration.mAnalogSamplingConfiguration;
    const TriggerConfiguration& trigger = configuration.mTriggerConfiguration;
    const bool continuous = trigger.mMode == Mode::Continuous;
    // Continuous mode replaces the requested window, so even one with its ends reversed is
    // accepted. This must come before the padding: the length 281474976694015 is padded by 1 to
    // 281474976694016, which stays below the last index, 281474976694271.
    if (continuous) {
        sampling.mPreTriggerIndex = 0;
        sampling.mPostTriggerIndex = 281474976694015;
    }
    // With statistics on, the window grows at its end to the next multiple of 256. A window of 1
    // or 100 samples becomes 256, and one of 256 stays as it is.
    if (IsAnalogStatsEnabled(sampling.mDownsampleRatio)) {
        const int64_t total = sampling.mPostTriggerIndex - sampling.mPreTriggerIndex;
        sampling.mPostTriggerIndex = sampling.mPreTriggerIndex + (total + 255) / 256 * 256;
    }
    fpga.SetAnalogChannelConfiguration(ToFpgaSamplingConfig(sampling, constants, DdrOverflowBehavior::FinishWaveform),
                                       continuous);
    if (trigger.mEnabled) {
        // Levels through the source channel's transform, clamped to the codes.
        const LinearTransform toCode = hardware.mChannels[trigger.mChannelSource].mAdcToVoltageTransform.Inverse();
        // Rounds and clamps while still a double, so the cast to int16_t stays in range even for a
        // threshold far outside the input. NaN passes through clamp unchanged and would make the
        // cast undefined, hence the rule that threshold and hysteresis are finite.
        const auto code = [&](double volts) {
            return static_cast<int16_t>(std::clamp(std::round(toCode.Apply(volts)),
                                                   static_cast<double>(constants.mMinAdcCode),
                                                   static_cast<double>(constants.mMaxAdcCode)));
        };
        // The second and third codes lie one hysteresis above and below the threshold. A negative
        // hysteresis just swaps them, and it is accepted.
        const TriggerParameters parameters{code(trigger.mThreshold), code(trigger.mThreshold + trigger.mHysteresis),
                                           code(trigger.mThreshold - trigger.mHysteresis), trigger.mThreshold};
        fpga.SetAnalogTriggerConfiguration(ToFpgaTriggerConfig(configuration, parameters, constants, SettleTimes{}));
    }
}

using Change = std::function<void(OscilloscopeConfiguration&)>;

// One row of a table. Constants and calibration come last and have defaults, a four-channel pod
// with the reference calibration, so that most rows can leave them out.
struct ScopeCase {
    const char* name;
    Change change;
    const char* refusal;  // nullptr: accepted
    MsoDeviceConstants constants = FourChannels();
    MsoCalibrationProfile calibration = GetReferenceCalibrationProfile();
};

// Each case starts from a fresh Base(), so changes do not add up between rows. The refusal is
// matched as a substring: a row may give the whole message or just the field that must be named.
void RunScopeCases(const std::vector<ScopeCase>& cases)
{
    for (const ScopeCase& c : cases) {
        SCOPED_TRACE(c.name);
        OscilloscopeConfiguration configuration = Base();
        c.change(configuration);
        const Result<void, std::string> result =
            ValidateOscilloscopeConfiguration(configuration, c.constants, c.calibration);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(Testing::IsOk(result));
            // An accepted configuration must pass every assertion downstream.
            ApplyLikeTheInstrument(configuration, c.constants, c.calibration);
        } else {
            // A failed ASSERT returns from this helper, so the rest of the table is skipped while
            // the calling test goes on.
            ASSERT_FALSE(result.HasValue());
            EXPECT_THAT(result.Error(), HasSubstr(c.refusal));
        }
    }
}

// Captures copies, because the returned function runs later, in RunScopeCases, when the arguments
// are gone. It does not enable the channel: a change to channel 1 or 2 reaches a disabled one
// unless the change itself switches it on.
Change Analog(std::size_t channel, std::function<void(AnalogChannelConfiguration&)> change)
{
    return [channel, change](OscilloscopeConfiguration& c) {
        change(c.mChannelConfigurations[channel].mAnalogSettings);
    };
}

// Enables the digital side of channel 0 first, so the settings under test belong to a channel in
// use and reach the pulse width conversion.
Change Digital(std::function<void(DigitalDerivedChannelConfiguration&)> change)
{
    return [change](OscilloscopeConfiguration& c) {
        c.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
        change(c.mChannelConfigurations[0].mDigitalSettings);
    };
}

Change Sampling(std::function<void(AnalogSamplingConfiguration&)> change)
{
    return [change](OscilloscopeConfiguration& c) { change(c.mAnalogSamplingConfiguration); };
}

Change Trigger(std::function<void(TriggerConfiguration&)> change)
{
    return [change](OscilloscopeConfiguration& c) { change(c.mTriggerConfiguration); };
}

// Sets the window together with the ratio and the trigger, since these decide jointly which limits
// apply: the ratio switches statistics padding on or off, and an enabled trigger adds the mask
// limits.
Change Window(int64_t pre, int64_t post, uint32_t ratio, bool trigger = true, Mode mode = Mode::Auto)
{
    return [=](OscilloscopeConfiguration& c) {
        c.mAnalogSamplingConfiguration.mPreTriggerIndex = pre;
        c.mAnalogSamplingConfiguration.mPostTriggerIndex = post;
        c.mAnalogSamplingConfiguration.mDownsampleRatio = ratio;
        c.mTriggerConfiguration.mEnabled = trigger;
        c.mTriggerConfiguration.mMode = mode;
    };
}

// Wraps the condition in a positive-pulse trigger. The enabled flag is a parameter because widths
// are checked just for an enabled trigger.
Change PulseCondition(PulseTriggerCondition condition, bool enabled = true)
{
    return Trigger([=](TriggerConfiguration& t) {
        t.mEnabled = enabled;
        t.mType = TriggerType_Pulse{ScopePulseType::PositivePulse, condition};
    });
}

// Requests a voltage range on channel 0 and leaves the choice of front-end setting to the search,
// in contrast to RawSetting, which names the setting itself.
Change Scale(double min, double max)
{
    return Analog(0, [=](AnalogChannelConfiguration& a) { a.mAfeConfig = AfeConfig_VoltageScale{min, max}; });
}

Change RawSetting(AfeConfig_RawHardware raw)
{
    return Analog(0, [=](AnalogChannelConfiguration& a) { a.mAfeConfig = raw; });
}

// These two call the validator directly, without the conversions behind it. The first has no
// change at all from the default values; the second is the starting point of the tables, here on
// the smaller pod.
TEST(MsoConfigurationValidationTest, DefaultAndResetConfigurationsAreAccepted)
{
    EXPECT_TRUE(
        Testing::IsOk(ValidateOscilloscopeConfiguration(OscilloscopeConfiguration{}, FourChannels(),
                                                        GetReferenceCalibrationProfile())));
    EXPECT_TRUE(Testing::IsOk(
        ValidateOscilloscopeConfiguration(Base(), TwoChannels(), GetReferenceCalibrationProfile())));
}

TEST(MsoConfigurationValidationTest, ChannelsMustExistOnThePod)
{
    const MsoDeviceConstants two = TwoChannels();
    // A channel the pod lacks is refused as soon as its analog or digital side is enabled. While
    // it is off, its settings do not matter, not even a probe attenuation of -1. Channel indexes
    // start at 0, so with two channels index 1 is the last valid one.
    RunScopeCases({
        {"channel 1 of 2", Analog(1, [](auto& a) { a.mEnabled = true; }), nullptr, two},
        {"channel 2 of 2", Analog(2, [](auto& a) { a.mEnabled = true; }),
         "channelConfigurations[2]: channel 2 is enabled, but the device has 2 analog channels", two},
        {"digital channel 3 of 2",
         [](OscilloscopeConfiguration& c) { c.mChannelConfigurations[3].mDigitalSettings.mEnabled = true; },
         "channelConfigurations[3]: channel 3 is enabled", two},
        {"disabled channel 3 of 2 with any settings",
         Analog(3, [](auto& a) { a.mProbeAttenuation = -1.0; }), nullptr, two},
        {"trigger on channel 1 of 2", Trigger([](auto& t) { t.mChannelSource = 1; }), nullptr, two},
        {"trigger on channel 2 of 2", Trigger([](auto& t) { t.mChannelSource = 2; }),
         "triggerConfiguration.channelSource = 2", two},
        {"disabled trigger on channel 2 of 2",
         Trigger([](auto& t) {
             // The trigger source is checked even with the trigger off, unlike the pulse widths
             // and the hold-off, which a disabled trigger leaves unchecked.
             t.mEnabled = false;
             t.mChannelSource = 2;
         }),
         "triggerConfiguration.channelSource = 2", two},
    });
}

TEST(MsoConfigurationValidationTest, FrontEndRequestsMustMapToASetting)
{
    // Attenuation, coupling and bandwidth limit are also checked on channels that Base() leaves
    // off, here 1 and 2. An attenuation of 1.7e308 is finite itself, but the voltage range
    // calculated with it is not. Raw ladder values must be even and between -20 and 0, so -15, -22
    // and 2 are refused, and attenuator 2 may not be on without attenuator 1.
    RunScopeCases({
        {"probe attenuation 0.001", Analog(0, [](auto& a) { a.mProbeAttenuation = 0.001; }), nullptr},
        {"probe attenuation 0", Analog(0, [](auto& a) { a.mProbeAttenuation = 0.0; }),
         "channelConfigurations[0].analogSettings.probeAttenuation = 0: must be finite and above 0"},
        {"probe attenuation negative", Analog(0, [](auto& a) { a.mProbeAttenuation = -10.0; }), "probeAttenuation"},
        {"probe attenuation NaN", Analog(0, [](auto& a) { a.mProbeAttenuation = kNan; }), "probeAttenuation"},
        {"probe attenuation infinite", Analog(0, [](auto& a) { a.mProbeAttenuation = kInf; }), "probeAttenuation"},
        {"probe attenuation without finite reciprocal", Analog(0, [](auto& a) { a.mProbeAttenuation = 1e-320; }),
         "probeAttenuation"},
        {"probe attenuation of a disabled channel", Analog(2, [](auto& a) { a.mProbeAttenuation = 0.0; }),
         "channelConfigurations[2].analogSettings.probeAttenuation"},
        {"huge probe attenuation", Analog(0, [](auto& a) { a.mProbeAttenuation = 1.7e308; }),
         "gives no finite voltage range"},
        {"voltage scale -1 to 1", Scale(-1.0, 1.0), nullptr},
        {"voltage scale 1 to 1", Scale(1.0, 1.0), "minVoltageScale 1 must be below maxVoltageScale 1"},
        {"voltage scale reversed", Scale(2.0, -2.0), "must be below"},
        {"voltage scale NaN", Scale(kNan, 1.0), "afeConfig.minVoltageScale = nan: must be finite"},
        {"voltage scale infinite", Scale(-1.0, kInf), "afeConfig.maxVoltageScale = inf: must be finite"},
        {"raw row 63", RawSetting(Raw(true, true, VgaPreampMode::LowGain, -16)), nullptr},
        {"raw disabled row 65", RawSetting(Raw(true, true, VgaPreampMode::LowGain, -20)), nullptr},
        {"raw odd ladder", RawSetting(Raw(true, true, VgaPreampMode::LowGain, -15)), "is no front-end setting"},
        {"raw ladder below -20", RawSetting(Raw(false, false, VgaPreampMode::LowGain, -22)),
         "is no front-end setting"},
        {"raw ladder above 0", RawSetting(Raw(false, false, VgaPreampMode::HighGain, 2)), "is no front-end setting"},
        {"raw attenuator 2 alone", RawSetting(Raw(false, true, VgaPreampMode::LowGain, 0)),
         "attenuator1 false, attenuator2 true, preampMode 0, ladderAttenuation 0 is no front-end setting"},
        {"raw preamp without name", RawSetting(Raw(false, false, static_cast<VgaPreampMode>(2), 0)),
         "is no front-end setting"},
        {"raw filter without name",
         RawSetting([] {
             // Starts from a combination that exists and then spoils the filter, so the refusal
             // has to name the filter and not the front-end setting.
             AfeConfig_RawHardware raw = Raw(false, false, VgaPreampMode::LowGain, 0);
             raw.mVgaConfig.mFilter = static_cast<VgaFilter>(7);
             return raw;
         }()),
         "vgaConfig.filter = 7"},
        {"raw DAC voltage beyond the DAC", RawSetting([] {
             // The DAC voltage must be finite, but its size is not limited: 10.0 is accepted here,
             // and NaN in the next row is refused.
             AfeConfig_RawHardware raw = Raw(false, false, VgaPreampMode::LowGain, 0);
             raw.mDacVoltage = 10.0;
             return raw;
         }()),
         nullptr},
        {"raw DAC voltage NaN", RawSetting([] {
             AfeConfig_RawHardware raw = Raw(false, false, VgaPreampMode::LowGain, 0);
             raw.mDacVoltage = kNan;
             return raw;
         }()),
         "afeConfig.dacVoltage = nan"},
        {"coupling without name", Analog(1, [](auto& a) { a.mCoupling = static_cast<ScopeCoupling>(2); }),
         "channelConfigurations[1].analogSettings.coupling = 2"},
        {"bandwidth limit MHz_750", Analog(1, [](auto& a) { a.mBandwidthLimit = VgaFilter::MHz_750; }), nullptr},
        {"bandwidth limit without name", Analog(1, [](auto& a) { a.mBandwidthLimit = static_cast<VgaFilter>(7); }),
         "channelConfigurations[1].analogSettings.bandwidthLimit = 7"},
    });
}

// Which calibration entries must be usable depends on the request. A voltage scale searches among
// the settings, so one bad entry that the search may use is enough to refuse it. A raw setting
// needs its own entry, and a disabled channel needs the entry where it is parked.
TEST(MsoConfigurationValidationTest, TheMappingNeedsUsableCalibration)
{
    const MsoCalibrationProfile unity = UnityCalibration();
    MsoCalibrationProfile zeroScale = GetReferenceCalibrationProfile();
    // A scale of 0 maps every code to the same voltage and cannot be inverted. Entry 5 matters to
    // the voltage-scale search but not to the raw request, which uses entry 63.
    zeroScale.mAfeChannels[0].mAfeConfigCalibrations[5] = {LinearTransform{0.0, 0.0}, 1.0};
    MsoCalibrationProfile zeroDacScale = GetReferenceCalibrationProfile();
    // The voltage transform of this entry stays intact, so the refusal has to come from the DAC
    // scale alone.
    zeroDacScale.mAfeChannels[0].mAfeConfigCalibrations[63].mAdcToDacVoltageScale = 0.0;
    MsoCalibrationProfile emptyParked = GetReferenceCalibrationProfile();
    // Channel 1 is off in Base() and is therefore parked at setting 63. An unusable entry there is
    // refused although the case changes nothing in the configuration.
    emptyParked.mAfeChannels[1].mAfeConfigCalibrations[63] = {LinearTransform{0.0, 0.0}, 0.0};
    MsoCalibrationProfile infinite = GetReferenceCalibrationProfile();
    infinite.mAfeChannels[0].mAfeConfigCalibrations[12].mAdcToVoltageTransform.mTranslation = kInf;

    AfeConfig_RawHardware centred = Raw(true, true, VgaPreampMode::LowGain, -16);
    // Centring on the calibrated zero needs real calibration values, so the same raw setting that
    // passes with the unity profile is refused once this flag is set.
    centred.mCenterCalibratedZero = true;
    const MsoDeviceConstants four = FourChannels();
    RunScopeCases({
        {"unity calibration, voltage scale", Scale(-1.0, 1.0), "front-end setting 0 has no calibration", four,
         unity},
        {"unity calibration, raw setting", RawSetting(Raw(true, true, VgaPreampMode::LowGain, -16)), nullptr, four,
         unity},
        {"unity calibration, raw setting centred", RawSetting(centred), "front-end setting 63 has no calibration",
         four, unity},
        {"zero scale on a row the search may use", Scale(-1.0, 1.0),
         "the calibration of front-end setting 5 is unusable", four, zeroScale},
        {"zero scale on a row the request does not use", RawSetting(Raw(true, true, VgaPreampMode::LowGain, -16)),
         nullptr, four, zeroScale},
        {"zero DAC scale on the raw row", RawSetting(Raw(true, true, VgaPreampMode::LowGain, -16)),
         "setting 63 is unusable", four, zeroDacScale},
        {"empty entry where a disabled channel is parked", [](OscilloscopeConfiguration&) {},
         "channelConfigurations[1]: the calibration of front-end setting 63 is unusable", four, emptyParked},
        {"empty parked entry of a channel the pod lacks", [](OscilloscopeConfiguration&) {}, nullptr, TwoChannels(),
         [] {
             // The same empty entry as in the row above, but on channel 3 of a two-channel pod.
             // That channel is not mapped, so the entry is not needed.
             MsoCalibrationProfile profile = GetReferenceCalibrationProfile();
             profile.mAfeChannels[3].mAfeConfigCalibrations[63] = {LinearTransform{0.0, 0.0}, 0.0};
             return profile;
         }()},
        {"infinite translation", Scale(-1.0, 1.0), "setting 12 is unusable", four, infinite},
    });
}

TEST(MsoConfigurationValidationTest, DigitalSettingsMustBeFinite)
{
    // Thresholds have to be finite and the pulse width has to fit 32 bits as a sample count.
    // 4.294967295 s at 1e9 samples per second is 2^32 - 1 samples and passes; one nanosecond more
    // is refused. A negative or NaN width could not be converted either.
    RunScopeCases({
        {"thresholds", Digital([](auto& d) { d.mVinHigh = 3.3; }), nullptr},
        {"high threshold NaN", Digital([](auto& d) { d.mVinHigh = kNan; }),
         "channelConfigurations[0].digitalSettings.vinHigh = nan: must be finite"},
        {"low threshold infinite", Digital([](auto& d) { d.mVinLow = -kInf; }), "digitalSettings.vinLow = -inf"},
        {"longest pulse width", Digital([](auto& d) { d.mMinimumPulseWidthSeconds = 4.294967295; }), nullptr},
        {"pulse width beyond 32 bits", Digital([](auto& d) { d.mMinimumPulseWidthSeconds = 4.294967296; }),
         "minimumPulseWidthSeconds = 4.294967296"},
        {"negative pulse width", Digital([](auto& d) { d.mMinimumPulseWidthSeconds = -1e-9; }),
         "minimumPulseWidthSeconds"},
        {"pulse width NaN", Digital([](auto& d) { d.mMinimumPulseWidthSeconds = kNan; }),
         "minimumPulseWidthSeconds"},
    });
}

TEST(MsoConfigurationValidationTest, SamplingMustBeSupported)
{
    const MsoDeviceConstants constants = FourChannels();
    // 1048559616 samples, itself a multiple of 256, so the longest window needs no padding.
    const int64_t longest = constants.mAnalogLimit_MaxTotalTriggerBufferLength;
    const int64_t highest = MsoConstants::MaxTriggerBufferIndex;
    // The ratio of a window row picks the rule. Ratios 1 and 8 have statistics, so windows are
    // padded: longest - 255 grows to exactly the longest, while longest + 1 grows to 1048559872
    // and is refused. Ratio 1000 has none, so the length counts as given and must be at least 8.
    // The rows near the highest index switch the trigger off, as its mask could not reach that
    // far. From 100 below that index, padding to 256 would end 156 past it.
    RunScopeCases({
        {"Average at ratio 4", Sampling([](auto& s) {
             // Average needs a ratio above 1. Ratio 4 is accepted here, while ratio 1, which the
             // default Drop mode allows, is refused further down.
             s.mDownsampleMode = DownsampleMode::Average;
             s.mDownsampleRatio = 4;
         }),
         nullptr},
        {"MinMax", Sampling([](auto& s) {
             // Uses the ratio that Average accepts, so it is the mode that gets refused and not
             // the ratio.
             s.mDownsampleMode = DownsampleMode::MinMax;
             s.mDownsampleRatio = 4;
         }),
         "analogSamplingConfiguration.downsampleMode = MinMax: not supported"},
        {"mode without name", Sampling([](auto& s) { s.mDownsampleMode = static_cast<DownsampleMode>(3); }),
         "downsampleMode = 3"},
        {"ratio 8", Sampling([](auto& s) { s.mDownsampleRatio = 8; }), nullptr},
        {"ratio 5", Sampling([](auto& s) { s.mDownsampleRatio = 5; }),
         "analogSamplingConfiguration.downsampleRatio = 5: not a supported ratio in Drop mode (the nearest "
         "supported one is 4)"},
        {"ratio 0", Sampling([](auto& s) { s.mDownsampleRatio = 0; }), "downsampleRatio = 0"},
        {"ratio 1 in Average", Sampling([](auto& s) { s.mDownsampleMode = DownsampleMode::Average; }),
         "downsampleRatio = 1"},
        {"largest ratio", Window(0, 1000, 1300000), nullptr},
        {"ratio beyond the largest", Window(0, 1000, 1300008), "downsampleRatio = 1300008"},
        {"DDR override", Sampling([](auto& s) { s.mOverrideDdrOverflowBehavior = DdrOverflowBehavior::AbortWaveform; }),
         nullptr},
        {"DDR override without name",
         Sampling([](auto& s) { s.mOverrideDdrOverflowBehavior = static_cast<DdrOverflowBehavior>(2); }),
         "overrideDdrOverflowBehavior = 2"},
        {"no chunk rate", Sampling([](auto& s) { s.mMinimumAnalogChunksPerSecond.reset(); }), nullptr},
        {"pre one below post, padded with statistics", Window(99, 100, 1), nullptr},
        {"pre at post", Window(100, 100, 1), "preTriggerIndex 100 must be below postTriggerIndex 100"},
        {"pre above post", Window(100, -100, 1000), "must be below"},
        {"shortest window without statistics", Window(-8, 0, 1000), nullptr},
        {"window of 7 without statistics", Window(-7, 0, 1000), "a window of 7 samples"},
        {"longest window", Window(0, longest, 1000), nullptr},
        {"window beyond the trigger buffer", Window(0, longest + 1, 1000), "a window of 1048559617 samples"},
        {"padded to the longest window", Window(0, longest - 255, 8), nullptr},
        {"padding passes the buffer", Window(0, longest + 1, 8), "a window of 1048559872 samples"},
        {"earliest pre-trigger index", Window(-longest, 0, 1000), nullptr},
        {"pre-trigger index too early", Window(-longest - 1, 0, 1000), "preTriggerIndex = -1048559617"},
        {"latest post-trigger index without trigger", Window(highest - 1000, highest, 1000, false), nullptr},
        {"post-trigger index too late", Window(highest - 1000, highest + 1, 1000, false),
         "postTriggerIndex = 281474976694272"},
        {"padding passes the last index", Window(highest - 100, highest, 8, false),
         "postTriggerIndex = 281474976694271: padded to a window of 256 samples"},
        {"Continuous ignores the window", Window(100, -100, 1, true, Mode::Continuous), nullptr},
    });
}

TEST(MsoConfigurationValidationTest, TriggerSettingsMustFitTheFpga)
{
    // 140737488355320, or 2^47 - 8. The hold-off limit below is 34359738360, or 2^35 - 8.
    const int64_t longestTimeout = static_cast<int64_t>(MsoConstants::MaxTimeoutSamples);
    const int64_t longestHoldoff = static_cast<int64_t>(MsoConstants::MaxHoldoffSamples);
    // Pulse widths go up to 4294967294, one less than the largest 32-bit value, and a maximum
    // below the minimum is accepted. The mask rows multiply window by ratio: 100000000 * 1300000
    // is 1.3e14 and below 2^47, about 1.407e14, while 200000000 gives 2.6e14. Before the trigger,
    // 108000000 gives 1.404e14 and passes; 108300000 gives 1.4079e14 and does not.
    RunScopeCases({
        {"Min 0", PulseCondition(PulseTriggerCondition_Min{0}), nullptr},
        {"Min -1", PulseCondition(PulseTriggerCondition_Min{-1}),
         "triggerConfiguration.type.condition.minPulseWidthSamples = -1: must be between 0 and 4294967294"},
        {"Min of a disabled trigger -1", PulseCondition(PulseTriggerCondition_Min{-1}, false), nullptr},
        {"Max 4294967294", PulseCondition(PulseTriggerCondition_Max{4294967294}), nullptr},
        {"Max 4294967295", PulseCondition(PulseTriggerCondition_Max{4294967295}), "maxPulseWidthSamples = 4294967295"},
        {"MinMax maximum too large", PulseCondition(PulseTriggerCondition_MinMax{8, 4294967295}),
         "maxPulseWidthSamples = 4294967295"},
        {"MinMax minimum negative", PulseCondition(PulseTriggerCondition_MinMax{-8, 100}), "minPulseWidthSamples = -8"},
        {"MinMax maximum below minimum", PulseCondition(PulseTriggerCondition_MinMax{100, 50}), nullptr},
        {"MinHold negative", PulseCondition(PulseTriggerCondition_MinHold{-1}), "minHoldSamples = -1"},
        {"Continuous still converts pulse widths",
         [](OscilloscopeConfiguration& c) {
             // Runs the pulse change at once on c and then switches the mode. Continuous mode does
             // not excuse a bad pulse width, because the width is still converted for the FPGA.
             PulseCondition(PulseTriggerCondition_Min{-1})(c);
             c.mTriggerConfiguration.mMode = Mode::Continuous;
         },
         "minPulseWidthSamples = -1"},
        {"time-outs 0", Trigger([](auto& t) { t.mRealTriggerTimeoutSamples = t.mAutoTriggerTimeoutSamples = 0; }),
         nullptr},
        {"longest time-outs",
         Trigger([=](auto& t) { t.mRealTriggerTimeoutSamples = t.mAutoTriggerTimeoutSamples = longestTimeout; }),
         nullptr},
        {"real time-out too long", Trigger([=](auto& t) { t.mRealTriggerTimeoutSamples = longestTimeout + 1; }),
         "triggerConfiguration.realTriggerTimeoutSamples = 140737488355321: must be between 0 and 140737488355320"},
        {"auto time-out negative", Trigger([](auto& t) { t.mAutoTriggerTimeoutSamples = -1; }),
         "autoTriggerTimeoutSamples = -1"},
        {"longest hold-off", Trigger([=](auto& t) { t.mTriggerHoldoffSamples = longestHoldoff; }), nullptr},
        {"hold-off too long", Trigger([=](auto& t) { t.mTriggerHoldoffSamples = longestHoldoff + 1; }),
         "triggerHoldoffSamples = 34359738361"},
        {"negative hold-off of a disabled trigger",
         Trigger([](auto& t) {
             // With the trigger off no trigger record is written, so a hold-off that could not be
             // converted does no harm.
             t.mEnabled = false;
             t.mTriggerHoldoffSamples = -1;
         }),
         nullptr},
        {"Continuous zeroes hold-off and time-outs",
         Trigger([](auto& t) {
             // Continuous mode replaces hold-off and time-outs by 0, so the negative values set
             // here are not used.
             t.mMode = Mode::Continuous;
             t.mTriggerHoldoffSamples = -1;
             t.mRealTriggerTimeoutSamples = -1;
         }),
         nullptr},
        {"mask within the counter", Window(0, 100000000, 1300000), nullptr},
        {"mask beyond the counter", Window(0, 200000000, 1300000), "exceeds the trigger's mask"},
        {"initial mask within the counter", Window(-108000000, 8, 1300000), nullptr},
        {"initial mask beyond the counter", Window(-108300000, 8, 1300000),
         "reaches back beyond the trigger's initial mask"},
        {"threshold NaN", Trigger([](auto& t) { t.mThreshold = kNan; }), "triggerConfiguration.threshold = nan"},
        {"hysteresis infinite", Trigger([](auto& t) { t.mHysteresis = kInf; }), "triggerConfiguration.hysteresis = inf"},
        {"negative hysteresis", Trigger([](auto& t) { t.mHysteresis = -0.5; }), nullptr},
        {"mode without name", Trigger([](auto& t) { t.mMode = static_cast<Mode>(5); }), "triggerConfiguration.mode = 5"},
        {"edge without name", Trigger([](auto& t) { t.mType = TriggerType_Edge{static_cast<ScopeEdgeType>(3)}; }),
         "triggerConfiguration.type.edgeType = 3"},
        {"pulse type without name",
         Trigger([](auto& t) { t.mType = TriggerType_Pulse{static_cast<ScopePulseType>(3), {}}; }),
         "triggerConfiguration.type.pulseType = 3"},
    });
}

// The window limits are the edges of what the validator admits, at ratios
// with and without statistics and where the trigger masks bind (the largest
// ratios): the longest window passes before, after and around the trigger,
// one sample more before it is refused; the shortest passes and one sample
// less is refused.
TEST(MsoConfigurationValidationTest, TriggerWindowLimitsAreTheEdgesOfTheAdmittedWindows)
{
    // The shortest and longest window, in downsampled samples, that the validator should admit at
    // one ratio.
    struct Expected {
        uint32_t mRatio;
        int64_t mShortest;
        int64_t mLongest;
    };
    // The masks bind from ratio 134,224 on: 2^47 - 8 samples of the device's
    // rate, less the front end's longest settling before the trigger.
    const Expected expected[] = {{1, 1, 1048559616},      {992, 1, 1048559616},     {1000, 8, 1048559616},
                                 {134216, 8, 1048559616}, {134224, 8, 1048515081}, {1280000, 8, 109949912},
                                 {1300000, 8, 108258375}};
    for (const MsoPodPartNumber pod :
         {MsoPodPartNumber::MsoPod_4ch_100Mhz_12b_1000Ms, MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms}) {
        const MsoDeviceConstants constants = GetMsoDeviceConstants(pod);
        for (const Expected& e : expected) {
            // The case names repeat for each pod and ratio, so a failure needs both in its trace
            // to be identified.
            SCOPED_TRACE(fmt::format("pod {}, ratio {}", static_cast<int64_t>(pod), e.mRatio));
            const TriggerWindowLimits limits = GetTriggerWindowLimits(constants, e.mRatio);
            EXPECT_EQ(limits.mShortest, e.mShortest);
            EXPECT_EQ(limits.mLongest, e.mLongest);
            const int64_t longest = limits.mLongest;
            const int64_t shortest = limits.mShortest;
            // The two halves of the window around the trigger add up to the longest even when it
            // is odd: 1048515081 splits into 524257540 before and 524257541 after. One sample more
            // may break the index limit, the buffer or the mask, depending on the ratio, so that
            // row expects just the common prefix. One sample less than the shortest is an empty
            // window, Window(0, 0), when the shortest is 1, and Window(-7, 0) when it is 8.
            std::vector<ScopeCase> cases = {
                {"longest before", Window(-longest, 0, e.mRatio), nullptr, constants},
                {"longest after", Window(0, longest, e.mRatio), nullptr, constants},
                {"longest around", Window(-longest / 2, longest - longest / 2, e.mRatio), nullptr, constants},
                {"one more before", Window(-longest - 1, 0, e.mRatio), "analogSamplingConfiguration", constants},
                {"shortest", Window(0, shortest, e.mRatio), nullptr, constants},
                {"shortest before", Window(-shortest, 0, e.mRatio), nullptr, constants},
                {"one less", Window(1 - shortest, 0, e.mRatio), shortest == 1 ? "must be below" : "a window of 7",
                 constants},
            };
            RunScopeCases(cases);
        }
    }
}

// The configuration is a variant of the single-ended and the differential kind, and the cable
// decides which of them fits.
struct ProbeCase {
    const char* name;
    ProbeConfiguration configuration;
    SmartCableType cable;
    const char* refusal;  // nullptr: accepted
};

// Changes channel 2, not channel 0, so the index in the expected message shows that the validator
// reports the channel at fault. DiffWith uses channel 1 for the same purpose.
DigitalProbeConfiguration SingleWith(std::function<void(DigitalProbeChannelConfiguration&)> change)
{
    DigitalProbeConfiguration configuration;
    change(configuration.mChannelConfigurations[2]);
    return configuration;
}

DiffDigitalProbeConfiguration DiffWith(std::function<void(DiffDigitalProbeChannelConfiguration&)> change)
{
    DiffDigitalProbeConfiguration configuration;
    change(configuration.mChannelConfigurations[1]);
    return configuration;
}

// Starts from a default pattern, which is valid by itself, and stores the changed one in channel
// 2. Capturing by reference is enough here because SingleWith calls the function before it
// returns.
DigitalProbeConfiguration Pattern(std::function<void(MsoFpga::DigitalTestPatternConfiguration&)> change)
{
    return SingleWith([&](DigitalProbeChannelConfiguration& channel) {
        MsoFpga::DigitalTestPatternConfiguration pattern;
        change(pattern);
        channel.mInternalPatternGeneratorConfiguration = pattern;
    });
}

TEST(MsoConfigurationValidationTest, ProbeConfigurations)
{
    using Cable = SmartCableType;
    // Pattern durations must be multiples of 10 and fit 32 bits after division by 10: 42949672950
    // is 10 * 4294967295 and passes, 42949672960 is 10 * 2^32 and does not. Transition counts stop
    // at 1023, the largest 10-bit value, and messages name mFirstCount as
    // transitionLowToHighSamples and mSecondCount as transitionHighToLowSamples. A threshold
    // voltage must be finite but may exceed the cable's range.
    const ProbeCase cases[] = {
        {"single-ended for its cable", DigitalProbeConfiguration{}, Cable::DigitalProbe, nullptr},
        {"differential for its cable", DiffDigitalProbeConfiguration{}, Cable::DiffDigitalProbe, nullptr},
        {"differential for a single-ended cable", DiffDigitalProbeConfiguration{}, Cable::DigitalProbe,
         "a differential probe configuration for a single-ended digital probe"},
        {"single-ended for a differential cable", DigitalProbeConfiguration{}, Cable::DiffDigitalProbe,
         "a single-ended probe configuration for a differential digital probe"},
        {"cable kind without name", DigitalProbeConfiguration{}, static_cast<Cable>(7), "cable kind 7"},
        {"threshold beyond the cable's range", DigitalProbeConfiguration{5.0, {}}, Cable::DigitalProbe, nullptr},
        {"threshold NaN", DigitalProbeConfiguration{kNan, {}}, Cable::DigitalProbe, "thresholdVoltage = nan"},
        {"pulse width 0 samples", SingleWith([](auto& c) { c.mMinimumPulseWidth = PulseWidth_Samples{0}; }),
         Cable::DigitalProbe, nullptr},
        {"pulse width -1 samples", SingleWith([](auto& c) { c.mMinimumPulseWidth = PulseWidth_Samples{-1}; }),
         Cable::DigitalProbe, "channelConfigurations[2].minimumPulseWidth.samples = -1: must not be negative"},
        {"pulse width in picoseconds",
         SingleWith([](auto& c) { c.mMinimumPulseWidth = PulseWidth_Picoseconds{UINT64_MAX}; }), Cable::DigitalProbe,
         nullptr},
        {"differential pulse width -1 samples",
         DiffWith([](auto& c) { c.mMinimumPulseWidth = PulseWidth_Samples{-1}; }), Cable::DiffDigitalProbe,
         "channelConfigurations[1].minimumPulseWidth.samples = -1"},
        {"threshold Mv0", DiffWith([](auto& c) { c.mThreshold = DiffDigitalProbeThreshold::Mv0; }),
         Cable::DiffDigitalProbe, nullptr},
        {"threshold without name", DiffWith([](auto& c) { c.mThreshold = static_cast<DiffDigitalProbeThreshold>(2); }),
         Cable::DiffDigitalProbe, "channelConfigurations[1].threshold = 2"},
        {"hysteresis without name",
         DiffWith([](auto& c) { c.mHysteresis = static_cast<DiffDigitalProbeHysteresis>(2); }),
         Cable::DiffDigitalProbe, "channelConfigurations[1].hysteresis = 2"},
        {"default pattern", Pattern([](auto&) {}), Cable::DigitalProbe, nullptr},
        {"samples on 20", Pattern([](auto& p) { p.mSamplesOn = 20; }), Cable::DigitalProbe, nullptr},
        {"samples on 15", Pattern([](auto& p) { p.mSamplesOn = 15; }), Cable::DigitalProbe,
         "channelConfigurations[2].internalPatternGeneratorConfiguration.samplesOn = 15: must be a multiple of 10"},
        {"largest samples off", Pattern([](auto& p) { p.mSamplesOff = 42949672950; }), Cable::DigitalProbe, nullptr},
        {"samples off beyond 32 bits", Pattern([](auto& p) { p.mSamplesOff = 42949672960; }), Cable::DigitalProbe,
         "samplesOff = 42949672960"},
        {"start delay 5", Pattern([](auto& p) { p.mStartDelaySamples = 5; }), Cable::DigitalProbe,
         "startDelaySamples = 5"},
        {"all high 11", Pattern([](auto& p) { p.mAllHighSamples = 11; }), Cable::DigitalProbe, "allHighSamples = 11"},
        {"all low 0", Pattern([](auto& p) { p.mAllLowSamples = 0; }), Cable::DigitalProbe, nullptr},
        {"all low 9", Pattern([](auto& p) { p.mAllLowSamples = 9; }), Cable::DigitalProbe, "allLowSamples = 9"},
        {"transition counts 1023", Pattern([](auto& p) { p.mFirstCount = p.mSecondCount = 1023; }),
         Cable::DigitalProbe, nullptr},
        {"low-to-high count 1024", Pattern([](auto& p) { p.mFirstCount = 1024; }), Cable::DigitalProbe,
         "transitionLowToHighSamples = 1024: must be at most 1023"},
        {"high-to-low count 1024", Pattern([](auto& p) { p.mSecondCount = 1024; }), Cable::DigitalProbe,
         "transitionHighToLowSamples = 1024"},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<void, std::string> result = ValidateProbeConfiguration(c.configuration, c.cable);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(Testing::IsOk(result));
            // The pattern generators as the instrument writes them.
            MsoFpga fpga([](gsl::span<const uint8_t>, gsl::span<uint8_t>) {});
            // The two probe kinds have different channel types but share the member names used
            // here, so one generic lambda serves both.
            std::visit(
                [&](const auto& probe) {
                    for (std::size_t i = 0; i < probe.mChannelConfigurations.size(); ++i) {
                        const auto& pattern = probe.mChannelConfigurations[i].mInternalPatternGeneratorConfiguration;
                        // A channel without a pattern has nothing to write and is passed over. In
                        // the accepted pattern rows that leaves channel 2 alone.
                        if (pattern.has_value()) {
                            fpga.SetSmartCableDigitalTestPattern(0, static_cast<int32_t>(i), *pattern);
                        }
                    }
                },
                c.configuration);
        } else {
            // Reading the error is meaningful just for a refusal, so the test stops here if the
            // configuration was accepted, and the later cases do not run.
            ASSERT_FALSE(result.HasValue());
            EXPECT_THAT(result.Error(), HasSubstr(c.refusal));
        }
    }
}

} // namespace
} // namespace Varnel
