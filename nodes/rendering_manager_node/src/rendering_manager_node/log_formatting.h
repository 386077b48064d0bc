#pragma once

// How the rendering manager's log lines print an optional id: "NullOpt" when
// empty, otherwise the number with the placeholder's format specification
// ("{:>6}" pads it). The enumerations print their names through their own
// reflected-enum formatter.

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace Varnel::Graph {

struct LoggedId {
    std::optional<uint64_t> mId;
};

} // namespace Varnel::Graph

template <>
struct fmt::formatter<Varnel::Graph::LoggedId> : fmt::formatter<uint64_t> {
    template <typename FormatContext>
    auto format(const Varnel::Graph::LoggedId& id, FormatContext& context) const -> decltype(context.out())
    {
        if (!id.mId) {
            return fmt::format_to(context.out(), "NullOpt");
        }
        return fmt::formatter<uint64_t>::format(*id.mId, context);
    }
};
