#pragma once

#include <fmt/core.h>

#include <cstdio>

namespace Varnel::Graph {

// The node's trace lines: off, and not switched on by any option or setting.
// Flip it here when following a graph's traffic by hand.
inline constexpr bool kNodeTraceEnabled = false;

template <typename... Args>
void NodeTrace(fmt::format_string<Args...> format, Args&&... args)
{
    if constexpr (kNodeTraceEnabled) {
        fmt::print(stdout, "{}\n", fmt::format(format, std::forward<Args>(args)...));
        std::fflush(stdout);
    }
}

} // namespace Varnel::Graph
