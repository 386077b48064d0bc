#pragma once

// Where a device's move into its error state is reported for usage analytics:
// the event "deviceStateError" with the properties "deviceType" (the type's
// identifier), "deviceId" and "errorMessage".
//
// TODO: the usage analytics client is not in the tree yet. Until it is, the
// event goes to one process-wide sink that the server (or a test) installs;
// once Analytics::SendEvent exists, SendDeviceStateErrorEvent calls it and the
// sink goes away.

#include <cstdint>
#include <functional>
#include <string>

namespace Varnel {

struct DeviceStateErrorEvent {
    std::string mEventName;  // "deviceStateError"
    std::string mDeviceType;
    uint64_t mDeviceId = 0;
    std::string mErrorMessage;
};

using DeviceStateErrorEventSink = std::function<void(const DeviceStateErrorEvent&)>;

// Installs the sink (an empty function removes it) and returns the previous
// one. Callable from any thread.
DeviceStateErrorEventSink SetDeviceStateErrorEventSink(DeviceStateErrorEventSink sink);

// Hands the event to the sink, if any. Callable from any thread; the sink runs
// on the calling thread.
void SendDeviceStateErrorEvent(const DeviceStateErrorEvent& event);

} // namespace Varnel
