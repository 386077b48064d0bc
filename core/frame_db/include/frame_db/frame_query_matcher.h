#pragma once

// The exact in-memory test of one frame against a frame query tree. The
// frame database's indexes only narrow a search; a candidate frame is kept
// when this test passes. Pure: reads both arguments, keeps no state, so any
// number of threads may test at once while nobody changes the query or the
// frame.
//
// Leaves select values by their QueryField: QueryFieldData the fields of that
// name, QueryFieldType the frame's type text, QueryFieldAny every field not
// excluded by name and, for text values only, the type text unless a
// QueryFieldType exclusion is present. A substring leaf searches its needle
// in the units of the value (bytes, nibbles, bits, or characters of a decimal
// text); a required position pins the occurrence to that unit. Text needles
// compare ASCII letters without case (ByteString only with its flag). Empty
// needles fail on text and byte arrays and pass on numbers. Equality needs
// the same alternative; doubles compare as IEEE numbers (-0.0 equals 0.0, a
// NaN equals nothing).

#include "graph_data/frame_query_records.h"
#include "graph_data/frame_v2_data.h"

namespace Varnel::Graph {

// An And without terms matches every frame, an Or without terms none.
[[nodiscard]] bool FrameQueryMatches(const FrameSearchQueryNode& query, const FrameV2Data& frame);

} // namespace Varnel::Graph
