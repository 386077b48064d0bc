/*
 * Builds a fresh table of frame values with the text expected in the order hexadecimal, binary,
 * decimal, ASCII. The first two show integers as 64-bit two's complement, so -10 ends in F6.
 * Doubles, booleans and text read the same in all four columns.
 */
#include "graph_data_testing/frame_value_cases.h"

#include <cstdint>
#include <utility>

namespace Varnel::Testing {

std::vector<FrameValueCase> FrameValueCases()
{
    using Graph::ByteString;
    using Graph::FrameV2Value;
    // Decimal shows bytes as signed, so 0xA9 is 169 - 256 = -87. In ASCII, zero becomes a
    // backslash and a 0, a quote is doubled, a newline stays, 0x7F becomes a dot, and 0xA9 becomes
    // the UTF-8 pair C2 A9.
    const ByteString bytes{0x00, 0x41, 0x22, 0x0A, 0x7F, 0xA9, 0xFF};
    return {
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
}

} // namespace Varnel::Testing
