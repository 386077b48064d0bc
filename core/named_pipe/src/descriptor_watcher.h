#pragma once

// One thread ("PipeWatcher") that waits, with epoll, for the descriptors of
// every pipe of the process and calls a function once when the awaited one
// becomes ready: the pipes' users then need no thread of their own while they
// wait for a reader or for room in the connection. Shared: Acquire hands out
// the living watcher or starts one, and the thread ends once the last holder
// has let go.
//
// Threads: every member may be called from any thread; the functions run on
// the watcher's thread, one at a time, with no lock held.

#include <functional>
#include <memory>
#include <thread>

namespace Varnel {

class DescriptorWatcher {
public:
    enum class Readiness { Readable, Writable };

    // Throws std::runtime_error when the system refuses the epoll or event
    // descriptor, or the thread.
    [[nodiscard]] static std::shared_ptr<DescriptorWatcher> Acquire();

    // Stops the thread and joins it (from its own thread: lets it end alone).
    ~DescriptorWatcher();
    DescriptorWatcher(const DescriptorWatcher&) = delete;
    DescriptorWatcher& operator=(const DescriptorWatcher&) = delete;

    // Calls `ready` once when `descriptor` is ready as asked, or reports an
    // error or a hang-up; replaces the earlier watch of that descriptor, which
    // then never fires. Throws std::runtime_error when epoll refuses it.
    void Watch(int descriptor, Readiness readiness, std::function<void()> ready);
    // Ends the watch of `descriptor` (nothing when there is none). Returns
    // once its function is not running, unless called from that function.
    // Must come before the descriptor is closed.
    void Unwatch(int descriptor);

    class State;

private:
    DescriptorWatcher();

    std::shared_ptr<State> mState;
    std::thread mThread;
};

} // namespace Varnel
