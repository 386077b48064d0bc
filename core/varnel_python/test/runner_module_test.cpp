/*
 * Calls run_measurement directly with Python objects and checks its C-style contract: 0 comes with
 * a pending Python error, any other result with none. InSpace supplies the entered module space
 * and fails the test if a Python error escapes the body. The measurers and their checks come from
 * runner_cases.py, while the other tests look at the traceback of a failure and at how the module
 * is registered.
 */
#include "varnel_python/runner_module.h"

#include "varnel_python_testing/python_test_support.h"

#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include <Python.h>

#include <filesystem>
#include <optional>
#include <string>

namespace py = pybind11;
using Varnel::Python::Testing::StartedManager;

namespace Varnel::Python {
namespace {

// The ASSERT returns only from this helper, so a test must not put work after the call that relies
// on success.
template <typename Body> void InSpace(Body&& body)
{
    ModuleSpace space = StartedManager().CreateModuleSpace({});
    std::optional<ExceptionInfo> error;
    space.Enter(&error, [&](ModuleSpace::Active& active) { body(active); });
    ASSERT_FALSE(error) << error->value;
}

TEST(RunnerModuleTest, PythonMeasurerTable)
{
    InSpace([](ModuleSpace::Active& active) {
        py::module_ cases =
            active.LoadModule(std::filesystem::path(VARNEL_TEST_PYTHON_DIR) / "runner_cases.py");
        for (py::handle entry : cases.attr("CASES")) {
            auto row = entry.cast<py::tuple>();
            std::string name = py::str(row[0]);
            SCOPED_TRACE(name);
            // A row holds a name, a factory and a check. The tuple from the factory owns the three
            // arguments and keeps them alive while raw pointers to them are passed on.
            auto made = row[1]().cast<py::tuple>();
            const int result = run_measurement(made[0].ptr(), made[1].ptr(), made[2].ptr());
            py::object raised = py::none();
            if (result == 0) {
                EXPECT_TRUE(PyErr_Occurred());
                // Building error_already_set takes the pending error and clears it, so the check
                // below can call into Python normally.
                raised = py::error_already_set().value();
            } else {
                EXPECT_FALSE(PyErr_Occurred());
            }
            // The check also gets the first argument back, so it can inspect what the run did to
            // that object. None means that the case passed.
            py::object failure = row[2](made[0], result, raised);
            if (!failure.is_none()) {
                ADD_FAILURE() << name << ": " << py::str(failure).cast<std::string>();
            }
        }
    });
}

TEST(RunnerModuleTest, FailureNamesTheStepInItsTraceback)
{
    InSpace([](ModuleSpace::Active&) {
        py::object notAMeasurer = py::int_(1);
        py::list names;
        ASSERT_EQ(run_measurement(notAMeasurer.ptr(), notAMeasurer.ptr(), names.ptr()), 0);
        // Takes over the error that the failed call left pending, together with its traceback.
        py::error_already_set error;
        py::list entries = py::module_::import("traceback").attr("extract_tb")(error.trace());
        ASSERT_FALSE(entries.empty());
        // Traceback entries run from the outermost call to the innermost, so the last one names
        // the place of the failure.
        py::object last = entries[entries.size() - 1];
        EXPECT_EQ(py::str(last.attr("name")).cast<std::string>(),
                  "varnel.measurements.runner.run_measurement");
        EXPECT_EQ(py::str(last.attr("filename")).cast<std::string>(),
                  "varnel/measurements/runner");
        // The line is part of what the traceback reports, so a change to the reported position has
        // to be made here as well.
        EXPECT_EQ(last.attr("lineno").cast<int>(), 25);
    });
}

TEST(RunnerModuleTest, ModuleHasTwoNamesAndRefusesReinitialisation)
{
    InSpace([](ModuleSpace::Active&) {
        py::dict modules = py::module_::import("sys").attr("modules");
        py::object runner = modules["varnel.measurements._runner"];
        // Both names must lead to one object; two separate modules would each carry their own
        // state.
        EXPECT_TRUE(runner.is(modules["varnel.measurements.runner"]));
        // Two classes share the name AnalogMeasurer, so the runner keeps them under separate
        // names, one from each package module.
        EXPECT_TRUE(runner.attr("AnalogMeasurerV1")
                        .is(py::module_::import("varnel.range_measurements").attr("AnalogMeasurer")));
        EXPECT_TRUE(runner.attr("AnalogMeasurerV2")
                        .is(py::module_::import("varnel.measurements").attr("AnalogMeasurer")));
        EXPECT_EQ(py::len(runner.attr("__test__")), 0u);

        // The same module object executes again without effect; a new one is refused.
        EXPECT_EQ(PyModule_ExecDef(runner.ptr(), PyModule_GetDef(runner.ptr())), 0);
        // PyModule_New returns a new reference, so the wrapper takes ownership without adding
        // another.
        py::module_ fresh = py::reinterpret_steal<py::module_>(PyModule_New("other"));
        EXPECT_EQ(PyModule_ExecDef(fresh.ptr(), PyModule_GetDef(runner.ptr())), -1);
        // The -1 above comes with a pending error, which this object takes so that it does not
        // leak into later calls.
        py::error_already_set error;
        EXPECT_TRUE(error.matches(PyExc_RuntimeError));
        EXPECT_EQ(py::str(error.value()).cast<std::string>(),
                  "Module 'runner' has already been imported. Re-initialisation is not "
                  "supported.");
    });
}

} // namespace
} // namespace Varnel::Python
