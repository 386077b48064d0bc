#pragma once

#include "varnel_base/json_converter.h"

#include <memory>

namespace Varnel::Testing {

// A registry holding every converter of the graph messages: kernel base,
// graph, store node and analyzer node sets.
[[nodiscard]] std::unique_ptr<JsonConverterRegistry> MakeMessageRegistry();

} // namespace Varnel::Testing
