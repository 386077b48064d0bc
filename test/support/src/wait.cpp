/*
 * Polls a condition about once a millisecond until it holds or the deadline passes.
 */
#include "test_support/wait.h"

#include <thread>

namespace Varnel::Testing {

bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!predicate()) {
        // Checked after the predicate, so the predicate runs at least once even with a deadline of
        // zero.
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace Varnel::Testing
