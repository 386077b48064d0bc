#pragma once

// The time source and the pause of the board components' poll loops (FPGA
// SPI busy bit and system monitor, DDR and JESD lock, ADC lock and
// calibration). By default the steady clock and a real sleep; tests hand in a
// clock whose pauses only move its own time forward, so that a time-out
// passes without waiting for it. A component holds its own copy and uses it
// on the thread that uses the component.

#include <chrono>
#include <functional>

namespace Varnel {

class PollClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using NowFunction = std::function<TimePoint()>;
    using SleepFunction = std::function<void(std::chrono::nanoseconds)>;

    // std::chrono::steady_clock and std::this_thread::sleep_for.
    PollClock();
    // Both functions must be callable.
    PollClock(NowFunction now, SleepFunction sleep);

    [[nodiscard]] TimePoint Now() const { return mNow(); }
    // Pauses a poll loop for `duration`.
    void Sleep(std::chrono::nanoseconds duration) const { mSleep(duration); }

private:
    NowFunction mNow;
    SleepFunction mSleep;
};

} // namespace Varnel
