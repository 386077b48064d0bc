/*
 * Runs one epoll loop on its own thread and turns descriptor events into one-time function calls.
 * Watch stores the function in a map and arms the descriptor; when the event comes, Fire takes the
 * function out under the mutex and runs it with the mutex released. Each event carries its
 * descriptor and the sequence number of its watch, so an event that outlived a replacement or an
 * Unwatch is recognised and dropped. Holders share the watcher through a process-wide weak
 * pointer, which does not keep it alive by itself.
 */
#include "descriptor_watcher.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Varnel {

namespace {

// The stop event's tag; a watch's tag is its sequence number above the
// descriptor in the low 32 bits, never 0 since sequences start at 1.
constexpr uint64_t kStopTag = 0;
constexpr int kEventsPerWait = 64;

// Sequence 3 and descriptor 7 give 0x0000000300000007; Fire gets 7 back from the low half and 3
// from the high half.
uint64_t TagOf(uint32_t sequence, int descriptor)
{
    return (uint64_t{sequence} << 32) | static_cast<uint32_t>(descriptor);
}

std::mutex gWatcherMutex;  // guards gWatcher
std::weak_ptr<DescriptorWatcher> gWatcher;

} // namespace

// The epoll set, the watches and the loop; the thread shares its ownership, so
// a thread that was left to end alone still finds it.
class DescriptorWatcher::State {
public:
    State()
    {
        mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
        mStopEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event stop{};
        stop.events = EPOLLIN;
        stop.data.u64 = kStopTag;
        if (mEpoll < 0 || mStopEvent < 0 || ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, mStopEvent, &stop) != 0) {
            // The text is taken before the clean-up because close may change errno. The clean-up
            // is explicit because a constructor that throws never reaches its destructor.
            const std::string error = Utilities::GetLastErrorMessage();
            CloseDescriptors();
            throw std::runtime_error("Cannot watch pipes: " + error);
        }
    }
    ~State() { CloseDescriptors(); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void Run()
    {
        Utilities::SetCurrentThreadName("PipeWatcher");
        epoll_event events[kEventsPerWait];
        for (;;) {
            const int count = ::epoll_wait(mEpoll, events, kEventsPerWait, -1);
            if (count < 0) {
                // A signal handler interrupted the wait; no event is lost by waiting again.
                if (errno == EINTR) {
                    continue;
                }
                VARNEL_LOG_ERROR(Loggers::main, "Waiting for pipes failed, they are no longer watched: {}",
                                 Utilities::GetLastErrorMessage());
                return;
            }
            for (int index = 0; index < count; ++index) {
                // Events behind the stop in the same batch are left unfired.
                if (events[index].data.u64 == kStopTag) {
                    return;
                }
                Fire(events[index].data.u64);
            }
        }
    }

    void Stop()
    {
        // Nothing reads this counter back, so the event stays readable and the loop finds it even
        // if Stop came while a function was running.
        const uint64_t one = 1;
        (void)!::write(mStopEvent, &one, sizeof(one));
    }

    void Watch(int descriptor, Readiness readiness, std::function<void()> ready)
    {
        std::function<void()> replaced;
        // Held from arming until the entry is stored: if the event comes at once, Fire waits here
        // and then finds the new sequence.
        std::lock_guard lock(mMutex);
        const uint32_t sequence = mNextSequence++;
        // The counter wraps to 0 after 4294967295. Sequence 0 with descriptor 0 would equal the
        // stop tag, so 0 is skipped.
        if (mNextSequence == 0) {
            mNextSequence = 1;
        }
        epoll_event event{};
        // One-shot: a fired watch stays in the set, disabled, until the next
        // Watch of its descriptor arms it again.
        event.events = (readiness == Readiness::Readable ? EPOLLIN : EPOLLOUT) | EPOLLONESHOT;
        event.data.u64 = TagOf(sequence, descriptor);
        auto entry = mWatches.find(descriptor);
        const int operation = entry == mWatches.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        if (::epoll_ctl(mEpoll, operation, descriptor, &event) != 0) {
            throw std::runtime_error("Cannot watch a pipe: " + Utilities::GetLastErrorMessage());
        }
        // Added only after epoll accepted the descriptor, so a refused first watch leaves no entry
        // and the next attempt uses ADD again.
        if (entry == mWatches.end()) {
            entry = mWatches.emplace(descriptor, Entry{}).first;
        }
        entry->second.mSequence = sequence;
        // The replaced function is destroyed once the lock is released.
        replaced = std::exchange(entry->second.mReady, std::move(ready));
    }

    void Unwatch(int descriptor)
    {
        std::function<void()> dropped;
        std::unique_lock lock(mMutex);
        const auto entry = mWatches.find(descriptor);
        if (entry == mWatches.end()) {
            return;
        }
        (void)::epoll_ctl(mEpoll, EPOLL_CTL_DEL, descriptor, nullptr);
        dropped = std::move(entry->second.mReady);
        mWatches.erase(entry);
        // On the watcher's own thread the running function is the caller itself, and waiting for
        // it would never end. Elsewhere the wait releases the lock, so Fire can report the end.
        if (std::this_thread::get_id() != mThreadId) {
            mRunEnded.wait(lock, [this, descriptor] { return mRunningDescriptor != descriptor; });
        }
        lock.unlock();
    }

    void SetThread(std::thread::id id)
    {
        std::lock_guard lock(mMutex);
        mThreadId = id;
    }

private:
    struct Entry {
        uint32_t mSequence = 0;
        // Empty once fired.
        std::function<void()> mReady;
    };

    void Fire(uint64_t tag)
    {
        const int descriptor = static_cast<int>(static_cast<uint32_t>(tag));
        std::function<void()> ready;
        {
            std::lock_guard lock(mMutex);
            const auto entry = mWatches.find(descriptor);
            // An event of a watch that was replaced or ended meanwhile is stale.
            if (entry == mWatches.end() || entry->second.mSequence != static_cast<uint32_t>(tag >> 32)) {
                return;
            }
            ready = std::move(entry->second.mReady);
            // A moved-from std::function has an unspecified value; clearing it makes "already
            // fired" certain.
            entry->second.mReady = nullptr;
            if (!ready) {
                return;
            }
            // Set under the same lock that took the function, so Unwatch sees either a function it
            // can still drop or one it must wait for.
            mRunningDescriptor = descriptor;
        }
        try {
            ready();
        } catch (const std::exception& error) {
            VARNEL_LOG_ERROR(Loggers::main, "A pipe's readiness callback failed: {}", error.what());
        }
        // Destroys what the function captured before the end is reported, so nothing of it is left
        // when a waiting Unwatch returns.
        ready = nullptr;
        {
            std::lock_guard lock(mMutex);
            mRunningDescriptor = -1;
        }
        mRunEnded.notify_all();
    }

    void CloseDescriptors()
    {
        if (mEpoll >= 0) {
            ::close(mEpoll);
            mEpoll = -1;
        }
        if (mStopEvent >= 0) {
            ::close(mStopEvent);
            mStopEvent = -1;
        }
    }

    int mEpoll = -1;
    int mStopEvent = -1;
    // Guards the members below.
    std::mutex mMutex;
    std::map<int, Entry> mWatches;  // by descriptor: those in the epoll set
    uint32_t mNextSequence = 1;
    // The descriptor whose function runs now, -1 for none; mRunEnded tells
    // when it changes back.
    int mRunningDescriptor = -1;
    std::condition_variable mRunEnded;
    std::thread::id mThreadId;
};

std::shared_ptr<DescriptorWatcher> DescriptorWatcher::Acquire()
{
    // Held while the watcher is built, so two first callers cannot start two threads.
    std::lock_guard lock(gWatcherMutex);
    if (auto watcher = gWatcher.lock()) {
        return watcher;
    }
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<DescriptorWatcher> watcher(new DescriptorWatcher());
    gWatcher = watcher;
    return watcher;
}

DescriptorWatcher::DescriptorWatcher() : mState(std::make_shared<State>())
{
    mThread = std::thread([state = mState] { state->Run(); });
    // Done before Acquire hands the watcher out, so an Unwatch by a holder finds the id set.
    mState->SetThread(mThread.get_id());
}

DescriptorWatcher::~DescriptorWatcher()
{
    mState->Stop();
    // The last holder may let go inside a watched function; a thread that joined itself would
    // deadlock.
    if (mThread.get_id() == std::this_thread::get_id()) {
        mThread.detach();
    } else {
        mThread.join();
    }
}

void DescriptorWatcher::Watch(int descriptor, Readiness readiness, std::function<void()> ready)
{
    mState->Watch(descriptor, readiness, std::move(ready));
}

void DescriptorWatcher::Unwatch(int descriptor)
{
    mState->Unwatch(descriptor);
}

} // namespace Varnel
