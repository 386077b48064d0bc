#include "graph_data/frame_value_text.h"

#include "varnel_base/number_text.h"

#include <utf8.h>

#include <bitset>
#include <iomanip>
#include <iterator>
#include <stdexcept>

namespace Varnel::Graph {

namespace {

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

void WriteHexDigits(std::ostream& stream, uint64_t value, int width)
{
    stream << std::hex << std::uppercase << std::setfill('0') << std::setw(width) << value;
}

void WriteAsciiByte(std::ostream& stream, uint8_t byte)
{
    if (byte == 0x22) {
        stream << "\"\"";
    } else if (byte == 0x00) {
        stream << "\\0";
    } else if (byte == 0x09 || byte == 0x0A || byte == 0x0D) {
        stream.put(static_cast<char>(byte));
    } else if (byte < 0x20 || (byte >= 0x7F && byte < 0xA0)) {
        stream.put('.');
    } else if (byte <= 0x7E) {
        stream.put(static_cast<char>(byte));
    } else {
        std::string encoded;
        utf8::append(static_cast<char32_t>(byte), std::back_inserter(encoded));
        stream << encoded;
    }
}

} // namespace

std::ostream& WriteQuoted(std::ostream& stream, std::string_view text)
{
    stream.put('"');
    for (const char c : text) {
        if (c == '"') {
            stream.put('"');
        }
        stream.put(c);
    }
    stream.put('"');
    return stream;
}

std::ostream& WriteFrameValue(std::ostream& stream, Radix, const std::string& value)
{
    return WriteQuoted(stream, value);
}

std::ostream& WriteFrameValue(std::ostream& stream, Radix radix, int64_t value)
{
    CheckRadix(radix);
    const auto bits = static_cast<uint64_t>(value);
    switch (radix) {
    case Radix::Hexadecimal:
        stream << "0x";
        WriteHexDigits(stream, bits, 16);
        break;
    case Radix::Binary:
        stream << "0b" << std::bitset<64>(bits).to_string();
        break;
    default:
        stream << std::dec << value;
        break;
    }
    return stream;
}

std::ostream& WriteFrameValue(std::ostream& stream, Radix radix, const ByteString& value)
{
    CheckRadix(radix);
    switch (radix) {
    case Radix::Hexadecimal:
        stream << "0x";
        for (const uint8_t byte : value) {
            WriteHexDigits(stream, byte, 2);
        }
        break;
    case Radix::Binary:
        stream << "0b";
        for (const uint8_t byte : value) {
            stream << std::bitset<8>(byte).to_string();
        }
        break;
    case Radix::Decimal:
        stream << std::dec;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i != 0) {
                stream.put(' ');
            }
            stream << static_cast<int>(static_cast<int8_t>(value[i]));
        }
        break;
    default:
        stream.put('"');
        for (const uint8_t byte : value) {
            WriteAsciiByte(stream, byte);
        }
        stream.put('"');
        break;
    }
    return stream;
}

std::ostream& WriteFrameValue(std::ostream& stream, Radix, double value)
{
    return stream << ShortestDoubleString(value);
}

std::ostream& WriteFrameValue(std::ostream& stream, Radix, bool value)
{
    return stream << (value ? "true" : "false");
}

std::ostream& WriteFrameValue(std::ostream& stream, Radix radix, const FrameV2Value& value)
{
    return std::visit([&](const auto& held) -> std::ostream& { return WriteFrameValue(stream, radix, held); },
                      value);
}

std::ostream& WriteSeconds(std::ostream& stream, const GraphTime& time)
{
    const double seconds =
        (static_cast<double>(time.mUnixTimeMilliseconds) + time.mFractionalMilliseconds) / 1000.0;
    return stream << DoubleToFixedString(9, seconds);
}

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
