/*
 * Checks that a ModuleSpace keeps each extension's modules and search path apart, and that Enter
 * pairs the space object's __enter__ and __exit__ whatever the work does. Enter stores a Python
 * error in the caller's optional and lets other C++ exceptions through. A recording object written
 * in Python shows the order of calls, while spaces from the manager show the separation, also
 * across threads. The remaining tests cover how Python errors are captured as text. Outside Enter
 * the tests hold no lock by default, so they acquire it before they touch Python objects.
 */
#include "varnel_python/module_space.h"

#include "varnel_python_testing/python_test_support.h"
#include "test_support/temp_dir.h"
#include "varnel_base/assertions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <iostream>

#include <fstream>
#include <sstream>
#include <thread>

namespace py = pybind11;
using Varnel::Python::Testing::StartedManager;

namespace Varnel::Python {
namespace {

// A stand-in for the module-space object that records the calls made on it
// and raises where a case asks it to.
constexpr const char* kRecordingSpace = R"(
class RecordingSpace:
    def __init__(self, enter_raises=False, exit_raises=False):
        self.calls = []
        self.path = []
        self.enter_raises = enter_raises
        self.exit_raises = exit_raises
    def __enter__(self):
        self.calls.append('enter')
        if self.enter_raises:
            raise ValueError('enter failed')
    def __exit__(self, *args):
        self.calls.append(('exit',) + args)
        if self.exit_raises:
            raise KeyError('exit failed')
)";

// Defines the class in a scope of its own on each call, so no two recorders share state. The
// caller must hold the interpreter lock.
py::object MakeRecordingSpace(bool enterRaises, bool exitRaises)
{
    py::dict scope;
    py::exec(kRecordingSpace, scope);
    return scope["RecordingSpace"](enterRaises, exitRaises);
}

// Each row says where the recorder or the work fails and what has to be left behind. A failing
// __enter__ means no __exit__ call, and __exit__ gets three None values even after the work
// raised. When work and exit both raise, the first error wins: KeyError('k') from the work is kept
// over KeyError('exit failed').
TEST(ModuleSpaceTest, EnterOutcomes)
{
    StartedManager();
    struct Case {
        const char* name;
        bool enterRaises;
        bool exitRaises;
        std::function<void()> work;
        std::string expectedCalls;
        std::string expectedError;  // empty: none captured
        bool rethrows;
    } cases[] = {
        {"success", false, false, [] {}, "['enter', ('exit', None, None, None)]", "", false},
        {"enter raises", true, false, [] {}, "['enter']", "ValueError('enter failed')", false},
        {"work raises a Python error", false, false, [] { py::exec("raise KeyError('k')"); },
         "['enter', ('exit', None, None, None)]", "KeyError('k')", false},
        {"work throws another exception", false, false,
         [] { throw std::logic_error("native"); }, "['enter', ('exit', None, None, None)]", "",
         true},
        {"exit raises after success", false, true, [] {},
         "['enter', ('exit', None, None, None)]", "KeyError('exit failed')", false},
        {"exit raises after a Python error", false, true, [] { py::exec("raise KeyError('k')"); },
         "['enter', ('exit', None, None, None)]", "KeyError('k')", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the block because it has to outlive the lock taken there.
        py::object recorder;
        {
            py::gil_scoped_acquire gil;
            recorder = MakeRecordingSpace(c.enterRaises, c.exitRaises);
        }
        ModuleSpace space(recorder);
        // A stale result of an earlier run is always cleared.
        std::optional<ExceptionInfo> error = ExceptionInfo();
        bool threw = false;
        try {
            space.Enter(&error, [&](ModuleSpace::Active&) { c.work(); });
        } catch (const std::logic_error&) {
            threw = true;
            // By the time the exception reaches the caller, unwinding must already have released
            // the lock.
            EXPECT_FALSE(PyGILState_Check());
        }
        py::gil_scoped_acquire gil;
        EXPECT_EQ(threw, c.rethrows);
        EXPECT_EQ(py::repr(recorder.attr("calls")).cast<std::string>(), c.expectedCalls);
        EXPECT_EQ(error.has_value(), !c.expectedError.empty());
        if (error) {
            EXPECT_EQ(error->value, c.expectedError);
        }
        // An error left pending would surface in some later, unrelated Python call.
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        // At the end of the iteration the lock is destroyed before the recorder, since it was
        // declared later, so this reference has to be dropped by hand while the lock is still
        // held.
        recorder = py::object();
    }
}

TEST(ModuleSpaceTest, IsCurrentOnlyInsideEnter)
{
    auto& manager = StartedManager();
    ModuleSpace empty{py::object()};
    EXPECT_FALSE(empty.IsCurrent());  // no lock needed
    ModuleSpace space = manager.CreateModuleSpace({});
    bool inside = false;
    std::optional<ExceptionInfo> error;
    space.Enter(&error, [&](ModuleSpace::Active&) { inside = space.IsCurrent(); });
    EXPECT_TRUE(inside);
    // Unlike the empty space above, this one is asked with the lock held.
    py::gil_scoped_acquire gil;
    EXPECT_FALSE(space.IsCurrent());
}

// Releasing a space frees it and its output callback at once; nothing in it
// may wait for the cycle collector (which the tests switch off here).
TEST(ModuleSpaceTest, ReleasedSpaceFreesItsCallbackWithoutTheCycleCollector)
{
    auto& manager = StartedManager();
    py::object gc;
    {
        py::gil_scoped_acquire gil;
        gc = py::module_::import("gc");
        gc.attr("disable")();
    }
    // Serves only as a reference counter: the test owns one reference and the callback another, so
    // a count of 1 means that the callback is gone.
    auto held = std::make_shared<int>(0);
    {
        ModuleSpace space = manager.CreateModuleSpace([held](const std::string&) { return 0; });
        std::optional<ExceptionInfo> error;
        // Puts the space to use before its release, so that state left by entering it and adding a
        // path is covered as well.
        space.Enter(&error, [](ModuleSpace::Active& active) { active.AddPath("/nonexistent"); });
        EXPECT_FALSE(error.has_value());
    }
    // Read before the collector is switched on again, because a collection could free a leftover
    // cycle and hide it from the count.
    const long users = held.use_count();
    {
        py::gil_scoped_acquire gil;
        gc.attr("enable")();
        // Released under the lock, since the variable itself is destroyed after the lock has been
        // given back.
        gc = py::object();
    }
    EXPECT_EQ(users, 1);
}

// Writes to stderr because that is the output EXPECT_DEATH matches its pattern against.
void PrintAssertion(const AssertionInfo& info)
{
    std::cerr << info.text << std::endl;
}

TEST(ModuleSpaceDeathTest, PreconditionsAreAssertions)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe child runs this test from the top, so the callback is installed there too
    // before the statement that dies.
    SetAssertionCallback(&PrintAssertion);
    EXPECT_DEATH(
        {
            ModuleSpace empty{py::object()};
            std::optional<ExceptionInfo> error;
            empty.Enter(&error, [](ModuleSpace::Active&) {});
        },
        "Assert: mModuleSpaceObject");
    // The Active object is built by hand without Enter, so the space is not current. The lock is
    // held, which leaves that as the condition that fails.
    EXPECT_DEATH(
        {
            ModuleSpace space = StartedManager().CreateModuleSpace({});
            ModuleSpace::Active active(space);
            py::gil_scoped_acquire gil;
            active.AddPath("/tmp");
        },
        "Assert: mModuleSpace.IsCurrent\\(\\)");
}

void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Python imports it.
    std::ofstream(path) << text;
}

// Two extensions with a module of the same name each get their own.
TEST(ModuleSpaceTest, SpacesKeepTheirOwnModules)
{
    auto& manager = StartedManager();
    Varnel::Testing::TempDir first;
    Varnel::Testing::TempDir second;
    WriteFile(first.Path() / "helper.py", "NAME = 'first'\n");
    WriteFile(second.Path() / "helper.py", "NAME = 'second'\n");
    WriteFile(first.Path() / "ext.py", "import helper\n");

    ModuleSpace spaceA = manager.CreateModuleSpace({});
    ModuleSpace spaceB = manager.CreateModuleSpace({});
    std::optional<ExceptionInfo> error;
    std::string loaded;
    spaceA.Enter(&error, [&](ModuleSpace::Active& active) {
        // No path is added here: ext.py can import helper only because LoadModule makes the
        // directory of the loaded file searchable.
        py::module_ ext = active.LoadModule(first.Path() / "ext.py");
        loaded = ext.attr("helper").attr("NAME").cast<std::string>();
    });
    ASSERT_FALSE(error) << error->value;
    EXPECT_EQ(loaded, "first");

    spaceB.Enter(&error, [&](ModuleSpace::Active& active) {
        active.AddPath(second.Path());
        // If both spaces shared one module table, this import would find the helper already loaded
        // for the first space and give "first".
        loaded = py::module_::import("helper").attr("NAME").cast<std::string>();
    });
    ASSERT_FALSE(error) << error->value;
    EXPECT_EQ(loaded, "second");

    // Re-entering finds the space's earlier module, also when entered twice.
    spaceA.Enter(&error, [&](ModuleSpace::Active&) {
        // Enter clears the result it is given, so the nested call gets one of its own and leaves
        // the outer result alone.
        std::optional<ExceptionInfo> inner;
        spaceA.Enter(&inner, [&](ModuleSpace::Active&) {
            loaded = py::module_::import("helper").attr("NAME").cast<std::string>();
        });
        ASSERT_FALSE(inner) << inner->value;
        // Runs after the inner Enter has ended. The import works only if leaving the inner level
        // keeps the space's modules in place for the outer one, which gives "first/first".
        loaded += "/" + py::module_::import("helper").attr("NAME").cast<std::string>();
    });
    ASSERT_FALSE(error) << error->value;
    EXPECT_EQ(loaded, "first/first");

    // Outside every space the extension's module is not visible.
    py::gil_scoped_acquire gil;
    EXPECT_FALSE(py::module_::import("sys").attr("modules").contains("helper"));
}

// Two threads enter their own spaces 20 times each. Directory, result and error are indexed by
// thread, so they share no C++ data, and a mix-up can come only from the interpreter state that
// the spaces have to keep apart.
TEST(ModuleSpaceTest, SpacesStayApartAcrossThreads)
{
    auto& manager = StartedManager();
    Varnel::Testing::TempDir dirs[2];
    ModuleSpace spaces[2] = {manager.CreateModuleSpace({}), manager.CreateModuleSpace({})};
    std::string seen[2];
    std::optional<ExceptionInfo> errors[2];
    for (int i = 0; i < 2; ++i) {
        WriteFile(dirs[i].Path() / "helper.py", "NAME = " + std::to_string(i) + "\n");
    }
    auto run = [&](int i) {
        for (int round = 0; round < 20; ++round) {
            spaces[i].Enter(&errors[i], [&](ModuleSpace::Active& active) {
                // Added in the first round only; later rounds depend on what the space keeps
                // between entries.
                if (round == 0) {
                    active.AddPath(dirs[i].Path());
                }
                // Loops long enough for the interpreter to switch threads.
                py::exec("import helper\nfor _ in range(20000): pass\nimport helper as again\n"
                         "assert helper is again");
                // NAME is an int here, so it goes through str before it is appended. One digit is
                // added per round, and a single import from the wrong space would show up in the
                // string.
                seen[i] += py::str(py::module_::import("helper").attr("NAME")).cast<std::string>();
            });
            // Stops at the first error, because the next Enter would clear it.
            if (errors[i]) {
                return;
            }
        }
    };
    std::thread a(run, 0);
    std::thread b(run, 1);
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(errors[i]) << errors[i]->value;
        // Thread 0 must have collected twenty "0" characters and thread 1 twenty "1" characters.
        EXPECT_EQ(seen[i], std::string(20, static_cast<char>('0' + i)));
    }
}

TEST(ModuleSpaceTest, LoadModuleFailureKeepsTheDirectory)
{
    auto& manager = StartedManager();
    ModuleSpace space = manager.CreateModuleSpace({});
    std::optional<ExceptionInfo> error;
    std::vector<std::string> path;
    space.Enter(&error, [&](ModuleSpace::Active& active) {
        try {
            active.LoadModule("/nonexistent/dir/missing_module.py");
        } catch (py::error_already_set& e) {
            EXPECT_TRUE(e.matches(PyExc_ModuleNotFoundError));
            // Read while still inside the space, where sys.path is the list that LoadModule
            // changed.
            path = py::module_::import("sys").attr("path").cast<std::vector<std::string>>();
            // Passed on so that Enter captures it; swallowing it here would leave the result
            // empty.
            throw;
        }
    });
    ASSERT_TRUE(error);
    EXPECT_THAT(error->value, ::testing::StartsWith("ModuleNotFoundError("));
    ASSERT_FALSE(path.empty());
    // The directory goes to the front of the path before the import is tried, and stays there when
    // the import fails.
    EXPECT_EQ(path.front(), "/nonexistent/dir");
}

// Python errors as captured text.
TEST(ExceptionInfoTest, CapturesReprAndTraceback)
{
    StartedManager();
    py::gil_scoped_acquire gil;
    py::dict scope;
    py::exec("def inner():\n    raise KeyError('key')\ndef outer():\n    inner()\n", scope);
    try {
        scope["outer"]();
        FAIL() << "no error";
    } catch (py::error_already_set& error) {
        ExceptionInfo info(error);
        EXPECT_EQ(info.value, "KeyError('key')");
        // Only the two Python functions have frames; the native call to outer adds none. The
        // outermost comes first.
        ASSERT_EQ(info.traceback.size(), 2u);
        EXPECT_THAT(info.traceback[0], ::testing::HasSubstr("in outer"));
        EXPECT_THAT(info.traceback[1], ::testing::HasSubstr("in inner"));
        std::ostringstream text;
        text << info;
        // The stream form is the value and a newline, then the traceback entries, which bring
        // their own line ends.
        EXPECT_EQ(text.str(), "KeyError('key')\n" + info.traceback[0] + info.traceback[1]);
    }

    // An exception whose repr raises gives an empty capture.
    py::exec("class Bad(Exception):\n    def __repr__(self):\n        raise RuntimeError()\n",
             scope);
    // Leaves the error pending in the interpreter, as a failing C API call would, for
    // TakePendingException to pick up.
    PyErr_SetObject(scope["Bad"].ptr(), scope["Bad"]().ptr());
    auto pending = TakePendingException();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->value, "");
    EXPECT_TRUE(pending->traceback.empty());
    // Neither the error that was taken nor the RuntimeError raised by its repr may stay pending.
    EXPECT_EQ(PyErr_Occurred(), nullptr);

    // An error set from native code has no traceback.
    PyErr_SetString(PyExc_ValueError, "native");
    pending = TakePendingException();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->value, "ValueError('native')");
    EXPECT_TRUE(pending->traceback.empty());
    std::ostringstream text;
    text << *pending;
    EXPECT_EQ(text.str(), "ValueError('native')\n");
    // The earlier call has cleared the error, so there is nothing left to take.
    EXPECT_FALSE(TakePendingException());
    EXPECT_THROW(ThrowExceptionInfo(*pending), std::runtime_error);
}

TEST(ExceptionInfoTest, ImportFromPath)
{
    StartedManager();
    py::gil_scoped_acquire gil;
    // Compares pointers, since the result has to be the very same object and not merely an equal
    // one.
    EXPECT_EQ(ImportFromPath("os.path.join").ptr(),
              py::module_::import("os.path").attr("join").ptr());
    try {
        (void)ImportFromPath("Class");
        FAIL();
    } catch (const std::runtime_error& error) {
        // Without a dot there is no module part to import, so this is a native runtime_error and
        // not a Python error.
        EXPECT_STREQ(error.what(), "invalid import path");
    }
    struct Case {
        const char* path;
        PyObject* type;
    } cases[] = {{"os.no_such_attribute", PyExc_AttributeError},
                 {"no_such_module.thing", PyExc_ModuleNotFoundError},
                 {"os.", PyExc_AttributeError}};
    // A missing module and a missing attribute keep their own Python error types. The path "os."
    // has a dot and so is not rejected as invalid; its empty attribute name then fails the lookup.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            (void)ImportFromPath(c.path);
            ADD_FAILURE() << "no error";
        } catch (py::error_already_set& error) {
            EXPECT_TRUE(error.matches(c.type));
        }
        EXPECT_EQ(PyErr_Occurred(), nullptr);
    }
}

} // namespace
} // namespace Varnel::Python
