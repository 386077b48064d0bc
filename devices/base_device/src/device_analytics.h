#pragma once

// How a device's move into its error state is reported for usage analytics.

#include <cstdint>
#include <string>
#include <string_view>

namespace Varnel {

// Sends the event "deviceStateError" through Analytics::SendEvent with the
// properties "deviceType" (the type's identifier, a string), "deviceId"
// (unsigned 64-bit) and "errorMessage", default options (no log upload, no
// limit). Callable from any thread; the listeners run on the calling thread.
void SendDeviceStateErrorEvent(std::string_view deviceType, uint64_t deviceId, std::string errorMessage);

} // namespace Varnel
