#include "error_status.h"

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

std::string CutErrorText(std::string_view text, std::size_t maxBytes)
{
    constexpr std::string_view kEllipsis = "...";
    if (text.size() <= maxBytes) {
        return std::string(text);
    }
    std::size_t end = maxBytes > kEllipsis.size() ? maxBytes - kEllipsis.size() : 0;
    // Step back over UTF-8 continuation bytes so no character is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
        --end;
    }
    std::string cut(text.substr(0, end));
    cut += kEllipsis;
    return cut;
}

grpc::Status MakeErrorStatus(int apiErrorCode, const std::string& message)
{
    return grpc::Status(grpc::StatusCode::ABORTED,
                        fmt::format("{}: {}", apiErrorCode, CutErrorText(message, kMaxErrorTextBytes)));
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
