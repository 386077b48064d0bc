/*
 * Wraps a time source and a sleep function for polling loops, defaulting to the monotonic steady
 * clock, which wall-clock changes cannot disturb.
 */
#include "mso_device/board/component/poll_clock.h"

#include "varnel_base/assertions.h"

#include <thread>
#include <utility>

namespace Varnel {

PollClock::PollClock()
    : mNow([] { return std::chrono::steady_clock::now(); })
    , mSleep([](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); })
{
}

PollClock::PollClock(NowFunction now, SleepFunction sleep)
    : mNow(std::move(now))
    , mSleep(std::move(sleep))
{
    // Tests the members because the parameters have already been moved from.
    VARNEL_ASSERT(mNow && mSleep);
}

} // namespace Varnel
