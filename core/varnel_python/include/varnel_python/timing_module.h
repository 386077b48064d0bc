#pragma once

// Native entries of the built-in module varnel.data.timing, whose classes
// VarnelTime, VarnelTimeDelta and VarnelTimeInterval carry GraphTime,
// GraphTimeDelta and GraphInterval into Python without loss. Every entry needs
// the interpreter lock held by the caller.

#include "varnel_base/graph_time.h"

#include <cstdint>

struct _object;

// The module's initialisation entry, registered with the interpreter's table
// of built-in modules under "varnel.data.timing".
extern "C" _object* PyInit_timing();

namespace Varnel::Python {

// A new VarnelTime holding `time`; null with a Python error pending on failure.
[[nodiscard]] _object* MakeGraphTime(const Graph::GraphTime& time);
// Copies the value of a VarnelTime (subclass accepted; checked by the caller).
bool ReadGraphTime(_object* object, Graph::GraphTime& time);
// Copies the value of a VarnelTimeDelta (subclass accepted; checked by the caller).
bool ReadGraphTimeDelta(_object* object, Graph::GraphTimeDelta& delta);
// The time of sample `sampleNumber` as a new VarnelTime. Null with
// ZeroDivisionError for a zero rate, ValueError for a non-finite result and
// OverflowError beyond 64-bit milliseconds.
[[nodiscard]] _object* FromSampleNumber(int64_t sampleNumber,
                                        const Graph::SamplingConfiguration& configuration);

} // namespace Varnel::Python
