#pragma once

#include "task_executor/task_handle.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Varnel::Tasks {

namespace Detail {
class TaskExecutorInternals;
} // namespace Detail

// The current std::chrono::steady_clock reading in nanoseconds: the time base
// of RunAt deadlines.
int64_t SteadyNowNanoseconds();

// A named pool of worker threads (every worker carries the executor's name)
// running one-off functions and tasks. Scheduling is a heap of timed entries
// ordered by deadline and a ready heap ordered by priority, then by the order
// of scheduling (first in, first out at equal priority). A worker that runs
// out of entries polls for new ones for a few tens of microseconds before it
// sleeps (at most two at a time); a new entry wakes a sleeping worker (the
// one that went to sleep last) only when no polling worker, nor the worker
// whose repeating task posted it, will take it. A body that queues a ready
// entry (a message for the next node of a chain) wakes no one for the first
// such entry while a guard sleeps: its worker takes the entry once the body
// returns, or the guard, a sleeping worker that looks every 200 us while
// bodies do this, takes it first. A body that then sleeps on a Completion or
// a WakeFlag wakes a worker for the entry before it sleeps; one that waits
// otherwise gets its entry run at most that much later than with a wake-up.
// While timed entries exist, one sleeping worker waits for the earliest
// deadline.
//
// Owned through std::shared_ptr by the task executor provider. All members may
// be called from any thread. The destructor stops the workers after their
// running bodies return and joins them; entries still queued are dropped
// without running. Bodies must not let exceptions escape (that ends the
// process).
class TaskExecutor {
public:
    // Worker count from VARNEL_THREAD_COUNT when it holds a number of at least
    // 1 (read as std::stoi reads it), else one per hardware thread; a value
    // that is not such a number is logged as a warning and ignored.
    explicit TaskExecutor(std::string name);
    // threadCount must be at least 1 (asserted).
    TaskExecutor(std::size_t threadCount, std::string name);
    ~TaskExecutor();

    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;

    // A one-shot task, Disabled: nothing runs until EnableTask. The body gets
    // a handle on its own task. `name` is kept by pointer.
    TaskHandle CreateTask(std::function<void(TaskHandle&)> body, const char* name, int priority,
                          int64_t delayMicroseconds);
    // The same, running again `delayMicroseconds` after each deadline while
    // enabled (at once when a run ends past its next deadline; never a burst
    // of catch-up runs).
    TaskHandle CreateRepeatingTask(std::function<void(TaskHandle&)> body, const char* name,
                                   int priority, int64_t delayMicroseconds);

    // Queues `fn` as ready; an empty function is ignored.
    void RunAsync(std::function<void()> fn, const char* name, int priority);
    // Queues `fn` for an absolute steady-clock deadline (SteadyNowNanoseconds
    // plus a delay); an empty function is ignored.
    void RunAt(std::function<void()> fn, int64_t deadlineNs, const char* name, int priority);

    // Blocks until both heaps are empty and no worker runs a body. Must not be
    // called from a worker of this executor (asserted). Never returns while an
    // enabled repeating task exists.
    void WaitForIdle();

    const std::string& Name() const;
    std::size_t ThreadCount() const;

private:
    std::shared_ptr<Detail::TaskExecutorInternals> mInternals;
};

} // namespace Varnel::Tasks
