#include "varnel_python/python_task_manager.h"

#include "varnel_base/varnel_log.h"

#include <Python.h>
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <algorithm>

namespace py = pybind11;

namespace Varnel::Graph {

void RaisePythonTaskCancel(unsigned long threadId)
{
    VARNEL_LOG_INFO(Loggers::main, "cancelling python task");
    py::gil_scoped_acquire gil;
#if PY_VERSION_HEX >= 0x030C0000
    py::object exception =
        py::eval("BaseException('python task was cancelled')", py::globals());
#else
    // Before 3.12 an asynchronous exception is raised by type and built when
    // it is caught: this type builds the plain BaseException instance.
    static const py::object* const cancelType = [] {
        py::dict scope;
        py::exec("class PythonTaskCancelled(BaseException):\n"
                 "    def __new__(cls, *args):\n"
                 "        return BaseException('python task was cancelled')\n",
                 scope);
        // Kept for the life of the process: the interpreter is never finalised.
        return new py::object(scope["PythonTaskCancelled"]);
    }();
    const py::object& exception = *cancelType;
#endif
    PyThreadState_SetAsyncExc(threadId, exception.ptr());
}

Tasks::TaskHandle PythonTaskManager::SpawnCancelablePythonTask(
    Tasks::TaskExecutor& executor, std::function<void(Tasks::TaskHandle)> function)
{
    auto body = [this, function = std::move(function)](Tasks::TaskHandle& handle) {
        const unsigned long threadId = PyThread_get_thread_ident();
        auto registration =
            handle.RegisterCancelCallback([threadId] { RaisePythonTaskCancel(threadId); });
        // No exception may leave a task body: a failed function is logged and
        // its handle stays listed until the manager's destruction cancels it.
        try {
            function(Tasks::TaskHandle(handle));
        } catch (const std::exception& error) {
            VARNEL_LOG_ERROR(Loggers::main, "python task failed: {}", error.what());
            return;
        }
        RemoveTask(handle);
    };
    Tasks::TaskHandle handle =
        executor.CreateTask(std::move(body), "Task (CanellablePythonTask)", 0, 0);
    {
        std::lock_guard lock(mMutex);
        mTasks.push_back(handle);
    }
    handle.EnableTask();
    return handle;
}

void PythonTaskManager::RemoveTask(const Tasks::TaskHandle& handle)
{
    std::lock_guard lock(mMutex);
    auto found = std::find(mTasks.begin(), mTasks.end(), handle);
    if (found != mTasks.end()) {
        mTasks.erase(found);
    }
}

PythonTaskManager::~PythonTaskManager()
{
    std::vector<Tasks::TaskHandle> tasks;
    {
        std::lock_guard lock(mMutex);
        tasks.swap(mTasks);
    }
    for (auto& task : tasks) {
        task.CancelTask();
    }
}

} // namespace Varnel::Graph
