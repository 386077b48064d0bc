#include "python_cases.h"

#include <gtest/gtest.h>

namespace Varnel::Python {
namespace {

// The measurement base classes of the varnel package; the cases are a table
// in python/measurement_cases.py.
TEST(MeasurementClassesTest, PythonCases)
{
    for (const auto& failure : Testing::RunPythonCases("measurement_cases.py")) {
        ADD_FAILURE() << failure;
    }
}

} // namespace
} // namespace Varnel::Python
