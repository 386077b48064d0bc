#pragma once

// The ids that name data collections and devices everywhere.

#include "varnel_base/device_type.h"
#include "varnel_base/serialize_data.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Varnel {

// The id of a data collection or channel: a text, "unset" by default.
// Compared and hashed by its text. JSON form: {"value": "<text>"}.
struct DataId {
    DataId() = default;
    explicit DataId(std::string value);

    [[nodiscard]] bool operator==(const DataId& other) const = default;

    std::string mValue = "unset";
};

// A device: its 64-bit number (the serial, or the id a simulated device was
// registered with) and its model. Default {0, Unknown}. JSON form:
// {"deviceId": "<decimal>", "deviceType": "<identifier>"}.
struct DeviceId {
    [[nodiscard]] bool operator==(const DeviceId& other) const = default;

    uint64_t mDeviceId = 0;
    DeviceType mDeviceType = DeviceType::Unknown;
};

template <> void Serialize<DataId>(DataId& target, SerializeData& data);
template <> void Serialize<DeviceId>(DeviceId& target, SerializeData& data);

} // namespace Varnel

template <>
struct std::hash<Varnel::DataId> {
    std::size_t operator()(const Varnel::DataId& id) const noexcept {
        return std::hash<std::string>{}(id.mValue);
    }
};

template <>
struct std::hash<Varnel::DeviceId> {
    std::size_t operator()(const Varnel::DeviceId& id) const noexcept {
        return std::hash<uint64_t>{}(id.mDeviceId) ^
               (std::hash<int64_t>{}(static_cast<int64_t>(id.mDeviceType)) << 1);
    }
};

// "{}" prints a DataId's text.
template <>
struct fmt::formatter<Varnel::DataId> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const Varnel::DataId& id, FormatContext& context) const {
        return fmt::formatter<std::string_view>::format(id.mValue, context);
    }
};

// "{}" prints a DeviceId's number in decimal (as data source names use it);
// integer formats such as "{:#x}" apply to the number.
template <>
struct fmt::formatter<Varnel::DeviceId> : fmt::formatter<uint64_t> {
    template <typename FormatContext>
    auto format(const Varnel::DeviceId& id, FormatContext& context) const {
        return fmt::formatter<uint64_t>::format(id.mDeviceId, context);
    }
};
