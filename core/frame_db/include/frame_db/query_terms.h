#pragma once

// Orders of the frame query model. Query slots key ordered maps by substring
// leaves with QueryTermLess: two leaves that compare equivalent share one
// entry. Texts and byte vectors compare as byte strings (unsigned bytes, the
// first difference decides, a proper prefix is less).

#include "graph_data/frame_query_records.h"

namespace Varnel::Graph {

// By alternative (QueryFieldAny < QueryFieldType < QueryFieldData), then the
// exclusion lists lexicographically (a QueryFieldType exclusion before a
// QueryFieldData one, those by name), or the field names.
[[nodiscard]] bool QueryFieldLess(const QueryField& a, const QueryField& b);

// By alternative index, then member by member in declaration order; absent
// partials before present ones; interior bytes as signed values.
[[nodiscard]] bool FrameSearchSubstringValueLess(const FrameSearchSubstringValue& a,
                                                 const FrameSearchSubstringValue& b);

// A strict weak order: the field, then the value, then the required position
// (absent before present, present ones as unsigned numbers).
[[nodiscard]] bool QueryTermLess(const FrameSearchQueryNodes::ColumnSubstring& a,
                                 const FrameSearchQueryNodes::ColumnSubstring& b);

// QueryTermLess as a comparator type for ordered containers.
struct QueryTermOrder {
    [[nodiscard]] bool operator()(const FrameSearchQueryNodes::ColumnSubstring& a,
                                  const FrameSearchQueryNodes::ColumnSubstring& b) const
    {
        return QueryTermLess(a, b);
    }
};

} // namespace Varnel::Graph
