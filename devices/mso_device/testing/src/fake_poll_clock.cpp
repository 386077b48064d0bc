/*
 * Makes a PollClock that runs on a counter: sleeping adds the requested time at once, without
 * waiting.
 */
#include "mso_device_testing/fake_poll_clock.h"

namespace Varnel::MsoTesting {

PollClock FakePollClock::Clock()
{
    // Both functions capture this, so the FakePollClock must outlive the clock it returns.
    return PollClock(
        [this] {
            const auto now = PollClock::TimePoint{} + std::chrono::hours(1) + mElapsed;
            // The step is added after the time is taken, so it shows in the next reading.
            mElapsed += mStepPerNow;
            return now;
        },
        [this](std::chrono::nanoseconds duration) {
            mSleeps.push_back(duration);
            mElapsed += duration;
        });
}

} // namespace Varnel::MsoTesting
