#pragma once

// A simulation clock that moves only when the test moves it, for tests of the
// simulated captures' pace: the test waits for the data thread to begin a
// wait, reads its deadline, and moves the time to (or past) it.

#include "kavro_interface/simulated_capture.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace Varnel::KavroTesting {

class ManualSimulationClock : public SimulationClock {
public:
    // Starts an hour after the steady clock's epoch.
    ManualSimulationClock() = default;

    [[nodiscard]] TimePoint Now() const override;
    // Returns at once when the time has reached `deadline`; otherwise counts
    // a wait, with its deadline, and blocks until Advance or `wake`.
    void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, TimePoint deadline) override;

    // Moves the time forward by `step` and wakes every wait. The waiting
    // threads' mutexes and conditions must outlive the call.
    void Advance(std::chrono::nanoseconds step);
    // The deadline of wait number `count` (from 1) once it has begun; nothing
    // when it has not begun within the tests' default wait deadline.
    [[nodiscard]] std::optional<TimePoint> AwaitWait(std::size_t count);
    // The deadline of the first wait begun for a deadline after `time`, once
    // there is one; nothing when none has begun within the tests' default
    // wait deadline.
    [[nodiscard]] std::optional<TimePoint> AwaitDeadlineAfter(TimePoint time);
    // The waits begun so far.
    [[nodiscard]] std::size_t Waits() const;

private:
    struct Waiter {
        std::mutex* mMutex;
        std::condition_variable* mWake;
    };

    mutable std::mutex mMutex;  // guards the members below
    std::condition_variable mWaitBegun;
    TimePoint mNow = TimePoint(std::chrono::hours(1));
    std::vector<Waiter> mWaiters;
    std::vector<TimePoint> mDeadlines;
};

} // namespace Varnel::KavroTesting
