#pragma once

// The identity records of the MSO's main board (SPI flash), AFE board (EEPROM,
// with its calibration constants) and logic-analyzer smart cables, in their
// binary form, their JSON form and their log form.
//
// Binary framing, little-endian: a 16-character magic token, the metadata
// version (u16), a CRC-8 (polynomial 0x1D, from 0, no reflection, no final
// XOR) of the body, the body length (u16), then the body. Each record has one
// serializer over a ByteBuffer that reads (checking token, version, CRC, part
// numbers and revisions) or writes according to the buffer's mode; it returns
// a MetadataResult and never throws for bad data. A field that does not fit
// the buffer gives NotEnoughData; nothing is read or written past its size.
// Pure functions on the caller's structures; any thread.

#include "devices_manager/simulation_device_config.h"
#include "mso_device/board/mso_device_errors.h"
#include "mso_device/board/mso_firmware_records.h"
#include "mso_device/board/mso_part_numbers.h"
#include "varnel_base/serialize_data.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace Varnel {

inline constexpr uint32_t VarnelMagicTokenLength = 16;
inline constexpr const char* kMsoMainBoardMagicToken = "<VARNEL_MSOMAIN>";
inline constexpr const char* kMsoAfeMagicToken = "<VARNEL_MSOAFE_>";
inline constexpr const char* kMsoLaSmartCableMagicToken = "<VARNEL_MSOLASC>";

struct MsoDeviceMetadata {
    MsoDeviceMetadataVersion mMetadataVersion = MsoDeviceMetadataVersion::Current;
    MsoPodPartNumber mPodPartNumber = MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms;
    MsoMainBoardPartNumber mBoardPartNumber = MsoMainBoardPartNumber::MsoMain_6_GB;
    MsoMainBoardRevision mBoardRevision = MsoMainBoardRevision::Rev0C;
    uint64_t mBoardId = 0;
    std::string mSerial;

    friend bool operator==(const MsoDeviceMetadata&, const MsoDeviceMetadata&) = default;
};

// The main-board record as stored: the pod part number may be missing.
struct MsoDeviceMetadataNullable {
    MsoDeviceMetadataNullable() = default;
    explicit MsoDeviceMetadataNullable(const MsoDeviceMetadata& metadata);

    MsoDeviceMetadataVersion mMetadataVersion = MsoDeviceMetadataVersion::Current;
    std::optional<MsoPodPartNumber> mPodPartNumber;
    MsoMainBoardPartNumber mBoardPartNumber = MsoMainBoardPartNumber::MsoMain_6_GB;
    MsoMainBoardRevision mBoardRevision = MsoMainBoardRevision::Rev0C;
    uint64_t mBoardId = 0;
    std::string mSerial;

    // The record with a definite pod: the override when given, else the
    // stored one. Neither throws MetadataError UnrecognizedPartNumber.
    [[nodiscard]] MsoDeviceMetadata NarrowPodType(std::optional<MsoPodPartNumber> pod_pn_override) const;

    friend bool operator==(const MsoDeviceMetadataNullable&, const MsoDeviceMetadataNullable&) = default;
};

struct MsoAfeMetadata {
    static constexpr uint32_t MAX_AFE_CHANNEL_COUNT = 4;
    static constexpr uint32_t AFE_CONFIG_COUNT = 66;
    static constexpr uint32_t kConstantCount = MAX_AFE_CHANNEL_COUNT * AFE_CONFIG_COUNT;

    // One AFE configuration's calibration: the ADC-to-voltage transform and
    // the ADC-to-DAC voltage scale.
    struct AfeSettingConstants {
        double mScale = 1.0;
        double mTranslation = 0.0;
        double mAdcToDacVoltageScale = 0.0;

        friend bool operator==(const AfeSettingConstants&, const AfeSettingConstants&) = default;
    };

    MsoAfeMetadataVersion mMetadataVersion = MsoAfeMetadataVersion::Current;
    MsoAfeBoardPartNumber mBoardPartNumber = MsoAfeBoardPartNumber::MsoAfe_4ch_12b;
    MsoAfeBoardRevision mBoardRevision = MsoAfeBoardRevision::Rev0F;
    uint64_t mBoardId = 0;
    uint16_t mAfeFsRange = 0;           // ADC full-scale range setting (version 2)
    float mTargetTemperature = 0.0F;    // degrees Celsius (version 2)
    // Channel-major: channel 0's 66 configurations first.
    std::array<AfeSettingConstants, kConstantCount> mConstants{};

    friend bool operator==(const MsoAfeMetadata&, const MsoAfeMetadata&) = default;
};

struct MsoLaSmartCableMetadata {
    static constexpr uint32_t SizeBytes = 48;

    MsoLaSmartCableMetadataVersion mMetadataVersion = MsoLaSmartCableMetadataVersion::Current;
    MsoLaSmartCableAssemblyPartNumber mAssemblyPartNumber = MsoLaSmartCableAssemblyPartNumber::Initial;
    MsoLaSmartCableBoardPartNumber mBoardPartNumber = MsoLaSmartCableBoardPartNumber::Initial;
    MsoLaSmartCableBoardRevision mBoardRevision = MsoLaSmartCableBoardRevision::Rev0B;
    uint64_t mBoardId = 0;

    friend bool operator==(const MsoLaSmartCableMetadata&, const MsoLaSmartCableMetadata&) = default;
};

// How the bring-up configures the ADC, taken from the AFE record.
struct AdcConfigurationOptions {
    uint16_t mFullScaleRange = 0;           // the record's mAfeFsRange
    bool mRemoveExcludedRegisters = false;  // the record's version is above 1
};

[[nodiscard]] AdcConfigurationOptions GetAdcConfigurationOptions(const MsoAfeMetadata& afe);

// Where a write-mode serializer fills in the CRC and length once the body is
// written; owned by one serializer call.
struct SerializeCrcState_Write {
    uint32_t mCrcPosition = 0;
    uint32_t mBeginDataPosition = 0;
};

// Main board: "<VARNEL_MSOMAIN>", version 1, pod (u64, 0 when absent), board
// part number (u64), revision ("01", "0B", "0C"), board id (u64), serial
// (length byte + text; a serial over 255 bytes fails the write with
// NotEnoughData).
[[nodiscard]] MetadataResult SerializeMsoDeviceMetadata(ByteBuffer* bb, MsoDeviceMetadataNullable* metadata);
// AFE board: "<VARNEL_MSOAFE_>", versions 1 and 2, board part number,
// revision ("01", "0A", "0B" read as Rev0A, "0D", "0E", "0F"), board id, with
// version 2 the full-scale range (u16) and target temperature (f32), then the
// 264 constants (three f64 each). A version-1 read leaves the two version-2
// fields as the caller set them.
[[nodiscard]] MetadataResult SerializeMsoAfeMetadata(ByteBuffer* bb, MsoAfeMetadata* metadata);
// Smart cable: "<VARNEL_MSOLASC>", version 1, assembly and board part numbers,
// revision ("01", "0A", "0B"), board id; exactly 48 bytes.
[[nodiscard]] MetadataResult SerializeMsoLaSmartCableMetadata(ByteBuffer* bb, MsoLaSmartCableMetadata* metadata);

// Building blocks of the serializers. The token must be 16 characters.
[[nodiscard]] MetadataResult SerializeMagicToken(ByteBuffer* bb, const char* expected_magic_token);
// Read: the CRC and length, then the CRC check over the body (before any
// field). Write: reserves the three bytes. `state` must be empty.
[[nodiscard]] MetadataResult StartSerializeCrcAndLength(ByteBuffer* bb, std::optional<SerializeCrcState_Write>* state);
// Write: fills in CRC and length of the body written since the start.
[[nodiscard]] bool FinishSerializeCrcAndLength(ByteBuffer* bb, std::optional<SerializeCrcState_Write>& state);
// Write-mode copy of raw bytes; false when they do not fit.
[[nodiscard]] bool ByteBuffer_WriteBytes(ByteBuffer* bb, const uint8_t* bytes, int count);

// The override named by VARNEL_MSO_POD_PN_OVERRIDE (decimal or "0x" hex), or
// none when unset. Text that is no number throws the parser's exception
// (std::invalid_argument, std::out_of_range); a number that is no pod throws
// DeviceError "Invalid pod part number override: {}".
[[nodiscard]] std::optional<MsoPodPartNumber> GetPodPartNumberOverride();

// JSON: "/metadataVersion", "/podPartNumber", "/boardPartNumber",
// "/boardRevision", "/boardId" {"/value"}, "/serial" {"/value"}; the nullable
// form leaves "/podPartNumber" out when absent and reads null as absent.
template <> void Serialize<MsoDeviceMetadata>(MsoDeviceMetadata& target, SerializeData& data);
template <> void Serialize<MsoDeviceMetadataNullable>(MsoDeviceMetadataNullable& target, SerializeData& data);
// JSON: "/metadataVersion", "/boardPartNumber", "/boardRevision", "/boardId"
// {"/value"}, "/afeFsRange", "/targetTemperature"; never the constants.
template <> void Serialize<MsoAfeMetadata>(MsoAfeMetadata& target, SerializeData& data);

// The multi-line log forms ("MSO Device Metadata\n\tMetadata Version: ...").
// A value outside its enumeration throws std::runtime_error "No such string".
[[nodiscard]] std::string MetadataText(const MsoDeviceMetadata& metadata);
[[nodiscard]] std::string MetadataText(const MsoAfeMetadata& metadata);
[[nodiscard]] std::string MetadataText(const MsoLaSmartCableMetadata& metadata);

} // namespace Varnel

template <>
struct fmt::formatter<Varnel::MsoDeviceMetadata> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const Varnel::MsoDeviceMetadata& metadata, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(Varnel::MetadataText(metadata), context);
    }
};

template <>
struct fmt::formatter<Varnel::MsoLaSmartCableMetadata> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const Varnel::MsoLaSmartCableMetadata& metadata, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(Varnel::MetadataText(metadata), context);
    }
};

template <>
struct fmt::formatter<Varnel::MsoAfeMetadata> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const Varnel::MsoAfeMetadata& metadata, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(Varnel::MetadataText(metadata), context);
    }
};
