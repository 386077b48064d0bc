/*
 * Holds a query value as text together with the readings that text allows: integer, double and
 * boolean, each left empty when the whole text does not convert. The byte array is handed in and
 * not derived from the text. The transfer from JSON rebuilds the value through its constructor, so
 * the readings follow the text that was read.
 */
#include "graph_data/frame_query_value.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

namespace Varnel::Graph {

namespace {

// The conversions follow std::stoll and std::stod on the whole text, in the
// "C" locale whatever the process locale: leading blanks, then an optional
// sign. Out-of-range numbers give no reading.
bool IsBlank(char c) {
    // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
    // return.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Skips blanks and a sign; returns the rest and whether the sign was '-'.
std::string_view SkipBlanksAndSign(std::string_view text, bool& negative) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    return text;
}

std::optional<int64_t> ReadInteger(const std::string& text) {
    bool negative = false;
    const std::string_view digits = SkipBlanksAndSign(text, negative);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
        return std::nullopt;
    }
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // The number must reach the end of the text: "12abc" and even "12 " give no reading.
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    // 2 to the power 63, one more than the largest int64. Only the negative side may reach it, and
    // there the minimum is returned directly, as negating the cast value would overflow.
    constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
    if (negative) {
        if (magnitude > kMaxMagnitude) {
            return std::nullopt;
        }
        return magnitude == kMaxMagnitude ? std::numeric_limits<int64_t>::min()
                                          : -static_cast<int64_t>(magnitude);
    }
    if (magnitude >= kMaxMagnitude) {
        return std::nullopt;
    }
    return static_cast<int64_t>(magnitude);
}

std::optional<double> ReadDouble(const std::string& text) {
    bool negative = false;
    std::string_view number = SkipBlanksAndSign(text, negative);
    // A second sign is no number ("--1"), as for std::stod.
    if (number.empty() || number.front() == '+' || number.front() == '-') {
        return std::nullopt;
    }
    std::chars_format format = std::chars_format::general;
    // from_chars does not know the 0x prefix, so it is cut off here. "0x10" reads as 16.0, though
    // ReadInteger refuses it. A bare "0x" stays in general format, stops at the x and gives no
    // reading.
    if (number.size() > 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X')) {
        number.remove_prefix(2);
        format = std::chars_format::hex;
        // from_chars accepts a minus of its own, so "0x-1" has to be refused here.
        if (number.empty() || number.front() == '+' || number.front() == '-') {
            return std::nullopt;
        }
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value, format);
    if (error != std::errc() || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<bool> ReadBoolean(const std::string& text) {
    if (text == "true") {
        return true;
    }
    if (text == "false") {
        return false;
    }
    return std::nullopt;
}

} // namespace

// The readings are taken from mStringValue, not from the moved-out text, so that member has to be
// declared ahead of them. "42" fills integer and double, "true" only the boolean.
FrameQueryValue::FrameQueryValue(std::string text, std::optional<ByteString> bytes)
    : mStringValue(std::move(text)),
      mInt64Value(ReadInteger(mStringValue)),
      mDoubleValue(ReadDouble(mStringValue)),
      mBoolValue(ReadBoolean(mStringValue)),
      mByteArrayValue(std::move(bytes)) {}

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::FrameQueryValue>(Graph::FrameQueryValue& target, SerializeData& data) {
    SerializeField(target.mStringValue, "/stringValue", data);
    SerializeField(target.mByteArrayValue, "/byteArrayValue", data);
    // Only the text and the bytes travel; the three readings are worked out anew.
    if (!data.IsWriting()) {
        target = Graph::FrameQueryValue(std::move(target.mStringValue),
                                        std::move(target.mByteArrayValue));
    }
}

} // namespace Varnel
