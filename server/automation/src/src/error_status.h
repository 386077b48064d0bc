#pragma once

// The error records of the automation interface and their gRPC statuses:
// every error status is ABORTED with the message "{code}: {text}", the code
// being the API error code.

#include "automation_analyzer/add_analyzer_error.h"
#include "automation_app/capture_error.h"

#include <grpcpp/support/status.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace Varnel::Automation {

struct ExportError {
    static constexpr int32_t kInvalidRequest = 0;
    static constexpr int32_t kExportFailed = 1;

    int32_t mType = kInvalidRequest;
    std::string mMessage;
};

// API error code numbers (the ErrorCode enum of the automation API).
[[nodiscard]] int ApiErrorCode(const CaptureError& error);
[[nodiscard]] int ApiErrorCode(const AddAnalyzerError& error);
[[nodiscard]] int ApiErrorCode(const ExportError& error);

// "{code}: {text}" with the message as it is: texts quote outside values
// bounded (Utilities::EchoedText), so they stay whole. As a last resort a
// status text that would take more than kMaxErrorStatusBytes on the wire
// (where gRPC sends "%" and every byte outside printable ASCII as three) is
// cut on a UTF-8 character boundary and ends in "...", well inside the
// transport's default metadata limit of 8 KiB.
[[nodiscard]] grpc::Status MakeErrorStatus(int apiErrorCode, const std::string& message);
inline constexpr std::size_t kMaxErrorStatusBytes = 4096;
// A path field of a request: OK, or the invalid-request status when it holds
// a NUL character (which the file system would silently cut the path at).
// Checked before anything touches the file system.
[[nodiscard]] grpc::Status CheckRequestPath(std::string_view path);
[[nodiscard]] grpc::Status InvalidRequestStatus(const std::string& message);
[[nodiscard]] grpc::Status MissingDeviceStatus(const std::string& message);
[[nodiscard]] grpc::Status ToStatus(const CaptureError& error);
[[nodiscard]] grpc::Status ToStatus(const AddAnalyzerError& error);
[[nodiscard]] grpc::Status ToStatus(const ExportError& error);
// Code 1 with the exception's message. The program's own exceptions give
// their message without the stack trace.
[[nodiscard]] grpc::Status ExceptionStatus(const std::exception& error);

} // namespace Varnel::Automation
