#pragma once

// Device ids in their API text form, the API device types, and the choice of
// the device a capture starts on.

#include "automation_app/app.h"
#include "automation_app/capture_error.h"

#include "varnel_base/device_type.h"
#include "varnel_base/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Varnel::Automation {

// Uppercase hexadecimal without prefix or leading zeros (1000003 is "F4243").
[[nodiscard]] std::string FormatDeviceId(uint64_t id);
// One or more hexadecimal digits of either case, nothing else, at most 64
// bits of value. No value for empty or invalid text.
[[nodiscard]] std::optional<uint64_t> ParseDeviceId(std::string_view text);

// The API DeviceType number of a model; no value for models the API lacks.
[[nodiscard]] std::optional<int> ApiDeviceType(DeviceType type);

// Empty when the device can capture; else DeviceError with the device's
// error text or its initializing state.
[[nodiscard]] std::optional<CaptureError> CheckDeviceReady(const DeviceListEntry& device);

// The device a capture starts on: the one with `requestedId` (simulated
// devices included), else the first ready non-simulated device. MissingDevice
// or the first device's DeviceError otherwise. App thread.
[[nodiscard]] Result<uint64_t, CaptureError> SelectCaptureDevice(std::span<const DeviceListEntry> devices,
                                                                 std::optional<uint64_t> requestedId);

} // namespace Varnel::Automation
