#pragma once

// A std::mutex that knows which thread holds it, so that functions whose rule
// is "the caller holds this mutex" can check the rule. Meets the Lockable
// requirements (std::unique_lock, std::scoped_lock).

#include <atomic>
#include <mutex>
#include <thread>

namespace Varnel::Graph {

class TrackedMutex {
public:
    TrackedMutex() = default;
    TrackedMutex(const TrackedMutex&) = delete;
    TrackedMutex& operator=(const TrackedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    // True when the calling thread holds the mutex.
    [[nodiscard]] bool HeldByCurrentThread() const;

private:
    std::mutex mMutex;
    // The holder's id, default when free. Written only by the holder; read
    // by any thread to compare with its own id.
    std::atomic<std::thread::id> mOwner{};
};

} // namespace Varnel::Graph
