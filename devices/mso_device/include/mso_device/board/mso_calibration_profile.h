#pragma once

// The analog calibration of the MSO's oscilloscope channels: for each of the
// 4 channels and each of the 66 AFE configurations (indexed by
// AfeConfig_RawHardware::GetConfigNumber) the transform from ADC code to
// input voltage, with the offset DAC at 0 V, and the DAC voltage that shifts
// the reading by one ADC code. With its JSON form (the calibration file), its
// conversion to and from the AFE board's stored constants, the checks that
// accept or refuse a profile, the built-in reference profile and the
// transform used when a configuration is programmed.
//
// JSON: {"afeChannels":[4 x {"afeConfigCalibrations":[66 x
//   {"adcToVoltageTransform":{"scale":s,"translation":t},"adcToDacVoltageScale":k}]}]}
// Arrays must have exactly their length.
//
// Plain values and pure functions; any thread.

#include "graph_data/linear_transform.h"
#include "mso_device/board/mso_device_metadata.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <array>
#include <cstdint>
#include <string>

namespace Varnel {

struct AfeConfig_RawHardware;

struct AfeConfigCalibration {
    // A record read from a file starts as {1, 0} and DAC scale 0.
    LinearTransform mAdcToVoltageTransform;
    double mAdcToDacVoltageScale = 0.0;

    // The zero entry {0, 0, 0} or the unity entry {1, 0, 1}: no calibration.
    // Exact comparisons.
    [[nodiscard]] bool IsNull() const;
    [[nodiscard]] bool IsUnity() const;

    friend bool operator==(const AfeConfigCalibration&, const AfeConfigCalibration&) = default;
};

struct MsoChannelCalibration {
    // By AFE configuration number.
    std::array<AfeConfigCalibration, MsoAfeMetadata::AFE_CONFIG_COUNT> mAfeConfigCalibrations{};

    friend bool operator==(const MsoChannelCalibration&, const MsoChannelCalibration&) = default;
};

struct MsoCalibrationProfile {
    // Channel 0 first.
    std::array<MsoChannelCalibration, MsoAfeMetadata::MAX_AFE_CHANNEL_COUNT> mAfeChannels{};

    friend bool operator==(const MsoCalibrationProfile&, const MsoCalibrationProfile&) = default;
};

VARNEL_REFLECTED_ENUM(CalibrationProfileStatus, uint8_t,
                      Incomplete = 0,
                      Unity = 1,
                      Valid = 2);

// Reads a calibration file's text (a leading UTF-8 byte order mark is
// skipped) into a default profile. Every entry must come from the text:
// a wrong array length throws VarnelException "error deserializing std::array,
// expected length N, got M"; text that is not JSON "json value is not an
// array"; a missing or non-numeric member the transfer's own message.
[[nodiscard]] MsoCalibrationProfile ParseMsoCalibrationProfileJson(const std::string& text);

// The AFE board's 264 constants, channel-major, and back. The reverse starts
// from the default entries.
[[nodiscard]] std::array<MsoAfeMetadata::AfeSettingConstants, MsoAfeMetadata::kConstantCount>
CalibrationToMetadataConstants(const MsoCalibrationProfile& profile);
[[nodiscard]] MsoCalibrationProfile MetadataConstantsToCalibration(
    const std::array<MsoAfeMetadata::AfeSettingConstants, MsoAfeMetadata::kConstantCount>& constants);

// Classifies the entries of channels 0 to channelCount - 1 (at most 4) in the
// configurations that are not IsCalibrationExempt: Unity when every one is
// unity (also when none is checked), else Incomplete when any is null, else
// Valid.
[[nodiscard]] CalibrationProfileStatus CheckCalibrationProfile(const MsoCalibrationProfile& profile,
                                                               int channelCount);

// A copy of the built-in measured profile; the configurations that are exempt
// from calibration and never chosen hold the unity entry. It checks Valid.
[[nodiscard]] MsoCalibrationProfile GetReferenceCalibrationProfile();

// ADC code to volts for `configuration` with its mDacVoltage applied, the
// DAC's share of the code removed and the voltage divided by `factor`:
// scale s / factor, translation (t - dac x s / k) / factor. The caller
// guarantees a non-null entry with non-zero scale and DAC scale and a
// non-zero factor; nothing is checked.
[[nodiscard]] LinearTransform CalibratedAdcToVoltageTransform(const AfeConfig_RawHardware& configuration,
                                                              const MsoChannelCalibration& calibration,
                                                              double factor);

template <> void Serialize<AfeConfigCalibration>(AfeConfigCalibration& target, SerializeData& data);
template <> void Serialize<MsoChannelCalibration>(MsoChannelCalibration& target, SerializeData& data);
template <> void Serialize<MsoCalibrationProfile>(MsoCalibrationProfile& target, SerializeData& data);

} // namespace Varnel
