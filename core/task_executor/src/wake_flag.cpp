#include "task_executor/wake_flag.h"

#include "task_executor/task_executor.h"

#include "task_internals.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace Varnel::Tasks {

namespace {

constexpr uint32_t kClear = 0;
constexpr uint32_t kSet = 1;
// Clear, and a waiter may sleep on the word: Set must wake.
constexpr uint32_t kClearWithSleepers = 2;

uint32_t* Word(std::atomic<uint32_t>& state)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return reinterpret_cast<uint32_t*>(&state);
}

// Sleeps while the word holds `expected`, until woken or until the absolute
// CLOCK_MONOTONIC deadline (the clock of steady_clock and of
// SteadyNowNanoseconds) when one is given. Returns
// early, with no harm, on a spurious wake-up or a word already changed.
void FutexWait(std::atomic<uint32_t>& state, uint32_t expected, const timespec* deadline)
{
    // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC; plain
    // FUTEX_WAIT would take a relative one.
    syscall(SYS_futex, Word(state), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void FutexWakeAll(std::atomic<uint32_t>& state)
{
    syscall(SYS_futex, Word(state), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}

// Moves a clear flag to "clear with sleepers"; false when it is set.
bool AnnounceSleeper(std::atomic<uint32_t>& state)
{
    uint32_t current = state.load(std::memory_order_acquire);
    while (current == kClear) {
        if (state.compare_exchange_weak(current, kClearWithSleepers, std::memory_order_acquire)) {
            return true;
        }
    }
    return current != kSet;
}

} // namespace

bool WakeFlag::Set()
{
    const uint32_t previous = mState.exchange(kSet, std::memory_order_acq_rel);
    if (previous == kClearWithSleepers) {
        FutexWakeAll(mState);
    }
    return previous == kSet;
}

void WakeFlag::Reset()
{
    mState.store(kClear, std::memory_order_relaxed);
}

bool WakeFlag::IsSet() const
{
    return mState.load(std::memory_order_acquire) == kSet;
}

void WakeFlag::Wait()
{
    while (AnnounceSleeper(mState)) {
        Detail::BeforeBlocking();
        FutexWait(mState, kClearWithSleepers, nullptr);
    }
}

bool WakeFlag::WaitUntil(int64_t deadlineNs)
{
    const timespec deadline{static_cast<time_t>(deadlineNs / 1'000'000'000),
                            static_cast<long>(deadlineNs % 1'000'000'000)};
    while (AnnounceSleeper(mState)) {
        if (SteadyNowNanoseconds() >= deadlineNs) {
            return false;
        }
        Detail::BeforeBlocking();
        FutexWait(mState, kClearWithSleepers, &deadline);
    }
    return true;
}

} // namespace Varnel::Tasks
