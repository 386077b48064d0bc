/*
 * Runs endless and short Python loops on a task executor and checks what destroying a
 * PythonTaskManager does to them. The bodies append to one shared Python list under the
 * interpreter lock, and the test thread polls that list to learn how far they have come. The
 * executor is declared outside the manager's scope, so its workers still exist while the manager's
 * destructor cancels and waits. After that scope the list is final and can be compared without
 * waiting.
 */
#include "varnel_python/python_task_manager.h"

#include "varnel_python_testing/python_test_support.h"
#include "test_support/wait.h"
#include "varnel_base/varnel_log.h"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <atomic>

namespace py = pybind11;
using Varnel::Python::Testing::LogCapture;
using Varnel::Python::Testing::StartedManager;

namespace Varnel::Graph {
namespace {

// Task bodies run Python loops that record into a shared list: when each
// started, what ended it, and when they ended.
class PythonTaskManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartedManager();
        py::gil_scoped_acquire gil;
        mEvents = py::list();
    }
    // The fixture's own destructor runs without the lock, so the list has to be released here.
    void TearDown() override
    {
        py::gil_scoped_acquire gil;
        mEvents = py::object();
    }

    // The returned task captures the fixture by pointer, so it must finish before the fixture is
    // destroyed. A Python error is recorded as a pair of name and repr instead of reaching the
    // worker, which is how a cancel becomes visible in the events.
    std::function<void(Tasks::TaskHandle)> Body(std::string name, std::string code)
    {
        return [this, name = std::move(name), code = std::move(code)](Tasks::TaskHandle) {
            py::gil_scoped_acquire gil;
            // Each run gets its own globals, so tasks share nothing but the event list.
            py::dict scope;
            scope["events"] = mEvents;
            scope["name"] = name;
            try {
                py::exec(code, scope);
            } catch (py::error_already_set& error) {
                mEvents.attr("append")(py::make_tuple(name, py::repr(error.value())));
            }
        };
    }

    // Returns a copy as text, so callers can compare it without the lock. A plain name stays as it
    // is, while a pair becomes its Python form, such as "('first', ...)".
    std::vector<std::string> Events()
    {
        py::gil_scoped_acquire gil;
        std::vector<std::string> events;
        for (auto event : mEvents) {
            events.push_back(py::str(event).cast<std::string>());
        }
        return events;
    }

    // The lock is taken anew for each poll and released in between, so the running tasks can make
    // progress.
    bool WaitForEvents(std::size_t count)
    {
        return Varnel::Testing::WaitUntil([&] { return Events().size() >= count; });
    }

    py::object mEvents;  // a list; replaced only with the lock held
};

// The name is recorded before the loop, so its event proves that the task is already running
// Python code. The loop ends only through an exception raised into it from outside.
constexpr const char* kLoopForever = "events.append(name)\nwhile True:\n    pass\n";

TEST_F(PythonTaskManagerTest, DestructionCancelsRunningTasksInSpawnOrder)
{
    // Needs two workers, since neither task ends by itself and the second would otherwise never
    // start.
    Tasks::TaskExecutor executor(2, "python tasks");
    LogCapture log;
    {
        PythonTaskManager manager;
        (void)manager.SpawnCancelablePythonTask(executor, Body("first", kLoopForever));
        // Waiting here before the second spawn fixes the order of the two start events.
        ASSERT_TRUE(WaitForEvents(1));
        (void)manager.SpawnCancelablePythonTask(executor, Body("second", kLoopForever));
        ASSERT_TRUE(WaitForEvents(2));
    }
    const std::vector<std::string> expected = {
        "first", "second", "('first', \"BaseException('python task was cancelled')\")",
        "('second', \"BaseException('python task was cancelled')\")"};
    EXPECT_EQ(Events(), expected);
    EXPECT_TRUE(log.WaitForCount("cancelling python task", 2));
}

// A task that swallows the cancel is waited for until it ends by itself.
TEST_F(PythonTaskManagerTest, DestructionWaitsForATaskThatCatchesTheCancel)
{
    Tasks::TaskExecutor executor(1, "python tasks");
    {
        PythonTaskManager manager;
        (void)manager.SpawnCancelablePythonTask(executor, Body("stubborn", R"(
events.append(name)
try:
    while True:
        pass
except BaseException as e:
    events.append(repr(e))
for _ in range(100000):
    pass
events.append('done')
)"));
        ASSERT_TRUE(WaitForEvents(1));
    }
    // A destructor that returned early would leave "done" out, and a second cancel during the
    // final loop would add an error pair in its place.
    const std::vector<std::string> expected = {
        "stubborn", "BaseException('python task was cancelled')", "done"};
    EXPECT_EQ(Events(), expected);
}

TEST_F(PythonTaskManagerTest, FinishedAndNeverStartedTasksAreNotInterrupted)
{
    Tasks::TaskExecutor executor(1, "python tasks");
    LogCapture log;
    {
        PythonTaskManager manager;
        (void)manager.SpawnCancelablePythonTask(executor, Body("quick", "events.append(name)"));
        ASSERT_TRUE(WaitForEvents(1));
        // The event is recorded before the task has returned, so seeing it is not enough to know
        // that the task has finished.
        executor.WaitForIdle();
        // Cancelled through its kept handle before a worker picked it up: the
        // only worker is busy, so the task never starts.
        std::atomic<bool> release{false};
        executor.RunAsync([&] { Varnel::Testing::WaitUntil([&] { return release.load(); }); },
                                "blocker", 0);
        Tasks::TaskHandle pending =
            manager.SpawnCancelablePythonTask(executor, Body("never", "events.append(name)"));
        pending.CancelTask();
        // Set only after the cancel; the other order could let the worker pick up the task first.
        release = true;
        executor.WaitForIdle();
    }
    EXPECT_EQ(Events(), std::vector<std::string>{"quick"});
    // Lines still on their way would make the absence checked below meaningless.
    FlushLogs(false);
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.find("cancelling python task"), std::string::npos) << line;
    }
}

} // namespace
} // namespace Varnel::Graph
