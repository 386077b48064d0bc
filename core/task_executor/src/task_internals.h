#pragma once

#include "task_executor/task_handle.h"
#include "task_executor/wake_flag.h"

#include "graph_data/callback_provider.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A task's mMutex and its executor's mMutex are never held together: a task
// prepares its entry under its own lock and queues it after letting go. No
// lock of either is held while a body runs.
namespace Varnel::Tasks::Detail {

// Called by a thread about to sleep in a wait: a body of an executor that
// left a ready entry queued for itself has that entry's worker woken now
// rather than by the guard. Anything else returns at once.
void BeforeBlocking();

class TaskExecutorInternals : public std::enable_shared_from_this<TaskExecutorInternals> {
public:
    TaskExecutorInternals(std::string name, std::size_t threadCount);
    ~TaskExecutorInternals();

    // Starts one worker per slot. If a thread cannot be started, stops and
    // joins those already running and rethrows.
    void StartThreads();
    // Sets the stop flag, wakes every worker and joins them. A worker that
    // ends up stopping its own executor is detached instead of joined; it
    // leaves its loop when its body returns.
    void Stop();

    // `callerTakesWork`: the caller is a worker of this executor about to
    // return to its loop (a repeating task posting its next run), so it
    // counts as one worker that will look at the heap without a wake-up.
    void PushReady(std::function<void()> body, const char* name, int32_t priority,
                   bool callerTakesWork = false);
    void PushTimed(std::function<void()> body, int64_t deadlineNs, const char* name,
                   int32_t priority);
    void WaitForIdle();
    // Wakes a sleeping worker for the entry the calling body left queued
    // for itself (see BeforeBlocking), if no other worker takes it.
    void PayDeferredWake();

    const std::string& Name() const { return mName; }
    std::size_t ThreadCount() const { return mThreads.size(); }

private:
    struct TimedEntry {
        int64_t mDeadline;
        std::function<void()> mBody;
        int32_t mPriority;
        uint64_t mSequence;
        const char* mName;
    };
    struct ReadyEntry {
        std::function<void()> mBody;
        int32_t mPriority;
        uint64_t mSequence;
        const char* mName;
    };

    // Where one parked worker sleeps until the thread that took it off
    // mParked sets mWoken. A wake flag, not a condition variable: a worker
    // woken from a condition wait re-takes its mutex marked as contended and
    // makes one more system call when it lets go of it, and not an atomic
    // wait, which polls with sched_yield before it sleeps (on a busy machine
    // a worker woken while yielding waited its turn for milliseconds).
    struct ParkSlot {
        WakeFlag mWoken;
    };

    void WorkerLoop(std::size_t index);
    // REQUIRES: mMutex held (through `lock`). Returns when stopping or when an
    // entry is ready or due.
    void WaitForWork(std::unique_lock<std::mutex>& lock, ParkSlot& slot);
    // REQUIRES: mMutex held. Takes the most recently parked worker off
    // mParked (its cache is the warmest); nullptr when none is parked. The
    // caller lets it go with Unpark once mMutex is released.
    ParkSlot* TakeParkedWorker();
    static void Unpark(ParkSlot* slot);
    // REQUIRES: mMutex held (through `lock`); released while spinning. Polls
    // for a ready entry for a short while before the worker parks; false
    // when the spinning budget is taken by other workers.
    bool SpinForWork(std::unique_lock<std::mutex>& lock);
    // REQUIRES: mMutex held. Moves every due timed entry to the ready heap.
    void TransferDueEntries();
    // REQUIRES: mMutex held. Wakes WaitForIdle callers when the pool is idle.
    void NotifyIdleWaiters();

    const std::string mName;
    // Guards every field below except mThreads, which only the owner touches
    // (in StartThreads and Stop).
    std::mutex mMutex;
    // One slot per worker, indexed like mThreads; the slots live as long as
    // the internals, so a waker may still touch a slot whose worker has left.
    const std::unique_ptr<ParkSlot[]> mParkSlots;
    // Workers parked without a deadline, the latest last. A parked worker
    // sleeps on its own slot, not on a condition variable shared with mMutex:
    // it wakes without contending for mMutex inside the wait, and the waker
    // picks exactly one worker.
    std::vector<ParkSlot*> mParked;
    // The one worker that sleeps until the earliest deadline while timed
    // entries exist waits here, and mWatchedDeadline is what it waits for.
    std::condition_variable mDeadlineCondition;
    bool mDeadlineWatched = false;
    int64_t mWatchedDeadline = 0;
    // Also read without the lock by spinning workers.
    std::atomic<bool> mStop{false};
    // Heaps kept with std::push_heap/std::pop_heap so entries can be moved out.
    std::vector<ReadyEntry> mReady;
    std::vector<TimedEntry> mTimed;
    uint64_t mSequence = 0;
    int64_t mActiveCount = 0;
    // The parked worker that sleeps for kGuardPeriodNs at a time and then
    // takes any ready entry, while bodies leave entries queued for
    // themselves (mDeferredWakes) or did so lately (mDeferralWantedUntil);
    // nullptr when none. It is always in mParked.
    ParkSlot* mGuardSlot = nullptr;
    // Ready entries that running bodies queued without waking a sleeping
    // worker, each counted on to be taken by its body's worker once the body
    // returns, and not taken yet: any worker's take uses one up, so the count
    // never exceeds mReady.size().
    int64_t mDeferredWakes = 0;
    // Steady-clock time until which a parking worker becomes the guard.
    int64_t mDeferralWantedUntil = 0;
    // Workers polling mReadyCount before they park. A push wakes a parked
    // worker only when the ready entries outnumber the spinning workers.
    int64_t mSpinningWorkers = 0;
    // mReady.size(), written under mMutex, polled by spinning workers.
    std::atomic<std::size_t> mReadyCount{0};
    std::condition_variable mIdleCondition;
    int64_t mIdleWaiters = 0;
    std::vector<std::thread> mThreads;
};

class TaskHandleInternals : public std::enable_shared_from_this<TaskHandleInternals> {
public:
    TaskHandleInternals(std::function<void(TaskHandle&)> body,
                        std::weak_ptr<TaskExecutorInternals> executor, TaskOptions options);
    // Logs an error when the task is neither Disabled nor Cancelled.
    ~TaskHandleInternals();

    void EnableTask();
    void DisableTask();
    void CancelTask();
    Graph::RegistrationHandle RegisterCancelCallback(std::function<void()> callback);
    Status GetStatus() const;
    bool IsRunningOnCurrentThread() const;

private:
    // The task's next entry, prepared under mMutex and handed to the executor
    // after mMutex is released: a worker that takes the entry at once then
    // never waits for the enabling thread to let go of the task's lock.
    struct PendingEntry {
        std::shared_ptr<TaskExecutorInternals> mExecutor;
        std::function<void()> mBody;
        // Absolute steady-clock deadline; 0 for a ready entry.
        int64_t mDeadline = 0;
        // Posted by the run that just ended, on the worker that will take the
        // entry itself if no other worker does first.
        bool mFromOwnRun = false;
    };

    // REQUIRES: mMutex held. Prepares the task's next entry (and advances
    // the schedule of a delayed task); an empty entry when the executor is
    // gone.
    PendingEntry PrepareEntry(bool fromOwnRun);
    // REQUIRES: mMutex not held. Queues a prepared entry, if any.
    void Post(PendingEntry entry) const;
    // What a fired entry does, on a worker thread.
    void RunTask(TaskHandle& handle);

    // Written only while no run is in progress, under mMutex; called without
    // a lock by the run in progress.
    std::function<void(TaskHandle&)> mFunc;
    const std::weak_ptr<TaskExecutorInternals> mExecutor;
    // Guards the fields below and the decision to post the next entry.
    mutable std::mutex mMutex;
    Status mStatus = Status::Disabled;
    int64_t mBaseTime;
    // True while the body runs, on mRunningThread.
    bool mBodyRunning = false;
    std::thread::id mRunningThread;
    // Signalled when a run ends while cancellers wait for it.
    std::condition_variable mRunEnded;
    int32_t mCancelWaiters = 0;
    const std::shared_ptr<Graph::Detail::CallbackProviderImplementation<std::function<void()>>>
        mCancelCallbacks;
    const TaskOptions mOptions;
};

} // namespace Varnel::Tasks::Detail
