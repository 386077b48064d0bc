#pragma once

// Conversions between the program's data and the Python objects extension
// code works with. Every function needs the interpreter lock held by the
// caller (normally inside ModuleSpace::Enter).

#include "digital_data/digital_data_collection2.h"
#include "graph_data/frame_v2_data.h"
#include "varnel_base/graph_time.h"

#include <pybind11/pybind11.h>

#include <memory>

namespace Varnel::Python {

// A new varnel.data.digital_data.DigitalData over `sampleInterval` of the
// reader. The reader's interval must contain it (asserted); the collection's
// sampling configuration must be set (std::bad_optional_access otherwise).
// Throws pybind11::error_already_set when the object cannot be made.
[[nodiscard]] pybind11::object
ToPython(std::shared_ptr<Graph::DigitalDataCollection2::Reader> reader,
         Graph::SampleInterval sampleInterval);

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
