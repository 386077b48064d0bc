/*
 * Simulated time that moves only when a test calls Advance, which then wakes the threads blocked
 * in WaitUntil. Each blocking wait also records its deadline, so a test can await that record
 * before advancing.
 */
#include "manual_simulation_clock.h"

#include "test_support/wait.h"

#include <algorithm>

namespace Varnel::KavroTesting {

SimulationClock::TimePoint ManualSimulationClock::Now() const
{
    std::lock_guard guard(mMutex);
    return mNow;
}

// Returns after any wake-up, even if the deadline is still ahead, so callers must recheck their
// condition. `lock` must be held on entry.
void ManualSimulationClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                                      TimePoint deadline)
{
    {
        std::lock_guard guard(mMutex);
        if (mNow >= deadline) {
            return;
        }
        mWaiters.push_back({lock.mutex(), &wake});
        // Deadlines stay as a history after the wait ends, while waiters are erased.
        mDeadlines.push_back(deadline);
    }
    mWaitBegun.notify_all();
    // Advance takes `lock`'s mutex before it notifies, so it cannot slip in
    // between the registration and this wait.
    wake.wait(lock);
    std::lock_guard guard(mMutex);
    const auto it = std::find_if(mWaiters.begin(), mWaiters.end(), [&](const Waiter& waiter) {
        return waiter.mMutex == lock.mutex() && waiter.mWake == &wake;
    });
    if (it != mWaiters.end()) {
        mWaiters.erase(it);
    }
}

void ManualSimulationClock::Advance(std::chrono::nanoseconds step)
{
    // Notifying from a copy lets mMutex go first: WaitUntil takes mMutex while holding the
    // caller's mutex, so the reverse nesting here could deadlock.
    std::vector<Waiter> waiters;
    {
        std::lock_guard guard(mMutex);
        mNow += step;
        waiters = mWaiters;
    }
    for (const Waiter& waiter : waiters) {
        std::lock_guard guard(*waiter.mMutex);
        waiter.mWake->notify_all();
    }
}

// `count` is 1-based and includes finished waits.
std::optional<SimulationClock::TimePoint> ManualSimulationClock::AwaitWait(std::size_t count)
{
    std::unique_lock lock(mMutex);
    if (!mWaitBegun.wait_for(lock, Testing::kDefaultWaitDeadline, [&] { return mDeadlines.size() >= count; })) {
        return std::nullopt;
    }
    return mDeadlines[count - 1];
}

std::optional<SimulationClock::TimePoint> ManualSimulationClock::AwaitDeadlineAfter(TimePoint time)
{
    std::unique_lock lock(mMutex);
    std::optional<TimePoint> found;
    mWaitBegun.wait_for(lock, Testing::kDefaultWaitDeadline, [&] {
        // Picks the earliest recorded match, not the smallest: with 10, 30, 20 and time 15 it
        // yields 30.
        const auto it = std::find_if(mDeadlines.begin(), mDeadlines.end(),
                                     [&](TimePoint deadline) { return deadline > time; });
        if (it != mDeadlines.end()) {
            found = *it;
        }
        return found.has_value();
    });
    return found;
}

std::size_t ManualSimulationClock::Waits() const
{
    std::lock_guard guard(mMutex);
    return mDeadlines.size();
}

} // namespace Varnel::KavroTesting
