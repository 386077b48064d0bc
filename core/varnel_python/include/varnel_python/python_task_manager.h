#pragma once

// Runs Python work as one-shot tasks that a cancel interrupts: cancelling a
// running task raises BaseException("python task was cancelled") in the
// worker thread's Python code. Destroying the manager cancels every task that
// has not returned, in spawn order, waiting for each running one to end; it
// must not run on a thread that holds the interpreter lock.

#include "task_executor/task_executor.h"
#include "task_executor/task_handle.h"

#include <functional>
#include <mutex>
#include <vector>

namespace Varnel::Graph {

// Raises the task cancel exception, BaseException("python task was
// cancelled"), asynchronously in the Python code that the thread with Python
// thread id `pythonThreadId` (PyThread_get_thread_ident) runs; it arrives
// between two bytecodes. Logs "cancelling python task". Takes the
// interpreter lock itself; an id that no thread state carries changes nothing.
void RaisePythonTaskCancel(unsigned long pythonThreadId);

class PythonTaskManager {
public:
    PythonTaskManager() = default;
    ~PythonTaskManager();
    PythonTaskManager(const PythonTaskManager&) = delete;
    PythonTaskManager& operator=(const PythonTaskManager&) = delete;

    // Creates and enables a one-shot task on `executor` that calls `function`
    // without the interpreter lock; `function` takes the lock for its Python
    // work. The returned handle may be kept to cancel early, or dropped.
    Tasks::TaskHandle SpawnCancelablePythonTask(
        Tasks::TaskExecutor& executor, std::function<void(Tasks::TaskHandle)> function);

private:
    void RemoveTask(const Tasks::TaskHandle& handle);

    // Guards mTasks only; never held while calling the executor, a task or Python.
    std::mutex mMutex;
    // Tasks whose function has not returned normally, in spawn order.
    std::vector<Tasks::TaskHandle> mTasks;
};

} // namespace Varnel::Graph
