#include "mso_device/board/mso_device_metadata.h"

#include "board/json_fields.h"

#include "varnel_base/assertions.h"
#include "varnel_base/crc.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace Varnel {

namespace {

using Step = std::function<MetadataResult()>;

// Runs the steps in order; the first that does not succeed ends the call.
MetadataResult RunSteps(std::initializer_list<Step> steps)
{
    for (const Step& step : steps) {
        const MetadataResult result = step();
        if (result != MetadataResult::Success) {
            return result;
        }
    }
    return MetadataResult::Success;
}

MetadataResult Fit(bool transferred)
{
    return transferred ? MetadataResult::Success : MetadataResult::NotEnoughData;
}

bool Reading(const ByteBuffer* bb)
{
    return bb->mode == ByteBufferMode_Read;
}

template <typename Revision>
struct RevisionEntry {
    std::string_view text;
    Revision value;
};

constexpr RevisionEntry<MsoMainBoardRevision> kMainBoardRevisions[] = {
    {"01", MsoMainBoardRevision::Rev01},
    {"0B", MsoMainBoardRevision::Rev0B},
    {"0C", MsoMainBoardRevision::Rev0C},
};
constexpr RevisionEntry<MsoAfeBoardRevision> kAfeBoardRevisions[] = {
    {"01", MsoAfeBoardRevision::Rev01}, {"0A", MsoAfeBoardRevision::Rev0A}, {"0B", MsoAfeBoardRevision::Rev0A},
    {"0D", MsoAfeBoardRevision::Rev0D}, {"0E", MsoAfeBoardRevision::Rev0E}, {"0F", MsoAfeBoardRevision::Rev0F},
};
constexpr RevisionEntry<MsoLaSmartCableBoardRevision> kSmartCableRevisions[] = {
    {"01", MsoLaSmartCableBoardRevision::Rev01},
    {"0A", MsoLaSmartCableBoardRevision::Rev0A},
    {"0B", MsoLaSmartCableBoardRevision::Rev0B},
};

// A length byte and the text.
MetadataResult SerializeShortText(ByteBuffer* bb, std::string* text)
{
    if (!Reading(bb) && text->size() > 255) {
        return MetadataResult::NotEnoughData;  // the length byte cannot carry it
    }
    auto length = static_cast<uint8_t>(text->size());
    if (!SerializeUint8(bb, &length)) {
        return MetadataResult::NotEnoughData;
    }
    std::array<uint8_t, 255> bytes{};
    std::copy_n(text->begin(), Reading(bb) ? 0 : length, bytes.begin());
    if (!SerializeBytes(bb, bytes.data(), length)) {
        return MetadataResult::NotEnoughData;
    }
    if (Reading(bb)) {
        text->assign(bytes.begin(), bytes.begin() + length);
    }
    return MetadataResult::Success;
}

template <typename Revision, std::size_t N>
MetadataResult SerializeRevision(ByteBuffer* bb, Revision* revision, const RevisionEntry<Revision> (&table)[N])
{
    if (Reading(bb)) {
        std::string text;
        const MetadataResult result = SerializeShortText(bb, &text);
        if (result != MetadataResult::Success) {
            return result;
        }
        const auto* entry = std::find_if(std::begin(table), std::end(table),
                                         [&text](const RevisionEntry<Revision>& e) { return e.text == text; });
        if (entry == std::end(table)) {
            return MetadataResult::UnrecognizedRevision;
        }
        *revision = entry->value;
        return MetadataResult::Success;
    }
    const auto* entry = std::find_if(std::begin(table), std::end(table),
                                     [revision](const RevisionEntry<Revision>& e) { return e.value == *revision; });
    if (entry == std::end(table)) {
        return MetadataResult::UnrecognizedRevision;
    }
    std::string text(entry->text);
    return SerializeShortText(bb, &text);
}

template <ReflectedEnum PartNumber>
MetadataResult SerializePartNumber(ByteBuffer* bb, PartNumber* partNumber)
{
    auto raw = static_cast<uint64_t>(*partNumber);
    if (!SerializeUint64(bb, &raw)) {
        return MetadataResult::NotEnoughData;
    }
    if (Reading(bb)) {
        const auto& values = EnumReflection<PartNumber>::kValues;
        const auto* found = std::find_if(std::begin(values), std::end(values),
                                         [raw](PartNumber value) { return static_cast<uint64_t>(value) == raw; });
        if (found == std::end(values)) {
            return MetadataResult::UnrecognizedPartNumber;
        }
        *partNumber = *found;
    }
    return MetadataResult::Success;
}

template <ReflectedEnum Version>
MetadataResult SerializeMetadataVersion(ByteBuffer* bb, Version* version, std::initializer_list<uint16_t> accepted)
{
    auto raw = static_cast<uint16_t>(*version);
    if (!SerializeUint16(bb, &raw)) {
        return MetadataResult::NotEnoughData;
    }
    if (Reading(bb)) {
        if (std::find(accepted.begin(), accepted.end(), raw) == accepted.end()) {
            return MetadataResult::UnsupportedMetadataVersion;
        }
        *version = static_cast<Version>(raw);
    }
    return MetadataResult::Success;
}

MetadataResult SerializeConstants(ByteBuffer* bb, MsoAfeMetadata* metadata)
{
    for (MsoAfeMetadata::AfeSettingConstants& entry : metadata->mConstants) {
        if (!(SerializeDouble(bb, &entry.mScale) && SerializeDouble(bb, &entry.mTranslation) &&
              SerializeDouble(bb, &entry.mAdcToDacVoltageScale))) {
            return MetadataResult::NotEnoughData;
        }
    }
    return MetadataResult::Success;
}

// Framing around the record's fields: token, version, CRC and length.
MetadataResult SerializeFramed(ByteBuffer* bb, const char* token, const Step& version, const Step& fields)
{
    std::optional<SerializeCrcState_Write> state;
    return RunSteps({
        [&] { return SerializeMagicToken(bb, token); },
        version,
        [&] { return StartSerializeCrcAndLength(bb, &state); },
        fields,
        [&] { return Fit(FinishSerializeCrcAndLength(bb, state)); },
    });
}

} // namespace

MetadataResult SerializeMagicToken(ByteBuffer* bb, const char* expected_magic_token)
{
    VARNEL_ASSERT(strlen(expected_magic_token) == VarnelMagicTokenLength);
    if (Reading(bb)) {
        std::array<uint8_t, VarnelMagicTokenLength> token{};
        if (!SerializeBytes(bb, token.data(), VarnelMagicTokenLength)) {
            return MetadataResult::NotEnoughData;
        }
        if (std::memcmp(token.data(), expected_magic_token, VarnelMagicTokenLength) != 0) {
            VARNEL_LOG_DEBUG(Loggers::mso, "Invalid magic token found in metadata");
            return MetadataResult::InvalidMagicToken;
        }
        return MetadataResult::Success;
    }
    return Fit(ByteBuffer_WriteBytes(bb, reinterpret_cast<const uint8_t*>(expected_magic_token),
                                     static_cast<int>(VarnelMagicTokenLength)));
}

bool ByteBuffer_WriteBytes(ByteBuffer* bb, const uint8_t* bytes, int count)
{
    VARNEL_ASSERT(bb->mode == ByteBufferMode_Write);
    if (count < 0 || bb->position > bb->size || static_cast<uint32_t>(count) > bb->size - bb->position) {
        VARNEL_LOG_DEBUG(Loggers::mso, "[ByteBuffer] Trying to write past end of ByteBuffer");
        return false;
    }
    std::memcpy(bb->data + bb->position, bytes, static_cast<std::size_t>(count));
    bb->position += static_cast<uint32_t>(count);
    return true;
}

MetadataResult StartSerializeCrcAndLength(ByteBuffer* bb, std::optional<SerializeCrcState_Write>* state)
{
    VARNEL_ASSERT(!state->has_value());
    if (!Reading(bb)) {
        // The CRC and length are filled in once the body is written; their
        // room is checked here so that the body never starts past the end.
        if (bb->position > bb->size || bb->size - bb->position < 3) {
            return MetadataResult::NotEnoughData;
        }
        *state = SerializeCrcState_Write{bb->position, bb->position + 3};
        bb->position += 3;
        return MetadataResult::Success;
    }
    uint8_t storedCrc = 0;
    uint16_t length = 0;
    if (!SerializeUint8(bb, &storedCrc) || !SerializeUint16(bb, &length)) {
        return MetadataResult::NotEnoughData;
    }
    if (length > bb->size - bb->position) {
        return MetadataResult::NotEnoughData;
    }
    return Crc8(0, length, bb->data + bb->position) == storedCrc ? MetadataResult::Success
                                                                  : MetadataResult::InvalidCrc;
}

bool FinishSerializeCrcAndLength(ByteBuffer* bb, std::optional<SerializeCrcState_Write>& state)
{
    if (Reading(bb)) {
        VARNEL_ASSERT(!state.has_value());
        return true;
    }
    VARNEL_ASSERT(state.has_value());
    const uint32_t end_of_data_position = bb->position;
    VARNEL_ASSERT(end_of_data_position > state->mBeginDataPosition);
    const uint32_t bodyLength = end_of_data_position - state->mBeginDataPosition;
    uint8_t crc = Crc8(0, bodyLength, bb->data + state->mBeginDataPosition);
    auto length = static_cast<uint16_t>(bodyLength);
    bb->position = state->mCrcPosition;
    const bool written = SerializeUint8(bb, &crc) && SerializeUint16(bb, &length);
    bb->position = end_of_data_position;
    return written;
}

MetadataResult SerializeMsoDeviceMetadata(ByteBuffer* bb, MsoDeviceMetadataNullable* metadata)
{
    const auto fields = [&] {
        return RunSteps({
            [&] {
                uint64_t pod = metadata->mPodPartNumber ? static_cast<uint64_t>(*metadata->mPodPartNumber) : 0;
                if (!SerializeUint64(bb, &pod)) {
                    return MetadataResult::NotEnoughData;
                }
                if (Reading(bb)) {
                    metadata->mPodPartNumber = MsoPodPartNumberFromValue(pod);
                }
                return MetadataResult::Success;
            },
            [&] { return SerializePartNumber(bb, &metadata->mBoardPartNumber); },
            [&] { return SerializeRevision(bb, &metadata->mBoardRevision, kMainBoardRevisions); },
            [&] { return Fit(SerializeUint64(bb, &metadata->mBoardId)); },
            [&] { return SerializeShortText(bb, &metadata->mSerial); },
        });
    };
    return SerializeFramed(
        bb, kMsoMainBoardMagicToken, [&] { return SerializeMetadataVersion(bb, &metadata->mMetadataVersion, {1}); },
        fields);
}

MetadataResult SerializeMsoAfeMetadata(ByteBuffer* bb, MsoAfeMetadata* metadata)
{
    const auto fields = [&] {
        return RunSteps({
            [&] { return SerializePartNumber(bb, &metadata->mBoardPartNumber); },
            [&] { return SerializeRevision(bb, &metadata->mBoardRevision, kAfeBoardRevisions); },
            [&] { return Fit(SerializeUint64(bb, &metadata->mBoardId)); },
            [&] {
                if (static_cast<uint16_t>(metadata->mMetadataVersion) < 2) {
                    return MetadataResult::Success;
                }
                return Fit(SerializeUint16(bb, &metadata->mAfeFsRange) &&
                           SerializeFloat(bb, &metadata->mTargetTemperature));
            },
            [&] { return SerializeConstants(bb, metadata); },
        });
    };
    return SerializeFramed(
        bb, kMsoAfeMagicToken, [&] { return SerializeMetadataVersion(bb, &metadata->mMetadataVersion, {1, 2}); },
        fields);
}

MetadataResult SerializeMsoLaSmartCableMetadata(ByteBuffer* bb, MsoLaSmartCableMetadata* metadata)
{
    const uint32_t start = bb->position;
    const auto fields = [&] {
        const MetadataResult result = RunSteps({
            [&] { return SerializePartNumber(bb, &metadata->mAssemblyPartNumber); },
            [&] { return SerializePartNumber(bb, &metadata->mBoardPartNumber); },
            [&] { return SerializeRevision(bb, &metadata->mBoardRevision, kSmartCableRevisions); },
            [&] { return Fit(SerializeUint64(bb, &metadata->mBoardId)); },
        });
        if (result == MetadataResult::Success) {
            VARNEL_ASSERT(bb->position - start == MsoLaSmartCableMetadata::SizeBytes);
        }
        return result;
    };
    return SerializeFramed(
        bb, kMsoLaSmartCableMagicToken,
        [&] { return SerializeMetadataVersion(bb, &metadata->mMetadataVersion, {1}); }, fields);
}

MsoDeviceMetadataNullable::MsoDeviceMetadataNullable(const MsoDeviceMetadata& metadata)
    : mMetadataVersion(metadata.mMetadataVersion)
    , mPodPartNumber(metadata.mPodPartNumber)
    , mBoardPartNumber(metadata.mBoardPartNumber)
    , mBoardRevision(metadata.mBoardRevision)
    , mBoardId(metadata.mBoardId)
    , mSerial(metadata.mSerial)
{
}

MsoDeviceMetadata MsoDeviceMetadataNullable::NarrowPodType(std::optional<MsoPodPartNumber> pod_pn_override) const
{
    const std::optional<MsoPodPartNumber> pod = pod_pn_override ? pod_pn_override : mPodPartNumber;
    if (!pod) {
        // A board whose flash names no pod is hardware this program cannot run.
        throw MetadataError(MetadataResult::UnrecognizedPartNumber);
    }
    return MsoDeviceMetadata{mMetadataVersion, *pod, mBoardPartNumber, mBoardRevision, mBoardId, mSerial};
}

AdcConfigurationOptions GetAdcConfigurationOptions(const MsoAfeMetadata& afe)
{
    return AdcConfigurationOptions{afe.mAfeFsRange, static_cast<uint16_t>(afe.mMetadataVersion) > 1};
}

std::optional<MsoPodPartNumber> GetPodPartNumberOverride()
{
    const std::optional<std::string> text = Utilities::GetEnvironmentVariable("VARNEL_MSO_POD_PN_OVERRIDE");
    if (!text) {
        return std::nullopt;
    }
    const std::optional<MsoPodPartNumber> pod = MsoPodPartNumberFromValue(ParseUnsignedInteger(*text));
    if (!pod) {
        throw DeviceError(fmt::format("Invalid pod part number override: {}", *text));
    }
    return pod;
}

// Both main-board records; the nullable one's pod is an optional member.
template <typename MainBoardRecord>
void SerializeMainBoardJson(MainBoardRecord& target, SerializeData& data)
{
    SerializeField(target.mMetadataVersion, "/metadataVersion", data);
    SerializeField(target.mPodPartNumber, "/podPartNumber", data);
    SerializeField(target.mBoardPartNumber, "/boardPartNumber", data);
    SerializeField(target.mBoardRevision, "/boardRevision", data);
    SerializeField(target.mBoardId, "/boardId/value", data);
    SerializeField(target.mSerial, "/serial/value", data);
}

template <>
void Serialize<MsoDeviceMetadataNullable>(MsoDeviceMetadataNullable& target, SerializeData& data)
{
    SerializeMainBoardJson(target, data);
}

template <>
void Serialize<MsoDeviceMetadata>(MsoDeviceMetadata& target, SerializeData& data)
{
    SerializeMainBoardJson(target, data);
}

template <>
void Serialize<MsoAfeMetadata>(MsoAfeMetadata& target, SerializeData& data)
{
    SerializeField(target.mMetadataVersion, "/metadataVersion", data);
    SerializeField(target.mBoardPartNumber, "/boardPartNumber", data);
    SerializeField(target.mBoardRevision, "/boardRevision", data);
    SerializeField(target.mBoardId, "/boardId/value", data);
    MsoJson::SerializeNarrowedField(target.mAfeFsRange, "/afeFsRange", data);
    // The EEPROM's float may be anything; a value that is not finite is null.
    MsoJson::SerializeNullableFloatField(target.mTargetTemperature, "/targetTemperature", data);
}

std::string MetadataText(const MsoDeviceMetadata& metadata)
{
    return fmt::format("MSO Device Metadata\n\tMetadata Version: {} ({})\n\tPod PN:           {} ({})\n\tBoard PN:"
                       "         {} ({})\n\tBoard Revision:   {} ({})\n\tBoard ID:         {} [0x{:X}]\n\tDevice "
                       "Serial:    {}\n",
                       metadata.mMetadataVersion, static_cast<uint64_t>(metadata.mMetadataVersion),
                       metadata.mPodPartNumber, static_cast<uint64_t>(metadata.mPodPartNumber),
                       metadata.mBoardPartNumber, static_cast<uint64_t>(metadata.mBoardPartNumber),
                       metadata.mBoardRevision, static_cast<uint64_t>(metadata.mBoardRevision), metadata.mBoardId,
                       metadata.mBoardId, metadata.mSerial);
}

std::string MetadataText(const MsoAfeMetadata& metadata)
{
    return fmt::format("MSO AFE Metadata\n\tMetadata Version: {} ({})\n\tBoard PN:         {} ({})\n\tBoard "
                       "Revision:   {} ({})\n\tBoard ID:         {} [0x{:X}]\n\tFS_RANGE:         0x{:X}\n\tTarget "
                       "Temp:      {} C\n",
                       metadata.mMetadataVersion, static_cast<uint64_t>(metadata.mMetadataVersion),
                       metadata.mBoardPartNumber, static_cast<uint64_t>(metadata.mBoardPartNumber),
                       metadata.mBoardRevision, static_cast<uint64_t>(metadata.mBoardRevision), metadata.mBoardId,
                       metadata.mBoardId, metadata.mAfeFsRange, metadata.mTargetTemperature);
}

std::string MetadataText(const MsoLaSmartCableMetadata& metadata)
{
    return fmt::format("MSO LA Smart Cable Metadata\n\tMetadata Version: {} ({})\n\tAssembly PN:      {} ({})\n\tBoard "
                       "PN:         {} ({})\n\tBoard Revision:   {} ({})\n\tBoard ID:         {} [0x{:X}]\n",
                       metadata.mMetadataVersion, static_cast<uint64_t>(metadata.mMetadataVersion),
                       metadata.mAssemblyPartNumber, static_cast<uint64_t>(metadata.mAssemblyPartNumber),
                       metadata.mBoardPartNumber, static_cast<uint64_t>(metadata.mBoardPartNumber),
                       metadata.mBoardRevision, static_cast<uint64_t>(metadata.mBoardRevision), metadata.mBoardId,
                       metadata.mBoardId);
}

} // namespace Varnel
