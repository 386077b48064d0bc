/*
 * Converts device ids to and from hexadecimal text, maps device models to API numbers and picks
 * the device for a capture. The choice checks each candidate with CheckDeviceReady, whose error
 * becomes the result when no device can be used.
 */
#include "device_listing.h"

#include <fmt/core.h>

namespace Varnel::Automation {

namespace {

constexpr const char* kNotConnected = "Device is not connected to the system. Please connect a device and try again.";

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // Not a hexadecimal digit; a valid digit is 0 or more, so the caller tests for a negative
    // value.
    return -1;
}

} // namespace

std::string FormatDeviceId(uint64_t id) { return fmt::format("{:X}", id); }

std::optional<uint64_t> ParseDeviceId(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        int digit = HexDigitValue(c);
        // Tested before the shift, while the top four bits can still be seen: sixteen F digits
        // pass and a seventeenth fails. Leading zeros leave the value at 0, so they do not count
        // towards the limit.
        if (digit < 0 || value > (UINT64_MAX >> 4)) {
            return std::nullopt;
        }
        // For "1F" the value goes from 0 to 1, then to 16 + 15 = 31.
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return value;
}

std::optional<int> ApiDeviceType(DeviceType type)
{
    switch (type) {
    case DeviceType::Kavro: return 1;
    case DeviceType::Kavro4: return 2;
    case DeviceType::Kavro8: return 3;
    case DeviceType::Kavro16: return 4;
    case DeviceType::KavroPro8: return 5;
    case DeviceType::KavroPro16: return 6;
    case DeviceType::Mso: return 7;
    default: return std::nullopt;
    }
}

std::optional<CaptureError> CheckDeviceReady(const DeviceListEntry& device)
{
    // A device error comes before the initializing state when both are set.
    if (device.mErrorMessage) {
        return CaptureError{CaptureError::kDeviceError, *device.mErrorMessage};
    }
    if (device.mIsInitializing && device.mInitializingMessage) {
        return CaptureError{CaptureError::kDeviceError,
                            fmt::format("Device is still initializing: {}.", *device.mInitializingMessage)};
    }
    if (device.mIsInitializing) {
        return CaptureError{CaptureError::kDeviceError, "Device is still initializing."};
    }
    return std::nullopt;
}

Result<uint64_t, CaptureError> SelectCaptureDevice(std::span<const DeviceListEntry> devices,
                                                   std::optional<uint64_t> requestedId)
{
    // A requested id is final: if that device is not ready its error is returned, and no other
    // device is tried.
    if (requestedId) {
        for (const DeviceListEntry& device : devices) {
            if (device.mDeviceId.mDeviceId == *requestedId) {
                if (std::optional<CaptureError> error = CheckDeviceReady(device)) {
                    return std::move(*error);
                }
                return device.mDeviceId.mDeviceId;
            }
        }
        return CaptureError{CaptureError::kMissingDevice, kNotConnected};
    }
    std::optional<CaptureError> firstError;
    for (const DeviceListEntry& device : devices) {
        if (device.mIsSimulation) {
            continue;
        }
        std::optional<CaptureError> error = CheckDeviceReady(device);
        if (!error) {
            return device.mDeviceId.mDeviceId;
        }
        // Keeps the first error in list order, but the loop goes on because a later device can
        // still be ready.
        if (!firstError) {
            firstError = std::move(error);
        }
    }
    if (firstError) {
        return std::move(*firstError);
    }
    // Reached when the list is empty or holds only simulated devices.
    return CaptureError{CaptureError::kMissingDevice, kNotConnected};
}

} // namespace Varnel::Automation
