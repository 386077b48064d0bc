#pragma once

// A clock for the poll loops of the board components that never waits: its
// pauses move its own time forward, and each reading of it can move it by a
// fixed step (for loops that poll without pausing). Single-threaded.

#include "mso_device/board/component/poll_clock.h"

#include <chrono>
#include <vector>

namespace Varnel::MsoTesting {

class FakePollClock {
public:
    // A PollClock bound to this object, which must outlive it.
    [[nodiscard]] PollClock Clock();

    // Time passed since construction.
    [[nodiscard]] std::chrono::nanoseconds Elapsed() const { return mElapsed; }

    // Every pause asked for, in order.
    std::vector<std::chrono::nanoseconds> mSleeps;
    // How far time moves at every reading.
    std::chrono::nanoseconds mStepPerNow{0};

private:
    std::chrono::nanoseconds mElapsed{0};
};

} // namespace Varnel::MsoTesting
