#pragma once

// A flag that threads wait on until another thread sets it: the smallest
// blocking hand-over there is. A waiter sleeps in the kernel and Set makes a
// system call only when one does sleep. Unlike a mutex with a condition
// variable, a woken waiter takes no lock on its way out: glibc marks a mutex
// re-taken by a condition wait as contended, so the next unlock of it costs
// one more system call (a futex wake-up of nobody) on the woken thread's path.
//
// Set and the waits may be called from any threads at once. Setting publishes
// everything the setter wrote before (release); a wait that returns true sees
// it (acquire). Reset must not overlap a Set: it is for a flag whose setter is
// known to be done, such as a worker's own wake-up slot.

#include <atomic>
#include <cstdint>

namespace Varnel::Tasks {

class WakeFlag {
public:
    WakeFlag() = default;
    WakeFlag(const WakeFlag&) = delete;
    WakeFlag& operator=(const WakeFlag&) = delete;

    // Sets the flag and wakes every sleeping waiter. Returns whether it was
    // already set.
    bool Set();
    // Clears a set flag.
    void Reset();
    [[nodiscard]] bool IsSet() const;
    // Returns once the flag is set.
    void Wait();
    // False when the steady-clock deadline (SteadyNowNanoseconds time base)
    // passed with the flag still clear.
    [[nodiscard]] bool WaitUntil(int64_t deadlineNs);

private:
    // kClear, kSet or kClearWithSleepers.
    std::atomic<uint32_t> mState{0};
};

} // namespace Varnel::Tasks
