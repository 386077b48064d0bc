#pragma once

#include "graph_data/callback_provider.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace Varnel::Tasks {

// Status of a task. Transitions (blank: no change; "fire" is a queued entry of
// the task reaching a worker, "run ends" is the body returning):
//
//   from \ event     | EnableTask            | DisableTask     | CancelTask                | fire                  | run ends
//   -----------------+-----------------------+-----------------+---------------------------+-----------------------+---------------------------------
//   Disabled         | Waiting, entry posted |                 | Cancelled                 | nothing               |
//   Waiting          |                       | WaitingDisabled | Cancelled                 | Running, body called  |
//   WaitingDisabled  | Waiting               |                 | Cancelled                 | Disabled, no call     |
//   Running          |                       | RunningDisabled | Cancelled, caller waits   |                       | repeating: Waiting, entry posted;
//                    |                       |                 |                           |                       | one-shot: Disabled
//   RunningDisabled  | Running               |                 | Cancelled, caller waits   |                       | Disabled
//   Cancelled        | ignored               |                 | callbacks run again       | nothing               | waiting cancellers released
//
// At most one entry of a task is queued or running at any time. A one-shot
// task's body is destroyed when its run ends, and enabling it again is an
// assertion failure.
enum class Status : int32_t {
    Disabled = 0,
    Waiting = 1,
    WaitingDisabled = 2,
    Running = 3,
    RunningDisabled = 4,
    Cancelled = 5,
};

// "Disabled", "Waiting", "WaitingDisabled", "Running", "RunningDisabled",
// "Cancelled".
std::string_view StatusName(Status status);

struct TaskOptions {
    int32_t mPriority = 0;
    // Below 1: every run is queued as ready at once; otherwise runs are spaced
    // this far apart, counted from the task's creation.
    int64_t mDelayMicroseconds = 0;
    bool mRepeat = false;
    // For identification only; not owned (callers pass string literals).
    const char* mName = nullptr;
};

namespace Detail {
class TaskHandleInternals;
} // namespace Detail

// A shared reference to one task of a TaskExecutor. Copies refer to the same
// task. A queued or running task stays alive without handles; a dropped
// enabled repeating task keeps running until cancelled or until its executor
// goes away. Every operation may be called from any thread; on an empty handle
// they do nothing (except RegisterCancelCallback).
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<Detail::TaskHandleInternals> internals);

    bool Valid() const;

    // Queues the task (Disabled), or undoes a DisableTask. Ignored on a
    // cancelled task. Enabling a one-shot task that has already run is an
    // assertion failure.
    void EnableTask();
    // Stops the task after its current run, or stops a queued entry from
    // running the body. A running body is never interrupted; a body may
    // disable its own task.
    void DisableTask();
    // Marks the task cancelled, then runs its cancel callbacks on the calling
    // thread (on every call), then, when the body is running on another
    // thread, waits until that run returns. Afterwards the body is not running
    // and never runs again. Called from the task's own body it does not wait:
    // the run completes and the task ends.
    void CancelTask();

    // Registers a callback that CancelTask runs; it stays registered while the
    // returned handle lives. The handle must be valid (asserted). Throws
    // std::runtime_error "Cannot register a nullptr function" for an empty
    // callback. The registry's rules are those of Graph::CallbackProvider.
    Graph::RegistrationHandle RegisterCancelCallback(std::function<void()> callback);

    // Disabled for an empty handle.
    Status GetStatus() const;

    // True when the calling thread is running this task's body right now.
    bool IsRunningOnCurrentThread() const;

    friend bool operator==(const TaskHandle& left, const TaskHandle& right)
    {
        return left.mInternals == right.mInternals;
    }

private:
    std::shared_ptr<Detail::TaskHandleInternals> mInternals;
};

} // namespace Varnel::Tasks
