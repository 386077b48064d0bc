/*
 * Implements a task as a small state machine behind shared handles. Enabling a Disabled task
 * prepares an entry under the task's lock and posts it to the executor after unlocking; when a
 * worker fires the entry, the status is checked again before the body runs. A repeating task
 * prepares its next entry as each run ends. Disabling only changes the status, whereas cancelling
 * is final and waits for a run on another thread to finish.
 */
#include "task_executor/task_handle.h"

#include "task_executor/task_executor.h"
#include "task_internals.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace Varnel::Tasks {

std::string_view StatusName(Status status)
{
    switch (status) {
    case Status::Disabled:
        return "Disabled";
    case Status::Waiting:
        return "Waiting";
    case Status::WaitingDisabled:
        return "WaitingDisabled";
    case Status::Running:
        return "Running";
    case Status::RunningDisabled:
        return "RunningDisabled";
    case Status::Cancelled:
        return "Cancelled";
    }
    return "Unknown";
}

TaskHandle::TaskHandle(std::shared_ptr<Detail::TaskHandleInternals> internals)
    : mInternals(std::move(internals))
{
}

bool TaskHandle::Valid() const
{
    return mInternals != nullptr;
}

void TaskHandle::EnableTask()
{
    if (mInternals) {
        mInternals->EnableTask();
    }
}

void TaskHandle::DisableTask()
{
    if (mInternals) {
        mInternals->DisableTask();
    }
}

void TaskHandle::CancelTask()
{
    if (mInternals) {
        mInternals->CancelTask();
    }
}

Graph::RegistrationHandle TaskHandle::RegisterCancelCallback(std::function<void()> callback)
{
    // Unlike the other forwarding methods, this one has no fallback for an empty handle.
    VARNEL_ASSERT(Valid());
    return mInternals->RegisterCancelCallback(std::move(callback));
}

Status TaskHandle::GetStatus() const
{
    // An empty handle reads as Disabled, like a task that was never enabled.
    return mInternals ? mInternals->GetStatus() : Status::Disabled;
}

bool TaskHandle::IsRunningOnCurrentThread() const
{
    return mInternals && mInternals->IsRunningOnCurrentThread();
}

namespace Detail {

namespace {

// delay x 1000 without overflowing for absurd delays.
int64_t MicrosecondsToNanoseconds(int64_t microseconds)
{
    // The largest delay that survives the multiplication is 9,223,372,036,854,775 microseconds;
    // larger ones are cut to it.
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000;
    return std::min(microseconds, kLimit) * 1000;
}

int64_t SaturatingAdd(int64_t base, int64_t offset)
{
    // Compares by subtraction so the test itself cannot overflow. The largest converted delay
    // leaves 807 ns of room, so a base of 808 already saturates.
    if (offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) {
        return std::numeric_limits<int64_t>::max();
    }
    return base + offset;
}

} // namespace

// The delay counts from construction, not from enabling: a task with a 100 us delay that is first
// enabled 150 us after creation is due at once.
TaskHandleInternals::TaskHandleInternals(std::function<void(TaskHandle&)> body,
                                         std::weak_ptr<TaskExecutorInternals> executor,
                                         TaskOptions options)
    : mFunc(std::move(body))
    , mExecutor(std::move(executor))
    , mBaseTime(SteadyNowNanoseconds())
    , mCancelCallbacks(
          std::make_shared<Graph::Detail::CallbackProviderImplementation<std::function<void()>>>())
    , mOptions(options)
{
}

TaskHandleInternals::~TaskHandleInternals()
{
    // Read without the lock because no owner is left. A queued entry owns the task, so Waiting
    // here means its entry was destroyed without firing.
    if (mStatus != Status::Disabled && mStatus != Status::Cancelled) {
        VARNEL_LOG_ERROR(Loggers::main, "task handle destroyed that was not canceled or disabled: {}",
                         StatusName(mStatus));
    }
}

TaskHandleInternals::PendingEntry TaskHandleInternals::PrepareEntry(bool fromOwnRun)
{
    PendingEntry entry;
    entry.mExecutor = mExecutor.lock();
    if (!entry.mExecutor) {
        return entry;
    }
    // The entry owns the task, so the task still runs after every handle is dropped. The task
    // refers to the executor only weakly, which avoids an ownership cycle.
    entry.mBody = [self = shared_from_this()] {
        TaskHandle handle(self);
        self->RunTask(handle);
    };
    entry.mFromOwnRun = fromOwnRun;
    if (mOptions.mDelayMicroseconds >= 1) {
        entry.mDeadline =
            SaturatingAdd(mBaseTime, MicrosecondsToNanoseconds(mOptions.mDelayMicroseconds));
        // Scheduling from the previous deadline avoids drift, and taking the later of it and now
        // prevents a burst of catch-up runs. With a 100 us delay and a base of 200 us, a run
        // ending at 230 gets deadline 300 and the base becomes 300. If it ends at 350 instead,
        // deadline 300 is already due, but the base becomes 350 and the following deadline is 450.
        mBaseTime = std::max(entry.mDeadline, SteadyNowNanoseconds());
    }
    return entry;
}

void TaskHandleInternals::Post(PendingEntry entry) const
{
    if (!entry.mExecutor) {
        return;
    }
    // The status already says Waiting, so nothing else posts an entry of this
    // task meanwhile; a DisableTask or CancelTask in between is seen when the
    // entry fires.
    if (entry.mDeadline == 0) {
        entry.mExecutor->PushReady(std::move(entry.mBody), mOptions.mName, mOptions.mPriority,
                                   entry.mFromOwnRun);
    } else {
        entry.mExecutor->PushTimed(std::move(entry.mBody), entry.mDeadline, mOptions.mName,
                                   mOptions.mPriority);
    }
}

void TaskHandleInternals::RunTask(TaskHandle& handle)
{
    {
        std::lock_guard lock(mMutex);
        switch (mStatus) {
        case Status::Waiting:
            mStatus = Status::Running;
            mBodyRunning = true;
            mRunningThread = std::this_thread::get_id();
            break;
        // DisableTask leaves the entry queued, so the entry completes the disabling when it fires.
        // Only from then on does EnableTask need to post a new one.
        case Status::WaitingDisabled:
            mStatus = Status::Disabled;
            return;
        default:
            // Cancelled, or a stale entry.
            return;
        }
    }

    // Called unlocked so the body can use its own handle. mBodyRunning keeps CancelTask from
    // moving mFunc away meanwhile.
    mFunc(handle);

    // The body of a finished one-shot or cancelled task is destroyed after the
    // lock is released: its destructor may use this task or the executor.
    std::function<void(TaskHandle&)> finished;
    PendingEntry next;
    std::unique_lock lock(mMutex);
    mBodyRunning = false;
    mRunningThread = std::thread::id{};
    switch (mStatus) {
    case Status::Running:
        if (mOptions.mRepeat) {
            mStatus = Status::Waiting;
            next = PrepareEntry(true);
        } else {
            mStatus = Status::Disabled;
            finished = std::move(mFunc);
            mFunc = nullptr;
        }
        break;
    case Status::RunningDisabled:
        mStatus = Status::Disabled;
        // A repeating task keeps its body so that it can be enabled again; a one-shot has used up
        // its only run.
        if (!mOptions.mRepeat) {
            finished = std::move(mFunc);
            mFunc = nullptr;
        }
        break;
    case Status::Cancelled:
        finished = std::move(mFunc);
        mFunc = nullptr;
        if (mCancelWaiters > 0) {
            mRunEnded.notify_all();
        }
        break;
    // During a run, enabling and disabling only switch between Running and RunningDisabled, and
    // cancelling sets Cancelled, so no other status is expected.
    default:
        VARNEL_FAIL("Task in status {} at the end of a run", StatusName(mStatus));
    }
    lock.unlock();
    Post(std::move(next));
}

void TaskHandleInternals::EnableTask()
{
    PendingEntry entry;
    std::unique_lock lock(mMutex);
    // Cancelling clears mFunc too, so the status is tested first to let a cancelled task through.
    VARNEL_ASSERT(mStatus == Status::Cancelled || mFunc != nullptr,
                  "Cannot enable a task that has finished running and is not repeatable, however "
                  "we silently ignore enabling a canceled task.");
    switch (mStatus) {
    case Status::Disabled:
        mStatus = Status::Waiting;
        entry = PrepareEntry(false);
        break;
    case Status::WaitingDisabled:
        // The earlier entry is still queued, so posting another would make the task fire twice. A
        // delayed task keeps its original deadline.
        mStatus = Status::Waiting;
        break;
    case Status::RunningDisabled:
        // Takes back a disable made during this run. A repeating task is then queued again when
        // the run ends; a one-shot still finishes.
        mStatus = Status::Running;
        break;
    case Status::Waiting:
    case Status::Running:
    case Status::Cancelled:
        break;
    }
    lock.unlock();
    Post(std::move(entry));
}

// Does not wait for a running body. A queued entry stays in the executor and keeps WaitForIdle
// waiting until it fires.
void TaskHandleInternals::DisableTask()
{
    std::lock_guard lock(mMutex);
    if (mStatus == Status::Waiting) {
        mStatus = Status::WaitingDisabled;
    } else if (mStatus == Status::Running) {
        mStatus = Status::RunningDisabled;
    }
}

void TaskHandleInternals::CancelTask()
{
    {
        std::lock_guard lock(mMutex);
        // Set before the callbacks and the wait: no transition leaves Cancelled, so no new run can
        // start after this.
        mStatus = Status::Cancelled;
    }

    // Before any waiting, so a callback can make a running body return early.
    mCancelCallbacks->InvokeCallbacks();

    std::function<void(TaskHandle&)> cancelled;
    std::unique_lock lock(mMutex);
    // Waiting for a run on the calling thread would deadlock, so a body that cancels its own task
    // skips the wait.
    if (mBodyRunning && mRunningThread != std::this_thread::get_id()) {
        ++mCancelWaiters;
        mRunEnded.wait(lock, [this] { return !mBodyRunning; });
        --mCancelWaiters;
    }
    // A body cancelling its own task is still running: the end of its run
    // destroys it.
    if (!mBodyRunning) {
        // Moved out under the lock but destroyed after unlocking, since the destructor of a
        // captured object may call back into this task. If the ended run or another canceller
        // already took the body, this moves an empty function.
        cancelled = std::move(mFunc);
        mFunc = nullptr;
    }
    lock.unlock();
}

Graph::RegistrationHandle TaskHandleInternals::RegisterCancelCallback(std::function<void()> callback)
{
    return mCancelCallbacks->RegisterCallback(std::move(callback));
}

Status TaskHandleInternals::GetStatus() const
{
    // The result is a snapshot; another thread may change the status as soon as the lock is
    // released.
    std::lock_guard lock(mMutex);
    return mStatus;
}

bool TaskHandleInternals::IsRunningOnCurrentThread() const
{
    std::lock_guard lock(mMutex);
    return mBodyRunning && mRunningThread == std::this_thread::get_id();
}

} // namespace Detail

} // namespace Varnel::Tasks
