/*
 * Checks the text made from frame values in each radix, and from times in seconds and column
 * headers. Values and times are written both to a stream and onto the end of a string, and the two
 * forms must agree. Other tests cover a radix outside the enum and number formatting carried over
 * between writes to one stream.
 */
#include "graph_data/frame_value_text.h"

#include "graph_data_testing/frame_value_cases.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

// The order matters: the expected text in the shared-stream test lists its results in this order.
const Radix kRadixes[] = {Radix::Hexadecimal, Radix::Binary, Radix::Decimal, Radix::Ascii};

// Uses a new stream for each call, so no formatting state passes from one value to the next.
std::string Text(Radix radix, const FrameV2Value& value)
{
    std::ostringstream stream;
    WriteFrameValue(stream, radix, value);
    return stream.str();
}

// The stream and the string forms, after text already in the string.
TEST(FrameValueTextTest, WritesEveryKindInEveryRadix)
{
    // Starts from "x," to show that appending keeps the text already there.
    const auto appended = [](Radix radix, const FrameV2Value& value) {
        std::string text = "x,";
        AppendFrameValue(text, radix, value);
        return text;
    };
    for (const Testing::FrameValueCase& c : Testing::FrameValueCases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Text(Radix::Hexadecimal, c.value), c.hexadecimal);
        EXPECT_EQ(Text(Radix::Binary, c.value), c.binary);
        EXPECT_EQ(Text(Radix::Decimal, c.value), c.decimal);
        EXPECT_EQ(Text(Radix::Ascii, c.value), c.ascii);
        EXPECT_EQ(appended(Radix::Hexadecimal, c.value), "x," + c.hexadecimal);
        EXPECT_EQ(appended(Radix::Binary, c.value), "x," + c.binary);
        EXPECT_EQ(appended(Radix::Decimal, c.value), "x," + c.decimal);
        EXPECT_EQ(appended(Radix::Ascii, c.value), "x," + c.ascii);
    }
}

TEST(FrameValueTextTest, UnknownRadixRefusesNumbersAndBytesBeforeWriting)
{
    const auto unknown = static_cast<Radix>(4);
    for (const FrameV2Value& value : {FrameV2Value(int64_t{1}), FrameV2Value(ByteString{1, 2})}) {
        std::ostringstream stream;
        try {
            WriteFrameValue(stream, unknown, value);
            // Reached only if the call returns normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "unreachable: unknown radix");
        }
        // The refusal has to come before any output, so not even a prefix such as "0x" may be left
        // behind.
        EXPECT_EQ(stream.str(), "");
    }
    // Strings and doubles do not depend on the radix, so the unknown one is accepted for them.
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
    // With a hexadecimal base left on the stream this byte would come out as b. It gives 11, which
    // follows 0xAB without a separator and makes 0xAB11.
    WriteFrameValue(stream, Radix::Decimal, ByteString{0x0B});
    EXPECT_EQ(stream.str(), "0x00000000000000FF,0b" + std::string(56, '0') + "11111111,255,255,0xAB11");
}

TEST(FrameValueTextTest, WritesSecondsAndHeaders)
{
    // Milliseconds plus fraction, divided by 1000: 12 + 0.5 gives 0.0125. Trailing zeros are
    // dropped, and 0.000001 ms is spelled out as 0.000000001, without an exponent.
    const std::vector<std::pair<GraphTime, std::string>> seconds = {
        {GraphTime(12, 0.5), "0.0125"}, {GraphTime(), "0"},           {GraphTime(1500, 0.0), "1.5"},
        {GraphTime(2000, 0.0), "2"},    {GraphTime(0, 0.000001), "0.000000001"}, {GraphTime(-1500, 0.0), "-1.5"},
    };
    for (const auto& [time, text] : seconds) {
        SCOPED_TRACE(text);
        std::ostringstream stream;
        WriteSeconds(stream, time);
        EXPECT_EQ(stream.str(), text);
        std::string appended = "1.5,";
        AppendSeconds(appended, time);
        EXPECT_EQ(appended, "1.5," + text);
    }
    std::ostringstream headers;
    // Only the data column carries a name of its own. It is quoted with its inner quote doubled,
    // while the fixed headers are written bare.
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
