/*
 * Tests the JSON form of setting values, which hold just a tag and a value, and of the display
 * radix enumeration. A SettingValue picks its alternative by the tag, while an alternative read on
 * its own compares the tag with the one it expects. The failure tests start from a known value so
 * they can show that a failed read changes nothing. The radix tests tie names, numbers and
 * reflection to the same order.
 */
#include "test_support/json_test_util.h"

#include "graph_messages/analyzer_setting_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace Varnel::Graph::LegacyAnalyzer {
namespace {

using Testing::CaptureFailure;
using Testing::Failure;
using Testing::MissingValue;
using Testing::ReadJson;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteJson;
using Testing::WrongKind;

TEST(SettingValueTest, EachAlternativeWritesItsTagAndValueAndReadsBack) {
    struct Case {
        const char* mName;
        SettingValue mValue;
        const char* mJson;
    };
    // The largest channel shows that the number keeps all 64 bits; passed through a double it
    // would round up to 18446744073709551616. The text case holds a two-byte UTF-8 character,
    // which must come out as the same bytes and not as an escape. The default value is a Channel
    // without a number.
    const std::vector<Case> cases = {
        {"no channel", ChannelValue{}, R"({"type":"Channel"})"},
        {"channel 0", ChannelValue{0}, R"({"type":"Channel","value":0})"},
        {"largest channel", ChannelValue{UINT64_MAX},
         R"({"type":"Channel","value":18446744073709551615})"},
        {"number list", NumberListValue{9600.5}, R"({"type":"NumberList","value":9600.5})"},
        {"integer", IntegerValue{-5}, R"({"type":"Integer","value":-5})"},
        {"text", TextValue{"\xC3\xBC ok"}, "{\"type\":\"Text\",\"value\":\"\xC3\xBC ok\"}"},
        {"bool", BoolValue{true}, R"({"type":"Bool","value":true})"},
        {"default", SettingValue{}, R"({"type":"Channel"})"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        SettingValue value = testCase.mValue;
        EXPECT_EQ(WriteJson(value), testCase.mJson);
        // A starting value of another kind makes the read prove that it switches the alternative;
        // in the bool case the false has to become true.
        SettingValue read = BoolValue{false};
        ReadJson(read, testCase.mJson);
        EXPECT_EQ(read, testCase.mValue);
    }
}

TEST(SettingValueTest, ReadingAcceptsNullChannelAndIntegerNumberList) {
    SettingValue value = IntegerValue{3};
    ReadJson(value, R"({"type":"Channel","value":null})");
    EXPECT_EQ(value, SettingValue(ChannelValue{}));
    // 9600 is written here without a decimal point, and a number list still takes it as the double
    // 9600.0.
    ReadJson(value, R"({"type":"NumberList","value":9600})");
    ASSERT_TRUE(std::holds_alternative<NumberListValue>(value));
    EXPECT_EQ(std::get<NumberListValue>(value).mValue, 9600.0);
}

TEST(SettingValueTest, FailedReadNamesTheFaultAndKeepsTheOldValue) {
    struct Case {
        const char* mName;
        const char* mJson;
        Failure mExpected;
    };
    // Numbers are not converted to fit: 1.5 is refused as an integer and -1 as a channel. Tags are
    // matched by case, so "bool" and "CHANNEL" select nothing. An absent tag and a numeric tag are
    // string faults, while an array or a bare number fails as having no matching alternative.
    const std::vector<Case> cases = {
        {"negative channel", R"({"type":"Channel","value":-1})", WrongKind<uint64_t>("Number")},
        {"fractional integer", R"({"type":"Integer","value":1.5})", WrongKind<int64_t>("Number")},
        {"integer without value", R"({"type":"Integer"})", MissingValue<int64_t>()},
        {"text as number", R"({"type":"Text","value":5})", WrongKind<std::string>("Number")},
        {"bool as text", R"({"type":"Bool","value":"true"})", WrongKind<bool>("String")},
        {"number list as text", R"({"type":"NumberList","value":"9600"})",
         VarnelError("json value is not a Number. It's a String")},
        {"tag in lower case", R"({"type":"bool","value":true})",
         VarnelError("all variant options failed to parse")},
        {"tag in upper case", R"({"type":"CHANNEL"})",
         VarnelError("all variant options failed to parse")},
        {"array", R"([{"type":"Channel"}])", VarnelError("all variant options failed to parse")},
        {"number", "4", VarnelError("all variant options failed to parse")},
        {"no type", R"({"value":true})", MissingValue<std::string>()},
        {"type as number", R"({"type":1,"value":true})", WrongKind<std::string>("Number")},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        SettingValue value = IntegerValue{42};
        EXPECT_EQ(CaptureFailure([&] { ReadJson(value, testCase.mJson); }), testCase.mExpected);
        // 42 is still there because the variant is not touched until the new alternative has been
        // read in full.
        EXPECT_EQ(value, SettingValue(IntegerValue{42}));
    }
}

// Reading a variant member that does not exist gives the same failure as an unknown tag, not a
// missing value failure.
TEST(SettingValueTest, MissingMemberFailsAsNoAlternative) {
    SettingValue value;
    EXPECT_EQ(CaptureFailure([&] { Testing::ReadJsonMember(value, "/value", R"({})"); }),
              VarnelError("all variant options failed to parse"));
}

// Read on its own, an alternative checks its tag instead of choosing by it.
TEST(SettingValueTest, AlternativeReadAloneChecksItsTag) {
    // The value 1 would be a valid channel, so the tag is the one thing that can cause this
    // failure.
    ChannelValue channel;
    EXPECT_EQ(CaptureFailure([&] { ReadJson(channel, R"({"type":"Bool","value":1})"); }),
              VarnelError("serialization: incorrect variant id. expected: Channel, actual: Bool"));
    BoolValue flag;
    ReadJson(flag, R"({"type":"Bool","value":true})");
    EXPECT_TRUE(flag.mValue);
}

// Helper that throws while it is being turned into a string, so that building a TextValue from it
// fails midway.
struct ThrowsOnConversion {
    operator std::string() const { throw std::runtime_error("conversion failed"); }
};

TEST(SettingValueTest, ValuelessValueCannotBeWritten) {
    SettingValue value;
    // emplace gives up the old alternative before the new one is complete, so the exception leaves
    // the variant holding nothing.
    EXPECT_THROW(value.emplace<TextValue>(ThrowsOnConversion{}), std::runtime_error);
    ASSERT_TRUE(value.valueless_by_exception());
    // Visiting a variant without a value throws std::bad_variant_access, and that exception
    // reaches the caller unchanged.
    EXPECT_THROW((void)WriteJson(value), std::bad_variant_access);
}

TEST(DisplayRadixTest, NamesMatchTheLibraryNumbering) {
    const std::vector<std::pair<DisplayRadix, const char*>> names = {
        {DisplayRadix::Binary, "Binary"},           {DisplayRadix::Decimal, "Decimal"},
        {DisplayRadix::Hexadecimal, "Hexadecimal"}, {DisplayRadix::Ascii, "Ascii"},
        {DisplayRadix::AsciiHex, "AsciiHex"},
    };
    using Reflection = EnumReflection<DisplayRadix>;
    // A radix added to the enumeration without a row in this table fails here.
    ASSERT_EQ(Reflection::Count(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& [radix, name] = names[i];
        SCOPED_TRACE(name);
        // The table position must equal the numeric value, from Binary at 0 to AsciiHex at 4, so
        // the rows have to stay in this order.
        EXPECT_EQ(static_cast<std::size_t>(radix), i);
        DisplayRadix value = radix;
        EXPECT_EQ(WriteJson(value), std::string("\"") + name + "\"");
        DisplayRadix read = DisplayRadix::Binary;
        ReadJson(read, std::string("\"") + name + "\"");
        EXPECT_EQ(read, radix);
        EXPECT_EQ(Reflection::FromString(std::string_view(name, std::strlen(name))), radix);
    }
}

TEST(DisplayRadixTest, UnknownNamesAndValuesFail) {
    // Wrong case, an abbreviation and an empty name are all refused; there is no fallback radix.
    for (const char* json : {R"("hexadecimal")", R"("Hex")", R"("")"}) {
        SCOPED_TRACE(json);
        DisplayRadix radix = DisplayRadix::Binary;
        EXPECT_EQ(CaptureFailure([&] { ReadJson(radix, json); }), RuntimeError("No such value"));
    }
    // 5 is one past AsciiHex, the last named value, so there is no string to write.
    auto outOfRange = static_cast<DisplayRadix>(5);
    EXPECT_EQ(CaptureFailure([&] { (void)WriteJson(outOfRange); }), RuntimeError("No such string"));
}

} // namespace
} // namespace Varnel::Graph::LegacyAnalyzer
