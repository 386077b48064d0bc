#pragma once

// The built-in module varnel.data.digital_data: read-only views (DigitalData)
// of one digital channel over a range of sample numbers, iterated as
// (VarnelTime, bool) transitions.

#include "digital_data/digital_data_collection2.h"
#include "varnel_base/graph_time.h"

#include <memory>

struct _object;

// The module's initialisation entry, registered with the interpreter's table
// of built-in modules under "varnel.data.digital_data".
extern "C" _object* PyInit_digital_data();

// A new DigitalData over `interval` of `reader`, which must contain it (the
// caller checks). Needs the interpreter lock and the module imported. Null
// with a Python error set when the object cannot be made.
extern "C" _object* Cython_MakeDigitalData(
    std::shared_ptr<Varnel::Graph::DigitalDataCollection2::Reader> reader,
    const Varnel::Graph::SamplingConfiguration& config, Varnel::Graph::SampleInterval interval);
