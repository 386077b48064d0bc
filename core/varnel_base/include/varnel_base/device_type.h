#pragma once

// The model of a capture device. The identifier (`KavroPro8`) appears in log
// and assertion messages and in JSON; the display name ("Kavro Pro 8") is what
// a person sees. The numbers are stored and switched on elsewhere: keep them.

#include "varnel_base/reflected_enum.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace Varnel {

VARNEL_REFLECTED_ENUM(DeviceType, int64_t,
                      Kavro = 0,
                      Kavro16 = 1,
                      Kavro4 = 4,
                      Kavro8 = 5,
                      KavroPro8 = 6,
                      KavroPro16 = 7,
                      Mso = 12,
                      Unknown = 100);

// The display name. A type without one (Unknown) is an assertion failure; a
// value that is no enumerator throws std::runtime_error "No such string".
[[nodiscard]] std::string_view DeviceTypeToString(DeviceType type);

// The type whose display name is exactly `displayName` (case-sensitive).
[[nodiscard]] std::optional<DeviceType> DeviceTypeFromString(std::string_view displayName);

} // namespace Varnel
