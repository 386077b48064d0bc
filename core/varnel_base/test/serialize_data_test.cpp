/*
 * Pins down the JSON transfer layer: the text it writes, the values it reads back and the messages
 * of its failures. One Serialize specialization per record serves both directions, because the
 * SerializeData passed along is either a reader, built from a const JSON value, or a writer, built
 * with an allocator. A record hands its members in turn to SerializeField with a JSON Pointer such
 * as "/index", and nested records go through their own specialization. The specializations stand
 * before the tests because C++ requires them to be declared before their first use.
 */
#include "varnel_base/serialize_data.h"

#include "json_test_helpers.h"
#include "death_test_style.h"
#include "varnel_base/assertions.h"
#include "varnel_base/reflected_enum.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace Varnel {
namespace TestRecords {

VARNEL_REFLECTED_ENUM(ChannelType, int32_t, Digital = 0, Analog = 1);

struct SingleLed {
    // Written as the member "type" and compared with it on reading. The alternatives of one
    // variant need different ids, or the text could not tell them apart.
    static constexpr const char* kVariantId = "SingleLed";
    uint8_t mBrightness = 0;
};

struct RgbLed {
    static constexpr const char* kVariantId = "RgbLed";
    uint8_t mRed = 0;
    uint8_t mGreen = 0;
    uint8_t mBlue = 0;
};

using LedOption = std::variant<SingleLed, RgbLed>;

// An alternative whose copy fails, to leave a variant without a value.
struct ThrowingLed {
    static constexpr const char* kVariantId = "ThrowingLed";
    ThrowingLed() = default;
    // Declaring a copy constructor also suppresses the implicit move constructor, so constructing
    // from another ThrowingLed throws in either case.
    ThrowingLed(const ThrowingLed&) { throw std::runtime_error("copy"); }
    ThrowingLed& operator=(const ThrowingLed&) = default;
};

struct SampleRates {
    std::optional<double> mDigital;
    std::optional<double> mAnalog;
};

struct Channel {
    // The index and the type are required on reading, while the name may be absent.
    int32_t mIndex = 0;
    ChannelType mType = ChannelType::Digital;
    std::optional<std::string> mName;
};

// Gathers the main kinds of member in one record: text, nested records, a variant, a list and a
// map with integer keys.
struct Device {
    std::string mName;
    SampleRates mRates;
    Channel mChannel;
    LedOption mLed;
    std::vector<Channel> mChannels;
    std::map<int32_t, int64_t> mGlitchWidths;
};

} // namespace TestRecords

using namespace TestRecords;

template <>
void Serialize<SingleLed>(SingleLed& target, SerializeData& data) {
    // The id comes before the fields so that a foreign "type" is refused before a field is read,
    // and so that "type" stands first in the written text.
    SerializeVariantId(SingleLed::kVariantId, data);
    SerializeField(target.mBrightness, "/brightness", data);
}

template <>
void Serialize<RgbLed>(RgbLed& target, SerializeData& data) {
    // With the fields first, reading {"type":"SingleLed","brightness":3} as an RgbLed would
    // complain about the absent "red" instead of the wrong id.
    SerializeVariantId(RgbLed::kVariantId, data);
    SerializeField(target.mRed, "/red", data);
    SerializeField(target.mGreen, "/green", data);
    SerializeField(target.mBlue, "/blue", data);
}

template <>
void Serialize<ThrowingLed>(ThrowingLed& /*target*/, SerializeData& data) {
    SerializeVariantId(ThrowingLed::kVariantId, data);
}

template <>
void Serialize<SampleRates>(SampleRates& target, SerializeData& data) {
    // Both members are optional, so {} is a complete record in both directions.
    SerializeField(target.mDigital, "/digital", data);
    SerializeField(target.mAnalog, "/analog", data);
}

template <>
void Serialize<Channel>(Channel& target, SerializeData& data) {
    // As the first required member, the index is the one reported when the whole record is absent.
    SerializeField(target.mIndex, "/index", data);
    SerializeField(target.mType, "/type", data);
    SerializeField(target.mName, "/name", data);
}

template <>
void Serialize<Device>(Device& target, SerializeData& data) {
    // The order of these calls is the order of the members in the text, which the round trip test
    // compares as a string. The JSON keys differ from the field names in places, for example
    // "/sampleRate" for mRates.
    SerializeField(target.mName, "/name", data);
    SerializeField(target.mRates, "/sampleRate", data);
    SerializeField(target.mChannel, "/channel", data);
    SerializeField(target.mLed, "/led", data);
    SerializeField(target.mChannels, "/channels", data);
    SerializeField(target.mGlitchWidths, "/digitalChannelMaxGlitchWidth", data);
}

namespace {

using Testing::ErrorOf;
using Testing::ReadJson;
using Testing::WriteJson;

template <typename T>
std::function<void()> Reads(std::string json) {
    // The read is put off until the returned function is called, so a table of cases can be built
    // without throwing. The text is captured by copy and outlives the argument.
    return [json] {
        T value{};
        ReadJson(json, value);
    };
}

// Reads the member "v" of `json` into a T through SerializeField.
template <typename T>
std::function<void()> ReadsMember(std::string json) {
    return [json] {
        struct Holder {
            T mValue{};
        };
        rapidjson::Document document;
        // The flag makes RapidJSON accept NaN and Infinity, which are not standard JSON, so that
        // these inputs get as far as the layer's own check for finite numbers.
        document.Parse<rapidjson::kParseNanAndInfFlag>(json.c_str());
        ASSERT_FALSE(document.HasParseError()) << json;
        // The cast to a const Value selects the constructor that reads.
        SerializeData data(&static_cast<const rapidjson::Value&>(document));
        T value{};
        SerializeField(value, "/v", data);
    };
}

// The messages contain type names as libstdc++ spells them, here the full name of std::string. In
// the same way int64_t appears as "long", which holds where long has 64 bits.
const std::string kStringTypeName =
    "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";

// Every failure message of the transfer layer, by the input that provokes it.
TEST(SerializeDataTest, ReadFailuresCarryTheLayersMessages) {
    struct Case {
        const char* mName;
        std::function<void()> mAction;
        // The text starts with the type of the exception. Standard exceptions, such as those for a
        // bad map key or an unknown enum name, come through under their own type and are not
        // turned into a VarnelException.
        std::string mExpected;
    };
    // Integers are read strictly: 5.0 is refused although it has no fraction, and so is a number
    // outside the target's range, such as 300 for uint8_t. A member that is absent and one that is
    // null give different messages for an int, but the same one for a vector. A variant object
    // without "type" reports that missing string, while an unknown type or a value that is no
    // object ends in the message that no option fitted.
    const std::vector<Case> cases = {
        {"int above 32 bits", ReadsMember<int32_t>(R"({"v":3000000000})"),
         "VarnelException: json value is not an IsRapidJsonType<int>. It's a Number"},
        {"negative into unsigned", ReadsMember<uint32_t>(R"({"v":-1})"),
         "VarnelException: json value is not an IsRapidJsonType<unsigned int>. It's a Number"},
        {"fraction into int", ReadsMember<int32_t>(R"({"v":5.0})"),
         "VarnelException: json value is not an IsRapidJsonType<int>. It's a Number"},
        {"true into int", ReadsMember<int32_t>(R"({"v":true})"),
         "VarnelException: json value is not an IsRapidJsonType<int>. It's a True"},
        {"false into int", ReadsMember<int32_t>(R"({"v":false})"),
         "VarnelException: json value is not an IsRapidJsonType<int>. It's a False"},
        {"string into int", ReadsMember<int32_t>(R"({"v":"5"})"),
         "VarnelException: json value is not an IsRapidJsonType<int>. It's a String"},
        {"null into int", ReadsMember<int32_t>(R"({"v":null})"),
         "VarnelException: json value is not an IsRapidJsonType<int>. It's a Null"},
        {"absent int", ReadsMember<int32_t>(R"({})"),
         "VarnelException: json value is not present for IsRapidJsonType<int>"},
        {"object into bool", ReadsMember<bool>(R"({"v":{}})"),
         "VarnelException: json value is not an IsRapidJsonType<bool>. It's a Object"},
        {"number into string", ReadsMember<std::string>(R"({"v":5})"),
         "VarnelException: json value is not an IsRapidJsonType<" + kStringTypeName +
             ">. It's a Number"},
        {"above 64 bits signed", ReadsMember<int64_t>(R"({"v":10000000000000000000})"),
         "VarnelException: json value is not an IsRapidJsonType<long>. It's a Number"},
        {"negative into uint64", ReadsMember<uint64_t>(R"({"v":-5})"),
         "VarnelException: json value is not an IsRapidJsonType<unsigned long>. It's a Number"},
        {"300 into uint8", ReadsMember<uint8_t>(R"({"v":300})"),
         "VarnelException: json value is not an IsRapidJsonType<unsigned char>. It's a Number"},
        {"40000 into int16", ReadsMember<int16_t>(R"({"v":40000})"),
         "VarnelException: json value is not an IsRapidJsonType<short>. It's a Number"},
        {"array into double", ReadsMember<double>(R"({"v":[]})"),
         "VarnelException: json value is not a Number. It's a Array"},
        {"string into float", ReadsMember<float>(R"({"v":"1"})"),
         "VarnelException: json value is not a Number. It's a String"},
        {"absent double", ReadsMember<double>(R"({})"),
         "VarnelException: json value is not present for IsRapidJsonType<double>"},
        {"NaN into double", ReadsMember<double>(R"({"v":NaN})"),
         "VarnelException: json value is not a finite Number"},
        {"Infinity into double", ReadsMember<double>(R"({"v":-Infinity})"),
         "VarnelException: json value is not a finite Number"},
        {"beyond float range", ReadsMember<float>(R"({"v":1e300})"),
         "VarnelException: json value is not a finite Number"},
        {"null into vector", ReadsMember<std::vector<int32_t>>(R"({"v":null})"),
         "VarnelException: json value is not an array"},
        {"object into vector", Reads<std::vector<int32_t>>(R"({})"),
         "VarnelException: json value is not an array"},
        {"absent vector", ReadsMember<std::vector<int32_t>>(R"({})"),
         "VarnelException: json value is not an array"},
        {"array into map", ReadsMember<std::map<int32_t, int64_t>>(R"({"v":[]})"),
         "VarnelException: json value is not a map"},
        {"absent map", ReadsMember<std::map<int32_t, int64_t>>(R"({})"),
         "VarnelException: json value is not a map"},
        {"map key without digits", Reads<std::map<int32_t, int64_t>>(R"({"x":1})"),
         "invalid_argument: invalid stol argument"},
        {"map key beyond 32 bits", Reads<std::map<int32_t, int64_t>>(R"({"3000000000":1})"),
         "out_of_range: stol argument out of range"},
        {"enum name of other case", ReadsMember<ChannelType>(R"({"v":"digital"})"),
         "runtime_error: No such value"},
        {"enum from number", ReadsMember<ChannelType>(R"({"v":0})"),
         "VarnelException: json value is not an IsRapidJsonType<" + kStringTypeName +
             ">. It's a Number"},
        {"variant with unknown type", Reads<LedOption>(R"({"type":"Other"})"),
         "VarnelException: all variant options failed to parse"},
        {"variant without type", Reads<LedOption>(R"({"red":1})"),
         "VarnelException: json value is not present for IsRapidJsonType<" + kStringTypeName +
             ">"},
        {"variant that is no object", Reads<LedOption>(R"([1])"),
         "VarnelException: all variant options failed to parse"},
        {"absent variant member", ReadsMember<LedOption>(R"({})"),
         "VarnelException: all variant options failed to parse"},
        {"alternative with another id", Reads<RgbLed>(R"({"type":"SingleLed","brightness":3})"),
         "VarnelException: serialization: incorrect variant id. expected: RgbLed, actual: "
         "SingleLed"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        EXPECT_EQ(ErrorOf(test.mAction), test.mExpected);
    }
}

TEST(SerializeDataTest, ScalarsReadWithinTheirRange) {
    uint32_t unsignedValue = 0;
    // Above the int32_t maximum of 2147483647 but within uint32_t, so it must not pass through a
    // signed 32-bit value.
    ReadJson("3000000000", unsignedValue);
    EXPECT_EQ(unsignedValue, 3000000000u);

    double fromInteger = 0.0;
    // An integer is accepted for a double, though a number with a fraction part is refused for an
    // integer.
    ReadJson("5", fromInteger);
    EXPECT_EQ(fromInteger, 5.0);

    int64_t large = 0;
    // This and the next three reads take the outermost value of their type, just inside the range
    // that the failure cases step over.
    ReadJson("-9223372036854775808", large);
    EXPECT_EQ(large, std::numeric_limits<int64_t>::min());

    uint64_t huge = 0;
    ReadJson("18446744073709551615", huge);
    EXPECT_EQ(huge, std::numeric_limits<uint64_t>::max());

    uint8_t byte = 0;
    ReadJson("255", byte);
    EXPECT_EQ(byte, 255);

    int16_t code = 0;
    ReadJson("-32768", code);
    EXPECT_EQ(code, -32768);

    float single = 0.0f;
    // 0.5 is exact in binary, so the comparison needs no tolerance.
    ReadJson("0.5", single);
    EXPECT_EQ(single, 0.5f);
}

// Each kind of value written and read back; the text is the JSON form.
TEST(SerializeDataTest, EachKindOfValueRoundTrips) {
    {
        int32_t value = -7;
        EXPECT_EQ(WriteJson(value), "-7");
    }
    {
        bool value = true;
        EXPECT_EQ(WriteJson(value), "true");
    }
    {
        // 0.1 has no exact binary form, so equality after the round trip requires that enough
        // digits were written.
        double value = 0.1;
        const std::string text = WriteJson(value);
        double back = 0.0;
        ReadJson(text, back);
        EXPECT_EQ(back, 0.1);
    }
    {
        // The length is given because the constructor would otherwise stop at the null character
        // after "a". The four characters are a, null, b and a quote.
        std::string value("a\0b\"", 4);
        const std::string text = WriteJson(value);
        EXPECT_EQ(text, R"("a\u0000b\"")");
        std::string back;
        ReadJson(text, back);
        EXPECT_EQ(back, value);
    }
    {
        // The escapes are UTF-8 bytes of a non-ASCII name; the path must come back unchanged.
        std::filesystem::path value = "/tmp/kavro/\xC3\xA9t\xC3\xA9.bin";
        const std::string text = WriteJson(value);
        std::filesystem::path back;
        ReadJson(text, back);
        EXPECT_EQ(back, value);
    }
    {
        // Inside an array an empty optional is written as null to keep the positions of its
        // neighbours; as a member of a record it is left out.
        std::vector<std::optional<int32_t>> value = {1, std::nullopt, 3};
        const std::string text = WriteJson(value);
        EXPECT_EQ(text, "[1,null,3]");
        std::vector<std::optional<int32_t>> back;
        ReadJson(text, back);
        EXPECT_EQ(back, value);
    }
    {
        // std::vector<bool> hands out proxy objects instead of references to bool, so it needs a
        // case of its own.
        std::vector<bool> value = {true, false};
        EXPECT_EQ(WriteJson(value), "[true,false]");
    }
    {
        // JSON keys are strings, so the integers are written as text and parsed back. std::map
        // iterates in key order, which puts -3 first.
        std::map<int32_t, int64_t> value = {{-3, 1}, {12, 2}};
        const std::string text = WriteJson(value);
        EXPECT_EQ(text, R"({"-3":1,"12":2})");
        std::map<int32_t, int64_t> back;
        ReadJson(text, back);
        EXPECT_EQ(back, value);
    }
    {
        // One entry only, because the order of an unordered_map is unspecified and the text is
        // compared exactly.
        std::unordered_map<std::string, bool> value = {{"on", true}};
        EXPECT_EQ(WriteJson(value), R"({"on":true})");
    }
    {
        ChannelType value = ChannelType::Analog;
        EXPECT_EQ(WriteJson(value), R"("Analog")");
        ChannelType back = ChannelType::Digital;
        ReadJson(R"("Analog")", back);
        EXPECT_EQ(back, ChannelType::Analog);
    }
    {
        std::optional<int32_t> empty;
        EXPECT_EQ(WriteJson(empty), "<none>");
    }
}

TEST(SerializeDataTest, OptionalsAreAbsentWhenEmptyAndReadBackEmpty) {
    SampleRates rates;
    EXPECT_EQ(WriteJson(rates), "{}");

    rates.mDigital = 1e6;
    // The ".0" is kept, so a double stays recognizable as one in the text.
    EXPECT_EQ(WriteJson(rates), R"({"digital":1000000.0})");

    for (const char* text : {R"({})", R"({"digital":null,"analog":null})"}) {
        SCOPED_TRACE(text);
        // Both start with a value, so the checks show that absence and null clear an optional and
        // do not just leave it alone.
        SampleRates back{2.0, 3.0};
        ReadJson(text, back);
        EXPECT_FALSE(back.mDigital.has_value());
        EXPECT_FALSE(back.mAnalog.has_value());
    }
}

// A record holding shared results: an empty pointer is left out, null or
// absence reads as empty, and anything else is read into a new object, never
// into the one the pointer held (which other holders may be reading).
TEST(SerializeDataTest, SharedPointersAreAbsentWhenEmptyAndReadIntoNewObjects) {
    std::map<std::string, std::shared_ptr<const SampleRates>> rates;
    rates["a"] = std::make_shared<const SampleRates>(SampleRates{1.5, std::nullopt});
    rates["b"] = nullptr;
    // A map entry keeps its key even for an empty pointer, so "b" appears as null; dropping it
    // would lose the entry.
    EXPECT_EQ(WriteJson(rates), R"({"a":{"digital":1.5},"b":null})");

    std::shared_ptr<const SampleRates> empty;
    EXPECT_EQ(WriteJson(empty), "<none>");

    const auto shared = std::make_shared<const SampleRates>(SampleRates{7.0, 8.0});
    // Two holders now share one object, and the read below goes through only one of them.
    std::shared_ptr<const SampleRates> target = shared;
    ReadJson(R"({"analog":2.5})", target);
    ASSERT_NE(target, nullptr);
    // Compares the addresses: the read must have made a new object. The other holder still sees
    // 7.0 afterwards, and the new object does not inherit that value for the absent "digital".
    EXPECT_NE(target, shared);
    EXPECT_FALSE(target->mDigital.has_value());
    EXPECT_EQ(target->mAnalog, 2.5);
    EXPECT_EQ(shared->mDigital, 7.0);

    ReadJson("null", target);
    EXPECT_EQ(target, nullptr);

    std::map<std::string, std::shared_ptr<const SampleRates>> back;
    // null gives an empty pointer, whereas {} gives an object whose two members are both empty.
    ReadJson(R"({"x":null,"y":{}})", back);
    ASSERT_EQ(back.size(), 2U);
    EXPECT_EQ(back.at("x"), nullptr);
    ASSERT_NE(back.at("y"), nullptr);

    // The optional has a value, but that value is an empty pointer, so there is still nothing to
    // write.
    std::optional<std::shared_ptr<SampleRates>> optionalEmpty = std::shared_ptr<SampleRates>();
    EXPECT_EQ(WriteJson(optionalEmpty), "<none>");
}

TEST(SerializeDataTest, DoubleDurationsTravelAsTheirCount) {
    std::chrono::duration<double> seconds(1.5);
    EXPECT_EQ(WriteJson(seconds), "1.5");
    // The unit does not appear in the JSON: "3" becomes 3 milliseconds here and would become 3
    // seconds in the type above. Writer and reader must agree on the period.
    std::chrono::duration<double, std::milli> milliseconds(0.0);
    ReadJson("3", milliseconds);
    EXPECT_EQ(milliseconds.count(), 3.0);
    EXPECT_EQ(ErrorOf(Reads<std::chrono::duration<double>>(R"("1")")),
              "VarnelException: json value is not a Number. It's a String");
}

TEST(SerializeDataTest, VariantIsTaggedWithTheAlternativesId) {
    LedOption rgb = RgbLed{1, 2, 3};
    const std::string text = WriteJson(rgb);
    EXPECT_EQ(text, R"({"type":"RgbLed","red":1,"green":2,"blue":3})");

    // Starts with the other alternative, so the read has to switch the variant by its "type" and
    // not just fill in the current one.
    LedOption back = SingleLed{9};
    ReadJson(text, back);
    ASSERT_TRUE(std::holds_alternative<RgbLed>(back));
    EXPECT_EQ(std::get<RgbLed>(back).mBlue, 3);

    ReadJson(R"({"type":"SingleLed","brightness":200})", back);
    ASSERT_TRUE(std::holds_alternative<SingleLed>(back));
    EXPECT_EQ(std::get<SingleLed>(back).mBrightness, 200);
}

TEST(SerializeDataTest, ValuelessVariantCannotBeWritten) {
    std::variant<SingleLed, ThrowingLed> broken;
    const ThrowingLed source;
    // emplace destroys the SingleLed first and then copies the source. The copy throws, and the
    // variant is left with no alternative at all.
    EXPECT_THROW(broken.emplace<ThrowingLed>(source), std::runtime_error);
    ASSERT_TRUE(broken.valueless_by_exception());
    EXPECT_THROW(WriteJson(broken), std::bad_variant_access);
}

TEST(SerializeDataTest, RecordRoundTripsWithMembersInOrder) {
    Device device;
    device.mName = "Kavro Pro 16";
    // The analog rate stays unset and must therefore be missing from the text below.
    device.mRates.mDigital = 5e8;
    device.mChannel = {3, ChannelType::Analog, std::string("CH3")};
    device.mLed = SingleLed{128};
    // The first channel has no name and is written without that member, while the second shows the
    // same record with it.
    device.mChannels = {{0, ChannelType::Digital, std::nullopt}, {1, ChannelType::Analog, "A1"}};
    device.mGlitchWidths = {{0, 10}, {5, -1}};

    const std::string text = WriteJson(device);
    EXPECT_EQ(text,
              R"({"name":"Kavro Pro 16","sampleRate":{"digital":500000000.0},)"
              R"("channel":{"index":3,"type":"Analog","name":"CH3"},)"
              R"("led":{"type":"SingleLed","brightness":128},)"
              R"("channels":[{"index":0,"type":"Digital"},{"index":1,"type":"Analog","name":"A1"}],)"
              R"("digitalChannelMaxGlitchWidth":{"0":10,"5":-1}})");

    Device back;
    ReadJson(text, back);
    // Device has no equality operator, so the copy is compared through its own text.
    EXPECT_EQ(WriteJson(back), text);
}

TEST(SerializeDataTest, AbsentNestedRecordFailsOnItsFirstRequiredMember) {
    // The nested "channel" is missing: its "index" is reported absent, while
    // its optional "name" would stay empty.
    Device device;
    // The read does not stop at the missing record: Serialize<Channel> still runs, with no value
    // behind it, and "/index" is the first call that cannot accept this.
    EXPECT_EQ(ErrorOf([&] {
                  ReadJson(R"({"name":"x","sampleRate":{}})", device);
              }),
              "VarnelException: json value is not present for IsRapidJsonType<int>");

    Channel channel{7, ChannelType::Analog, std::string("kept")};
    // A null value is how a reader stands for something absent. The cast is needed to name the
    // constructor that takes a const JSON value.
    SerializeData absent(static_cast<const JsonValue*>(nullptr));
    SerializeField(channel.mName, "/name", absent);
    // The name held "kept" before, so an absent optional is cleared even without a surrounding
    // object.
    EXPECT_FALSE(channel.mName.has_value());
}

TEST(SerializeDataTest, FailedReadKeepsWhatWasReadBefore) {
    std::vector<int32_t> values = {9};
    // The old 9 is cleared before the first element arrives. 1 and 2 are stored, "x" throws, and 4
    // is not reached. There is no rollback, so a caller that needs the old content must read into
    // a copy.
    EXPECT_THROW(ReadJson(R"([1,2,"x",4])", values), VarnelException);
    EXPECT_EQ(values, (std::vector<int32_t>{1, 2}));

    std::map<int32_t, int64_t> entries;
    EXPECT_THROW(ReadJson(R"({"1":1,"2":"x"})", entries), VarnelException);
    // Maps behave the same way: the entry before the failing one stays, and the failing key is not
    // added.
    EXPECT_EQ(entries, (std::map<int32_t, int64_t>{{1, 1}}));
}

TEST(SerializeDataTest, MapKeysFollowStolAndLaterMembersWin) {
    std::map<int32_t, int64_t> entries;
    // std::stol skips leading blanks and stops at the first character that is no digit, so " 7"
    // and "7x" both give the key 7. The later member overwrites the 1 with 2.
    ReadJson(R"({" 7":1,"7x":2,"-1":3})", entries);
    EXPECT_EQ(entries, (std::map<int32_t, int64_t>{{-1, 3}, {7, 2}}));
}

TEST(SerializeDataTest, WritingAnExistingMemberReplacesItInPlace) {
    rapidjson::Document document;
    document.Parse(R"({"a":1,"b":2,"c":3})");
    // Given an existing value and an allocator, the writer edits that value in place instead of
    // starting a new one.
    SerializeData data(&document, &document.GetAllocator());
    int32_t replacement = 20;
    SerializeField(replacement, "/b", data);
    int32_t added = 4;
    SerializeField(added, "/d", data);
    // "b" keeps its position between "a" and "c", and the new member goes to the end.
    EXPECT_EQ(Testing::JsonText(document), R"({"a":1,"b":20,"c":3,"d":4})");
}

// Objects and arrays start with a small block and grow as members come.
TEST(SerializeDataTest, LargeObjectsAndArraysKeepEveryMemberInOrder) {
    std::map<int32_t, std::vector<int32_t>> entries;
    std::string expected = "{";
    for (int32_t key = 0; key < 40; ++key) {
        // The list under key k holds k times the number k: key 0 gives "0":[] and key 2 gives
        // "2":[2,2]. The sizes thus run from 0 to 39, and the map itself has 40 members. The loop
        // builds the expected text alongside, in the ascending key order of std::map.
        entries[key] = std::vector<int32_t>(static_cast<std::size_t>(key), key);
        expected += (key == 0 ? "\"" : ",\"") + std::to_string(key) + "\":[";
        for (int32_t i = 0; i < key; ++i) {
            expected += (i == 0 ? "" : ",") + std::to_string(key);
        }
        expected += "]";
    }
    expected += "}";
    const std::string text = WriteJson(entries);
    EXPECT_EQ(text, expected);
    std::map<int32_t, std::vector<int32_t>> back;
    ReadJson(text, back);
    EXPECT_EQ(back, entries);

    // A root that is not an object yet becomes one; a member written again
    // after the object grew is still replaced where it stands.
    rapidjson::Document document;
    // A default Document is null; the first member written turns it into an object.
    SerializeData data(&document, &document.GetAllocator());
    int32_t values[7] = {1, 2, 3, 4, 5, 6, 7};
    SerializeField(values[0], "/a", data);
    SerializeField(values[1], "/b", data);
    SerializeField(values[2], "/c", data);
    SerializeField(values[3], "/d", data);
    SerializeField(values[4], "/e", data);
    SerializeField(values[5], "/f", data);
    // The seventh value goes to a name already in use, so six members remain and "b" changes from
    // 2 to 7 without moving.
    SerializeField(values[6], "/b", data);
    EXPECT_EQ(Testing::JsonText(document), R"({"a":1,"b":7,"c":3,"d":4,"e":5,"f":6})");
}

TEST(SerializeDataTest, KeysOfSeveralTokensAddressNestedMembers) {
    rapidjson::Document document;
    // With only an allocator the writer starts without a value and builds its own root, which is
    // fetched later through GetValue().
    SerializeData data(&document.GetAllocator());
    int32_t value = 5;
    // The object "outer" does not exist yet and is created on the way to "inner".
    SerializeField(value, "/outer/inner", data);
    std::string escaped = "x";
    // In a JSON Pointer "~1" stands for a slash inside a name. This addresses one member called
    // "a/b", whereas "/a/b" would mean "b" inside "a".
    SerializeField(escaped, "/a~1b", data);
    ASSERT_NE(data.GetValue(), nullptr);
    EXPECT_EQ(Testing::JsonText(*data.GetValue()), R"({"outer":{"inner":5},"a/b":"x"})");

    rapidjson::Document back;
    back.Parse(Testing::JsonText(*data.GetValue()).c_str());
    SerializeData reading(&static_cast<const rapidjson::Value&>(back));
    int32_t read = 0;
    SerializeField(read, "/outer/inner", reading);
    EXPECT_EQ(read, 5);
}

TEST(SerializeDataTest, Uint64AsStringTransfersDecimalText) {
    struct Case {
        const char* mJson;
        std::string mExpected;  // the value, or the error
    };
    // Like std::stoull, the conversion skips leading blanks and stops at the first other
    // character, so " 42abc" gives 42. It differs for "-1", which std::stoull would wrap round to
    // the largest value and which must be refused here. One above the maximum is out of range, and
    // a plain number is refused because a string is required.
    const std::vector<Case> cases = {
        {R"({"deviceId":"18446744073709551615"})", "18446744073709551615"},
        {R"({"deviceId":" 42abc"})", "42"},
        {R"({"deviceId":"abc"})", "invalid_argument: invalid stoull argument"},
        {R"({"deviceId":"-1"})", "invalid_argument: invalid stoull argument"},
        {R"({"deviceId":""})", "invalid_argument: invalid stoull argument"},
        {R"({"deviceId":"18446744073709551616"})", "out_of_range: stoull argument out of range"},
        {R"({"deviceId":42})", "VarnelException: json value is not an IsRapidJsonType<" +
                                   kStringTypeName + ">. It's a Number"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mJson);
        uint64_t id = 0;
        const std::string error = ErrorOf([&] {
            rapidjson::Document document;
            document.Parse(test.mJson);
            SerializeData data(&static_cast<const rapidjson::Value&>(document));
            SerializeUint64AsStringField(id, "/deviceId", data);
        });
        // ErrorOf returns "<no error>" when nothing was thrown. In that case the number read is
        // compared as text, so one column of the table serves both outcomes.
        EXPECT_EQ(error == "<no error>" ? std::to_string(id) : error, test.mExpected);
    }

    rapidjson::Document document;
    SerializeData data(&document.GetAllocator());
    uint64_t id = 1234567890123ull;
    SerializeUint64AsStringField(id, "/deviceId", data);
    EXPECT_EQ(Testing::JsonText(*data.GetValue()), R"({"deviceId":"1234567890123"})");
}

TEST(SerializeDataTest, InvalidUtf8PathIsRefused) {
    std::filesystem::path path;
    // The byte 0xFF cannot occur in valid UTF-8. The conversion to a path throws instead of
    // storing altered text.
    EXPECT_THROW(ReadJson("\"bad\xff\"", path), std::system_error);
}

TEST(SerializeDataTest, JsonTypeNamesAreFixed) {
    const std::vector<std::string> expected = {"Null",  "False",  "True",  "Object",
                                               "Array", "String", "Number"};
    // The numbers follow RapidJSON's Type enumeration, in which false and true are separate types.
    // This is why the failure messages say "It's a True" and not "Bool".
    for (int type = 0; type < 7; ++type) {
        EXPECT_EQ(JsonTypeName(type), expected[static_cast<std::size_t>(type)]);
    }
    // Both ends are checked: 7 is one past the last name, and -1 must not reach the table as an
    // index.
    EXPECT_EQ(ErrorOf([] { (void)JsonTypeName(7); }), "out_of_range: invalid vector subscript");
    EXPECT_EQ(ErrorOf([] { (void)JsonTypeName(-1); }), "out_of_range: invalid vector subscript");
}

TEST(SerializeDataTest, EnumValueWithoutNameCannotBeWritten) {
    // The underlying type is int32_t, so the enum may legally hold 7 although no enumerator has
    // that value. Writing goes by name, and there is none to write.
    auto value = static_cast<ChannelType>(7);
    EXPECT_EQ(ErrorOf([&] { WriteJson(value); }), "runtime_error: No such string");
}

TEST(SerializeDataTest, ContextMoveLeavesTheSourceEmpty) {
    rapidjson::Document document;
    SerializeData source(&document.GetAllocator());
    int32_t value = 1;
    // Called without a key, Serialize makes the number itself the root value.
    Serialize(value, source);
    SerializeData target(std::move(source));
    EXPECT_TRUE(target.IsWriting());
    ASSERT_NE(target.GetValue(), nullptr);
    EXPECT_EQ(target.GetValue()->GetInt(), 1);
    // The move takes both the role of writer and the value with it, so the source no longer counts
    // as writing and a later call cannot reach the moved value through it.
    EXPECT_FALSE(source.IsWriting());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.GetValue(), nullptr);
}

void PrintAssertionText(const AssertionInfo& info) {
    // The text carries its own length and is not assumed to end in a null character, so the
    // precision limits what is printed. printf expects that precision as an int.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(info.text.size()), info.text.data());
}

// The two directions differ: a NaN found while reading is bad input and throws, whereas a NaN
// handed over for writing is a mistake of the program and ends the process.
TEST(SerializeDataDeathTest, WritingANonFiniteDoubleIsABrokenInvariant) {
    UseThreadsafeDeathTests();
    // The callback is installed inside the statement, which runs in the child process, so the
    // other tests keep their own handling. It prints to stderr, where EXPECT_DEATH looks for the
    // pattern.
    EXPECT_DEATH(
        {
            SetAssertionCallback(&PrintAssertionText);
            double value = std::nan("");
            WriteJson(value);
        },
        "Assert: std::isfinite\\( target \\)");
}

} // namespace
} // namespace Varnel
