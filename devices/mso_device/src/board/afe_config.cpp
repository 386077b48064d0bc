/*
 * Turns a channel's front-end request, either raw switch settings or a voltage window, into
 * switch, gain and DAC settings plus the transform from ADC codes to probe-tip volts. Both ways
 * rest on one compile-time table of 66 rows. A row's index is its config number and also the index
 * into the channel's calibration, so table and calibration must keep the same order. Raw settings
 * are looked up in the table; a window walks it and takes the first usable row whose calibrated
 * range covers it.
 */
#include "mso_device/board/afe_config.h"

#include "board/json_fields.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <cmath>

namespace Varnel {

namespace {

using ConfigTable = std::array<AfeConfig_RawHardware, MsoConstants::TotalAfeConfigurations>;

// Limits a requested window at the front end, after the probe and before the attenuators.
constexpr double kInputClampVolts = 30.0;
constexpr double VoltageLimitAfterAttenuators = 2.0;
constexpr double kAttenuatorFactor = 0.1;

// A row's index is 22 * group + 11 for LowGain + step: attenuator 1 alone with LowGain and ladder
// -4 gives 22 + 11 + 2 = 35. The window search also relies on meeting the less attenuated groups
// first.
constexpr ConfigTable MakeAllConfigs()
{
    ConfigTable table{};
    std::size_t row = 0;
    for (int attenuatorGroup = 0; attenuatorGroup < 3; ++attenuatorGroup) {
        for (const VgaPreampMode preamp : {VgaPreampMode::HighGain, VgaPreampMode::LowGain}) {
            for (int step = 0; step <= 10; ++step) {
                AfeConfig_RawHardware& config = table[row++];
                config.mAttenuator1 = attenuatorGroup >= 1;
                config.mAttenuator2 = attenuatorGroup == 2;
                config.mVgaConfig = {preamp, VgaPowerMode::HighImpedance, VgaFilter::MHz_350,
                                     static_cast<int8_t>(-2 * step)};
            }
        }
    }
    return table;
}

// Disabled rows keep their place so that the numbering holds. With an attenuator on only LowGain
// is usable, and the ladder ends at -16, which leaves 36 rows: 18 without attenuators and 9 in
// each other group.
constexpr bool IsDisabledRow(const AfeConfig_RawHardware& config)
{
    const int8_t ladder = config.mVgaConfig.mLadderAttenuation;
    return ladder == -18 || ladder == -20 ||
           ((config.mAttenuator1 || config.mAttenuator2) &&
            config.mVgaConfig.mPreampMode == VgaPreampMode::HighGain);
}

// Searches from the end: rows 65 and 64 have ladder -20 and -18 and are disabled, so the result is
// row 63. The fallback would itself be a disabled row, which GetMaxAttenuatedConfiguration asserts
// against.
constexpr AfeConfig_RawHardware FindMaxAttenuatedConfig(const ConfigTable& table)
{
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (!IsDisabledRow(*it)) {
            return *it;
        }
    }
    return table.back();
}

const AfeConfigCalibration& EntryOf(const MsoChannelCalibration& calibration, int configNumber)
{
    return calibration.mAfeConfigCalibrations[static_cast<std::size_t>(configNumber)];
}

// Probe-tip volts for an ADC code: the front end as the inverse of
// code = (v - o) / s + d / k, then divided by the probe factor.
LinearTransform ChannelTransform(const AfeConfigCalibration& cal, double dacVoltage, double probeFactor)
{
    const double s = cal.mAdcToVoltageTransform.mScale;
    const double o = cal.mAdcToVoltageTransform.mTranslation;
    // Here k is the DAC voltage that shifts the result by one code. With s = 0.001, o = 0, k =
    // 0.01 and d = 0.5 the DAC adds 50 codes, so code 50 means 0 V and code 0 means -0.05 V.
    const LinearTransform frontEnd =
        LinearTransform{1.0 / s, dacVoltage / cal.mAdcToDacVoltageScale - o / s}.Inverse();
    // The factor is front-end volts per probe-tip volt: with 0.1, 0.2 V at the front end is 2 V at
    // the tip.
    const LinearTransform probe = LinearTransform{probeFactor, 0.0}.Inverse();
    return LinearTransform::Compose(frontEnd, probe);
}

// Writes the transform of `cal` at `dacVoltage` and the range it covers.
void SetTransformAndRange(ChannelHardwareConfiguration& result, const MsoDeviceConstants& constants,
                          const AfeConfigCalibration& cal, double probeFactor)
{
    // Uses result.mDacVoltage, which the caller must have set before.
    result.mAdcToVoltageTransform = ChannelTransform(cal, result.mDacVoltage, probeFactor);
    result.mVoltageScaleMin = result.mAdcToVoltageTransform.Apply(static_cast<double>(constants.mMinAdcCode));
    result.mVoltageScaleMax = result.mAdcToVoltageTransform.Apply(static_cast<double>(constants.mMaxAdcCode));
}

// The DAC voltage that moves front-end volts `centre` to ADC code 0.
double CentringDacVoltage(const MsoDeviceConstants& constants, const AfeConfigCalibration& cal, double centre)
{
    // At 0.001 V per code a centre of 0.5 V reads as code 500 with the DAC at 0 V; a DAC scale of
    // 0.0001 V per code then gives -0.05 V. Clamping and quantising can leave the centre off code
    // 0.
    const double centreCode = cal.mAdcToVoltageTransform.Inverse().Apply(centre);
    return constants.ClampAndQuantizeDacVoltage(-centreCode * cal.mAdcToDacVoltageScale);
}

ChannelHardwareConfiguration RawToHardwareConfig(const AfeConfig_RawHardware& raw, const MsoDeviceConstants& constants,
                                                 const MsoChannelCalibration& calibration, double probeFactor)
{
    ChannelHardwareConfiguration result;
    result.mVga = CalculateVgaGain(raw.mVgaConfig);
    const AfeConfigCalibration& cal = EntryOf(calibration, raw.GetConfigNumber());
    // With the flag set, the DAC voltage stored in raw is ignored and worked out from the
    // calibration instead.
    if (raw.mCenterCalibratedZero) {
        VARNEL_ASSERT(!cal.IsNull());
        VARNEL_ASSERT(cal.mAdcToDacVoltageScale != 0.0);
        result.mDacVoltage = CentringDacVoltage(constants, cal, 0.0);
    } else {
        result.mDacVoltage = raw.mDacVoltage;
    }
    result.mAttenuator1 = raw.mAttenuator1;
    result.mAttenuator2 = raw.mAttenuator2;
    SetTransformAndRange(result, constants, cal, probeFactor);
    return result;
}

} // namespace

constinit const ConfigTable AllConfigs = MakeAllConfigs();

namespace {
// Builds the table again because AllConfigs is not constexpr and so cannot be read in a constant
// expression.
constinit const AfeConfig_RawHardware MaxAttenuatedConfig = FindMaxAttenuatedConfig(MakeAllConfigs());
} // namespace

// Power mode, filter, DAC voltage and the centring flag are left out: configurations that differ
// only in those share a config number and a calibration entry.
bool AfeConfig_RawHardware::IsSameConfiguration(const AfeConfig_RawHardware& other) const
{
    return mAttenuator1 == other.mAttenuator1 && mAttenuator2 == other.mAttenuator2 &&
           mVgaConfig.mLadderAttenuation == other.mVgaConfig.mLadderAttenuation &&
           mVgaConfig.mPreampMode == other.mVgaConfig.mPreampMode;
}

// Settings without a row, such as an odd ladder value or attenuator 2 without attenuator 1, fail
// the assertion. Disabled rows are found like the others.
int AfeConfig_RawHardware::GetConfigNumber() const
{
    const auto it = std::find_if(AllConfigs.begin(), AllConfigs.end(),
                                 [this](const AfeConfig_RawHardware& row) { return IsSameConfiguration(row); });
    VARNEL_ASSERT(it != AllConfigs.end());
    return static_cast<int>(it - AllConfigs.begin());
}

bool AfeConfig_RawHardware::IsDisabled() const
{
    return IsDisabledRow(*this);
}

AfeConfig_RawHardware AfeConfig_RawHardware::ForConfigNumber(int configNumber)
{
    VARNEL_ASSERT(configNumber >= 0 && configNumber < MsoConstants::TotalAfeConfigurations);
    return AllConfigs[static_cast<std::size_t>(configNumber)];
}

const AfeConfig_RawHardware& AfeConfig_RawHardware::GetMaxAttenuatedConfiguration()
{
    VARNEL_ASSERT(!MaxAttenuatedConfig.IsDisabled());
    VARNEL_ASSERT(MaxAttenuatedConfig.mAttenuator1);
    VARNEL_ASSERT(MaxAttenuatedConfig.mAttenuator2);
    return MaxAttenuatedConfig;
}

// The window search skips disabled rows before it asserts that a calibration entry exists, so they
// can do without one.
bool IsCalibrationExempt(const AfeConfig_RawHardware& config)
{
    return config.IsDisabled();
}

// Takes mDacVoltage as it stands, whatever mCenterCalibratedZero says, so the config must carry
// the DAC voltage in effect.
LinearTransform CalculateAdcToVoltageTransform(const AfeConfig_RawHardware& config,
                                               const MsoChannelCalibration& calibration, double probeFactor)
{
    return ChannelTransform(EntryOf(calibration, config.GetConfigNumber()), config.mDacVoltage, probeFactor);
}

ChannelHardwareConfiguration AfeConfigToHardwareConfig(const AfeConfig& afe_config,
                                                       const MsoDeviceConstants& constants,
                                                       const MsoChannelCalibration& calibration,
                                                       double probe_factor)
{
    if (const auto* scale = std::get_if<AfeConfig_VoltageScale>(&afe_config)) {
        return AnalogChannelConfigToHardwareConfig(constants, scale->mMinVoltageScale, scale->mMaxVoltageScale,
                                                   probe_factor, calibration);
    }
    // An empty variant throws std::bad_variant_access here.
    return RawToHardwareConfig(std::get<AfeConfig_RawHardware>(afe_config), constants, calibration, probe_factor);
}

// If no row covers the window, the settings of the last usable row tried are returned, and their
// range misses part of the window. A caller that needs all of it has to compare mVoltageScaleMin
// and mVoltageScaleMax with its request.
ChannelHardwareConfiguration AnalogChannelConfigToHardwareConfig(const MsoDeviceConstants& constants,
                                                                 double min_voltage_scale, double max_voltage_scale,
                                                                 double probe_factor,
                                                                 MsoChannelCalibration calibration)
{
    VARNEL_ASSERT(min_voltage_scale < max_voltage_scale);
    VARNEL_ASSERT(probe_factor > 0.0);
    ChannelHardwareConfiguration config;

    const double frontEndMin = std::clamp(min_voltage_scale * probe_factor, -kInputClampVolts, kInputClampVolts);
    const double frontEndMax = std::clamp(max_voltage_scale * probe_factor, -kInputClampVolts, kInputClampVolts);

    // The larger bound decides, not the span: 4 V to 5 V spans 1 V yet needs attenuator 1. A peak
    // of 25 V is still 2.5 V after one attenuator, so it needs both and ends at 0.25 V.
    const double peak = std::max(std::abs(frontEndMin), std::abs(frontEndMax));
    const bool needAttenuator1 = peak > VoltageLimitAfterAttenuators;
    const bool needAttenuator2 = needAttenuator1 && peak * kAttenuatorFactor > VoltageLimitAfterAttenuators;

    double attenuation = 1.0;
    if (needAttenuator1) {
        attenuation *= kAttenuatorFactor;
    }
    if (needAttenuator2) {
        attenuation *= kAttenuatorFactor;
    }
    const double adjusted_after_attn_min = frontEndMin * attenuation;
    const double adjusted_after_attn_max = frontEndMax * attenuation;
    // The negated comparison also catches NaN, which an infinite probe factor makes of a 0 V
    // bound.
    if (!(std::abs(adjusted_after_attn_min) <= VoltageLimitAfterAttenuators) ||
        !(std::abs(adjusted_after_attn_max) <= VoltageLimitAfterAttenuators)) {
        VARNEL_LOG_CRITICAL(Loggers::mso__scope, "Min/max: {} {}", adjusted_after_attn_min, adjusted_after_attn_max);
    }
    VARNEL_ASSERT(std::abs( adjusted_after_attn_min ) <= VoltageLimitAfterAttenuators);
    VARNEL_ASSERT(std::abs( adjusted_after_attn_max ) <= VoltageLimitAfterAttenuators);

    const double centre = (frontEndMin + frontEndMax) * 0.5;

    for (std::size_t row = 0; row < AllConfigs.size(); ++row) {
        const AfeConfig_RawHardware& candidate = AllConfigs[row];
        // An attenuator that is not needed may still be on: a window of -5 V to 5 V at factor 1
        // needs only the first, so the search starts at row 33 and can run on into the rows with
        // both.
        if (candidate.IsDisabled() || (needAttenuator1 && !candidate.mAttenuator1) ||
            (needAttenuator2 && !candidate.mAttenuator2)) {
            continue;
        }
        const AfeConfigCalibration& cal = calibration.mAfeConfigCalibrations[row];
        VARNEL_ASSERT(!cal.IsNull());
        VARNEL_ASSERT(cal.mAdcToVoltageTransform.mScale != 0.0);
        VARNEL_ASSERT(cal.mAdcToDacVoltageScale != 0.0);

        config.mAttenuator1 = candidate.mAttenuator1;
        config.mAttenuator2 = candidate.mAttenuator2;
        config.mDacVoltage = CentringDacVoltage(constants, cal, centre);
        SetTransformAndRange(config, constants, cal, probe_factor);
        config.mVga = CalculateVgaGain(candidate.mVgaConfig);

        // Tested on the resulting range, because a clamped DAC voltage can push a wide enough
        // range off the window. A NaN range counts as covering, which ends the search and leaves
        // it to the finite checks below.
        const bool covers = !(config.mVoltageScaleMin > min_voltage_scale || config.mVoltageScaleMax < max_voltage_scale);
        if (covers) {
            break;
        }
    }

    VARNEL_ASSERT(std::isfinite( config.mVoltageScaleMin ));
    VARNEL_ASSERT(std::isfinite( config.mVoltageScaleMax ));
    return config;
}

std::string AfeConfigText(const AfeConfig_RawHardware& config)
{
    return fmt::format("AfeConfig_RawHardware(attn1={}, attn2={}, dac={:.6f}, preamp={}, ladder={}, filter={}, "
                       "pwoer={})",
                       config.mAttenuator1, config.mAttenuator2, config.mDacVoltage, config.mVgaConfig.mPreampMode,
                       static_cast<int>(config.mVgaConfig.mLadderAttenuation), config.mVgaConfig.mFilter,
                       config.mVgaConfig.mPowerMode);
}

std::string AfeConfigText(const AfeConfig_VoltageScale& config)
{
    return fmt::format("AfeConfig_VoltageScale(min={}, max={})", config.mMinVoltageScale, config.mMaxVoltageScale);
}

std::string AfeConfigText(const AfeConfig& config)
{
    // Each alternative needs its own overload: one without would convert back to AfeConfig and
    // call this function without end.
    return std::visit([](const auto& alternative) { return AfeConfigText(alternative); }, config);
}

template <>
void Serialize<VgaConfig>(VgaConfig& target, SerializeData& data)
{
    SerializeField(target.mPreampMode, "/preampMode", data);
    SerializeField(target.mPowerMode, "/powerMode", data);
    SerializeField(target.mFilter, "/filter", data);
    MsoJson::SerializeNarrowedField(target.mLadderAttenuation, "/ladderAttenuation", data);
}

template <>
void Serialize<AfeConfig_VoltageScale>(AfeConfig_VoltageScale& target, SerializeData& data)
{
    SerializeVariantId(AfeConfig_VoltageScale::kVariantId, data);
    SerializeField(target.mMinVoltageScale, "/minVoltageScale", data);
    SerializeField(target.mMaxVoltageScale, "/maxVoltageScale", data);
}

template <>
void Serialize<AfeConfig_RawHardware>(AfeConfig_RawHardware& target, SerializeData& data)
{
    SerializeVariantId(AfeConfig_RawHardware::kVariantId, data);
    SerializeField(target.mAttenuator1, "/attenuator1", data);
    SerializeField(target.mAttenuator2, "/attenuator2", data);
    SerializeField(target.mVgaConfig, "/vgaConfig", data);
    SerializeField(target.mDacVoltage, "/dacVoltage", data);
    SerializeField(target.mCenterCalibratedZero, "/centerCalibratedZero", data);
}

} // namespace Varnel
