#pragma once

// The value a frame query filter compares with: the text the client typed,
// optional raw bytes, and readings derived from the text. JSON form:
// {"stringValue": text, "byteArrayValue": [bytes...]} with "byteArrayValue"
// written only when set; reading rebuilds the readings from the text.

#include "graph_data/byte_string.h"

#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Varnel::Graph {

class FrameQueryValue {
public:
    FrameQueryValue() = default;
    // Stores both and derives the readings from `text`, each on its own:
    // an integer when a base-10 int64 conversion (leading blanks and a sign
    // allowed) consumes the whole text, a double when a floating-point
    // conversion consumes it, a boolean for exactly "true" or "false". A
    // conversion that fails or stops early leaves its reading empty.
    explicit FrameQueryValue(std::string text, std::optional<ByteString> bytes = std::nullopt);

    [[nodiscard]] bool operator==(const FrameQueryValue& other) const = default;

    std::string mStringValue;
    std::optional<int64_t> mInt64Value;
    std::optional<double> mDoubleValue;
    std::optional<bool> mBoolValue;
    std::optional<ByteString> mByteArrayValue;
};

// The frame database's query model names the same value this way.
using QueryFilterValue = FrameQueryValue;

} // namespace Varnel::Graph

namespace Varnel {

// Reading: "/stringValue" required (string), "/byteArrayValue" optional; the
// value is then rebuilt from the two. A value that fails while reading keeps
// what was read and is not rebuilt.
template <> void Serialize<Graph::FrameQueryValue>(Graph::FrameQueryValue& target,
                                                   SerializeData& data);

} // namespace Varnel
