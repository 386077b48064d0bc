/*
 * Turns frames into JSON text and back. Writing builds no document: AppendFrameV2DataJsonText adds
 * the text piece by piece to the caller's string through the Append helpers. Reading does go
 * through a RapidJSON document, which ParseJsonText fills and the frame's Serialize function then
 * takes apart. Both directions allow NaN and the infinities, which standard JSON has no form for.
 */
#include "graph_data/frame_json_text.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_exception.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/internal/dtoa.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <variant>

namespace Varnel::Graph {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The frame text written directly must be the text PrintJsonText gives for
// the frame's document, byte for byte: the rows of the frame database hold
// it. Strings escape exactly the bytes RapidJSON's writer escapes (control
// characters, the quote and the backslash; every other byte, non-ASCII ones
// included, passes unchanged), in its forms: the five short escapes, else
// "\\u00" and two upper-case hex digits. Doubles go through the writer's own
// conversion.
constexpr std::array<char, 256> kEscapes = [] {
    // A zero entry means that the byte is copied unchanged; otherwise the entry is the character
    // after the backslash.
    std::array<char, 256> escapes{};
    for (std::size_t byte = 0; byte < 0x20; ++byte) {
        escapes[byte] = 'u';
    }
    // Has to follow the loop, since these five replace the 'u' it stored for the same bytes.
    escapes['\b'] = 'b';
    escapes['\t'] = 't';
    escapes['\n'] = 'n';
    escapes['\f'] = 'f';
    escapes['\r'] = 'r';
    escapes['"'] = '"';
    escapes['\\'] = '\\';
    return escapes;
}();

// Copies unescaped stretches in one piece: run marks the first byte not yet written. For a"b the
// quote triggers the append of a, then of the escape, and run moves on to b, which the append
// after the loop writes.
void AppendString(std::string_view value, std::string& text) {
    constexpr std::string_view kHexDigits = "0123456789ABCDEF";
    text.push_back('"');
    const char* run = value.data();
    const char* const end = value.data() + value.size();
    for (const char* at = run; at != end; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        const char escape = kEscapes[byte];
        if (escape == 0) [[likely]] {
            continue;
        }
        text.append(run, at);
        const char escaped[6] = {'\\', escape, '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
        text.append(escaped, escape == 'u' ? 6 : 2);
        run = at + 1;
    }
    text.append(run, end);
    text.push_back('"');
}

template <typename Integer>
void AppendInteger(Integer value, std::string& text) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters. to_chars adds no
    // terminating null, hence the append by end pointer.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    text.append(digits, end);
}

// As the writer of PrintJsonText prints a double.
void AppendDouble(double value, std::string& text) {
    // NaN and the infinities must be caught here, because dtoa handles finite values only.
    if (std::isnan(value)) {
        text.append("NaN");
        return;
    }
    if (std::isinf(value)) {
        text.append(value < 0 ? "-Infinity" : "Infinity");
        return;
    }
    char digits[32];
    // dtoa keeps a decimal part on whole numbers, so 1 prints as 1.0 and stays distinct from an
    // integer in the text.
    const char* end = rapidjson::internal::dtoa(value, digits);
    text.append(digits, static_cast<std::size_t>(end - digits));
}

void AppendTime(const GraphTime& time, std::string& text) {
    // The time transfer holds the same check: a normalised time is finite.
    VARNEL_ASSERT(std::isfinite(time.mFractionalMilliseconds));
    text.append(R"({"unixTimeMilliseconds":)");
    AppendInteger(time.mUnixTimeMilliseconds, text);
    text.append(R"(,"fractionalMilliseconds":)");
    AppendDouble(time.mFractionalMilliseconds, text);
    text.push_back('}');
}

void AppendFieldValue(const FrameV2Value& value, std::string& text) {
    std::visit(
        [&text](const auto& alternative) {
            using T = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<T, std::string>) {
                AppendString(alternative, text);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                // An integer is wrapped in an object with its digits as a string, so 42 becomes
                // {"type":"int64_t","value":"42"} and cannot be taken for a double.
                text.append(R"({"type":"int64_t","value":")");
                AppendInteger(alternative, text);
                text.append(R"("})");
            } else if constexpr (std::is_same_v<T, ByteString>) {
                // Bytes become an array of decimal numbers: 0x00 0xFF gives [0,255], and an empty
                // byte string gives [].
                text.push_back('[');
                bool first = true;
                for (const uint8_t byte : alternative) {
                    if (!first) {
                        text.push_back(',');
                    }
                    first = false;
                    AppendInteger(static_cast<unsigned>(byte), text);
                }
                text.push_back(']');
            } else if constexpr (std::is_same_v<T, double>) {
                AppendDouble(alternative, text);
            } else {
                // Makes a new alternative of FrameV2Value fail to compile here instead of being
                // printed as a boolean.
                static_assert(std::is_same_v<T, bool>);
                text.append(alternative ? "true" : "false");
            }
        },
        value);
}

} // namespace

std::string PrintJsonText(const JsonValue& value)
{
    rapidjson::StringBuffer buffer;
    // Without kWriteNanAndInfFlag the writer would stop at the first NaN or infinity and leave the
    // text cut short.
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                      rapidjson::CrtAllocator, rapidjson::kWriteNanAndInfFlag>
        writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

void ParseJsonText(std::string_view text, rapidjson::Document& document)
{
    // The length is passed along, so the text needs no terminating null. Anything but whitespace
    // after the root value counts as a parse error.
    document.Parse<rapidjson::kParseNanAndInfFlag>(text.data(), text.size());
    if (document.HasParseError()) {
        throw SerializationError(fmt::format("invalid JSON text at offset {}: {}",
                                             document.GetErrorOffset(),
                                             rapidjson::GetParseError_En(document.GetParseError())));
    }
}

std::string FrameV2DataToJsonText(const FrameV2Data& frame)
{
    std::string text;
    AppendFrameV2DataJsonText(frame, text);
    return text;
}

// Adds to whatever text already holds. Fields keep their order in the frame, and two fields of the
// same name are both written.
void AppendFrameV2DataJsonText(const FrameV2Data& frame, std::string& text)
{
    text.append(R"({"type":)");
    AppendString(frame.mType, text);
    text.append(R"(,"graphInterval":{"begin":)");
    AppendTime(frame.mGraphInterval.mBegin, text);
    text.append(R"(,"end":)");
    AppendTime(frame.mGraphInterval.mEnd, text);
    text.append(R"(},"data":{)");
    bool first = true;
    for (const FrameV2Field& field : frame.mData) {
        // The document transfer leaves such a field out as well.
        if (field.mValue.valueless_by_exception()) {
            continue;
        }
        // Asks for an earlier written field, not an earlier field: if the first one was skipped,
        // the second must not start with a comma.
        if (!first) {
            text.push_back(',');
        }
        first = false;
        AppendString(field.mName, text);
        text.push_back(':');
        AppendFieldValue(field.mValue, text);
    }
    text.append("}}");
}

void FrameV2DataFromJsonText(std::string_view text, FrameV2Data& frame)
{
    // Dropped before parsing, so the offset in a parse error counts from the byte after the mark.
    if (text.starts_with(kByteOrderMark)) {
        text.remove_prefix(kByteOrderMark.size());
    }
    rapidjson::Document document;
    ParseJsonText(text, document);
    // Built from a const value, this reads straight out of the document, which therefore has to
    // outlive it.
    SerializeData data(static_cast<const JsonValue*>(&document));
    Serialize<FrameV2Data>(frame, data);
}

} // namespace Varnel::Graph
