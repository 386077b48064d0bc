/*
 * Handles calibration entries kept per channel and AFE configuration: reads them from JSON,
 * converts them to and from the flat constant array of the AFE metadata, judges whether a profile
 * is usable and applies one entry to a hardware configuration. The nested profile and the flat
 * array share one order, channel first and configuration number within it, so both converters must
 * walk the same way. An entry of scale 1, translation 0 and DAC scale 1 stands for no calibration,
 * and the status check depends on that.
 */
#include "mso_device/board/mso_calibration_profile.h"

#include "board/json_fields.h"

#include "mso_device/board/afe_config.h"
#include "varnel_base/assertions.h"

#include <cstddef>
#include <stdexcept>

namespace Varnel {

namespace {

// Checked lookup: a bad channel or configuration number throws instead of reading past an array. A
// negative int cast to std::size_t by the caller becomes a huge index and is caught too.
const AfeConfigCalibration& EntryAt(const MsoCalibrationProfile& profile, std::size_t channel,
                                    std::size_t configNumber)
{
    if (channel >= profile.mAfeChannels.size() ||
        configNumber >= MsoAfeMetadata::AFE_CONFIG_COUNT) {
        throw std::out_of_range("invalid array<T, N> subscript");
    }
    return profile.mAfeChannels[channel].mAfeConfigCalibrations[configNumber];
}

} // namespace

// An entry counts as missing when its three numbers are all zero, and also when they are the unity
// placeholder.
bool AfeConfigCalibration::IsNull() const
{
    const bool zero = mAdcToVoltageTransform.mScale == 0.0 && mAdcToVoltageTransform.mTranslation == 0.0 &&
                      mAdcToDacVoltageScale == 0.0;
    return zero || IsUnity();
}

bool AfeConfigCalibration::IsUnity() const
{
    return mAdcToVoltageTransform.mScale == 1.0 && mAdcToVoltageTransform.mTranslation == 0.0 &&
           mAdcToDacVoltageScale == 1.0;
}

template <>
void Serialize<AfeConfigCalibration>(AfeConfigCalibration& target, SerializeData& data)
{
    SerializeField(target.mAdcToVoltageTransform, "/adcToVoltageTransform", data);
    SerializeField(target.mAdcToDacVoltageScale, "/adcToDacVoltageScale", data);
}

template <>
void Serialize<MsoChannelCalibration>(MsoChannelCalibration& target, SerializeData& data)
{
    MsoJson::SerializeStdArrayField(target.mAfeConfigCalibrations, "/afeConfigCalibrations", data);
}

template <>
void Serialize<MsoCalibrationProfile>(MsoCalibrationProfile& target, SerializeData& data)
{
    MsoJson::SerializeStdArrayField(target.mAfeChannels, "/afeChannels", data);
}

MsoCalibrationProfile ParseMsoCalibrationProfileJson(const std::string& text)
{
    MsoCalibrationProfile profile;
    MsoJson::ReadJsonText(text, [&profile](SerializeData& data) { Serialize(profile, data); });
    return profile;
}

std::array<MsoAfeMetadata::AfeSettingConstants, MsoAfeMetadata::kConstantCount>
CalibrationToMetadataConstants(const MsoCalibrationProfile& profile)
{
    std::array<MsoAfeMetadata::AfeSettingConstants, MsoAfeMetadata::kConstantCount> constants{};
    std::size_t i = 0;
    for (const MsoChannelCalibration& channel : profile.mAfeChannels) {
        for (const AfeConfigCalibration& entry : channel.mAfeConfigCalibrations) {
            // The flat index is channel * AFE_CONFIG_COUNT + configuration number. The asserts
            // check that each channel fills one whole block and that the total comes out right.
            constants[i++] = {entry.mAdcToVoltageTransform.mScale, entry.mAdcToVoltageTransform.mTranslation,
                              entry.mAdcToDacVoltageScale};
        }
        VARNEL_ASSERT(i % MsoAfeMetadata::AFE_CONFIG_COUNT == 0);
    }
    VARNEL_ASSERT(i == MsoAfeMetadata::MAX_AFE_CHANNEL_COUNT * MsoAfeMetadata::AFE_CONFIG_COUNT);
    return constants;
}

MsoCalibrationProfile MetadataConstantsToCalibration(
    const std::array<MsoAfeMetadata::AfeSettingConstants, MsoAfeMetadata::kConstantCount>& constants)
{
    MsoCalibrationProfile profile;
    std::size_t i = 0;
    for (MsoChannelCalibration& channel : profile.mAfeChannels) {
        for (AfeConfigCalibration& entry : channel.mAfeConfigCalibrations) {
            const MsoAfeMetadata::AfeSettingConstants& stored = constants[i++];
            entry.mAdcToVoltageTransform = {stored.mScale, stored.mTranslation};
            entry.mAdcToDacVoltageScale = stored.mAdcToDacVoltageScale;
        }
        VARNEL_ASSERT(i % MsoAfeMetadata::AFE_CONFIG_COUNT == 0);
    }
    VARNEL_ASSERT(i == MsoAfeMetadata::MAX_AFE_CHANNEL_COUNT * MsoAfeMetadata::AFE_CONFIG_COUNT);
    return profile;
}

// Looks only at the first channelCount channels and skips exempt configurations. If that leaves
// nothing to check, allUnity keeps its starting value and the result is Unity.
CalibrationProfileStatus CheckCalibrationProfile(const MsoCalibrationProfile& profile, int channelCount)
{
    bool allUnity = true;
    bool anyNull = false;
    for (int configNumber = 0; configNumber < MsoConstants::TotalAfeConfigurations; ++configNumber) {
        if (IsCalibrationExempt(AllConfigs[static_cast<std::size_t>(configNumber)])) {
            continue;
        }
        for (int channel = 0; channel < channelCount; ++channel) {
            const AfeConfigCalibration& entry =
                EntryAt(profile, static_cast<std::size_t>(channel), static_cast<std::size_t>(configNumber));
            allUnity = allUnity && entry.IsUnity();
            anyNull = anyNull || entry.IsNull();
        }
    }
    // Has to come before the anyNull test, because IsNull is also true for unity entries and a
    // wholly uncalibrated profile would be reported as Incomplete. A single unity entry among real
    // ones does give Incomplete.
    if (allUnity) {
        return CalibrationProfileStatus::Unity;
    }
    return anyNull ? CalibrationProfileStatus::Incomplete : CalibrationProfileStatus::Valid;
}

LinearTransform CalibratedAdcToVoltageTransform(const AfeConfig_RawHardware& configuration,
                                                const MsoChannelCalibration& calibration, double factor)
{
    const AfeConfigCalibration& entry =
        calibration.mAfeConfigCalibrations[static_cast<std::size_t>(configuration.GetConfigNumber())];
    // Volts to code, then the DAC's share of the code added back in, then
    // undone as a whole.
    const LinearTransform voltageToCode = entry.mAdcToVoltageTransform.Inverse();
    // Example with scale 0.01, translation 0.5, DAC scale 0.02, DAC voltage 1 and factor 1: the
    // inverse is 100 codes per volt and -50 codes, the DAC adds 1 / 0.02 = 50 codes, and undoing
    // the sum gives 0.01 V per code with no translation. A factor of 2 would halve the volts per
    // code.
    const LinearTransform withDac{voltageToCode.mScale * factor,
                                  configuration.mDacVoltage / entry.mAdcToDacVoltageScale +
                                      voltageToCode.mTranslation};
    return withDac.Inverse();
}

} // namespace Varnel
