#include "task_executor/task_executor.h"

#include "task_internals.h"

#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace Varnel::Tasks {

namespace {

// The executor whose worker loop runs on this thread, if any.
thread_local const Detail::TaskExecutorInternals* tCurrentExecutor = nullptr;
// True while this worker runs a body (or destroys one).
thread_local bool tRunningBody = false;
// Set when the body running on this worker queued a ready entry of this
// executor without waking a sleeping worker, counting on taking it itself
// when it returns.
thread_local Detail::TaskExecutorInternals* tDeferredWakeOf = nullptr;

std::size_t HardwareThreadCount()
{
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

// VARNEL_THREAD_COUNT when it holds a count of at least 1, else the number of
// hardware threads. The text is read as std::stoi reads it (leading white
// space, optional sign, digits; trailing characters ignored).
std::size_t GetThreadCount()
{
    const auto text = Utilities::GetEnvironmentVariable("VARNEL_THREAD_COUNT");
    if (!text) {
        return HardwareThreadCount();
    }
    int count = 0;
    try {
        count = std::stoi(*text);
    } catch (const std::invalid_argument&) {
        count = 0;
    } catch (const std::out_of_range&) {
        count = 0;
    }
    if (count < 1) {
        const std::size_t fallback = HardwareThreadCount();
        VARNEL_LOG_WARN(Loggers::main,
                        "VARNEL_THREAD_COUNT \"{}\" is not a thread count of at least 1; using {}",
                        *text, fallback);
        return fallback;
    }
    VARNEL_LOG_DEBUG(Loggers::main, "VARNEL_THREAD_COUNT used to set thread count to {}", count);
    return static_cast<std::size_t>(count);
}

std::chrono::steady_clock::time_point ToTimePoint(int64_t nanoseconds)
{
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(nanoseconds)));
}

} // namespace

int64_t SteadyNowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TaskExecutor::TaskExecutor(std::string name)
    : TaskExecutor(GetThreadCount(), std::move(name))
{
}

TaskExecutor::TaskExecutor(std::size_t threadCount, std::string name)
{
    VARNEL_ASSERT(threadCount > 0, "An executor needs at least one worker");
    mInternals = std::make_shared<Detail::TaskExecutorInternals>(std::move(name), threadCount);
    mInternals->StartThreads();
}

TaskExecutor::~TaskExecutor()
{
    mInternals->Stop();
}

TaskHandle TaskExecutor::CreateTask(std::function<void(TaskHandle&)> body, const char* name,
                                    int priority, int64_t delayMicroseconds)
{
    const TaskOptions options{priority, delayMicroseconds, false, name};
    return TaskHandle(
        std::make_shared<Detail::TaskHandleInternals>(std::move(body), mInternals, options));
}

TaskHandle TaskExecutor::CreateRepeatingTask(std::function<void(TaskHandle&)> body,
                                             const char* name, int priority,
                                             int64_t delayMicroseconds)
{
    const TaskOptions options{priority, delayMicroseconds, true, name};
    return TaskHandle(
        std::make_shared<Detail::TaskHandleInternals>(std::move(body), mInternals, options));
}

void TaskExecutor::RunAsync(std::function<void()> fn, const char* name, int priority)
{
    if (fn) {
        mInternals->PushReady(std::move(fn), name, priority);
    }
}

void TaskExecutor::RunAt(std::function<void()> fn, int64_t deadlineNs, const char* name,
                         int priority)
{
    if (fn) {
        mInternals->PushTimed(std::move(fn), deadlineNs, name, priority);
    }
}

void TaskExecutor::WaitForIdle()
{
    mInternals->WaitForIdle();
}

const std::string& TaskExecutor::Name() const
{
    return mInternals->Name();
}

std::size_t TaskExecutor::ThreadCount() const
{
    return mInternals->ThreadCount();
}

namespace Detail {

namespace {

// How long an idle worker polls for new entries before it parks on the
// condition variable, and how many workers may poll at once: enough to take
// the next hop of a message chain without a wake-up, few enough that an idle
// pool burns little CPU.
constexpr int64_t kSpinBeforeParkingNs = 50'000;
constexpr int64_t kMaxSpinningWorkers = 2;
constexpr int kPausesPerClockRead = 32;

// While bodies queue entries without waking a sleeping worker, one sleeping
// worker (the guard) looks at the ready heap this often and takes an entry a
// body left there, so a body that queues work and then waits for it, or runs
// on for long, delays that entry by at most this much. The guard keeps
// looking for a while after the last such entry, so a stream of them keeps
// one guard instead of waking a new one each time.
constexpr int64_t kGuardPeriodNs = 200'000;
constexpr int64_t kGuardLingerNs = 2'000'000;

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls of a taken executor lock before a thread blocks on it. Every critical
// section of the executor is a few heap operations long, so the lock is
// usually free again within a few hundred nanoseconds; blocking instead costs
// a futex sleep on this side and a futex wake-up on the holder's.
constexpr int kLockPolls = 128;

void LockPolling(std::unique_lock<std::mutex>& lock)
{
    for (int i = 0; i < kLockPolls; ++i) {
        if (lock.try_lock()) {
            return;
        }
        CpuRelax();
    }
    lock.lock();
}

// Heap orderings: the element that compares greatest is on top. Ready:
// highest priority, then earliest scheduled. Timed: earliest deadline.
constexpr auto kReadyBelow = [](const auto& left, const auto& right) {
    if (left.mPriority != right.mPriority) {
        return left.mPriority < right.mPriority;
    }
    return left.mSequence > right.mSequence;
};

constexpr auto kTimedBelow = [](const auto& left, const auto& right) {
    return left.mDeadline > right.mDeadline;
};

} // namespace

TaskExecutorInternals::TaskExecutorInternals(std::string name, std::size_t threadCount)
    : mName(std::move(name))
    , mParkSlots(std::make_unique<ParkSlot[]>(threadCount))
    , mThreads(threadCount)
{
    mParked.reserve(threadCount);
}

TaskExecutorInternals::~TaskExecutorInternals() = default;

void TaskExecutorInternals::StartThreads()
{
    try {
        for (std::size_t index = 0; index < mThreads.size(); ++index) {
            mThreads[index] = std::thread([self = shared_from_this(), index] { self->WorkerLoop(index); });
        }
    } catch (...) {
        Stop();
        throw;
    }
}

void TaskExecutorInternals::Stop()
{
    std::vector<ParkSlot*> parked;
    {
        std::lock_guard lock(mMutex);
        mStop = true;
        // A worker parks only after checking mStop under mMutex, so none
        // parks from here on.
        parked.swap(mParked);
        mGuardSlot = nullptr;
    }
    mDeadlineCondition.notify_all();
    for (ParkSlot* slot : parked) {
        Unpark(slot);
    }
    for (auto& thread : mThreads) {
        if (!thread.joinable()) {
            continue;
        }
        if (thread.get_id() == std::this_thread::get_id()) {
            // A body released the last owner of its own executor. The worker
            // keeps the internals alive and leaves its loop once the body returns.
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void TaskExecutorInternals::PushReady(std::function<void()> body, const char* name,
                                      int32_t priority, bool callerTakesWork)
{
    ParkSlot* woken = nullptr;
    bool wakeWatcher = false;
    {
        std::unique_lock lock(mMutex, std::defer_lock);
        LockPolling(lock);
        mReady.push_back(ReadyEntry{std::move(body), priority, ++mSequence, name});
        std::push_heap(mReady.begin(), mReady.end(), kReadyBelow);
        mReadyCount.store(mReady.size(), std::memory_order_relaxed);
        // Spinning workers, a worker reposting its own task and workers whose
        // bodies deferred a wake-up take entries without one; a sleeping
        // worker is woken only for the excess, the deadline watcher only when
        // no other worker sleeps.
        const bool callerCounted = callerTakesWork && tDeferredWakeOf == nullptr;
        const int64_t takers = mSpinningWorkers + mDeferredWakes + (callerCounted ? 1 : 0);
        if (static_cast<int64_t>(mReady.size()) > takers) {
            // A body of this executor queuing a ready entry (the next hop of
            // a message chain) takes it itself when it returns, unless a
            // spinning worker is faster; the guard takes it if the body runs
            // on. Only one such entry per body run, and only while a guard
            // sleeps: without one, the first entry arms one for the next.
            const bool ownBody =
                tRunningBody && tCurrentExecutor == this && !callerTakesWork && tDeferredWakeOf == nullptr;
            if (ownBody) {
                mDeferralWantedUntil = SteadyNowNanoseconds() + kGuardLingerNs;
            }
            if (ownBody && mGuardSlot != nullptr) {
                tDeferredWakeOf = this;
                ++mDeferredWakes;
            } else {
                woken = TakeParkedWorker();
                wakeWatcher = woken == nullptr && mDeadlineWatched;
            }
        }
    }
    if (woken != nullptr) {
        Unpark(woken);
    } else if (wakeWatcher) {
        mDeadlineCondition.notify_one();
    }
}

void TaskExecutorInternals::PushTimed(std::function<void()> body, int64_t deadlineNs,
                                      const char* name, int32_t priority)
{
    ParkSlot* woken = nullptr;
    bool wakeWatcher = false;
    {
        std::unique_lock lock(mMutex, std::defer_lock);
        LockPolling(lock);
        mTimed.push_back(TimedEntry{deadlineNs, std::move(body), priority, ++mSequence, name});
        std::push_heap(mTimed.begin(), mTimed.end(), kTimedBelow);
        // The watcher is told only of an earlier deadline; without a watcher a
        // sleeping worker takes the watch. With neither, every worker is busy
        // or spinning and looks at the deadlines when it comes back.
        if (mDeadlineWatched) {
            wakeWatcher = deadlineNs < mWatchedDeadline;
        } else {
            woken = TakeParkedWorker();
        }
    }
    if (woken != nullptr) {
        Unpark(woken);
    } else if (wakeWatcher) {
        mDeadlineCondition.notify_one();
    }
}

TaskExecutorInternals::ParkSlot* TaskExecutorInternals::TakeParkedWorker()
{
    if (mParked.empty()) {
        return nullptr;
    }
    // The guard is taken last: it is the one with a timed sleep.
    std::size_t pick = mParked.size() - 1;
    if (mParked[pick] == mGuardSlot && pick > 0) {
        --pick;
    }
    ParkSlot* slot = mParked[pick];
    mParked.erase(mParked.begin() + static_cast<std::ptrdiff_t>(pick));
    if (slot == mGuardSlot) {
        mGuardSlot = nullptr;
    }
    return slot;
}

void TaskExecutorInternals::Unpark(ParkSlot* slot)
{
    slot->mWoken.Set();
}

void TaskExecutorInternals::NotifyIdleWaiters()
{
    // Waiters only return once nothing is queued or running, so they are
    // woken only then: a busy pool does not wake them for every entry.
    if (mIdleWaiters != 0 && mActiveCount == 0 && mReady.empty() && mTimed.empty()) {
        mIdleCondition.notify_all();
    }
}

bool TaskExecutorInternals::SpinForWork(std::unique_lock<std::mutex>& lock)
{
    if (mSpinningWorkers >= kMaxSpinningWorkers) {
        return false;
    }
    int64_t spinUntil = SteadyNowNanoseconds() + kSpinBeforeParkingNs;
    if (!mTimed.empty()) {
        spinUntil = std::min(spinUntil, mTimed.front().mDeadline);
    }
    ++mSpinningWorkers;
    lock.unlock();
    // The counter is only a hint: the entry itself is taken under mMutex.
    while (mReadyCount.load(std::memory_order_relaxed) == 0 &&
           !mStop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < kPausesPerClockRead; ++i) {
            CpuRelax();
        }
        if (SteadyNowNanoseconds() >= spinUntil) {
            break;
        }
    }
    LockPolling(lock);
    --mSpinningWorkers;
    return true;
}

void TaskExecutorInternals::WaitForWork(std::unique_lock<std::mutex>& lock, ParkSlot& slot)
{
    // A worker spins once before it sleeps: work that follows within
    // microseconds then costs no futex wake-up on either side. One sleeping
    // worker watches the earliest deadline, reading it again after every
    // wake-up, so an entry pushed with an earlier deadline is never waited
    // past; the others sleep until they are taken off mParked.
    bool spun = false;
    while (!mStop && mReady.empty()) {
        if (!mTimed.empty() && mTimed.front().mDeadline <= SteadyNowNanoseconds()) {
            return;
        }
        if (!spun) {
            spun = true;
            if (SpinForWork(lock)) {
                continue;
            }
        }
        if (!mTimed.empty() && !mDeadlineWatched) {
            mDeadlineWatched = true;
            mWatchedDeadline = mTimed.front().mDeadline;
            mDeadlineCondition.wait_until(lock, ToTimePoint(mWatchedDeadline));
            mDeadlineWatched = false;
            continue;
        }
        mParked.push_back(&slot);
        const bool guard = mGuardSlot == nullptr &&
                           (mDeferredWakes > 0 || SteadyNowNanoseconds() < mDeferralWantedUntil);
        if (guard) {
            mGuardSlot = &slot;
        }
        lock.unlock();
        // Only the thread that took this slot off mParked sets it, once.
        if (!guard || slot.mWoken.WaitUntil(SteadyNowNanoseconds() + kGuardPeriodNs)) {
            slot.mWoken.Wait();
            slot.mWoken.Reset();
            LockPolling(lock);
            continue;
        }
        // The guard's look: it takes whatever is ready, else sleeps again.
        LockPolling(lock);
        const auto parkedAt = std::find(mParked.begin(), mParked.end(), &slot);
        if (parkedAt != mParked.end()) {
            mParked.erase(parkedAt);
            if (mGuardSlot == &slot) {
                mGuardSlot = nullptr;
            }
        } else {
            // Taken off mParked meanwhile; the taker sets the flag once it has
            // let go of mMutex.
            lock.unlock();
            slot.mWoken.Wait();
            LockPolling(lock);
        }
        slot.mWoken.Reset();
    }
}

void TaskExecutorInternals::TransferDueEntries()
{
    while (!mTimed.empty() && mTimed.front().mDeadline <= SteadyNowNanoseconds()) {
        std::pop_heap(mTimed.begin(), mTimed.end(), kTimedBelow);
        TimedEntry& due = mTimed.back();
        mReady.push_back(ReadyEntry{std::move(due.mBody), due.mPriority, due.mSequence, due.mName});
        std::push_heap(mReady.begin(), mReady.end(), kReadyBelow);
        mTimed.pop_back();
    }
    mReadyCount.store(mReady.size(), std::memory_order_relaxed);
}

void TaskExecutorInternals::WorkerLoop(std::size_t index)
{
    Utilities::SetCurrentThreadName(mName);
    tCurrentExecutor = this;
    ParkSlot& slot = mParkSlots[index];
    std::unique_lock lock(mMutex);
    for (;;) {
        WaitForWork(lock, slot);
        if (mStop) {
            return;
        }
        TransferDueEntries();
        if (mReady.empty()) {
            continue;
        }
        std::pop_heap(mReady.begin(), mReady.end(), kReadyBelow);
        std::function<void()> body = std::move(mReady.back().mBody);
        mReady.pop_back();
        mReadyCount.store(mReady.size(), std::memory_order_relaxed);
        ++mActiveCount;
        // An entry taken, whoever takes it, is one fewer that a body left for
        // itself: a body that runs on after another worker took its entry
        // then counts as a taker no more, so an entry queued meanwhile wakes
        // a sleeping worker rather than wait for that body to end.
        if (mDeferredWakes > 0) {
            --mDeferredWakes;
        }
        // This worker may have been the one watching the earliest deadline,
        // or the guard of entries that bodies left queued; hand that watch to
        // a sleeping worker so a due or left entry is not kept waiting until
        // a busy worker comes back. Entries that fell due together reach the
        // ready heap together, with no push to wake anyone for them: a
        // sleeping worker is woken for what this one leaves there beyond the
        // workers that will take it anyway, or a push's one wake-up goes to
        // them and its own entry waits for a body to end (seconds, for a
        // simulation step on a loaded machine).
        const bool readyLeft = static_cast<int64_t>(mReady.size()) > mSpinningWorkers + mDeferredWakes;
        ParkSlot* watcher = nullptr;
        bool wakeDeadlineWatcher = false;
        if ((!mTimed.empty() && !mDeadlineWatched) || (mDeferredWakes > 0 && mGuardSlot == nullptr) || readyLeft) {
            watcher = TakeParkedWorker();
            wakeDeadlineWatcher = watcher == nullptr && readyLeft && mDeadlineWatched;
        }
        lock.unlock();
        if (watcher != nullptr) {
            Unpark(watcher);
        } else if (wakeDeadlineWatcher) {
            mDeadlineCondition.notify_one();
        }

        tRunningBody = true;
        body();
        // Destroyed before locking again: it may hold the last reference to a
        // task, whose destruction logs and may post work.
        body = nullptr;
        tRunningBody = false;

        LockPolling(lock);
        --mActiveCount;
        // The entry this body left, if no other worker took it, is taken next
        // (by priority and order, as always) by this worker, and its count
        // with it.
        tDeferredWakeOf = nullptr;
        NotifyIdleWaiters();
    }
}

void TaskExecutorInternals::PayDeferredWake()
{
    ParkSlot* woken = nullptr;
    {
        std::unique_lock lock(mMutex, std::defer_lock);
        LockPolling(lock);
        tDeferredWakeOf = nullptr;
        // Already used up when another worker took an entry meanwhile.
        if (mDeferredWakes > 0) {
            --mDeferredWakes;
        }
        if (static_cast<int64_t>(mReady.size()) > mSpinningWorkers + mDeferredWakes) {
            woken = TakeParkedWorker();
        }
    }
    if (woken != nullptr) {
        Unpark(woken);
    }
}

void BeforeBlocking()
{
    if (tDeferredWakeOf != nullptr) {
        tDeferredWakeOf->PayDeferredWake();
    }
}

void TaskExecutorInternals::WaitForIdle()
{
    VARNEL_ASSERT(tCurrentExecutor != this,
                  "WaitForIdle must not be called from a worker of the same executor");
    std::unique_lock lock(mMutex);
    ++mIdleWaiters;
    for (;;) {
        VARNEL_LOG_DEBUG(Loggers::main,
                         "Waiting for idle (tasks: {}, pending tasks: {}, active threads: {})",
                         mReady.size(), mTimed.size(), mActiveCount);
        if (mReady.empty() && mTimed.empty() && mActiveCount == 0) {
            break;
        }
        mIdleCondition.wait(lock);
    }
    --mIdleWaiters;
}

} // namespace Detail

} // namespace Varnel::Tasks
