#pragma once

// The state of a device as clients see it: still initializing, ready, or
// failed for good. Transitions are ruled by GenericDevice::UseState:
//
//   DSInitializing --> DSInitializing (new progress or message)
//   DSInitializing --> DSReady
//   DSReady        --> DSReady
//   DSInitializing, DSReady --> DSError
//   DSError        --> DSError   ignored with a warning; the first error stays
//   DSReady        --> DSInitializing   broken invariant (assertion)
//   DSError        --> anything else    broken invariant (assertion)
//
// Text form: "DSInitializing(msg=<message>, progress=<percent>%)", "DSReady()",
// "DSError(<message>)". JSON form: tagged under "/type" with the alternative's
// name; "/progress" and "/message" (left out when unset) for DSInitializing,
// "/errorMessage" for DSError.

#include "varnel_base/serialize_data.h"

#include <fmt/core.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace Varnel {

struct DSInitializing {
    static constexpr std::string_view kVariantId = "DSInitializing";
    [[nodiscard]] bool operator==(const DSInitializing& other) const = default;

    double mProgress = 0.0;  // a fraction, 0.0 to 1.0
    std::optional<std::string> mMessage;  // what the device is doing
};

struct DSReady {
    static constexpr std::string_view kVariantId = "DSReady";
    [[nodiscard]] bool operator==(const DSReady& other) const = default;
};

struct DSError {
    static constexpr std::string_view kVariantId = "DSError";
    [[nodiscard]] bool operator==(const DSError& other) const = default;

    std::string mErrorMessage;
};

// Index order is fixed: 0 initializing, 1 ready, 2 error.
using DeviceState = std::variant<DSInitializing, DSReady, DSError>;

[[nodiscard]] std::string ToString(const DSInitializing& state);
[[nodiscard]] std::string ToString(const DSReady& state);
[[nodiscard]] std::string ToString(const DSError& state);
[[nodiscard]] std::string ToString(const DeviceState& state);

template <> void Serialize<DSInitializing>(DSInitializing& target, SerializeData& data);
template <> void Serialize<DSReady>(DSReady& target, SerializeData& data);
template <> void Serialize<DSError>(DSError& target, SerializeData& data);

} // namespace Varnel

namespace Varnel::Detail {
// The text form for fmt; takes no format specification.
struct DeviceStateFormatter {
    constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
    template <typename T, typename FormatContext>
    auto format(const T& state, FormatContext& context) const {
        return fmt::format_to(context.out(), "{}", Varnel::ToString(state));
    }
};
} // namespace Varnel::Detail

template <>
struct fmt::formatter<Varnel::DeviceState> : Varnel::Detail::DeviceStateFormatter {};
template <>
struct fmt::formatter<Varnel::DSInitializing> : Varnel::Detail::DeviceStateFormatter {};
template <>
struct fmt::formatter<Varnel::DSReady> : Varnel::Detail::DeviceStateFormatter {};
template <>
struct fmt::formatter<Varnel::DSError> : Varnel::Detail::DeviceStateFormatter {};
