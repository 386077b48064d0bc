#pragma once

// Checks of command replies shared by the command operations.

#include "mso_device/board/mso_firmware_records.h"

namespace Varnel::FirmwareReply {

// The reply's ErrorResponse. Throws MsoSerializationError
// "SerializeErrorResponse( &bb, &fwerror )" when it does not decode.
[[nodiscard]] ErrorResponse DecodeErrorResponse(const CmdResponse& response);
[[noreturn]] void ThrowFirmwareError(const ErrorResponse& fwerror);
// For replies that must carry a result: an error reply, the not-ready code
// included, throws FirmwareError.
void RequireResult(const CmdResponse& response);

} // namespace Varnel::FirmwareReply
