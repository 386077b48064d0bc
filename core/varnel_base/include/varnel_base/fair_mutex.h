#pragma once

// A ticket lock: waiting threads acquire it strictly in the order in which
// they asked, so a thread that keeps re-locking cannot starve the others.
// Lockable (std::lock_guard, std::unique_lock). Not recursive: a holder that
// locks again waits for itself forever. Unlocking without holding the lock is
// a caller error that breaks the order of service.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Varnel {

class FairMutex {
public:
    struct Counters {
        uint64_t mNextTicket;
        uint64_t mNowServing;
    };

    FairMutex() = default;
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    void lock();
    void unlock();
    // Succeeds only when the lock is free and nobody waits for it.
    [[nodiscard]] bool try_lock();

    // Both counters, read together, for diagnostics.
    [[nodiscard]] Counters GetCounters();

private:
    std::mutex mMutex;  // guards the two counters
    std::condition_variable mCondition;  // signalled when the lock passes on
    // 64-bit so that a long-running server never wraps them.
    uint64_t mNowServing = 0;  // the ticket that holds or may take the lock
    uint64_t mNextTicket = 0;  // the next ticket to hand out
};

} // namespace Varnel
