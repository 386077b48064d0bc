#pragma once

// The registry id of a connected device and the reasons a device fails to
// connect.

#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <functional>

namespace Varnel {

// The id under which a devices manager registered one connection of a device.
// A manager hands out 1000 first, then one more for every further device; ids
// are never reused. JSON form: {"id": <number>}.
struct DeviceInstanceId {
    [[nodiscard]] auto operator<=>(const DeviceInstanceId& other) const = default;

    uint64_t id = 0;
};

// Why a device could not be connected (or stayed away after its firmware was
// sent). The names are the JSON form.
VARNEL_REFLECTED_ENUM(ConnectionError, int32_t,
                      Unknown = 0,
                      PermissionsFailed = 1,
                      UnsupportedRevision = 2,
                      DeviceRemoved = 3,
                      DeviceReconnectTimeout = 4);

template <> void Serialize<DeviceInstanceId>(DeviceInstanceId& target, SerializeData& data);

} // namespace Varnel

template <>
struct std::hash<Varnel::DeviceInstanceId> {
    std::size_t operator()(const Varnel::DeviceInstanceId& id) const noexcept
    {
        return std::hash<uint64_t>{}(id.id);
    }
};

template <>
struct fmt::formatter<Varnel::DeviceInstanceId> : fmt::formatter<uint64_t> {
    template <typename FormatContext>
    auto format(const Varnel::DeviceInstanceId& id, FormatContext& context) const
    {
        return fmt::formatter<uint64_t>::format(id.id, context);
    }
};
