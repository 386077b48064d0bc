/*
 * Checks the Python timing types from two sides: a table of cases run in Python inside a module
 * space, and native values converted to Python objects and back. Both tests share the process's
 * one manager. The native test calls the conversion functions directly under the GIL, without
 * entering a module space.
 */
#include "varnel_python/timing_module.h"

#include "varnel_python_testing/python_test_support.h"

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <cmath>

namespace py = pybind11;
using Varnel::Python::Testing::StartedManager;

namespace Varnel::Python {
namespace {

// The Python-visible behaviour is a table in python/timing_cases.py.
TEST(TimingModuleTest, PythonCases)
{
    ModuleSpace space = StartedManager().CreateModuleSpace({});
    std::optional<ExceptionInfo> error;
    std::vector<std::string> failures;
    space.Enter(&error, [&](ModuleSpace::Active& active) {
        py::module_ cases =
            active.LoadModule(std::filesystem::path(VARNEL_TEST_PYTHON_DIR) / "timing_cases.py");
        failures = cases.attr("run")().cast<std::vector<std::string>>();
    });
    // An error in the load or the run leaves the failure list empty, so without this check the
    // test would pass with no case run.
    ASSERT_FALSE(error) << error->value;
    for (const auto& failure : failures) {
        ADD_FAILURE() << failure;
    }
}

TEST(TimingModuleTest, NativeEntriesKeepTheValue)
{
    // Called for its effect: the GIL can be taken only once an interpreter runs.
    StartedManager();
    py::gil_scoped_acquire gil;
    const Graph::GraphTime time(1'700'000'000'123, 0.456789);
    auto made = py::reinterpret_steal<py::object>(MakeGraphTime(time));
    ASSERT_TRUE(made);
    Graph::GraphTime read;
    ASSERT_TRUE(ReadGraphTime(made.ptr(), read));
    EXPECT_EQ(read.mUnixTimeMilliseconds, time.mUnixTimeMilliseconds);
    EXPECT_EQ(read.mFractionalMilliseconds, time.mFractionalMilliseconds);

    const Graph::SamplingConfiguration config{1000.0, time};
    // At 1000 samples per second a sample lasts 1 ms: sample 3 moves the whole part from 123 to
    // 126 in its last digits, sample -1 to 122, and the fraction stays.
    struct Case {
        int64_t sample;
        int64_t whole;
        double frac;
    } cases[] = {{0, 1'700'000'000'123, 0.456789},
                 {3, 1'700'000'000'126, 0.456789},
                 {-1, 1'700'000'000'122, 0.456789}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        auto sampled = py::reinterpret_steal<py::object>(FromSampleNumber(c.sample, config));
        ASSERT_TRUE(sampled);
        ASSERT_TRUE(ReadGraphTime(sampled.ptr(), read));
        EXPECT_EQ(read.mUnixTimeMilliseconds, c.whole);
        EXPECT_NEAR(read.mFractionalMilliseconds, c.frac, 1e-9);
    }

    // A zero rate cannot place a sample.
    EXPECT_EQ(FromSampleNumber(1, Graph::SamplingConfiguration{0.0, time}), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ZeroDivisionError));
    // The error must not stay pending during the import below.
    PyErr_Clear();

    auto delta = py::module_::import("varnel.data.timing").attr("VarnelTimeDelta")(1.5);
    Graph::GraphTimeDelta readDelta;
    ASSERT_TRUE(ReadGraphTimeDelta(delta.ptr(), readDelta));
    // 1.5 seconds is exact in binary, so the fraction can be compared with exactly zero.
    EXPECT_EQ(readDelta.mMilliseconds, 1500);
    EXPECT_EQ(readDelta.mFractionalMilliseconds, 0.0);
}

} // namespace
} // namespace Varnel::Python
