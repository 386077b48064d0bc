/*
 * Gives the board code its exception types, each built on DeviceError, and the JSON mapping for
 * firmware versions and temperatures. The errors that carry codes keep them as members beside the
 * formatted text, so a handler can branch on the code without parsing the message. The JSON
 * functions serve both directions: the SerializeData object knows whether it is writing or
 * reading, and one call per field covers both.
 */
#include "mso_device/board/mso_device_errors.h"

#include "board/json_fields.h"

#include "varnel_base/assertions.h"

#include <fmt/core.h>

#include <cmath>
#include <limits>

namespace Varnel {

FirmwareError::FirmwareError(uint8_t errorCode, uint8_t cypressErrorCode, const std::string& message,
                             const ErrorResponse& response)
    : DeviceError(fmt::format("Firmware error {} (cypressErrorCode={}): {}", static_cast<unsigned>(errorCode),
                              static_cast<unsigned>(cypressErrorCode), message))
    , mErrorCode(errorCode)
    , mCypressErrorCode(cypressErrorCode)
    , mResponse(response)
{
}
FirmwareError::~FirmwareError() = default;

MetadataError::MetadataError(MetadataResult error_result)
    : DeviceError("Metadata error: " + MetadataResult_impl::ToStdString(error_result))
    , mResult(error_result)
{
    // The base class has already composed the message here, so the check guards the meaning of the
    // error and not its text: Success is no reason to throw.
    VARNEL_ASSERT(error_result != MetadataResult::Success);
}
MetadataError::~MetadataError() = default;

MsoSerializationError::MsoSerializationError(const std::string& message)
    : DeviceError(message)
{
}
MsoSerializationError::~MsoSerializationError() = default;

SmartCableNakError::SmartCableNakError(const std::string& message)
    : DeviceError(message)
{
}
SmartCableNakError::~SmartCableNakError() = default;

CypressError::CypressError(uint8_t cypressErrorCode)
    : DeviceError("Cypress error")
    , mCypressErrorCode(cypressErrorCode)
{
}
CypressError::~CypressError() = default;

UnsupportedRevisionError::UnsupportedRevisionError()
    : DeviceError("Unsupported revision")
{
}
UnsupportedRevisionError::~UnsupportedRevisionError() = default;

MsoFirmwareVersion MsoFirmwareVersionOf(const Version& version)
{
    return MsoFirmwareVersion{version.major, version.minor, version.patch};
}

// Maps a float that may have no reading to JSON. NaN and both infinities are written as null, and
// null or an absent key is read back as NaN, so an infinity does not survive a round trip.
void MsoJson::SerializeNullableFloatField(float& member, const char* key, std::size_t length, SerializeData& data)
{
    if (data.IsWriting()) {
        Detail::PrepareObject(data);
        SerializeData child(data.GetAllocator());
        if (std::isfinite(member)) {
            Serialize<float>(member, child);
        } else {
            child.CreateValue();  // null
        }
        Detail::WriteMember(data, key, length, child);
        return;
    }
    SerializeData child = Detail::ReadMember(data, key, length);
    // Only a child that holds a value can be judged absent or null here. One with no value object
    // goes on to Serialize<float>, which then decides the outcome.
    if (child.GetValue() != nullptr && Detail::IsAbsentOrNull(child)) {
        member = std::numeric_limits<float>::quiet_NaN();
        return;
    }
    Serialize<float>(member, child);
}

template <>
void Serialize<MsoFirmwareVersion>(MsoFirmwareVersion& target, SerializeData& data)
{
    // Keys are JSON pointers, so the leading slash is part of the stored format.
    MsoJson::SerializeNarrowedField(target.mMajor, "/major", data);
    MsoJson::SerializeNarrowedField(target.mMinor, "/minor", data);
    MsoJson::SerializeNarrowedField(target.mPatch, "/patch", data);
}

template <>
void Serialize<MsoTemperatures>(MsoTemperatures& target, SerializeData& data)
{
    MsoJson::SerializeNullableFloatField(target.mFpgaCelsius, "/fpgaCelsius", data);
    MsoJson::SerializeNullableFloatField(target.mAfeCelsius, "/afeCelsius", data);
    MsoJson::SerializeNullableFloatField(target.mAdcCelsius, "/adcCelsius", data);
    MsoJson::SerializeNullableFloatField(target.mFanController0Celsius, "/fanController0Celsius", data);
    MsoJson::SerializeNullableFloatField(target.mFanController1Celsius, "/fanController1Celsius", data);
    MsoJson::SerializeNullableFloatField(target.mHotThresholdCelsius, "/hotThresholdCelsius", data);
    MsoJson::SerializeNullableFloatField(target.mCriticalThresholdCelsius, "/criticalThresholdCelsius", data);
}

} // namespace Varnel
