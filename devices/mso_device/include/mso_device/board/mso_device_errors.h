#pragma once

// The exceptions of the MSO device layer, all DeviceErrors, and the small
// status records the firmware reports, with their JSON forms. The device core
// tells the exception classes apart by their dynamic type and turns them into
// error states. Thrown by value; copyable.

#include "base_device/device_error.h"
#include "mso_device/board/mso_firmware_records.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <string>

namespace Varnel {

// Result of reading or writing a metadata record.
VARNEL_REFLECTED_ENUM(MetadataResult, uint32_t,
                      Success = 0,
                      InvalidMagicToken = 1,
                      InvalidCrc = 2,
                      UnsupportedMetadataVersion = 3,
                      NotEnoughData = 4,
                      UnrecognizedPartNumber = 5,
                      UnrecognizedRevision = 6);

// The firmware answered a command with an ErrorResponse.
// "Firmware error {} (cypressErrorCode={}): {}".
class FirmwareError : public DeviceError {
public:
    FirmwareError(uint8_t errorCode, uint8_t cypressErrorCode, const std::string& message,
                  const ErrorResponse& response);
    ~FirmwareError() override;
    FirmwareError(const FirmwareError&) = default;
    FirmwareError& operator=(const FirmwareError&) = default;

    [[nodiscard]] uint8_t ErrorCode() const { return mErrorCode; }
    [[nodiscard]] uint8_t CypressErrorCode() const { return mCypressErrorCode; }
    [[nodiscard]] const ErrorResponse& Response() const { return mResponse; }

private:
    uint8_t mErrorCode;
    uint8_t mCypressErrorCode;
    ErrorResponse mResponse;
};

// A metadata record failed to read or write: "Metadata error: <result name>".
// Building one from Success is a programming error (an assertion); a value
// outside the enumeration throws std::runtime_error "No such string".
class MetadataError : public DeviceError {
public:
    explicit MetadataError(MetadataResult error_result);
    ~MetadataError() override;
    MetadataError(const MetadataError&) = default;
    MetadataError& operator=(const MetadataError&) = default;

    [[nodiscard]] MetadataResult Result() const { return mResult; }

private:
    MetadataResult mResult;
};

// A firmware record or stream packet that does not encode or decode.
class MsoSerializationError : public DeviceError {
public:
    explicit MsoSerializationError(const std::string& message);
    ~MsoSerializationError() override;
    MsoSerializationError(const MsoSerializationError&) = default;
    MsoSerializationError& operator=(const MsoSerializationError&) = default;
};

class SmartCableNakError : public DeviceError {
public:
    explicit SmartCableNakError(const std::string& message);
    ~SmartCableNakError() override;
    SmartCableNakError(const SmartCableNakError&) = default;
    SmartCableNakError& operator=(const SmartCableNakError&) = default;
};

// A failure of the USB controller's own library: "Cypress error".
class CypressError : public DeviceError {
public:
    explicit CypressError(uint8_t cypressErrorCode);
    ~CypressError() override;
    CypressError(const CypressError&) = default;
    CypressError& operator=(const CypressError&) = default;

    [[nodiscard]] uint8_t CypressErrorCode() const { return mCypressErrorCode; }

private:
    uint8_t mCypressErrorCode;
};

// "Unsupported revision".
class UnsupportedRevisionError : public DeviceError {
public:
    UnsupportedRevisionError();
    ~UnsupportedRevisionError() override;
    UnsupportedRevisionError(const UnsupportedRevisionError&) = default;
    UnsupportedRevisionError& operator=(const UnsupportedRevisionError&) = default;
};

// Why the power-management IC last shut the instrument down.
VARNEL_REFLECTED_ENUM(PmicShutdownReason, uint8_t,
                      ColdOff = 0,
                      UnderVoltage = 1,
                      PowerFault = 2,
                      CriticalTemp = 3,
                      Unknown = 4);

// A firmware version number; ordered by (major, minor, patch).
struct MsoFirmwareVersion {
    uint8_t mMajor = 0;
    uint8_t mMinor = 0;
    uint8_t mPatch = 0;

    friend auto operator<=>(const MsoFirmwareVersion&, const MsoFirmwareVersion&) = default;
};

[[nodiscard]] MsoFirmwareVersion MsoFirmwareVersionOf(const Version& version);

// The temperatures of the firmware's temperature query, degrees Celsius.
struct MsoTemperatures {
    float mFpgaCelsius = 0.0F;
    float mAfeCelsius = 0.0F;
    float mAdcCelsius = 0.0F;
    float mFanController0Celsius = 0.0F;
    float mFanController1Celsius = 0.0F;
    float mHotThresholdCelsius = 0.0F;
    float mCriticalThresholdCelsius = 0.0F;

    friend bool operator==(const MsoTemperatures&, const MsoTemperatures&) = default;
};

// "/major", "/minor", "/patch" as unsigned integers; reading keeps the low 8 bits.
template <> void Serialize<MsoFirmwareVersion>(MsoFirmwareVersion& target, SerializeData& data);
// "/fpgaCelsius", "/afeCelsius", "/adcCelsius", "/fanController0Celsius",
// "/fanController1Celsius", "/hotThresholdCelsius", "/criticalThresholdCelsius"
// as numbers. A reading that is not finite (firmware data) is written as null
// and read back as NaN.
template <> void Serialize<MsoTemperatures>(MsoTemperatures& target, SerializeData& data);

} // namespace Varnel
