/*
 * Checks how the embedded interpreter finds its home, starts once per process and is then shared.
 * Tests that need Python call StartedManager first and take the interpreter lock themselves,
 * because start-up leaves it free. A failed start-up cannot be undone within a process, so that
 * case runs in a child process that judges itself and answers with its exit code.
 */
#include "varnel_python/manager.h"

#include "varnel_python_testing/python_test_support.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "varnel_base/utilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <iostream>

namespace py = pybind11;
using Varnel::Python::Testing::LogCapture;
using Varnel::Python::Testing::StartedManager;

namespace Varnel::Python {
namespace {

TEST(PythonHomeTest, EmptyOrUnsetVariableMeansPythonlibsBesideTheExecutable)
{
    const auto beside =
        std::filesystem::path(Utilities::GetRunningProcessPath()).parent_path() / "pythonlibs";
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::filesystem::path expected;
    } cases[] = {
        {"unset", std::nullopt, beside},
        {"empty", std::string(), beside},
        {"set", std::string("/opt/home"), "/opt/home"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one iteration, so that the value of one case does not reach the next.
        Varnel::Testing::ScopedEnv env("VARNEL_PYTHONHOME", c.value);
        EXPECT_EQ(GetPythonHome(), c.expected);
    }
}

// A home without the varnel package fails at start-up; every construction
// reports the same captured error and nothing is retried. Runs in a process of
// its own, since a process starts the interpreter only once.
TEST(PythonManagerDeathTest, FailedStartUpIsReportedAtEveryConstruction)
{
    // The threadsafe style starts the test binary again for the child instead of only forking, so
    // the child has no interpreter left over from earlier tests. It runs this test from the top
    // and therefore sets up its own home and variable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Varnel::Testing::TempDir home;
    Varnel::Testing::ScopedEnv env("VARNEL_PYTHONHOME", home.Path().string());
    // The child exits with 0 only if both constructions threw the expected text and the log line
    // appeared twice. Both texts go to stderr to help when it does not.
    EXPECT_EXIT(
        {
            LogCapture log;
            std::string first;
            std::string second;
            try {
                PythonManager manager;
            } catch (const std::runtime_error& error) {
                first = error.what();
            }
            try {
                PythonManager manager;
            } catch (const std::runtime_error& error) {
                second = error.what();
            }
            const std::string expected =
                "ModuleNotFoundError(\"No module named 'varnel'\")\n";
            bool logged = log.WaitForCount("Error initializing PythonManager: " + expected, 2);
            std::cerr << "first=" << first << " second=" << second;
            std::exit(first == expected && second == expected && logged ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PythonManagerTest, LaterConstructionsOnlyLog)
{
    // Started before the capture begins, so that a first start-up does not add its own line to the
    // two counted below.
    StartedManager();
    LogCapture log;
    {
        // Destroyed before the third is built, which shows that ending one manager object does not
        // disturb the next construction.
        PythonManager second;
    }
    PythonManager third;
    ASSERT_TRUE(log.WaitForCount("Initializing PythonManager", 2));
    for (const auto& line : log.Lines()) {
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("Error initializing")));
    }
}

TEST(PythonManagerTest, SearchPathStartsWithTheHomesThreeEntries)
{
    StartedManager();
    py::gil_scoped_acquire gil;
    auto path = py::module_::import("sys").attr("path").cast<std::vector<std::string>>();
    const std::filesystem::path home = GetPythonHome();
    // Guards the three index accesses below against a shorter list.
    ASSERT_GE(path.size(), 3u);
    EXPECT_EQ(path[0], (home / "python311.zip").string());
    EXPECT_EQ(path[1], (home / "lib" / "site-packages").string());
    EXPECT_EQ(path[2], (home / "DLLs").string());
    // The built-in imports ran: NumPy is loaded.
    EXPECT_TRUE(py::module_::import("sys").attr("modules").contains("numpy"));
}

TEST(PythonManagerTest, StartUpLeavesTheLockFreeForOtherThreads)
{
    StartedManager();
    // If start-up kept the lock on this thread, the thread below would block in its acquire while
    // join waits for it, and the test would hang.
    EXPECT_FALSE(PyGILState_Check());
    int result = 0;
    std::thread([&] {
        py::gil_scoped_acquire gil;
        result = py::eval("6 * 7").cast<int>();
    }).join();
    EXPECT_EQ(result, 42);
}

TEST(PythonManagerTest, OutputCallbackReceivesPrintsAndReturnsItsResult)
{
    auto& manager = StartedManager();
    std::string received;
    // A real write returns a count of characters, so the negative result can only have come from
    // this callback. The text is appended because print may call write several times for one line.
    ModuleSpace space = manager.CreateModuleSpace([&](const std::string& text) {
        received += text;
        return -7;
    });
    std::optional<ExceptionInfo> error;
    int written = 0;
    space.Enter(&error, [&](ModuleSpace::Active&) {
        py::exec("print('hello', 3)");
        written = py::eval("__import__('sys').stdout.write('x')").cast<int>();
    });
    ASSERT_FALSE(error) << error->value;
    EXPECT_EQ(received, "hello 3\nx");
    EXPECT_EQ(written, -7);
}

TEST(PythonManagerTest, CreateModuleSpaceWorksWhileTheLockIsHeld)
{
    auto& manager = StartedManager();
    // Held before the space is created, so both its creation and its destruction happen on a
    // thread that already owns the lock.
    py::gil_scoped_acquire gil;
    {
        ModuleSpace space = manager.CreateModuleSpace({});
        EXPECT_TRUE(PyGILState_Check());
    }
    // Checked again after the space is gone, because its destructor must not give away a lock that
    // the caller still holds.
    EXPECT_TRUE(PyGILState_Check());
}

} // namespace
} // namespace Varnel::Python
