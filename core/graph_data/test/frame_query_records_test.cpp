/*
 * Fixes the JSON form of byte strings, filter values, decoded frames, the recursive query tree and
 * the flat filter list. Each part is written and compared with exact text, read back and compared
 * as a value, and then given malformed input with the failure it must produce. The later parts
 * reuse the earlier ones: tree leaves and filters carry field selectors and values that may hold
 * byte strings. Renaming a member or tag, or changing the order of members, therefore breaks the
 * golden texts here. The tree tests also fix a depth limit and that a failed read leaves its
 * target unchanged.
 */
#include "test_support/json_test_util.h"

#include "graph_data/byte_string.h"
#include "graph_data/frame_query_records.h"
#include "graph_data/frame_query_value.h"
#include "graph_data/frame_v2_data.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::Canonical;
using Testing::CaptureFailure;
using Testing::ExpectFailures;
using Testing::FromJson;
using Testing::ReadJson;
using Testing::ReadJsonMember;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteJson;
using Testing::WrongKind;
namespace Nodes = FrameSearchQueryNodes;
namespace Values = FrameSearchSubstringValues;

// A complete JSON value for the interval from GraphTime(1000, 0.5) to GraphTime(1002, 0.0), placed
// after a "graphInterval" key. The enclosing frame object is opened and closed by the user of this
// text.
constexpr const char* kInterval =
    R"({"begin":{"unixTimeMilliseconds":1000,"fractionalMilliseconds":0.5},)"
    R"("end":{"unixTimeMilliseconds":1002,"fractionalMilliseconds":0.0}})";

// ---- byte strings ----

TEST(ByteStringJsonTest, WritesOneUnsignedNumberPerByteAndKeepsLowBitsOnRead) {
    ByteString bytes{0x01, 0xFF};
    EXPECT_EQ(WriteJson(bytes), "[1,255]");
    ByteString empty;
    EXPECT_EQ(WriteJson(empty), "[]");
    EXPECT_EQ(FromJson<ByteString>("[1,255]"), bytes);
    // Elements are read as unsigned int and then cut to eight bits, so 300 gives 300 - 256 = 44
    // and 256 gives 0. Too large a number wraps silently, whereas a negative or fractional one
    // does not fit the unsigned type and is refused below.
    EXPECT_EQ(FromJson<ByteString>("[300,256]"), (ByteString{44, 0}));

    ExpectFailures({
        {"negative element", [] { (void)FromJson<ByteString>("[-1]"); },
         WrongKind<unsigned int>("Number")},
        {"fractional element", [] { (void)FromJson<ByteString>("[1.5]"); },
         WrongKind<unsigned int>("Number")},
        {"object", [] { (void)FromJson<ByteString>("{}"); },
         VarnelError("json value is not an array")},
        {"string", [] { (void)FromJson<ByteString>(R"("ab")"); },
         VarnelError("json value is not an array")},
    });
}

TEST(ByteStringJsonTest, OptionalBytesDistinguishAbsentNullAndEmpty) {
    // The optional starts out empty, so the first two reads show that neither null nor a missing
    // member creates a value. Only an array does, even one without elements, which lets a reader
    // tell "no bytes given" from "zero bytes given".
    std::optional<ByteString> bytes;
    ReadJsonMember(bytes, "/b", R"({"b":null})");
    EXPECT_FALSE(bytes.has_value());
    ReadJsonMember(bytes, "/b", R"({})");
    EXPECT_FALSE(bytes.has_value());
    ReadJsonMember(bytes, "/b", R"({"b":[]})");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(bytes->empty());
}

// ---- filter values ----

TEST(FrameQueryValueTest, ReadingsFollowTheWholeText) {
    struct Case {
        const char* mText;
        std::optional<int64_t> mInt;
        std::optional<double> mDouble;
        std::optional<bool> mBool;
    };
    // A text can have several readings at once, and each exists only if it uses up the whole text.
    // Leading blanks are accepted, but the trailing one in "7 " rules out both numbers. "1e3" and
    // "0x10" are doubles and not integers. An integer out of range is dropped and not clamped:
    // "9223372036854775808" is one above the int64 maximum, so only the double reading remains,
    // and "1e999" overflows that too.
    const std::vector<Case> cases = {
        {"42", 42, 42.0, std::nullopt},
        {"  -7", -7, -7.0, std::nullopt},
        {"7 ", std::nullopt, std::nullopt, std::nullopt},
        {"1e3", std::nullopt, 1000.0, std::nullopt},
        {"true", std::nullopt, std::nullopt, true},
        {"false", std::nullopt, std::nullopt, false},
        {"True", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"99999999999999999999", std::nullopt, 1e20, std::nullopt},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min(), -9223372036854775808.0,
         std::nullopt},
        {"9223372036854775808", std::nullopt, 9223372036854775808.0, std::nullopt},
        {"+5", 5, 5.0, std::nullopt},
        {"2.5", std::nullopt, 2.5, std::nullopt},
        {"0x10", std::nullopt, 16.0, std::nullopt},
        {"--1", std::nullopt, std::nullopt, std::nullopt},
        {"1e999", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mText);
        const FrameQueryValue value(testCase.mText);
        EXPECT_EQ(value.mInt64Value, testCase.mInt);
        EXPECT_EQ(value.mDoubleValue, testCase.mDouble);
        EXPECT_EQ(value.mBoolValue, testCase.mBool);
        // Bytes are not derived from the text; they are present only when given separately, as in
        // the next test.
        EXPECT_FALSE(value.mByteArrayValue.has_value());
    }
}

TEST(FrameQueryValueTest, JsonCarriesTextAndBytesAndRebuildsReadings) {
    FrameQueryValue number("42");
    EXPECT_EQ(WriteJson(number), R"({"stringValue":"42"})");
    // The JSON carries no parsed number, so 42 and 42.0 have to be worked out again from the text
    // on reading. A change to how text is parsed thus also affects filters that were stored
    // earlier.
    const auto read = FromJson<FrameQueryValue>(R"({"stringValue":"42"})");
    EXPECT_EQ(read.mInt64Value, 42);
    EXPECT_EQ(read.mDoubleValue, 42.0);
    EXPECT_FALSE(read.mBoolValue.has_value());
    EXPECT_FALSE(read.mByteArrayValue.has_value());

    FrameQueryValue withBytes("x", ByteString{1, 2});
    EXPECT_EQ(WriteJson(withBytes), R"({"stringValue":"x","byteArrayValue":[1,2]})");
    EXPECT_EQ(FromJson<FrameQueryValue>(WriteJson(withBytes)), withBytes);

    // A null byte array counts as absent, while an empty array below is kept as a value with no
    // bytes.
    EXPECT_FALSE(FromJson<FrameQueryValue>(R"({"stringValue":"a","byteArrayValue":null})")
                     .mByteArrayValue.has_value());
    EXPECT_EQ(FromJson<FrameQueryValue>(R"({"stringValue":"a","byteArrayValue":[]})").mByteArrayValue,
              ByteString{});
    EXPECT_EQ(FromJson<FrameQueryValue>(R"({"stringValue":"true"})").mBoolValue, true);

    // The text is required even when it is empty, and a number in its place is not converted to a
    // string.
    ExpectFailures({
        {"missing text", [] { (void)FromJson<FrameQueryValue>("{}"); },
         Testing::MissingValue<std::string>()},
        {"text not a string", [] { (void)FromJson<FrameQueryValue>(R"({"stringValue":1})"); },
         WrongKind<std::string>("Number")},
        {"bytes not an array",
         [] { (void)FromJson<FrameQueryValue>(R"({"stringValue":"","byteArrayValue":"x"})"); },
         VarnelError("json value is not an array")},
    });
}

// ---- frames ----

TEST(FrameV2DataTest, WritesTypedFieldsInOrderAndReadsThemBack) {
    FrameV2Data frame;
    frame.mType = "address";
    frame.mGraphInterval = {GraphTime(1000, 0.5), GraphTime(1002, 0.0)};
    frame.mData.push_back({"address", int64_t{80}});
    frame.mData.push_back({"read", true});
    frame.mData.push_back({"payload", ByteString{1, 2, 3}});
    frame.mData.push_back({"text", std::string("hi")});
    frame.mData.push_back({"level", 2.5});
    // This second field named "address" shows that fields form an ordered list and not a map: a
    // map would drop or merge one of them. The minimum is written as a subtraction because
    // 9223372036854775808, before the minus applies, does not fit int64_t.
    frame.mData.push_back({"address", int64_t{-9223372036854775807 - 1}});
    const std::string json = WriteJson(frame);
    EXPECT_EQ(json, Canonical(std::string(R"({"type":"address","graphInterval":)") + kInterval +
                              R"(,"data":{"address":{"type":"int64_t","value":"80"},"read":true,)"
                              R"("payload":[1,2,3],"text":"hi","level":2.5,)"
                              R"("address":{"type":"int64_t","value":"-9223372036854775808"}}})"));
    EXPECT_EQ(FromJson<FrameV2Data>(json), frame);
}

TEST(FrameV2DataTest, ReadingFollowsTheJsonKindOfEachField) {
    const auto frame = FromJson<FrameV2Data>(
        std::string(R"({"type":"t","graphInterval":)") + kInterval +
        R"(,"data":{"a":5,"b":{"type":"int64_t","value":"  -7x"},"c":null,"d":[256],)"
        R"("e":{"type":"int64_t","value":"abc"}}})");
    // Five members give four fields, because the null "c" adds none; index 2 is therefore "d". In
    // the typed integers, reading skips blanks and stops at the first character that is no digit,
    // so "  -7x" gives -7 and "abc" gives 0.
    ASSERT_EQ(frame.mData.size(), 4u);
    EXPECT_EQ(frame.mData[0].mValue, FrameV2Value(5.0));
    EXPECT_EQ(frame.mData[1].mValue, FrameV2Value(int64_t{-7}));
    EXPECT_EQ(frame.mData[2].mName, "d");
    EXPECT_EQ(frame.mData[2].mValue, FrameV2Value(ByteString{0}));
    EXPECT_EQ(frame.mData[3].mValue, FrameV2Value(int64_t{0}));

    // The object is left open so that each case can add its own "data" member or, for the missing
    // one, just the closing brace.
    const std::string head = std::string(R"({"type":"t","graphInterval":)") + kInterval;
    ExpectFailures({
        {"data is an array", [&] { (void)FromJson<FrameV2Data>(head + R"(,"data":[]})"); },
         RuntimeError("FrameV2Data json data object must exist and be an object")},
        {"data missing", [&] { (void)FromJson<FrameV2Data>(head + "}"); },
         RuntimeError("FrameV2Data json data object must exist and be an object")},
        {"integer object of another type",
         [&] {
             (void)FromJson<FrameV2Data>(head +
                                         R"(,"data":{"a":{"type":"uint64_t","value":"1"}}})");
         },
         RuntimeError("FrameV2 int64 field has invalid type string")},
        {"negative byte", [&] { (void)FromJson<FrameV2Data>(head + R"(,"data":{"a":[-1]}})"); },
         WrongKind<unsigned int>("Number")},
    });
}

// ---- query tree ----

FrameSearchQueryNode TrueNode() {
    // Returning the leaf converts it to the node variant, so the result can be placed directly in
    // the list of terms of an And or Or.
    return Nodes::True{};
}

TEST(FrameSearchQueryNodeTest, EveryKindRoundTripsAtItsIndex) {
    Nodes::ColumnSubstring substring;
    substring.mField = QueryFieldData{"data"};
    substring.mValue = Values::ByteString{ByteString{0x41, 0x42}, true};
    substring.mRequiredPosition = 3;
    Nodes::ColumnSubstring decimal;
    decimal.mField = QueryFieldAny{{QueryFieldType{}, QueryFieldData{"x"}}};
    // The leading partial is left unset, and the expected text below has no "leadingPartial"
    // member at all. Unset optionals are omitted when written, not written as null; the same holds
    // for the required position, which only the first substring sets.
    decimal.mValue = Values::ByteStringBe2cDecimalBytewise{std::nullopt, SignedByteString{-1, 5},
                                                            std::string("2")};
    Nodes::ColumnEquality equality;
    equality.mField = QueryFieldType{};
    equality.mValue = std::string("read");

    struct Case {
        const char* mName;
        FrameSearchQueryNode mNode;
        const char* mJson;
    };
    const std::vector<Case> cases = {
        {"true", TrueNode(), R"({"type":"True"})"},
        {"empty and", Nodes::And{}, R"({"type":"And","terms":[]})"},
        {"nested or", Nodes::Or{{TrueNode(), Nodes::And{{TrueNode()}}}},
         R"({"type":"Or","terms":[{"type":"True"},{"type":"And","terms":[{"type":"True"}]}]})"},
        {"byte substring", substring,
         R"({"type":"ColumnSubstring","field":{"type":"QueryFieldData","fieldName":"data"},)"
         R"("value":{"type":"ByteString","substring":[65,66],"asciiCaseInsensitive":true},)"
         R"("requiredPosition":3})"},
        {"decimal bytewise substring", decimal,
         R"({"type":"ColumnSubstring","field":{"type":"QueryFieldAny","exclude":[)"
         R"({"type":"QueryFieldType"},{"type":"QueryFieldData","fieldName":"x"}]},)"
         R"("value":{"type":"ByteStringBe2cDecimalBytewise","interiorSubstring":[-1,5],)"
         R"("trailingPartial":"2"}})"},
        {"text equality", equality,
         R"({"type":"ColumnEquality","field":{"type":"QueryFieldType"},"value":"read"})"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        FrameSearchQueryNode node = testCase.mNode;
        EXPECT_EQ(WriteJson(node), Canonical(testCase.mJson));
        const auto read = FromJson<FrameSearchQueryNode>(testCase.mJson);
        // And and Or have the same layout, a single list of terms, so the members alone cannot
        // tell them apart. The index shows that the tag picked the right alternative.
        EXPECT_EQ(read.index(), testCase.mNode.index());
        EXPECT_EQ(read, testCase.mNode);
    }
}

// Every substring kind and every selector, as a leaf: the exact text, then
// read back equal at the same alternative.
TEST(FrameSearchQueryNodeTest, EverySubstringKindAndSelectorRoundTrips) {
    struct Case {
        const char* mName;
        QueryField mField;
        FrameSearchSubstringValue mValue;
        const char* mFieldJson;
        const char* mValueJson;
    };
    // Several substring kinds hold nothing but one byte array and differ only in their tag, so the
    // table needs a row for each. -128 and 127 are the ends of a signed byte. An empty trailing
    // partial is written as "", while an unset one leaves no member, so the two stay distinct
    // after a round trip.
    const std::vector<Case> cases = {
        {"unicode, any without exclusions", QueryFieldAny{}, Values::UnicodeString{"Ab"},
         R"({"type":"QueryFieldAny","exclude":[]})", R"({"type":"UnicodeString","substring":"Ab"})"},
        {"bytes, type", QueryFieldType{}, Values::ByteString{ByteString{0, 255}, false},
         R"({"type":"QueryFieldType"})",
         R"({"type":"ByteString","substring":[0,255],"asciiCaseInsensitive":false})"},
        {"nibbles, data", QueryFieldData{"d"}, Values::ByteStringNibble{ByteString{1, 15}},
         R"({"type":"QueryFieldData","fieldName":"d"})",
         R"({"type":"ByteStringNibble","substring":[1,15]})"},
        {"bits, any with both exclusions", QueryFieldAny{{QueryFieldData{"x"}, QueryFieldType{}}},
         Values::ByteStringBinary{ByteString{1, 0}},
         R"({"type":"QueryFieldAny","exclude":[{"type":"QueryFieldData","fieldName":"x"},)"
         R"({"type":"QueryFieldType"}]})",
         R"({"type":"ByteStringBinary","substring":[1,0]})"},
        {"decimal bytewise, both partials", QueryFieldType{},
         Values::ByteStringBe2cDecimalBytewise{std::string("1"), SignedByteString{-128, 127},
                                               std::string("")},
         R"({"type":"QueryFieldType"})",
         R"({"type":"ByteStringBe2cDecimalBytewise","leadingPartial":"1",)"
         R"("interiorSubstring":[-128,127],"trailingPartial":""})"},
        {"decimal bytewise, no partials", QueryFieldType{},
         Values::ByteStringBe2cDecimalBytewise{std::nullopt, SignedByteString{}, std::nullopt},
         R"({"type":"QueryFieldType"})",
         R"({"type":"ByteStringBe2cDecimalBytewise","interiorSubstring":[]})"},
        {"integer decimal", QueryFieldType{}, Values::IntegerDecimal{"-4"},
         R"({"type":"QueryFieldType"})", R"({"type":"IntegerDecimal","substring":"-4"})"},
        {"integer nibbles", QueryFieldType{}, Values::IntegerBe2cNibble{ByteString{0, 1}},
         R"({"type":"QueryFieldType"})", R"({"type":"IntegerBe2cNibble","substring":[0,1]})"},
        {"integer bits", QueryFieldType{}, Values::IntegerBe2cBinary{ByteString{1}},
         R"({"type":"QueryFieldType"})", R"({"type":"IntegerBe2cBinary","substring":[1]})"},
        {"floating decimal", QueryFieldType{}, Values::FloatingDecimal{"E+21"},
         R"({"type":"QueryFieldType"})", R"({"type":"FloatingDecimal","substring":"E+21"})"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        Nodes::ColumnSubstring leaf;
        leaf.mField = testCase.mField;
        leaf.mValue = testCase.mValue;
        FrameSearchQueryNode node = leaf;
        const std::string json = WriteJson(node);
        // The required position is not set on any leaf here, so the text must end right after the
        // value.
        EXPECT_EQ(json, std::string(R"({"type":"ColumnSubstring","field":)") + testCase.mFieldJson +
                            R"(,"value":)" + testCase.mValueJson + "}");
        const auto read = FromJson<FrameSearchQueryNode>(json);
        const auto& readLeaf = std::get<Nodes::ColumnSubstring>(read);
        EXPECT_EQ(readLeaf.mField.index(), testCase.mField.index());
        EXPECT_EQ(readLeaf.mValue.index(), testCase.mValue.index());
        EXPECT_EQ(read, node);
    }
    // A signed interior keeps the low 8 bits of what it reads.
    const auto wrapped = FromJson<Values::ByteStringBe2cDecimalBytewise>(
        R"({"type":"ByteStringBe2cDecimalBytewise","interiorSubstring":[200]})");
    // 200 does not fit a signed byte and becomes 200 - 256 = -56.
    EXPECT_EQ(wrapped.mInteriorSubstring, SignedByteString{-56});
}

TEST(FrameSearchQueryNodeTest, EqualityValueFollowsTheJsonKind) {
    // The return type is deduced without a reference, so the value is copied out before the local
    // node is destroyed.
    const auto valueOf = [](const std::string& json) {
        const auto node = FromJson<FrameSearchQueryNode>(
            R"({"type":"ColumnEquality","field":{"type":"QueryFieldType"},"value":)" + json + "}");
        return std::get<Nodes::ColumnEquality>(node).mValue;
    };
    // A bare integer stays an int64 here, while in the data of a frame a bare 5 is read as the
    // double 5.0. Both places use the same value type, yet their readers follow different rules
    // and cannot be swapped.
    EXPECT_EQ(valueOf("7"), FrameV2Value(int64_t{7}));
    EXPECT_EQ(valueOf(R"("7")"), FrameV2Value(std::string("7")));
    EXPECT_EQ(valueOf("[7]"), FrameV2Value(ByteString{7}));
    EXPECT_EQ(valueOf("true"), FrameV2Value(true));
    // Doubles written by the equality transfer read back as doubles.
    EXPECT_EQ(valueOf("2.5"), FrameV2Value(2.5));

    // An equality needs a value, so null is no way to leave it out: null, an object and a missing
    // member all end with no alternative accepted.
    ExpectFailures({
        {"null value", [&] { (void)valueOf("null"); },
         VarnelError("all variant options failed to parse")},
        {"object value", [&] { (void)valueOf("{}"); },
         VarnelError("all variant options failed to parse")},
        {"missing value",
         [] {
             (void)FromJson<FrameSearchQueryNode>(
                 R"({"type":"ColumnEquality","field":{"type":"QueryFieldType"}})");
         },
         VarnelError("all variant options failed to parse")},
    });
}

TEST(FrameSearchQueryNodeTest, ExtraMembersAreIgnoredAndNotWrittenBack) {
    // A member that belongs to another kind is skipped, so the child node in "terms" is lost once
    // the tree is written again.
    auto node = FromJson<FrameSearchQueryNode>(R"({"type":"True","terms":[{"type":"True"}]})");
    EXPECT_TRUE(std::holds_alternative<Nodes::True>(node));
    EXPECT_EQ(WriteJson(node), R"({"type":"True"})");
    auto position = FromJson<FrameSearchQueryNode>(
        R"({"type":"ColumnSubstring","field":{"type":"QueryFieldType"},)"
        R"("value":{"type":"UnicodeString","substring":"a"},"requiredPosition":null})");
    // Null means the same as a missing position, so both forms are accepted on reading although
    // only the missing one is written.
    EXPECT_FALSE(std::get<Nodes::ColumnSubstring>(position).mRequiredPosition.has_value());
}

TEST(FrameSearchQueryNodeTest, RefusesMalformedTrees) {
    // The messages show where reading stops. Tags are compared with their case, and an unknown
    // tag, or a value that is not an object, ends with all alternatives rejected. Once a tag has
    // matched, the failure inside that alternative is reported instead: an And whose terms are an
    // object gives the array message. An object without a tag is reported as a missing string.
    ExpectFailures({
        {"tag in other case", [] { (void)FromJson<FrameSearchQueryNode>(R"({"type":"true"})"); },
         VarnelError("all variant options failed to parse")},
        {"array", [] { (void)FromJson<FrameSearchQueryNode>("[]"); },
         VarnelError("all variant options failed to parse")},
        {"string", [] { (void)FromJson<FrameSearchQueryNode>(R"("True")"); },
         VarnelError("all variant options failed to parse")},
        {"number", [] { (void)FromJson<FrameSearchQueryNode>("1"); },
         VarnelError("all variant options failed to parse")},
        {"null", [] { (void)FromJson<FrameSearchQueryNode>("null"); },
         VarnelError("all variant options failed to parse")},
        {"missing type", [] { (void)FromJson<FrameSearchQueryNode>("{}"); },
         Testing::MissingValue<std::string>()},
        {"terms not an array",
         [] { (void)FromJson<FrameSearchQueryNode>(R"({"type":"And","terms":{}})"); },
         VarnelError("json value is not an array")},
        {"term is a string",
         [] { (void)FromJson<FrameSearchQueryNode>(R"({"type":"Or","terms":["True"]})"); },
         VarnelError("all variant options failed to parse")},
        {"substring tag in other case",
         [] {
             (void)FromJson<FrameSearchQueryNode>(
                 R"({"type":"ColumnSubstring","field":{"type":"QueryFieldType"},)"
                 R"("value":{"type":"unicodeString","substring":"a"}})");
         },
         VarnelError("all variant options failed to parse")},
        {"any without exclusions",
         [] {
             (void)FromJson<FrameSearchQueryNode>(
                 R"({"type":"ColumnEquality","field":{"type":"QueryFieldAny"},"value":1})");
         },
         VarnelError("json value is not an array")},
        {"negative required position",
         [] {
             (void)FromJson<FrameSearchQueryNode>(
                 R"({"type":"ColumnSubstring","field":{"type":"QueryFieldType"},)"
                 R"("value":{"type":"UnicodeString","substring":"a"},"requiredPosition":-1})");
         },
         WrongKind<unsigned int>("Number")},
        {"alternative read alone with another tag",
         [] { (void)FromJson<Nodes::True>(R"({"type":"And"})"); },
         VarnelError("serialization: incorrect variant id. expected: True, actual: And")},
    });
}

TEST(FrameSearchQueryNodeTest, FailedReadLeavesTheNodeAsItWas) {
    FrameSearchQueryNode node = Nodes::Or{{TrueNode()}};
    const FrameSearchQueryNode before = node;
    // The text fails late: the tag And is accepted and then the term 1 is refused. Filling the
    // node in place would have replaced the Or with a half-read And, so the old value may be given
    // up only after the whole read has succeeded.
    EXPECT_NE(CaptureFailure([&] { ReadJson(node, R"({"type":"And","terms":[1]})"); }),
              Testing::Failure{});
    EXPECT_EQ(node, before);
}

// The depth counts the nodes on the path, the innermost True included, which is why both loops
// start at 1. NestedAnds(1) is the True alone and NestedAnds(3) wraps it in two Ands; 0 gives the
// same text as 1.
std::string NestedAnds(std::size_t depth) {
    std::string json;
    for (std::size_t i = 1; i < depth; ++i) {
        json += R"({"type":"And","terms":[)";
    }
    json += R"({"type":"True"})";
    for (std::size_t i = 1; i < depth; ++i) {
        json += "]}";
    }
    return json;
}

// A client can send any depth; reading must refuse it before the stack runs out.
TEST(FrameSearchQueryNodeTest, RefusesTreesDeeperThanTheLimit) {
    // Reading exactly at the limit and one level beyond it fixes the boundary, so an off-by-one
    // change in the count fails one of the two checks.
    EXPECT_NO_THROW((void)FromJson<FrameSearchQueryNode>(NestedAnds(kMaxQueryDepth)));
    // The refusal arises at the innermost level and must come out with its own message. If an
    // outer level took it for an ordinary mismatch and went on to other alternatives, the general
    // variant message would appear instead.
    EXPECT_EQ(CaptureFailure([] {
                  (void)FromJson<FrameSearchQueryNode>(NestedAnds(kMaxQueryDepth + 1));
              }),
              VarnelError(std::string(kQueryTooDeepMessage)));
    EXPECT_EQ(CaptureFailure([] { (void)FromJson<FrameSearchQueryNode>(NestedAnds(2000)); }),
              VarnelError(std::string(kQueryTooDeepMessage)));
    // The depth count unwinds after a refusal.
    EXPECT_NO_THROW((void)FromJson<FrameSearchQueryNode>(NestedAnds(kMaxQueryDepth)));
}

// ---- filter list ----

TEST(FrameQueryTest, FiltersRoundTripInOrder) {
    FrameQuery query;
    // An empty query still writes its "filters" member. Reading requires it, as the first failure
    // case below shows, so leaving it out would produce text that cannot be read back.
    EXPECT_EQ(WriteJson(query), R"({"filters":[]})");
    query.mFilters.push_back({FrameQueryOp::Equality, QueryFieldData{"addr"}, FrameQueryValue("0x50")});
    // The second filter has an empty text next to real bytes, so the writer must not drop the text
    // just because it is empty.
    query.mFilters.push_back({FrameQueryOp::Disequality, QueryFieldAny{},
                              FrameQueryValue("", ByteString{9})});
    const std::string json = WriteJson(query);
    EXPECT_EQ(json, Canonical(R"({"filters":[)"
                              R"({"op":"Equality","field":{"type":"QueryFieldData","fieldName":"addr"},)"
                              R"("value":{"stringValue":"0x50"}},)"
                              R"({"op":"Disequality","field":{"type":"QueryFieldAny","exclude":[]},)"
                              R"("value":{"stringValue":"","byteArrayValue":[9]}}]})"));
    EXPECT_EQ(FromJson<FrameQuery>(json), query);

    // Operation names are matched with their case. A filter without a value is reported as a
    // missing string, because the text inside the value is the first thing that cannot be found.
    ExpectFailures({
        {"filters missing", [] { (void)FromJson<FrameQuery>("{}"); },
         VarnelError("json value is not an array")},
        {"op in lower case",
         [] {
             (void)FromJson<FrameQuery>(
                 R"({"filters":[{"op":"substring","field":{"type":"QueryFieldType"},)"
                 R"("value":{"stringValue":""}}]})");
         },
         RuntimeError("No such value")},
        {"value missing",
         [] {
             (void)FromJson<FrameQuery>(
                 R"({"filters":[{"op":"Substring","field":{"type":"QueryFieldType"}}]})");
         },
         Testing::MissingValue<std::string>()},
        {"op outside the table written",
         [] {
             // An enum can hold a number that has no name in the table. Writing has to fail in
             // that case, since any text put in its place could not be read back as the same
             // operation.
             FrameQuery bad;
             bad.mFilters.push_back({static_cast<FrameQueryOp>(3), QueryFieldType{}, FrameQueryValue()});
             (void)WriteJson(bad);
         },
         RuntimeError("No such string")},
    });
}

} // namespace
} // namespace Varnel::Graph
