#pragma once

// Conversions between the program's data and the Python objects extension
// code works with. Every function needs the interpreter lock held by the
// caller (normally inside ModuleSpace::Enter).

#include "graph_data/frame_v2_data.h"
#include "varnel_base/graph_time.h"

#include <pybind11/pybind11.h>

namespace Varnel::Python {

// A new varnel.data.VarnelTime holding `time`.
[[nodiscard]] pybind11::object ToPython(const Graph::GraphTime& time);

// Converts an AnalyzerFrame into `out`. Returns true, or throws
// pybind11::error_already_set with the frame module's error (`out` is then
// partly written).
bool FromPython(pybind11::handle frame, Graph::FrameV2Data& out);
// Copy the value of a VarnelTime or VarnelTimeDelta; the caller checks the
// class first (isinstance). Return true or throw pybind11::error_already_set.
bool FromPython(pybind11::handle time, Graph::GraphTime& out);
bool FromPython(pybind11::handle delta, Graph::GraphTimeDelta& out);

} // namespace Varnel::Python
