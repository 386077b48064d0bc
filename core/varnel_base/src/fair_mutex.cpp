/*
 * A ticket lock: each locker takes the next number and waits for its turn, so threads enter in
 * ticket order.
 */
#include "varnel_base/fair_mutex.h"

namespace Varnel {

void FairMutex::lock() {
    std::unique_lock lock(mMutex);
    const uint64_t ticket = mNextTicket++;
    mCondition.wait(lock, [this, ticket] { return mNowServing == ticket; });
}

void FairMutex::unlock() {
    {
        std::lock_guard lock(mMutex);
        ++mNowServing;
    }
    // Wakes all waiters, because a single wake-up could reach a thread whose ticket is not next.
    mCondition.notify_all();
}

bool FairMutex::try_lock() {
    std::lock_guard lock(mMutex);
    if (mNowServing != mNextTicket) {
        return false;
    }
    ++mNextTicket;
    return true;
}

FairMutex::Counters FairMutex::GetCounters() {
    std::lock_guard lock(mMutex);
    return {mNextTicket, mNowServing};
}

} // namespace Varnel
