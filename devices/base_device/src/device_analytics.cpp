/*
 * Reports a device error as one analytics event, packing type, id and message into a property set
 * that is moved into the send call.
 */
#include "device_analytics.h"

#include "analytics_event/analytics_event.h"

#include <utility>

namespace Varnel {

void SendDeviceStateErrorEvent(std::string_view deviceType, uint64_t deviceId, std::string errorMessage)
{
    Analytics::AnalyticsProperties args;
    args.emplace("deviceType", std::string(deviceType));
    args.emplace("deviceId", deviceId);
    args.emplace("errorMessage", std::move(errorMessage));
    Analytics::SendEvent("deviceStateError", std::move(args), {});
}

} // namespace Varnel
