#pragma once

// JSON text of frames and of the messages that carry frames. Analyzer
// plug-ins can put NaN or an infinity in a double field, which plain JSON
// cannot hold: every printer and reader of such text uses this pair, which
// writes and accepts the tokens NaN, Infinity and -Infinity. Finite numbers
// print as the JSON writer's shortest round-trip text, unchanged.

#include "graph_data/frame_v2_data.h"

#include "varnel_base/serialize_data.h"

#include <rapidjson/fwd.h>

#include <string>
#include <string_view>

namespace Varnel::Graph {

// Compact text of `value` (no white space).
[[nodiscard]] std::string PrintJsonText(const JsonValue& value);

// Parses `text` into `document`, replacing its content. Throws
// SerializationError "invalid JSON text at offset N: <reason>" when the text
// is not one complete JSON value.
void ParseJsonText(std::string_view text, rapidjson::Document& document);

[[nodiscard]] std::string FrameV2DataToJsonText(const FrameV2Data& frame);

// Appends the same text as FrameV2DataToJsonText to `text`, written straight
// from the frame (no document in between): the frame database writes a row
// per frame into a buffer it keeps.
void AppendFrameV2DataJsonText(const FrameV2Data& frame, std::string& text);

// Reads a frame from its text; three leading bytes EF BB BF (a UTF-8 byte
// order mark) are skipped. Throws ParseJsonText's error and the frame
// reader's errors; `frame` may be left partly filled.
void FrameV2DataFromJsonText(std::string_view text, FrameV2Data& frame);

} // namespace Varnel::Graph
