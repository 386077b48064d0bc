/*
 * Runs the run() function of a Python case file in a fresh module space and returns its failures
 * as plain strings, which stay usable after the space is gone. A Python error is added to the same
 * list, so a case file that breaks cannot look like one without failures.
 */
#include "python_cases.h"

#include "varnel_python_testing/python_test_support.h"

#include <pybind11/stl.h>

#include <filesystem>
#include <optional>

namespace py = pybind11;

namespace Varnel::Python::Testing {

std::vector<std::string> RunPythonCases(const std::string& fileName)
{
    ModuleSpace space = StartedManager().CreateModuleSpace({});
    std::optional<ExceptionInfo> error;
    std::vector<std::string> failures;
    space.Enter(&error, [&](ModuleSpace::Active& active) {
        py::module_ cases =
            active.LoadModule(std::filesystem::path(VARNEL_TEST_PYTHON_DIR) / fileName);
        failures = cases.attr("run")().cast<std::vector<std::string>>();
    });
    if (error) {
        failures.push_back(fileName + ": " + error->value);
        for (const auto& line : error->traceback) {
            failures.push_back("  " + line);
        }
    }
    return failures;
}

} // namespace Varnel::Python::Testing
