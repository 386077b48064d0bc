#pragma once

#include <chrono>
#include <functional>

namespace Varnel::Testing {

// The deadline that every wait in a test uses unless it names its own: long
// enough for a loaded 2-core machine, short enough that a hang fails the test.
inline constexpr std::chrono::seconds kDefaultWaitDeadline{30};

// Polls the predicate until it holds or the deadline passes; returns whether it
// held. For conditions that nothing can notify; prefer futures and latches.
bool WaitUntil(const std::function<bool()>& predicate,
               std::chrono::milliseconds deadline = kDefaultWaitDeadline);

} // namespace Varnel::Testing
