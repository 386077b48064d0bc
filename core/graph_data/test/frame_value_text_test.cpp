#include "graph_data/frame_value_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

const Radix kRadixes[] = {Radix::Hexadecimal, Radix::Binary, Radix::Decimal, Radix::Ascii};

std::string Text(Radix radix, const FrameV2Value& value)
{
    std::ostringstream stream;
    WriteFrameValue(stream, radix, value);
    return stream.str();
}

struct ValueCase {
    const char* what;
    FrameV2Value value;
    std::string hexadecimal, binary, decimal, ascii;
};

TEST(FrameValueTextTest, WritesEveryKindInEveryRadix)
{
    const ByteString bytes{0x00, 0x41, 0x22, 0x0A, 0x7F, 0xA9, 0xFF};
    const std::vector<ValueCase> cases = {
        {"integer 10", int64_t{10}, "0x000000000000000A", "0b" + std::string(60, '0') + "1010", "10", "10"},
        {"integer -10", int64_t{-10}, "0xFFFFFFFFFFFFFFF6", "0b" + std::string(60, '1') + "0110", "-10", "-10"},
        {"bytes", bytes, "0x0041220A7FA9FF",
         "0b00000000010000010010001000001010011111111010100111111111", "0 65 34 10 127 -87 -1",
         "\"\\0A\"\"\n.\xC2\xA9\xC3\xBF\""},
        {"one byte", ByteString{0x05}, "0x05", "0b00000101", "5", "\".\""},
        {"control bytes", ByteString{0x09, 0x0D, 0x1F, 0x80, 0x9F, 0xA0}, "0x090D1F809FA0",
         "0b000010010000110100011111100000001001111110100000", "9 13 31 -128 -97 -96", "\"\t\r...\xC2\xA0\""},
        {"empty bytes", FrameV2Value(std::in_place_index<2>), "0x", "0b", "", "\"\""},
        {"double 0.1", 0.1, "0.1", "0.1", "0.1", "0.1"},
        {"double 100", 100.0, "100", "100", "100", "100"},
        {"double 1e21", 1e21, "1e+21", "1e+21", "1e+21", "1e+21"},
        {"double 1.5e-7", 1.5e-7, "1.5e-7", "1.5e-7", "1.5e-7", "1.5e-7"},
        {"true", true, "true", "true", "true", "true"},
        {"false", false, "false", "false", "false", "false"},
        {"text with a quote", std::string("a\"b,c"), "\"a\"\"b,c\"", "\"a\"\"b,c\"", "\"a\"\"b,c\"",
         "\"a\"\"b,c\""},
        {"empty text", std::string(), "\"\"", "\"\"", "\"\"", "\"\""},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Text(Radix::Hexadecimal, c.value), c.hexadecimal);
        EXPECT_EQ(Text(Radix::Binary, c.value), c.binary);
        EXPECT_EQ(Text(Radix::Decimal, c.value), c.decimal);
        EXPECT_EQ(Text(Radix::Ascii, c.value), c.ascii);
    }
}

TEST(FrameValueTextTest, UnknownRadixRefusesNumbersAndBytesBeforeWriting)
{
    const auto unknown = static_cast<Radix>(4);
    for (const FrameV2Value& value : {FrameV2Value(int64_t{1}), FrameV2Value(ByteString{1, 2})}) {
        std::ostringstream stream;
        try {
            WriteFrameValue(stream, unknown, value);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "unreachable: unknown radix");
        }
        EXPECT_EQ(stream.str(), "");
    }
    EXPECT_EQ(Text(unknown, std::string("x")), "\"x\"");
    EXPECT_EQ(Text(unknown, 2.5), "2.5");
}

TEST(FrameValueTextTest, HexadecimalDoesNotLeakIntoLaterDecimalValues)
{
    std::ostringstream stream;
    for (const Radix radix : kRadixes) {
        WriteFrameValue(stream, radix, int64_t{255});
        stream << ',';
    }
    WriteFrameValue(stream, Radix::Hexadecimal, ByteString{0xAB});
    WriteFrameValue(stream, Radix::Decimal, ByteString{0x0B});
    EXPECT_EQ(stream.str(), "0x00000000000000FF,0b" + std::string(56, '0') + "11111111,255,255,0xAB11");
}

TEST(FrameValueTextTest, WritesSecondsAndHeaders)
{
    const std::vector<std::pair<GraphTime, std::string>> seconds = {
        {GraphTime(12, 0.5), "0.0125"}, {GraphTime(), "0"},           {GraphTime(1500, 0.0), "1.5"},
        {GraphTime(2000, 0.0), "2"},    {GraphTime(0, 0.000001), "0.000000001"}, {GraphTime(-1500, 0.0), "-1.5"},
    };
    for (const auto& [time, text] : seconds) {
        SCOPED_TRACE(text);
        std::ostringstream stream;
        WriteSeconds(stream, time);
        EXPECT_EQ(stream.str(), text);
    }
    std::ostringstream headers;
    const std::vector<AnalyzerExportField> columns = {
        AnalyzerExportFieldData{"a\"b"}, AnalyzerExportFieldType{}, AnalyzerExportFieldName{},
        AnalyzerExportFieldStartTime{}, AnalyzerExportFieldEndTime{}, AnalyzerExportFieldDuration{}};
    for (const AnalyzerExportField& column : columns) {
        WriteColumnHeader(headers, column);
        headers << '|';
    }
    EXPECT_EQ(headers.str(), "\"a\"\"b\"|type|name|start_time|end_time|duration|");
}

} // namespace
} // namespace Varnel::Graph
