/*
 * Wraps a mutex and records the holder's thread id, so a thread can ask whether it holds the lock
 * itself.
 */
#include "packed_data_collection/tracked_mutex.h"

namespace Varnel::Graph {

void TrackedMutex::lock()
{
    mMutex.lock();
    mOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool TrackedMutex::try_lock()
{
    if (!mMutex.try_lock()) {
        return false;
    }
    mOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void TrackedMutex::unlock()
{
    // Cleared while still locked; later, it could erase the id the next holder has stored.
    mOwner.store(std::thread::id{}, std::memory_order_relaxed);
    mMutex.unlock();
}

bool TrackedMutex::HeldByCurrentThread() const
{
    return mOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

} // namespace Varnel::Graph
