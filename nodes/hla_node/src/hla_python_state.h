#pragma once

// The Python side of a high-level analyzer host, shared by its source files.
// Every reference is used and released with the interpreter lock held, inside
// the host's module space.

#include "hla_node/high_level_analyzer.h"

#include "varnel_python/module_space.h"

#include <pybind11/pybind11.h>

namespace Varnel::Graph {

// The module space and the references held in it. The references are
// released inside the space, under the interpreter lock, also when the
// host's constructor fails after taking one.
struct HighLevelAnalyzer::PythonState {
    explicit PythonState(Python::ModuleSpace space) : mSpace(std::move(space)) {}
    ~PythonState();
    PythonState(const PythonState&) = delete;
    PythonState& operator=(const PythonState&) = delete;

    Python::ModuleSpace mSpace;
    pybind11::object mExtensionClass;
    pybind11::object mInstance;
    pybind11::object mFrameClass;
};

} // namespace Varnel::Graph
