// Extension module spaces are freed by Python's cyclic collector, and a test
// process ends without finalising the interpreter. Collecting once after the
// last test leaves the leak checker of sanitizer builds only memory that
// nothing refers to any more.

#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

namespace {

class CollectPythonGarbage : public ::testing::Environment {
public:
    void TearDown() override {
        if (Py_IsInitialized() == 0) {
            return;
        }
        pybind11::gil_scoped_acquire lock;
        pybind11::module_::import("gc").attr("collect")();
    }
};

[[maybe_unused]] ::testing::Environment* const kCollectPythonGarbage =
    ::testing::AddGlobalTestEnvironment(new CollectPythonGarbage);

} // namespace
