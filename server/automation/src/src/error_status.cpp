/*
 * Turns failures of the automation interface into gRPC statuses that carry a numeric API code in
 * front of their text. The ApiErrorCode overloads map an error record's type to a code, and the
 * ToStatus overloads hand that code and the record's message to MakeErrorStatus. The request,
 * device and exception helpers pass it a fixed code instead, so every error status built here gets
 * the same prefix and the same length limit.
 */
#include "error_status.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_exception.h"

#include <fmt/core.h>

namespace Varnel::Automation {

namespace {
constexpr int kInternalException = 1;
constexpr int kInvalidRequest = 10;
constexpr int kExportFailed = 21;
constexpr int kMissingDevice = 50;
constexpr int kDeviceError = 51;
constexpr int kOutOfMemory = 52;
} // namespace

int ApiErrorCode(const CaptureError& error)
{
    switch (error.mType) {
    case CaptureError::kInvalidRequest: return kInvalidRequest;
    case CaptureError::kMissingDevice: return kMissingDevice;
    case CaptureError::kDeviceError: return kDeviceError;
    case CaptureError::kOutOfMemory: return kOutOfMemory;
    // A type without a case of its own gets code 1, so a new error type needs a case here to be
    // told apart by clients.
    default: return kInternalException;
    }
}

int ApiErrorCode(const AddAnalyzerError& error)
{
    switch (error.mType) {
    case AddAnalyzerError::kUnknownAnalyzer:
    case AddAnalyzerError::kInvalidSetting:
    case AddAnalyzerError::kInvalidChannel:
    case AddAnalyzerError::kTooManyAnalyzers: return kInvalidRequest;
    case AddAnalyzerError::kExportFailed: return kExportFailed;
    default: return kInternalException;
    }
}

int ApiErrorCode(const ExportError& error)
{
    switch (error.mType) {
    case ExportError::kInvalidRequest: return kInvalidRequest;
    case ExportError::kExportFailed: return kExportFailed;
    default: return kInternalException;
    }
}

namespace {

// Bytes a status text byte takes on the wire: gRPC percent-encodes "%" and
// every byte outside printable ASCII as three.
std::size_t WireBytes(char c)
{
    // Works for signed and unsigned char alike: a byte from 0x80 up is either negative or above
    // 0x7E, and both count as three.
    return c >= 0x20 && c <= 0x7E && c != '%' ? 1 : 3;
}

} // namespace

grpc::Status MakeErrorStatus(int apiErrorCode, const std::string& message)
{
    // The prefix counts towards the limit: code 10 makes "10: ", four bytes, which leaves 4092 for
    // the message. Its size equals its wire size because it holds only digits, a colon and a
    // space.
    const std::string prefix = fmt::format("{}: ", apiErrorCode);
    return grpc::Status(grpc::StatusCode::ABORTED,
                        prefix + Utilities::CutText(message, kMaxErrorStatusBytes - prefix.size(), WireBytes));
}

grpc::Status CheckRequestPath(std::string_view path)
{
    if (path.find('\0') != std::string_view::npos) {
        return InvalidRequestStatus("The path must not contain a NUL character.");
    }
    return grpc::Status::OK;
}

grpc::Status InvalidRequestStatus(const std::string& message) { return MakeErrorStatus(kInvalidRequest, message); }

grpc::Status MissingDeviceStatus(const std::string& message) { return MakeErrorStatus(kMissingDevice, message); }

grpc::Status ToStatus(const CaptureError& error) { return MakeErrorStatus(ApiErrorCode(error), error.mMessage); }

grpc::Status ToStatus(const AddAnalyzerError& error) { return MakeErrorStatus(ApiErrorCode(error), error.mMessage); }

grpc::Status ToStatus(const ExportError& error) { return MakeErrorStatus(ApiErrorCode(error), error.mMessage); }

grpc::Status ExceptionStatus(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const VarnelException*>(&error)) {
        return MakeErrorStatus(kInternalException, own->message());
    }
    return MakeErrorStatus(kInternalException, error.what());
}

} // namespace Varnel::Automation
