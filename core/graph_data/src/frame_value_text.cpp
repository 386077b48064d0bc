/*
 * Turns frame values, times and export column headers into text, either appended to a string or
 * written to a stream. The value variant is visited to select an overload by the held type, and
 * the radix affects only integers and byte sequences. Most stream forms build the complete text
 * with the string forms and then write it unformatted. The stream forms for integers and bytes
 * also change the stream's number formatting, which lasts beyond the call.
 */
#include "graph_data/frame_value_text.h"

#include "varnel_base/number_text.h"

#include <utf8.h>

#include <charconv>
#include <iomanip>
#include <iterator>
#include <stdexcept>

namespace Varnel::Graph {

namespace {

// Rejects values outside the enumeration, which a cast can produce. The callers rely on this,
// because their default branches would otherwise format an unknown radix as decimal or ASCII.
void CheckRadix(Radix radix)
{
    switch (radix) {
    case Radix::Hexadecimal:
    case Radix::Binary:
    case Radix::Decimal:
    case Radix::Ascii:
        return;
    }
    throw std::runtime_error("unreachable: unknown radix");
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Fixed width, highest digit first, zeros included: 0x2A with 2 digits takes shift 4 for '2', then
// shift 0 for 'A'. Higher bits beyond the width are dropped.
void AppendHexDigits(std::string& out, uint64_t value, int digits)
{
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out.push_back(kHexDigits[(value >> shift) & 0xF]);
    }
}

// Same scheme with single bits: value 5 in 8 bits gives 00000101.
void AppendBits(std::string& out, uint64_t value, int bits)
{
    for (int bit = bits - 1; bit >= 0; --bit) {
        out.push_back(((value >> bit) & 1) != 0 ? '1' : '0');
    }
}

void AppendDecimal(std::string& out, int64_t value)
{
    char buffer[24];
    // The error code needs no check, as 24 characters hold any int64 value.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, end);
}

// The special cases come before the range tests that would also match them: zero, tab and the line
// breaks lie below 0x20, and the quote lies in the printable range. The quote is doubled because
// the caller encloses the text in quotes.
void AppendAsciiByte(std::string& out, uint8_t byte)
{
    if (byte == 0x22) {
        out += "\"\"";
    } else if (byte == 0x00) {
        out += "\\0";
    } else if (byte == 0x09 || byte == 0x0A || byte == 0x0D) {
        out.push_back(static_cast<char>(byte));
    } else if (byte < 0x20 || (byte >= 0x7F && byte < 0xA0)) {
        out.push_back('.');
    } else if (byte <= 0x7E) {
        out.push_back(static_cast<char>(byte));
    } else {
        // Bytes from 0xA0 up are taken as code points and become two UTF-8 bytes: 0xE9 is written
        // as 0xC3 0xA9.
        utf8::append(static_cast<char32_t>(byte), std::back_inserter(out));
    }
}

void AppendValue(std::string& out, Radix, const std::string& value)
{
    AppendQuoted(out, value);
}

void AppendValue(std::string& out, Radix radix, int64_t value)
{
    CheckRadix(radix);
    // The unsigned copy exposes the two's complement pattern for hex and binary: -1 prints as 0x
    // and sixteen F digits. Decimal uses the signed value.
    const auto bits = static_cast<uint64_t>(value);
    switch (radix) {
    case Radix::Hexadecimal:
        out += "0x";
        AppendHexDigits(out, bits, 16);
        break;
    case Radix::Binary:
        out += "0b";
        AppendBits(out, bits, 64);
        break;
    default:
        AppendDecimal(out, value);
        break;
    }
}

// Empty input still yields the prefix in hex and binary and a pair of quotes in ASCII, but no text
// at all in decimal.
void AppendValue(std::string& out, Radix radix, const ByteString& value)
{
    CheckRadix(radix);
    switch (radix) {
    case Radix::Hexadecimal:
        out += "0x";
        for (const uint8_t byte : value) {
            AppendHexDigits(out, byte, 2);
        }
        break;
    case Radix::Binary:
        out += "0b";
        for (const uint8_t byte : value) {
            AppendBits(out, byte, 8);
        }
        break;
    case Radix::Decimal:
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i != 0) {
                out.push_back(' ');
            }
            // Bytes count as signed in decimal, so 0xFF prints as -1 and 0x80 as -128.
            AppendDecimal(out, static_cast<int8_t>(value[i]));
        }
        break;
    default:
        out.push_back('"');
        for (const uint8_t byte : value) {
            AppendAsciiByte(out, byte);
        }
        out.push_back('"');
        break;
    }
}

void AppendValue(std::string& out, Radix, double value)
{
    DoubleToShortestString(out, value);
}

void AppendValue(std::string& out, Radix, bool value)
{
    out += value ? "true" : "false";
}

// The stream state the stream forms of the integer and byte values leave
// behind, as they always have.
void SetNumberBase(std::ostream& stream, Radix radix, bool wroteHex)
{
    if (radix == Radix::Hexadecimal) {
        // An empty byte sequence leaves the stream's settings alone in hexadecimal. Binary never
        // touches them, and decimal and ASCII both select std::dec.
        if (wroteHex) {
            stream << std::hex << std::uppercase << std::setfill('0');
        }
    } else if (radix != Radix::Binary) {
        stream << std::dec;
    }
}

std::ostream& WriteText(std::ostream& stream, const std::string& text)
{
    // Unformatted output, so a field width or fill character set on the stream has no effect on
    // the text.
    return stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace

// Doubles each inner quote: a"b becomes "a""b". The loop copies up to and including a quote, adds
// the second one and continues behind it; a quote at the very end leaves an empty rest, which is
// valid for substr.
void AppendQuoted(std::string& out, std::string_view text)
{
    out.push_back('"');
    std::size_t from = 0;
    for (std::size_t quote = text.find('"'); quote != std::string_view::npos; quote = text.find('"', from)) {
        out.append(text.substr(from, quote + 1 - from));
        out.push_back('"');
        from = quote + 1;
    }
    out.append(text.substr(from));
    out.push_back('"');
}

void AppendFrameValue(std::string& out, Radix radix, const FrameV2Value& value)
{
    std::visit([&](const auto& held) { AppendValue(out, radix, held); }, value);
}

void AppendSeconds(std::string& out, const GraphTime& time)
{
    // Adds in milliseconds and divides once: 1500 ms plus a fraction of 0.25 gives 1.50025
    // seconds.
    const double seconds =
        (static_cast<double>(time.mUnixTimeMilliseconds) + time.mFractionalMilliseconds) / 1000.0;
    AppendDoubleFixed(out, 9, seconds);
}

std::ostream& WriteQuoted(std::ostream& stream, std::string_view text)
{
    std::string quoted;
    AppendQuoted(quoted, text);
    return WriteText(stream, quoted);
}

std::ostream& WriteFrameValue(std::ostream& stream, Radix, const std::string& value)
{
    return WriteQuoted(stream, value);
}

std::ostream& WriteFrameValue(std::ostream& stream, Radix radix, int64_t value)
{
    std::string text;
    AppendValue(text, radix, value);
    // Comes after AppendValue, so an unknown radix throws before the stream has been changed.
    SetNumberBase(stream, radix, true);
    return WriteText(stream, text);
}

std::ostream& WriteFrameValue(std::ostream& stream, Radix radix, const ByteString& value)
{
    std::string text;
    AppendValue(text, radix, value);
    SetNumberBase(stream, radix, !value.empty());
    return WriteText(stream, text);
}

std::ostream& WriteFrameValue(std::ostream& stream, Radix radix, double value)
{
    std::string text;
    AppendValue(text, radix, value);
    return WriteText(stream, text);
}

std::ostream& WriteFrameValue(std::ostream& stream, Radix, bool value)
{
    // Uses formatted output, so unlike the other value types a boolean respects the stream's field
    // width.
    return stream << (value ? "true" : "false");
}

std::ostream& WriteFrameValue(std::ostream& stream, Radix radix, const FrameV2Value& value)
{
    // The explicit return type is required: without it the lambda would return a stream by value,
    // and streams cannot be copied.
    return std::visit([&](const auto& held) -> std::ostream& { return WriteFrameValue(stream, radix, held); },
                      value);
}

std::ostream& WriteSeconds(std::ostream& stream, const GraphTime& time)
{
    std::string text;
    AppendSeconds(text, time);
    return WriteText(stream, text);
}

// Only a data column's own name is quoted, since it may contain any characters; the others are
// fixed words.
std::ostream& WriteColumnHeader(std::ostream& stream, const AnalyzerExportField& column)
{
    struct Visitor {
        std::ostream& mStream;
        std::ostream& operator()(const AnalyzerExportFieldData& data) { return WriteQuoted(mStream, data.mName); }
        std::ostream& operator()(const AnalyzerExportFieldType&) { return mStream << "type"; }
        std::ostream& operator()(const AnalyzerExportFieldName&) { return mStream << "name"; }
        std::ostream& operator()(const AnalyzerExportFieldStartTime&) { return mStream << "start_time"; }
        std::ostream& operator()(const AnalyzerExportFieldEndTime&) { return mStream << "end_time"; }
        std::ostream& operator()(const AnalyzerExportFieldDuration&) { return mStream << "duration"; }
    };
    return std::visit(Visitor{stream}, column);
}

std::string ShortestDoubleString(double value)
{
    std::string text;
    DoubleToShortestString(text, value);
    return text;
}

} // namespace Varnel::Graph
