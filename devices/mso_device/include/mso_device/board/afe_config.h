#pragma once

// The analog front end (AFE) of one oscilloscope channel: two switchable 10:1
// input attenuators, the variable-gain amplifier and an offset DAC. Records of
// a requested setting (a voltage range at the probe tip, or a raw hardware
// setting), the fixed table AllConfigs of the 66 numbered hardware settings
// that calibration is stored for, and the mapping from a request, the device
// constants and the channel's calibration to the hardware setting with its
// ADC-code-to-volts transform and covered voltage range.
//
// AllConfigs, row = 22a + 11p + k, outermost first: attenuator group a (0
// none, 1 attenuator 1 only, 2 both), preamplifier p (0 HighGain, 1 LowGain),
// ladder step k = 0..10 (mLadderAttenuation = -2k dB). Every row is
// HighImpedance, MHz_350, DAC 0.0, centre flag false. A row is disabled (never
// chosen, exempt from calibration) when its ladder is -18 or -20 dB or when an
// attenuator is engaged with the HighGain preamplifier: rows 9, 10, 20, 21,
// 22-32, 42, 43, 44-54, 64, 65. The most attenuated enabled row is 63.
//
// Transform of a setting with calibration entry {s, o, k}, DAC voltage d and
// probe factor g (front-end volts per probe-tip volt): probe-tip volts =
// (s x code + o - s x d / k) / g. The covered range is that transform at
// the device's mMinAdcCode and mMaxAdcCode.
//
// Constant tables and pure functions; any thread. Broken preconditions are
// assertions: callers refuse bad requests before they arrive here.

#include "graph_data/linear_transform.h"
#include "mso_device/board/component/vga_lmh6518.h"
#include "mso_device/board/mso_calibration_profile.h"
#include "mso_device/board/mso_device_constants.h"
#include "varnel_base/serialize_data.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace Varnel {

namespace MsoConstants {
inline constexpr int TotalAfeConfigurations = 66;
inline constexpr std::size_t MaxScopeChannels = 4;
} // namespace MsoConstants

struct AfeConfig_RawHardware {
    static constexpr std::string_view kVariantId = "AfeConfig_RawHardware";

    bool mAttenuator1 = false;
    bool mAttenuator2 = false;  // both together divide by 100
    VgaConfig mVgaConfig;
    double mDacVoltage = 0.0;  // volts
    // Replace mDacVoltage by the calibrated DAC voltage that puts 0 V at ADC
    // code 0.
    bool mCenterCalibratedZero = false;

    // Attenuators, ladder and preamplifier equal; power mode, filter, DAC
    // voltage and centre flag do not count.
    [[nodiscard]] bool IsSameConfiguration(const AfeConfig_RawHardware& other) const;
    // The first row of AllConfigs that is the same configuration. A setting
    // that is none is a programming error (assertion "it != AllConfigs.end()").
    [[nodiscard]] int GetConfigNumber() const;
    [[nodiscard]] bool IsDisabled() const;

    // A copy of row `configNumber`, 0 to 65 (others: assertion).
    [[nodiscard]] static AfeConfig_RawHardware ForConfigNumber(int configNumber);
    // Row 63: both attenuators, LowGain, -16 dB.
    [[nodiscard]] static const AfeConfig_RawHardware& GetMaxAttenuatedConfiguration();

    friend bool operator==(const AfeConfig_RawHardware&, const AfeConfig_RawHardware&) = default;
};

// A requested range at the probe tip, volts.
struct AfeConfig_VoltageScale {
    static constexpr std::string_view kVariantId = "AfeConfig_VoltageScale";

    double mMinVoltageScale = -5.0;
    double mMaxVoltageScale = 5.0;

    friend bool operator==(const AfeConfig_VoltageScale&, const AfeConfig_VoltageScale&) = default;
};

using AfeConfig = std::variant<AfeConfig_VoltageScale, AfeConfig_RawHardware>;

extern const std::array<AfeConfig_RawHardware, MsoConstants::TotalAfeConfigurations> AllConfigs;

// True for the 30 rows of AllConfigs that carry no calibration: the disabled
// ones.
[[nodiscard]] bool IsCalibrationExempt(const AfeConfig_RawHardware& config);

// One channel's hardware setting with its transform and range.
struct ChannelHardwareConfiguration {
    bool mAttenuator1 = false;
    bool mAttenuator2 = false;
    VgaGain mVga;
    double mDacVoltage = 0.0;
    double mVoltageScaleMin = 0.0;  // probe-tip volts read at mMinAdcCode
    double mVoltageScaleMax = 0.0;  // probe-tip volts read at mMaxAdcCode
    LinearTransform mAdcToVoltageTransform;  // ADC code to probe-tip volts

    friend bool operator==(const ChannelHardwareConfiguration&, const ChannelHardwareConfiguration&) = default;
};

struct HardwareConfiguration {
    std::array<ChannelHardwareConfiguration, MsoConstants::MaxScopeChannels> mChannels{};

    friend bool operator==(const HardwareConfiguration&, const HardwareConfiguration&) = default;
};

// {s / g, (o - s x d / k) / g} for the entry of `config`'s configuration
// number and its mDacVoltage d; no null or zero check.
[[nodiscard]] LinearTransform CalculateAdcToVoltageTransform(const AfeConfig_RawHardware& config,
                                                             const MsoChannelCalibration& calibration,
                                                             double probeFactor);

// Dispatches a voltage scale to AnalogChannelConfigToHardwareConfig and maps
// a raw setting directly: its VGA gain; its mDacVoltage exactly as given, or
// with the centre flag the clamped and quantized DAC voltage that puts 0 V at
// code 0 (assertions "!cal.IsNull()", "cal.mAdcToDacVoltageScale != 0.0");
// the transform and range for that DAC voltage. `probeFactor` is 1 / probe
// attenuation.
[[nodiscard]] ChannelHardwareConfiguration AfeConfigToHardwareConfig(const AfeConfig& afeConfig,
                                                                     const MsoDeviceConstants& constants,
                                                                     const MsoChannelCalibration& calibration,
                                                                     double probeFactor);

// The most sensitive enabled row whose calibrated range covers [min, max] at
// the probe tip, with the DAC voltage that centres the request at ADC code 0
// (clamped and quantized); the last eligible row (the widest range) when none
// covers it. Front-end bounds are clamped to +-30 V to decide the
// attenuators: attenuator 1 is required above 2 V, both above 20 V; rows with
// more attenuation stay eligible. Preconditions, kept by the callers and
// asserted: min < max with finite bounds, a finite positive probe factor, and
// non-null entries with non-zero scale and DAC scale for every eligible row
// examined.
[[nodiscard]] ChannelHardwareConfiguration AnalogChannelConfigToHardwareConfig(const MsoDeviceConstants& constants,
                                                                               double minVoltageScale,
                                                                               double maxVoltageScale,
                                                                               double probeFactor,
                                                                               MsoChannelCalibration calibration);

// Log forms: "AfeConfig_RawHardware(attn1=true, attn2=false, dac=0.000000,
// preamp=LowGain, ladder=-16, filter=MHz_350, pwoer=HighImpedance)" and
// "AfeConfig_VoltageScale(min=-1, max=1)"; an AfeConfig prints as the
// alternative it holds.
[[nodiscard]] std::string AfeConfigText(const AfeConfig_RawHardware& config);
[[nodiscard]] std::string AfeConfigText(const AfeConfig_VoltageScale& config);
[[nodiscard]] std::string AfeConfigText(const AfeConfig& config);

// JSON. VgaConfig: "/preampMode", "/powerMode", "/filter" (names),
// "/ladderAttenuation" (read as a signed 32-bit integer, its low 8 bits
// kept). The two requests are alternatives of the AfeConfig variant: "/type"
// first, then "/minVoltageScale", "/maxVoltageScale", or "/attenuator1",
// "/attenuator2", "/vgaConfig", "/dacVoltage", "/centerCalibratedZero".
template <> void Serialize<VgaConfig>(VgaConfig& target, SerializeData& data);
template <> void Serialize<AfeConfig_VoltageScale>(AfeConfig_VoltageScale& target, SerializeData& data);
template <> void Serialize<AfeConfig_RawHardware>(AfeConfig_RawHardware& target, SerializeData& data);

} // namespace Varnel

template <>
struct fmt::formatter<Varnel::AfeConfig_RawHardware> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const Varnel::AfeConfig_RawHardware& config, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(Varnel::AfeConfigText(config), context);
    }
};

template <>
struct fmt::formatter<Varnel::AfeConfig_VoltageScale> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const Varnel::AfeConfig_VoltageScale& config, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(Varnel::AfeConfigText(config), context);
    }
};
