#pragma once

// The JSON converters of the graph data records that clients exchange by type
// name. The graph engine registers them with its converter registry.

#include "varnel_base/json_converter.h"

#include <memory>
#include <vector>

namespace Varnel::Graph {

// A fresh list on every call; the caller owns it. Holds CalibrationData.
[[nodiscard]] std::vector<std::unique_ptr<Converter>> GetGraphDataConverters();

} // namespace Varnel::Graph
