#include "base_device/device_analytics.h"

#include <mutex>
#include <utility>

namespace Varnel {
namespace {

// Guards gSink.
std::mutex gSinkMutex;
DeviceStateErrorEventSink gSink;

} // namespace

DeviceStateErrorEventSink SetDeviceStateErrorEventSink(DeviceStateErrorEventSink sink)
{
    std::lock_guard lock(gSinkMutex);
    std::swap(gSink, sink);
    return sink;
}

void SendDeviceStateErrorEvent(const DeviceStateErrorEvent& event)
{
    DeviceStateErrorEventSink sink;
    {
        std::lock_guard lock(gSinkMutex);
        sink = gSink;
    }
    if (sink) {
        sink(event);
    }
}

} // namespace Varnel
