#pragma once

// The usage-event properties a capture request records about its device and
// its settings.
// TODO(issue 39): the online-services library takes these over.

#include "automation_server/call_analytics.h"

#include <varnel/grpc/varnel.pb.h>

#include <cstdint>
#include <string_view>

namespace Varnel::Automation {

// "deviceSerial" (upper-case hexadecimal), "deviceType", "deviceRequested".
void AddDeviceProperties(CallAnalytics& analytics, uint64_t deviceId, std::string_view deviceType,
                         bool deviceRequested);
// Channel counts, rates, threshold and the number of glitch filters.
void AddKavroDeviceConfigurationProperties(CallAnalytics& analytics,
                                           const ::varnel::automation::KavroDeviceConfiguration& config);
// The buffer size, whether it was defaulted, the capture mode and its values.
void AddCaptureConfigurationProperties(CallAnalytics& analytics,
                                       const ::varnel::automation::CaptureConfiguration& config,
                                       uint64_t bufferSizeMegabytes);

} // namespace Varnel::Automation
