#pragma once

// The analyzer trigger's test of one frame against its flat filter list.
// Pure; any thread.

#include "graph_data/frame_query_records.h"
#include "graph_data/frame_v2_data.h"

#include <string_view>
#include <vector>

namespace Varnel::Graph {

// True when every filter matches, in list order (the first that does not ends
// the test); an empty list matches every frame. Filters select what they
// compare by their field: QueryFieldAny every named field (its exclusions are
// not consulted; the type is none of them), QueryFieldType the frame type,
// QueryFieldData the first field of that name (a frame without one never
// matches). Comparisons are byte for byte, case significant.
// Throws std::runtime_error "Unrecognized query op: <number>" for an op
// outside Substring, Equality and Disequality.
[[nodiscard]] bool QueryMatches(const FrameV2Data& frame, const std::vector<FrameQueryFilter>& filters);

// The needle occurs in the haystack as a run of bytes; an empty needle never
// does.
[[nodiscard]] bool ContainsBytes(std::string_view haystack, std::string_view needle);

} // namespace Varnel::Graph
