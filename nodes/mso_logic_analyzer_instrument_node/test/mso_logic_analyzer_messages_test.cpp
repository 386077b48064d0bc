/*
 * Checks the JSON form of the logic analyzer node's messages without building a graph or a device.
 * One test sends each message through its converter and back and pins the node's converter list;
 * the other feeds malformed texts and expects a particular error for each. Both take their channel
 * arrays from the same text builder, whose count argument lets the second test step off the
 * accepted length of four.
 */
#include "mso_logic_analyzer_instrument_node/mso_logic_analyzer_instrument_node.h"
#include "mso_logic_analyzer_instrument_node/mso_logic_analyzer_messages.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using namespace Varnel::Testing;

// Four channel objects with the common members (and the differential ones).
std::string Channels(int count, bool differential)
{
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        // The comma goes before each object but the first, so a count of 0 would still give valid
        // JSON, "[]". The object stays open after minimumPulseWidth, and the last operand closes
        // it, with or without the two differential members.
        text += std::string(i == 0 ? "" : ",") +
                R"({"enable":true,"invert":false,"minimumPulseWidth":{"type":"PulseWidth_Samples","samples":0})" +
                (differential ? R"(,"threshold":"Mv0","hysteresis":"Mv400"})" : "}");
    }
    return text + "]";
}

TEST(MsoLogicAnalyzerMessagesTest, EveryMessageRoundTripsThroughItsConverter)
{
    LogicAnalyzerInstrumentResult result;
    ExpectConverterRoundTrip(result, R"({"type":"Varnel::Graph::LogicAnalyzerInstrumentResult","error":"NoError"})");
    result.mError = MsoError::InvalidInstrumentType;
    ExpectConverterRoundTrip(result,
                             R"({"type":"Varnel::Graph::LogicAnalyzerInstrumentResult","error":"InvalidInstrumentType"})");

    ConnectToLogicAnalyzerInstrument connect;
    // 300 does not fit in eight bits (it would wrap to 44), so this shows that the message carries
    // the id unnarrowed and leaves the range check to its receiver.
    connect.mInstrumentId = 300;
    ExpectConverterRoundTrip(connect, R"({"type":"Varnel::Graph::ConnectToLogicAnalyzerInstrument","instrumentId":300})");

    auto single = ReadWithConverter<ConfigureLogicAnalyzer>(
        R"({"type":"Varnel::Graph::ConfigureLogicAnalyzer","configuration":{"thresholdVoltage":3.3,"channelConfigurations":)" +
        Channels(4, false) + "}}");
    EXPECT_EQ(single->mConfiguration.mThresholdVoltage, 3.3);
    EXPECT_TRUE(single->mConfiguration.mChannelConfigurations[3].mEnable);
    // This compares the writer's output with itself after another read, so a member the reader
    // ignored could go unnoticed. The checks on individual values above tie the result to the
    // input text.
    EXPECT_EQ(RoundTripWithConverter(*single), WriteWithConverter(*single));

    auto differential = ReadWithConverter<ConfigureDiffDigitalProbe>(
        R"({"type":"Varnel::Graph::ConfigureDiffDigitalProbe","configuration":{"channelConfigurations":)" +
        Channels(4, true) + "}}");
    EXPECT_EQ(differential->mConfiguration.mChannelConfigurations[0].mThreshold, DiffDigitalProbeThreshold::Mv0);
    EXPECT_EQ(RoundTripWithConverter(*differential), WriteWithConverter(*differential));

    std::vector<std::string> names;
    for (const auto& converter : MsoLogicAnalyzerInstrumentNode::GetConverters()) {
        names.push_back(converter->GetTypeName());
    }
    // Vector equality includes the order, so adding, removing or reordering a converter means
    // changing this list too.
    EXPECT_EQ(names, (std::vector<std::string>{"Varnel::Graph::ConnectToLogicAnalyzerInstrument",
                                               "Varnel::Graph::LogicAnalyzerInstrumentResult",
                                               "Varnel::Graph::ConfigureLogicAnalyzer",
                                               "Varnel::Graph::ConfigureDiffDigitalProbe"}));
}

TEST(MsoLogicAnalyzerMessagesTest, MalformedMessagesAreRefused)
{
    // Returns a callable that parses only when invoked. The inner lambda must capture count by
    // value, because it runs after the outer call has returned.
    const auto configure = [](int count) {
        return [count] {
            (void)ReadWithConverter<ConfigureLogicAnalyzer>(
                R"({"type":"Varnel::Graph::ConfigureLogicAnalyzer","configuration":{"thresholdVoltage":1.2,"channelConfigurations":)" +
                Channels(count, false) + "}}");
        };
    };
    // The expected errors also fix the order of checks: the wrong type comes with an empty
    // configuration, yet the type id is what gets reported. An id of -1 must fail as the wrong
    // kind of number instead of wrapping to a huge unsigned one.
    ExpectFailures({
        {"error in other case",
         [] {
             (void)ReadWithConverter<LogicAnalyzerInstrumentResult>(
                 R"({"type":"Varnel::Graph::LogicAnalyzerInstrumentResult","error":"noDevice"})");
         },
         RuntimeError("No such value")},
        {"configure of the other type",
         [] {
             (void)ReadWithConverter<ConfigureLogicAnalyzer>(
                 R"({"type":"Varnel::Graph::ConfigureDiffDigitalProbe","configuration":{}})");
         },
         RuntimeError("serialization: incorrect type id. expected: Varnel::Graph::ConfigureLogicAnalyzer, actual: "
                      "Varnel::Graph::ConfigureDiffDigitalProbe")},
        {"negative instrument id",
         [] {
             (void)ReadWithConverter<ConnectToLogicAnalyzerInstrument>(
                 R"({"type":"Varnel::Graph::ConnectToLogicAnalyzerInstrument","instrumentId":-1})");
         },
         WrongKind<uint64_t>("Number")},
        {"no instrument id",
         [] {
             (void)ReadWithConverter<ConnectToLogicAnalyzerInstrument>(
                 R"({"type":"Varnel::Graph::ConnectToLogicAnalyzerInstrument"})");
         },
         MissingValue<uint64_t>()},
        {"three channels", configure(3), VarnelError("error deserializing std::array, expected length 4, got 3")},
        {"five channels", configure(5), VarnelError("error deserializing std::array, expected length 4, got 5")},
    });
}

} // namespace
} // namespace Varnel::Graph
