/*
 * Converts device types to display names and back through one table keyed by name, so the reverse
 * direction has to scan it.
 */
#include "varnel_base/device_type.h"

#include "varnel_base/assertions.h"

// The failure message formats a DeviceType, whose formatter needs the
// definitions of fmt's string formatter in this file.
#include <fmt/format.h>

#include <string>
#include <unordered_map>

namespace Varnel {

namespace {

// The keys are views of string literals, which last for the whole program.
const std::unordered_map<std::string_view, DeviceType> kDeviceTypeDisplayNames{
    {"Kavro", DeviceType::Kavro},
    {"Kavro16", DeviceType::Kavro16},
    {"Kavro 4", DeviceType::Kavro4},
    {"Kavro 8", DeviceType::Kavro8},
    {"Kavro Pro 8", DeviceType::KavroPro8},
    {"Kavro Pro 16", DeviceType::KavroPro16},
    {"Kavro MSO", DeviceType::Mso},
};

} // namespace

std::string_view DeviceTypeToString(DeviceType type) {
    for (const auto& [name, value] : kDeviceTypeDisplayNames) {
        if (value == type) {
            return name;
        }
    }
    VARNEL_FAIL("Should not have a missing device type; missing type: {}", type);
}

// The match is exact, spaces and case included: "Kavro 4" is found, while "Kavro4" gives nullopt.
std::optional<DeviceType> DeviceTypeFromString(std::string_view displayName) {
    const auto found = kDeviceTypeDisplayNames.find(displayName);
    if (found == kDeviceTypeDisplayNames.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace Varnel
