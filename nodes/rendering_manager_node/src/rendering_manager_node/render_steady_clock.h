#pragma once

// The steady clock of the rendering manager node: it times the gap between
// measurement requests and stamps the start of each render. A node takes the
// first RenderSteadyClock of its injector at Initialize and reads
// std::chrono::steady_clock when there is none; tests put a clock of their
// own there. Now() is called on the node's mailbox thread.

#include "task_executor/dependency_injector.h"

#include <chrono>

namespace Varnel::Graph {

class RenderSteadyClock : public DependencyInjectionBase {
public:
    [[nodiscard]] virtual std::chrono::steady_clock::time_point Now() const = 0;
};

} // namespace Varnel::Graph
