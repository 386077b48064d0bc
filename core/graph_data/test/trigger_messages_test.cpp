/*
 * Checks how digital and analyzer trigger settings and results pass through their JSON converters,
 * and which errors broken text raises. Helper functions build the surrounding settings object, so
 * a case supplies just the part it varies; the same helpers give the expected text when writing
 * and the input when reading. Triggers and query fields are variants told apart by a type string
 * inside their object. The failure tables pair an input with the error it must raise, so they also
 * fix which check reports it.
 */
#include "test_support/json_test_util.h"

#include "graph_data/analyzer_trigger_messages.h"
#include "graph_data/digital_trigger_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::CaptureFailure;
using Testing::ExpectConverterRoundTrip;
using Testing::ExpectFailures;
using Testing::InvalidArgument;
using Testing::MissingValue;
using Testing::OutOfRange;
using Testing::ReadWithConverter;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteWithConverter;
using Testing::WrongKind;
using Settings = DigitalTriggerSettingsData;

constexpr const char* kTime = R"({"unixTimeMilliseconds":1700000000123,"fractionalMilliseconds":0.25})";

// Wraps a trigger in fixed outer fields. The argument is pasted in raw, so it can be any JSON
// value, such as null or an array; a record compared with this text needs mId 1 and mEnabled true.
std::string DigitalSettings(const std::string& trigger) {
    return R"({"type":"Varnel::Graph::DigitalTriggerSettingsData","id":1,"enabled":true,"trigger":)" +
           trigger + "}";
}

std::unique_ptr<Settings> ReadDigital(const std::string& trigger) {
    return ReadWithConverter<Settings>(DigitalSettings(trigger));
}

TEST(DigitalTriggerMessagesTest, DefaultsAndSizes) {
    Settings settings;
    EXPECT_EQ(settings.SizeInBytes(), 88u);
    EXPECT_EQ(DigitalTriggerResultData().SizeInBytes(), 48u);
    EXPECT_EQ(*DigitalTriggerResultData().GetTypeId(), "Varnel::Graph::DigitalTriggerResultData");
    EXPECT_EQ(GetDigitalTriggerConverters().size(), 2u);
    // A default record already holds a complete trigger: the edge kind on channel 0 with Falling.
    // Its empty map is written as {} rather than left out.
    ExpectConverterRoundTrip(
        settings, R"({"type":"Varnel::Graph::DigitalTriggerSettingsData","id":0,"enabled":false,)"
                  R"("trigger":{"type":"EdgeTrigger","edgeChannel":0,"edgeType":"Falling",)"
                  R"("bitStatesRequiredDuringEdge":{}}})");
}

TEST(DigitalTriggerMessagesTest, BothTriggerKindsRoundTrip) {
    Settings edge;
    edge.mId = 1;
    edge.mEnabled = true;
    // The map is filled with 10 before 2 but written with 2 first, so keys are ordered as numbers;
    // ordered as text, "10" would come before "2".
    edge.mTrigger = Settings::EdgeTrigger{3, Settings::EdgeType::Rising,
                                          {{10, Settings::BitState::Low}, {2, Settings::BitState::High}}};
    ExpectConverterRoundTrip(
        edge, DigitalSettings(R"({"type":"EdgeTrigger","edgeChannel":3,"edgeType":"Rising",)"
                              R"("bitStatesRequiredDuringEdge":{"2":"High","10":"Low"}})"));

    Settings pulse;
    pulse.mId = 1;
    pulse.mEnabled = true;
    pulse.mTrigger = Settings::PulseTrigger{5, Settings::PulseType::Positive, {0.000001, 0.000002},
                                            {{0, Settings::BitState::High}}};
    ExpectConverterRoundTrip(
        pulse, DigitalSettings(R"({"type":"PulseTrigger","pulseChannel":5,"pulseType":"Positive",)"
                               R"("durationRange":{"begin":0.000001,"end":0.000002},)"
                               R"("bitStatesRequiredDuringPulse":{"0":"High"}})"));

    DigitalTriggerResultData result;
    result.mTriggerTime = GraphTime(1700000000123, 0.25);
    ExpectConverterRoundTrip(result, std::string(R"({"type":"Varnel::Graph::DigitalTriggerResultData",)"
                                                 R"("id":0,"triggerTime":)") +
                                         kTime + "}");
}

TEST(DigitalTriggerMessagesTest, BitStateMapKeepsTheLastDuplicate) {
    // Three entries with key 2 given twice: the later High replaces Low without an error, leaving
    // two entries.
    const auto settings = ReadDigital(R"({"type":"EdgeTrigger","edgeChannel":0,"edgeType":"Falling",)"
                                      R"("bitStatesRequiredDuringEdge":{"10":"Low","2":"Low","2":"High"}})");
    const auto& map = std::get<Settings::EdgeTrigger>(settings->mTrigger).mBitStatesRequiredDuringEdge;
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(2), Settings::BitState::High);
    EXPECT_EQ(map.at(10), Settings::BitState::Low);
}

TEST(DigitalTriggerMessagesTest, RefusesMalformedSettings) {
    const auto edgeWithMap = [](const std::string& map) {
        return R"({"type":"EdgeTrigger","edgeChannel":0,"edgeType":"Falling","bitStatesRequiredDuringEdge":)" +
               map + "}";
    };
    const auto pulseWithRange = [](const std::string& range) {
        return R"({"type":"PulseTrigger","pulseChannel":0,"pulseType":"Negative","durationRange":)" + range +
               R"(,"bitStatesRequiredDuringPulse":{}})";
    };
    // An unknown tag, a trigger that is not an object and an absent trigger end in the same
    // variant error, but an object without a type fails on the missing string instead. Once a tag
    // matches, errors from inside that trigger come through unchanged. A negative channel is a
    // wrong kind because the target is unsigned. Map keys are text parsed as numbers, and
    // 4294967296 is 2^32, one past the largest accepted key. A map that is absent and one that is
    // an array give the same message.
    ExpectFailures({
        {"edge tag in lower case", [] { (void)ReadDigital(R"({"type":"edgeTrigger"})"); },
         VarnelError("all variant options failed to parse")},
        {"trigger is an array", [] { (void)ReadDigital("[]"); },
         VarnelError("all variant options failed to parse")},
        {"trigger is null", [] { (void)ReadDigital("null"); },
         VarnelError("all variant options failed to parse")},
        {"trigger missing",
         [] {
             (void)ReadWithConverter<Settings>(
                 R"({"type":"Varnel::Graph::DigitalTriggerSettingsData","id":1,"enabled":true})");
         },
         VarnelError("all variant options failed to parse")},
        {"trigger without type", [] { (void)ReadDigital("{}"); }, MissingValue<std::string>()},
        {"edge type in lower case",
         [] {
             (void)ReadDigital(R"({"type":"EdgeTrigger","edgeChannel":0,"edgeType":"rising",)"
                               R"("bitStatesRequiredDuringEdge":{}})");
         },
         RuntimeError("No such value")},
        {"negative channel",
         [] {
             (void)ReadDigital(R"({"type":"EdgeTrigger","edgeChannel":-1,"edgeType":"Rising",)"
                               R"("bitStatesRequiredDuringEdge":{}})");
         },
         WrongKind<unsigned int>("Number")},
        {"map key not a number", [&] { (void)ReadDigital(edgeWithMap(R"({"x":"Low"})")); },
         InvalidArgument("invalid stoul argument")},
        {"map key beyond 32 bits", [&] { (void)ReadDigital(edgeWithMap(R"({"4294967296":"Low"})")); },
         OutOfRange("stoul argument out of range")},
        {"map as array", [&] { (void)ReadDigital(edgeWithMap("[]")); },
         VarnelError("json value is not a map")},
        {"map missing",
         [] { (void)ReadDigital(R"({"type":"EdgeTrigger","edgeChannel":0,"edgeType":"Rising"})"); },
         VarnelError("json value is not a map")},
        {"negative pulse width", [&] { (void)ReadDigital(pulseWithRange(R"({"begin":-1,"end":1})")); },
         VarnelError(std::string(kDurationRangeNegativeMessage))},
        {"reversed pulse range",
         [&] { (void)ReadDigital(pulseWithRange(R"({"begin":0.002,"end":0.001})")); },
         VarnelError(std::string(kDurationRangeReversedMessage))},
        {"pulse range without end", [&] { (void)ReadDigital(pulseWithRange(R"({"begin":0})")); },
         MissingValue<double>()},
    });
    // Equal ends pass: a range is refused when begin exceeds end, as with 0.002 and 0.001 above.
    // Index 1 is the pulse trigger.
    const auto pulse = ReadDigital(pulseWithRange(R"({"begin":0.001,"end":0.001})"));
    EXPECT_EQ(pulse->mTrigger.index(), 1u);
    // 4294967295 is 2^32 - 1, the largest key that fits 32 bits.
    const auto keys = ReadDigital(edgeWithMap(R"({"4294967295":"High"})"));
    EXPECT_EQ(std::get<Settings::EdgeTrigger>(keys->mTrigger).mBitStatesRequiredDuringEdge.count(4294967295u),
              1u);

    Settings badEnum;
    // The value 2 has no name in EdgeType. Writing it throws instead of producing text that could
    // not be read back.
    badEnum.mTrigger = Settings::EdgeTrigger{0, static_cast<Settings::EdgeType>(2), {}};
    EXPECT_EQ(CaptureFailure([&] { (void)WriteWithConverter(badEnum); }), RuntimeError("No such string"));
}

// Both values are pasted in as raw JSON; taking the id as text allows one that an int32_t cannot
// hold. The enabled flag and the holdoff of 0.5 are fixed, so records compared with this text must
// match them.
std::string AnalyzerSettings(const std::string& id, const std::string& query) {
    return R"({"type":"Varnel::Graph::AnalyzerTriggerSettingsData","id":)" + id +
           R"(,"enabled":true,"query":)" + query + R"(,"holdoffSeconds":0.5})";
}

TEST(AnalyzerTriggerMessagesTest, RecordsRoundTrip) {
    AnalyzerTriggerSettingsData defaults;
    EXPECT_EQ(defaults.SizeInBytes(), 64u);
    EXPECT_EQ(AnalyzerTriggerResultData().SizeInBytes(), 56u);
    EXPECT_EQ(GetAnalyzerTriggerConverters().size(), 2u);
    // An empty filter list is written as an empty array, not omitted, which matters because
    // reading refuses a query without filters.
    ExpectConverterRoundTrip(defaults, R"({"type":"Varnel::Graph::AnalyzerTriggerSettingsData","id":0,)"
                                       R"("enabled":false,"query":{"filters":[]},"holdoffSeconds":0.0})");

    AnalyzerTriggerSettingsData settings;
    settings.mId = -5;
    settings.mEnabled = true;
    settings.mHoldoffSeconds = 0.5;
    // This filter has no bytes, so its value is written with stringValue alone.
    settings.mQuery.mFilters.push_back({FrameQueryOp::Substring, QueryFieldType{}, FrameQueryValue("rd")});
    // Byte strings become arrays of decimal numbers, so 0x50 is written as 80. The text "80"
    // beside it is a separate member.
    settings.mQuery.mFilters.push_back(
        {FrameQueryOp::Equality, QueryFieldData{"addr"}, FrameQueryValue("80", ByteString{0x50})});
    ExpectConverterRoundTrip(
        settings,
        AnalyzerSettings("-5", R"({"filters":[{"op":"Substring","field":{"type":"QueryFieldType"},)"
                               R"("value":{"stringValue":"rd"}},{"op":"Equality","field":)"
                               R"({"type":"QueryFieldData","fieldName":"addr"},)"
                               R"("value":{"stringValue":"80","byteArrayValue":[80]}}]})"));
    // Comparing the queries as objects also covers the variant held by each filter's field and the
    // presence or absence of bytes.
    const auto read = ReadWithConverter<AnalyzerTriggerSettingsData>(WriteWithConverter(settings));
    EXPECT_EQ(read->mQuery, settings.mQuery);

    AnalyzerTriggerResultData result;
    result.mTriggerTime = GraphTime(1700000000123, 0.25);
    result.mFrameId = -2;
    ExpectConverterRoundTrip(result, std::string(R"({"type":"Varnel::Graph::AnalyzerTriggerResultData",)"
                                                 R"("id":0,"triggerTime":)") +
                                         kTime + R"(,"frameId":-2})");
}

TEST(AnalyzerTriggerMessagesTest, RefusesMalformedRecords) {
    // 2147483648 is 2^31, one more than an int32_t holds, and is reported as a wrong kind rather
    // than wrapped. An absent filters key fails as a non-array, while an absent frameId is a
    // missing value. Filter bytes may be left out, but when present they must be an array.
    ExpectFailures({
        {"id beyond 32 bits",
         [] { (void)ReadWithConverter<AnalyzerTriggerSettingsData>(AnalyzerSettings("2147483648", R"({"filters":[]})")); },
         WrongKind<int>("Number")},
        {"query without filters",
         [] { (void)ReadWithConverter<AnalyzerTriggerSettingsData>(AnalyzerSettings("1", "{}")); },
         VarnelError("json value is not an array")},
        {"result without frame id",
         [] {
             (void)ReadWithConverter<AnalyzerTriggerResultData>(
                 std::string(R"({"type":"Varnel::Graph::AnalyzerTriggerResultData","id":0,"triggerTime":)") +
                 kTime + "}");
         },
         MissingValue<int64_t>()},
        {"filter bytes not an array",
         [] {
             (void)ReadWithConverter<AnalyzerTriggerSettingsData>(AnalyzerSettings(
                 "1", R"({"filters":[{"op":"Equality","field":{"type":"QueryFieldType"},)"
                      R"("value":{"stringValue":"","byteArrayValue":5}}]})"));
         },
         VarnelError("json value is not an array")},
    });
}

} // namespace
} // namespace Varnel::Graph
