#pragma once

// One decoded analyzer frame as the frame database stores it and as render and
// frame-search results carry it: a type text, a time interval and an ordered
// list of named, typed fields. Plain value; the frame database reuses it.
//
// JSON form: {"type": text, "graphInterval": {...}, "data": {name: value...}}
// where a value is a string (text), {"type": "int64_t", "value": "<decimal>"}
// (int64), an array of unsigned integers (bytes), a number (double) or a
// boolean. Reading turns every JSON number into a double field and skips
// members whose value is null.

#include "graph_data/byte_string.h"

#include "varnel_base/graph_time.h"
#include "varnel_base/serialize_data.h"

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <string>
#include <variant>

namespace Varnel::Graph {

// Alternatives in this index order: text, int64, bytes, double, bool. The
// frame query model and the typed columns rely on the order.
using FrameV2Value = std::variant<std::string, int64_t, ByteString, double, bool>;

struct FrameV2Field {
    std::string mName;
    FrameV2Value mValue;

    [[nodiscard]] bool operator==(const FrameV2Field& other) const = default;
};

struct FrameV2Data {
    std::string mType;
    GraphInterval mGraphInterval;
    // Field names need not be unique; every field is kept, in order.
    absl::InlinedVector<FrameV2Field, 2> mData;

    [[nodiscard]] bool operator==(const FrameV2Data& other) const = default;
};

} // namespace Varnel::Graph

namespace Varnel {

// Reading throws std::runtime_error "FrameV2Data json data object must exist
// and be an object" when "/data" is missing or not an object, and
// "FrameV2 int64 field has invalid type string" for an integer object whose
// "type" is not "int64_t"; a missing "type" or "value" in such an object fails
// with the string reader's error. A failed read leaves what was read so far.
template <> void Serialize<Graph::FrameV2Data>(Graph::FrameV2Data& target, SerializeData& data);

} // namespace Varnel
