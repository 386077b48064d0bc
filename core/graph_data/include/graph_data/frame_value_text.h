#pragma once

// The text of analyzer frame values in exported tables: one form per value
// kind and display radix, the CSV quoting of text, times in seconds and the
// header texts of the analyzer export's columns. Every writer appends to the
// stream it is given and returns it; the numeric forms leave the stream's
// number base set as they needed it.

#include "graph_data/analyzer_export_messages.h"
#include "graph_data/byte_string.h"
#include "graph_data/frame_v2_data.h"

#include "varnel_base/graph_time.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace Varnel::Graph {

using Radix = AnalyzerExportRadix;

// Text values are quoted whatever the radix.
std::ostream& WriteFrameValue(std::ostream& stream, Radix radix, const std::string& value);
// "0x" and 16 upper-case hex digits, "0b" and 64 bits, or signed decimal
// (Decimal and Ascii). Throws std::runtime_error "unreachable: unknown radix"
// for a radix outside 0 to 3, before writing anything.
std::ostream& WriteFrameValue(std::ostream& stream, Radix radix, int64_t value);
// "0x" and two hex digits per byte, "0b" and eight bits per byte, signed
// bytes in decimal separated by spaces, or quoted Latin-1 text (Ascii).
// Throws like the integer form.
std::ostream& WriteFrameValue(std::ostream& stream, Radix radix, const ByteString& value);
// The shortest text that reads back to the value, whatever the radix.
std::ostream& WriteFrameValue(std::ostream& stream, Radix radix, double value);
std::ostream& WriteFrameValue(std::ostream& stream, Radix radix, bool value);
// The overload of the alternative `value` holds; a valueless value throws
// std::bad_variant_access.
std::ostream& WriteFrameValue(std::ostream& stream, Radix radix, const FrameV2Value& value);

// A double quote, the text with every double quote doubled, a double quote.
std::ostream& WriteQuoted(std::ostream& stream, std::string_view text);

// `time` (a difference or a duration) as seconds with at most nine decimals.
std::ostream& WriteSeconds(std::ostream& stream, const GraphTime& time);

// The header text of an analyzer export column: a data column's quoted field
// name or the bare name of a fixed column.
std::ostream& WriteColumnHeader(std::ostream& stream, const AnalyzerExportField& column);

// The texts of WriteFrameValue, WriteQuoted and WriteSeconds appended to a
// string (no stream, no locale); the value form throws as WriteFrameValue
// does, before appending anything.
void AppendFrameValue(std::string& out, Radix radix, const FrameV2Value& value);
void AppendQuoted(std::string& out, std::string_view text);
void AppendSeconds(std::string& out, const GraphTime& time);

// The same text as the double form of WriteFrameValue.
[[nodiscard]] std::string ShortestDoubleString(double value);

} // namespace Varnel::Graph
