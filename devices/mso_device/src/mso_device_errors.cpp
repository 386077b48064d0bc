/*
 * Builds the exceptions the MSO device code reports: each constructor hands a finished message to
 * the DeviceError base and, where the failure carries a code, result or response, keeps that in a
 * member beside the text.
 */
#include "mso_device/mso_device_errors.h"

#include "varnel_base/assertions.h"

#include <fmt/core.h>

namespace Varnel {

// With errorCode 3, cypressErrorCode 0 and message "busy" the text reads "Firmware error 3
// (cypressErrorCode=0): busy"; the response is stored but not printed.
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
    // Success is no error to report. The check runs after the base has already built its text from
    // the value.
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

} // namespace Varnel
