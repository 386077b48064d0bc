#pragma once

// Native entries of the built-in module varnel.data.frame, which turns the
// AnalyzerFrame objects a Python high-level analyzer returns into frame
// records. Both entries take borrowed references, need the interpreter lock
// held by the caller and return false with a Python error pending on failure
// (the output is then partly written and must be discarded).

#include "graph_data/frame_v2_data.h"

struct _object;

// The module's initialisation entry, registered with the interpreter's table
// of built-in modules under "varnel.data.frame".
extern "C" _object* PyInit_frame();

namespace Varnel::Python {

// Converts an instance of varnel.analyzers.AnalyzerFrame (subclasses count).
bool ParseFrameV2Object(_object* frame, Graph::FrameV2Data& out);
// Converts one field value: bool, int (64-bit), float, str or a
// one-dimensional contiguous buffer of bytes.
bool ParseFrameV2Value(_object* value, Graph::FrameV2Value& out);

} // namespace Varnel::Python
