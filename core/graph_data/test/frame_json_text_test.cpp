/*
 * Checks that a frame written directly as JSON text gives the same bytes as the text printed from
 * its JSON document, and that such text reads back to an equal frame. Golden texts fix the format,
 * a comparison with DocumentText covers edge values and random frames, and hand-written texts show
 * how the JSON kind of a value picks the alternative stored and which frames are refused.
 * FrameWith builds frames whose type and interval are spelled out in kHead, so the two must change
 * together.
 */
#include "test_support/json_test_util.h"

#include "graph_data/frame_json_text.h"
#include "graph_data/frame_query_records.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::CaptureFailure;
using Testing::ExpectFailures;
using Testing::RuntimeError;
using Testing::WrongKind;

// The text closes the interval but not the frame object, so each user adds the "data" member and a
// last brace. A complete frame is kHead, then ,"data":{} and then }.
constexpr const char* kHead =
    R"({"type":"address","graphInterval":{"begin":{"unixTimeMilliseconds":1000,)"
    R"("fractionalMilliseconds":0.5},"end":{"unixTimeMilliseconds":1002,"fractionalMilliseconds":0.0}})";

// Fields keep the order given and repeated names stay separate entries, which the cases with
// several fields named "x" depend on.
FrameV2Data FrameWith(std::vector<FrameV2Field> fields)
{
    FrameV2Data frame;
    frame.mType = "address";
    frame.mGraphInterval = {GraphTime(1000, 0.5), GraphTime(1002, 0.0)};
    for (auto& field : fields) {
        frame.mData.push_back(std::move(field));
    }
    return frame;
}

FrameV2Data FromText(const std::string& text)
{
    FrameV2Data frame;
    FrameV2DataFromJsonText(text, frame);
    return frame;
}

// Written records against their exact text, then read back equal.
TEST(FrameV2DataTextTest, WritesGoldenTextsAndReadsThemBack)
{
    struct Case {
        const char* mName;
        FrameV2Data mFrame;
        std::string mData;  // the text of "data"
    };
    const std::vector<Case> cases = {
        {"example: int64, bool and bytes",
         FrameWith({{"address", int64_t{80}}, {"read", true}, {"payload", ByteString{1, 2, 3}}}),
         R"({"address":{"type":"int64_t","value":"80"},"read":true,"payload":[1,2,3]})"},
        {"no fields", FrameWith({}), "{}"},
        {"repeated names stay in order",
         FrameWith({{"x", std::string("a")}, {"x", 2.5}, {"x", false}}),
         R"({"x":"a","x":2.5,"x":false})"},
        {"int64 extremes",
         FrameWith({{"min", std::numeric_limits<int64_t>::min()},
                    {"minus one", int64_t{-1}},
                    {"zero", int64_t{0}},
                    {"max", std::numeric_limits<int64_t>::max()}}),
         R"({"min":{"type":"int64_t","value":"-9223372036854775808"},)"
         R"("minus one":{"type":"int64_t","value":"-1"},"zero":{"type":"int64_t","value":"0"},)"
         R"("max":{"type":"int64_t","value":"9223372036854775807"}})"},
        {"non-finite doubles use the three tokens",
         FrameWith({{"nan", std::numeric_limits<double>::quiet_NaN()},
                    {"up", std::numeric_limits<double>::infinity()},
                    {"down", -std::numeric_limits<double>::infinity()},
                    {"finite", 1e21}}),
         R"({"nan":NaN,"up":Infinity,"down":-Infinity,"finite":1e21})"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        const std::string text = FrameV2DataToJsonText(testCase.mFrame);
        EXPECT_EQ(text, std::string(kHead) + R"(,"data":)" + testCase.mData + "}");
        const FrameV2Data read = FromText(text);
        // The loop below uses one index for both lists, so the test must stop here if their
        // lengths differ.
        ASSERT_EQ(read.mData.size(), testCase.mFrame.mData.size());
        for (std::size_t i = 0; i < read.mData.size(); ++i) {
            const auto& expected = testCase.mFrame.mData[i].mValue;
            const auto& actual = read.mData[i].mValue;
            EXPECT_EQ(read.mData[i].mName, testCase.mFrame.mData[i].mName);
            // The alternative has to match before the values are looked at, because
            // std::get<double> throws when the value read is of another kind. An integer 5 and a
            // double 5.0 are different results here.
            ASSERT_EQ(actual.index(), expected.index());
            // NaN is unequal to itself, so a correct round trip would fail the plain comparison in
            // the other branch.
            if (const double* number = std::get_if<double>(&expected); number && std::isnan(*number)) {
                EXPECT_TRUE(std::isnan(std::get<double>(actual)));
            } else {
                EXPECT_EQ(actual, expected);
            }
        }
        EXPECT_EQ(read.mType, testCase.mFrame.mType);
        EXPECT_EQ(read.mGraphInterval, testCase.mFrame.mGraphInterval);
    }
}

// The text as the frame's JSON document prints it: the form rows of the
// frame database were written in before frames were written directly.
std::string DocumentText(const FrameV2Data& frame)
{
    rapidjson::Document document;
    SerializeData data(&document, &document.GetAllocator());
    // Serialize takes a mutable reference because the same call also reads into its argument.
    // Setting up SerializeData with a document and its allocator selects writing, and the cast
    // allows a const frame to be passed for that.
    Serialize<FrameV2Data>(const_cast<FrameV2Data&>(frame), data);
    return PrintJsonText(document);
}

// Copying the bits reaches every kind of double, including subnormals, infinities and NaNs with
// unusual payloads, which numbers drawn from a range would hardly hit. Using memcpy avoids reading
// an integer through a double pointer, which the language leaves undefined.
double DoubleOfBits(uint64_t bits)
{
    double value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Every byte of every kind of text, the edges of each number kind and random
// frames: written directly, each frame's text is its document's text.
TEST(FrameV2DataTextTest, DirectTextEqualsTheDocumentText)
{
    std::string everyByte;
    // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
    // not end.
    for (int byte = 0; byte < 256; ++byte) {
        everyByte.push_back(static_cast<char>(byte));
    }
    // The zero byte is appended as a counted string, since a string built from a plain literal
    // ends at the first zero.
    const std::string escapes = std::string("a\"b\\c/d\b\f\n\r\te\x01\x1F\x7F") + std::string(1, '\0') + "z";
    // Sequences of two, three and four UTF-8 bytes are followed by 0xFF and 0xFE, which do not
    // occur in valid UTF-8. Both writers must therefore also agree on text that is not well
    // formed.
    const std::string nonAscii = "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80 \xFF\xFE";
    const ByteString noBytes;
    const ByteString oneByte(1, 0);
    // The values sit where the number of printed digits changes, 9 to 10 and 99 to 100, and at
    // both ends of the byte range.
    const ByteString edgeBytes{0, 9, 10, 99, 100, 255};
    struct Case {
        const char* mName;
        FrameV2Data mFrame;
    };
    std::vector<Case> cases = {
        {"empty frame", FrameV2Data{}},
        {"texts with escapes", FrameWith({{escapes, escapes}, {"", std::string()}, {"t", nonAscii}})},
        {"every byte in type, name and value", FrameWith({{everyByte, everyByte}})},
        {"integers",
         FrameWith({{"a", std::numeric_limits<int64_t>::min()}, {"b", int64_t{-1}}, {"c", int64_t{0}},
                    {"d", int64_t{7}}, {"e", std::numeric_limits<int64_t>::max()}})},
        {"byte strings",
         FrameWith({{"empty", noBytes}, {"one", oneByte}, {"edges", edgeBytes}})},
        {"booleans", FrameWith({{"yes", true}, {"no", false}})},
        {"doubles",
         FrameWith({{"zero", 0.0},
                    {"negative zero", -0.0},
                    {"one", 1.0},
                    {"minus a half", -0.5},
                    {"third", 1.0 / 3.0},
                    {"tenth", 0.1},
                    {"small", 1e-7},
                    {"smallest normal", std::numeric_limits<double>::min()},
                    {"smallest subnormal", std::numeric_limits<double>::denorm_min()},
                    {"large", 1e21},
                    {"integral", 123456789012345678.0},
                    {"largest", std::numeric_limits<double>::max()},
                    {"most negative", std::numeric_limits<double>::lowest()},
                    {"nan", std::numeric_limits<double>::quiet_NaN()},
                    {"negative nan", -std::numeric_limits<double>::quiet_NaN()},
                    {"up", std::numeric_limits<double>::infinity()},
                    {"down", -std::numeric_limits<double>::infinity()}})},
        {"repeated names, all kinds",
         FrameWith({{"x", std::string("a")}, {"x", int64_t{2}}, {"x", ByteString{3}}, {"x", 4.0}, {"x", true}})},
    };
    FrameV2Data timed;
    timed.mType = everyByte;
    timed.mGraphInterval = {GraphTime(std::numeric_limits<int64_t>::min(), 0.0),
                            GraphTime(std::numeric_limits<int64_t>::max(), 0.0)};
    cases.push_back({"type and extreme times", timed});
    FrameV2Data fractions;
    // Negative zero equals 0.0 in a comparison but may print with a sign, so only comparing texts
    // can show a difference between the two writers.
    fractions.mGraphInterval = {GraphTime(-4, -0.7), GraphTime(0, -0.0)};
    fractions.mData.push_back({"k", 1e-300});
    cases.push_back({"negative fractions", fractions});

    // Values are taken from the raw engine output and not through the library's distributions,
    // whose results differ between implementations. The fixed seed thus gives the same frames on
    // each run, and a failure can be repeated.
    std::mt19937_64 random(67);
    for (int i = 0; i < 200; ++i) {
        FrameV2Data frame;
        // Shifting by 11 leaves 53 bits, the precision of a double, so the product is exact. It
        // lies from 0 up to, but not including, 1; the largest draw gives 1 - 2^-53.
        const double fraction = static_cast<double>(random() >> 11) * 0x1.0p-53;
        // The shift by 20 leaves 44 bits, so the begin time is never negative. The end time uses
        // all 64 bits and can be negative or earlier than the begin, which the writers have to
        // print all the same.
        frame.mGraphInterval = {GraphTime(static_cast<int64_t>(random() >> 20), fraction),
                                GraphTime(static_cast<int64_t>(random()), 0.75)};
        const auto randomText = [&random] {
            // Lengths run from 0 to 11, and the bytes are arbitrary, so empty names, zero bytes
            // and broken UTF-8 all turn up as types, names and values.
            std::string text(random() % 12, '\0');
            for (char& byte : text) {
                byte = static_cast<char>(random());
            }
            return text;
        };
        frame.mType = randomText();
        const std::size_t fieldCount = random() % 6;
        for (std::size_t field = 0; field < fieldCount; ++field) {
            FrameV2Value value;
            switch (random() % 5) {
                case 0: value = randomText(); break;
                case 1: value = static_cast<int64_t>(random()); break;
                case 2: {
                    ByteString bytes(random() % 9);
                    for (uint8_t& byte : bytes) {
                        byte = static_cast<uint8_t>(random());
                    }
                    value = bytes;
                    break;
                }
                case 3: value = DoubleOfBits(random()); break;
                default: value = random() % 2 == 0; break;
            }
            frame.mData.push_back({randomText(), std::move(value)});
        }
        cases.push_back({"random", std::move(frame)});
    }

    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        const std::string expected = DocumentText(testCase.mFrame);
        EXPECT_EQ(FrameV2DataToJsonText(testCase.mFrame), expected);
        // Appending keeps what the buffer held.
        std::string text = "row:";
        AppendFrameV2DataJsonText(testCase.mFrame, text);
        EXPECT_EQ(text, "row:" + expected);
    }
}

// Each read frame is written again: the text shows the alternative read.
TEST(FrameV2DataTextTest, ReadingFollowsTheJsonKindOfEachValue)
{
    struct Case {
        const char* mName;
        const char* mData;
        const char* mWrittenAgain;
    };
    // A bare number becomes a double, so 5 is written again as 5.0; an integer survives only in
    // its typed object. 18446744073709551615 is 2^64 - 1, which a double cannot hold, so it rounds
    // to 2^64. An array element keeps its low eight bits: 300 - 256 = 44.
    const std::vector<Case> cases = {
        {"digits then letters", R"({"a":{"type":"int64_t","value":"12abc"}})",
         R"({"a":{"type":"int64_t","value":"12"}})"},
        {"no digits", R"({"a":{"type":"int64_t","value":"abc"}})",
         R"({"a":{"type":"int64_t","value":"0"}})"},
        {"blanks and a sign", R"({"a":{"type":"int64_t","value":"  -7"}})",
         R"({"a":{"type":"int64_t","value":"-7"}})"},
        {"beyond the range saturates", R"({"a":{"type":"int64_t","value":"-99999999999999999999"}})",
         R"({"a":{"type":"int64_t","value":"-9223372036854775808"}})"},
        {"numbers read as doubles", R"({"a":5,"b":5.0,"c":18446744073709551615})",
         R"({"a":5.0,"b":5.0,"c":18446744073709553000.0})"},
        {"null adds no field", R"({"a":null,"b":true})", R"({"b":true})"},
        {"empty array", R"({"a":[]})", R"({"a":[]})"},
        {"low eight bits", R"({"a":[256,300]})", R"({"a":[0,44]})"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        const FrameV2Data frame = FromText(std::string(kHead) + R"(,"data":)" + testCase.mData + "}");
        EXPECT_EQ(FrameV2DataToJsonText(frame),
                  std::string(kHead) + R"(,"data":)" + testCase.mWrittenAgain + "}");
    }
}

TEST(FrameV2DataTextTest, RefusesMalformedFrames)
{
    const std::string head = kHead;
    // Each entry pairs a call with the exact failure it must give. In the cut text the eight
    // characters up to the colon are read and the value is missing, hence offset 8.
    ExpectFailures({
        {"data is an array", [&] { (void)FromText(head + R"(,"data":[]})"); },
         RuntimeError("FrameV2Data json data object must exist and be an object")},
        {"int64 object of another type",
         [&] { (void)FromText(head + R"(,"data":{"a":{"type":"uint64_t","value":"1"}}})"); },
         RuntimeError("FrameV2 int64 field has invalid type string")},
        {"negative byte", [&] { (void)FromText(head + R"(,"data":{"a":[-1]}})"); },
         WrongKind<unsigned int>("Number")},
        {"fractional byte", [&] { (void)FromText(head + R"(,"data":{"a":[1.5]}})"); },
         WrongKind<unsigned int>("Number")},
        {"cut text", [] { (void)FromText(R"({"type":)"); },
         Testing::VarnelError("invalid JSON text at offset 8: Invalid value.")},
    });
}

TEST(FrameV2DataTextTest, ReadingReplacesFieldsAndSkipsAByteOrderMark)
{
    // The target already has a field, so a reader that appended without clearing would leave two
    // fields and fail the size check.
    FrameV2Data frame = FrameWith({{"old", true}});
    FrameV2DataFromJsonText("\xEF\xBB\xBF" + std::string(kHead) + R"(,"data":{"new":1}})", frame);
    ASSERT_EQ(frame.mData.size(), 1u);
    EXPECT_EQ(frame.mData[0].mName, "new");
}

// A query built from a decoded frame's value can carry a non-finite double;
// writing it once ended in an assertion.
TEST(FrameV2DataTextTest, EqualityValuesUseTheSameNonFiniteTokens)
{
    for (double number : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(number);
        FrameSearchQueryNodes::ColumnEquality equality;
        equality.mField = QueryFieldType{};
        equality.mValue = number;
        FrameSearchQueryNode node = equality;
        rapidjson::Document document;
        SerializeData writing(&document, &document.GetAllocator());
        Serialize<FrameSearchQueryNode>(node, writing);
        const std::string text = PrintJsonText(document);

        rapidjson::Document parsed;
        // The tokens for NaN and the infinities are not standard JSON, so the parser has to accept
        // what the printer wrote. Going through text tests both; reading the first document
        // directly would test neither.
        ParseJsonText(text, parsed);
        FrameSearchQueryNode read;
        // Handing over a pointer to a const value, without an allocator, selects reading, so the
        // same Serialize call now fills its argument.
        SerializeData reading(static_cast<const JsonValue*>(&parsed));
        Serialize<FrameSearchQueryNode>(read, reading);
        // Both std::get calls throw if the node or its value came back as another alternative, for
        // example if the token had been written as a string.
        const double back = std::get<double>(std::get<FrameSearchQueryNodes::ColumnEquality>(read).mValue);
        EXPECT_EQ(std::isnan(back), std::isnan(number));
        if (!std::isnan(number)) {
            EXPECT_EQ(back, number);
        }
    }
}

} // namespace
} // namespace Varnel::Graph
