/*
 * Pins the JSON form of the oscilloscope messages: the order of their keys, their type tags, and
 * the errors raised for text that must be refused. The first two tests write a message with its
 * converter, read the text back and compare either the whole text, the key list or single fields,
 * depending on how much of the message matters. The refusal test starts from handwritten text.
 * StartJson serves both sides, so the accepted and the refused auto scale requests differ only in
 * the keys appended to one common beginning.
 */
#include "mso_oscilloscope_instrument_node/mso_oscilloscope_instrument_node.h"
#include "mso_oscilloscope_instrument_node/mso_oscilloscope_messages.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using namespace Varnel::Testing;

// The keys of a message's JSON object in written order.
std::vector<std::string> KeysOf(const std::string& text)
{
    const auto document = ParseJson(text);
    std::vector<std::string> keys;
    for (const auto& member : document.GetObject()) {
        // Each name is copied into a std::string, so the returned keys don't depend on the parsed
        // document, which ends with this function.
        keys.emplace_back(member.name.GetString());
    }
    return keys;
}

// The text of a StartAutoScaleRequest with a default configuration. `extra` is pasted right before
// the closing brace, so it must be empty or begin with a comma, as in
// `,"channels":[true,false,false,false]`; without the comma the result is no valid JSON.
std::string StartJson(const std::string& extra)
{
    OscilloscopeConfiguration configuration;
    return R"({"type":"Varnel::Graph::StartAutoScaleRequest","autoScaleId":7,"configuration":)" +
           WriteJson(configuration) + extra + "}";
}

TEST(MsoOscilloscopeMessagesTest, MessagesRoundTripInTheirKeyOrder)
{
    // A request without fields of its own still carries its type, and that is its whole text.
    ForceTriggerRequest force;
    ExpectConverterRoundTrip(force, R"({"type":"Varnel::Graph::ForceTriggerRequest"})");

    AcquireOscilloscopeInstrumentRequest acquire;
    acquire.mInstrumentId = 3;
    ExpectConverterRoundTrip(acquire,
                             R"({"type":"Varnel::Graph::AcquireOscilloscopeInstrumentRequest","instrumentId":3})");

    SetConfigurationRequest configure;
    configure.mEnableSoftwareTriggers = true;
    // A negative id shows that the sign survives the round trip.
    configure.mConfigurationCallId = -5;
    configure.mTriggerGeneration = 9;
    // Only the keys are compared here, which pins their order without spelling out the nested
    // configuration; the values are checked on the object read back.
    EXPECT_EQ(KeysOf(WriteWithConverter(configure)),
              (std::vector<std::string>{"type", "enableSoftwareTriggers", "configuration", "configurationCallId",
                                        "triggerGeneration"}));
    auto configureRead = ReadWithConverter<SetConfigurationRequest>(WriteWithConverter(configure));
    EXPECT_TRUE(configureRead->mEnableSoftwareTriggers);
    EXPECT_EQ(configureRead->mConfigurationCallId, -5);
    EXPECT_EQ(configureRead->mConfiguration, configure.mConfiguration);

    SetConfigurationResult result;
    result.mAnalogState.mChannelStates[2].mVgaPreampHigh = true;
    EXPECT_EQ(KeysOf(WriteWithConverter(result)), (std::vector<std::string>{"type", "configuration", "analogState"}));
    // Compared as text: a field lost or changed while reading would make the second writing differ
    // from the first.
    EXPECT_EQ(RoundTripWithConverter(result), WriteWithConverter(result));

    SetChannelSimulatorConfigurationRequest simulator;
    simulator.mChannelNumber = 2;
    // A simulator configuration left at its defaults is written as an empty object, so the CSV
    // path appears in the text only once it is set, as in the next step.
    ExpectConverterRoundTrip(
        simulator, R"({"type":"Varnel::Graph::SetChannelSimulatorConfigurationRequest","channelNumber":2,"configuration":{}})");
    simulator.mConfiguration.mCsvPath = "/signals/square.csv";
    EXPECT_EQ(RoundTripWithConverter(simulator), WriteWithConverter(simulator));

    // No horizontal channel (absent or null) is written back without the key.
    for (const std::string& extra : {std::string(R"(,"channels":[true,false,false,false])"),
                                     std::string(R"(,"horizontalScaleChannel":null,"channels":[true,false,false,false])")}) {
        // Both variants run through the same checks, so the trace tells which one failed.
        SCOPED_TRACE(extra);
        auto start = ReadWithConverter<StartAutoScaleRequest>(StartJson(extra));
        EXPECT_EQ(start->mAutoScaleId, 7);
        EXPECT_FALSE(start->mHorizontalScaleChannel.has_value());
        EXPECT_EQ(start->mChannels, (std::array<bool, 4>{true, false, false, false}));
        EXPECT_EQ(KeysOf(WriteWithConverter(*start)),
                  (std::vector<std::string>{"type", "autoScaleId", "configuration", "channels"}));
    }
    auto full = ReadWithConverter<StartAutoScaleRequest>(
        StartJson(R"(,"horizontalScaleChannel":1,"channels":[false,true,false,true])"));
    // Comparing the optional with a plain 1 also fails when it is empty, so has_value() needs no
    // check of its own.
    EXPECT_EQ(full->mHorizontalScaleChannel, 1);
    EXPECT_EQ(RoundTripWithConverter(*full), WriteWithConverter(*full));

    std::vector<std::string> names;
    for (const auto& converter : MsoOscilloscopeInstrumentNode::GetConverters()) {
        names.push_back(converter->GetTypeName());
    }
    // The list is compared in order, so adding, dropping, renaming or moving a converter in
    // GetConverters() fails here until this list follows.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "Varnel::Graph::MsoOscilloscopeState", "Varnel::Graph::AcquireOscilloscopeInstrumentRequest",
                         "Varnel::Graph::AcquireOscilloscopeInstrumentRequest::Result",
                         "Varnel::Graph::SetConfigurationRequest", "Varnel::Graph::SetChannelSimulatorConfigurationRequest",
                         "Varnel::Graph::SetConfigurationResult", "Varnel::Graph::StartAutoScaleRequest",
                         "Varnel::Graph::ForceTriggerRequest"}));
}

TEST(MsoOscilloscopeMessagesTest, StateCarriesEitherResultByItsShortTag)
{
    MsoOscilloscopeState state;
    state.mInstrumentId = 1;
    // Without a result the "autoScaleResult" key is left out altogether rather than written as
    // null.
    ExpectConverterRoundTrip(
        state, R"({"type":"Varnel::Graph::MsoOscilloscopeState","instrumentId":1,"instrumentAcquired":false,"scopeState":"Normal","autoScaleId":0})");

    state.mScopeState = ScopeState::AutoScaleDone;
    state.mAutoScaleId = 7;
    VerticalScaleResult vertical;
    // One channel gets a value and another an error, so the comparison after reading covers both
    // fields. 1.5 has an exact binary form, so comparing for equality is sound.
    vertical.mChannels[0].mMaxVoltage = 1.5;
    vertical.mChannels[1].mError = AutoScaleChannelError::Disabled;
    state.mAutoScaleResult = vertical;
    const std::string verticalText = WriteWithConverter(state);
    // Only the beginning of the nested object is matched: the tag has no namespace, unlike the
    // type of the message around it, and it comes before the result's own keys.
    EXPECT_NE(verticalText.find(R"("autoScaleResult":{"type":"VerticalScaleResult","channels":[)"), std::string::npos)
        << verticalText;
    auto verticalRead = ReadWithConverter<MsoOscilloscopeState>(verticalText);
    // Equality needs the same kind of result as well as the same values, so a tag that led to the
    // other kind would fail here.
    EXPECT_EQ(verticalRead->mAutoScaleResult, state.mAutoScaleResult);

    FullScaleResult fullResult;
    fullResult.mFrequency = 1000.0;
    // The assignment replaces the vertical result in the same state; the other fields stay, so the
    // two texts differ only in the result they carry.
    state.mAutoScaleResult = fullResult;
    const std::string fullText = WriteWithConverter(state);
    EXPECT_NE(fullText.find(R"("autoScaleResult":{"type":"FullScaleResult","frequency":1000.0)"), std::string::npos)
        << fullText;
    EXPECT_EQ(ReadWithConverter<MsoOscilloscopeState>(fullText)->mAutoScaleResult, state.mAutoScaleResult);
}

TEST(MsoOscilloscopeMessagesTest, MalformedMessagesAreRefused)
{
    // Returns a callable instead of reading at once, so the exception is thrown when the check
    // runs the row and not while the table is being built. `extra` is captured by copy because the
    // parameter is gone by then.
    const auto start = [](const std::string& extra) {
        return [extra] { (void)ReadWithConverter<StartAutoScaleRequest>(StartJson(extra)); };
    };
    // The common text leaves out "scopeState", so a row that needs one brings it in `extra`.
    const auto state = [](const std::string& extra) {
        return [extra] {
            (void)ReadWithConverter<MsoOscilloscopeState>(
                R"({"type":"Varnel::Graph::MsoOscilloscopeState","instrumentId":1,"instrumentAcquired":true,"autoScaleId":0)" +
                extra + "}");
        };
    };
    // Each row holds a label, the call that must throw and the expected exception with its text.
    // An array of another length is refused rather than cut or padded, and a missing "channels"
    // key is reported as a value that is no array. Enum names are case-sensitive: "Normal" is
    // read, "normal" is not. A bad result ends in one joint variant error that doesn't say which
    // alternative failed or why. The id 300 doesn't fit the uint8_t field, whose largest value is
    // 255.
    ExpectFailures({
        {"three channels", start(R"(,"channels":[true,false,false])"),
         VarnelError("error deserializing std::array, expected length 4, got 3")},
        {"five channels", start(R"(,"channels":[true,false,false,false,true])"),
         VarnelError("error deserializing std::array, expected length 4, got 5")},
        {"no channels", start(""), VarnelError("json value is not an array")},
        {"scope state in another case", state(R"(,"scopeState":"normal")"), RuntimeError("No such value")},
        {"namespaced result tag",
         state(R"(,"scopeState":"AutoScaleDone","autoScaleResult":{"type":"Varnel::VerticalScaleResult","channels":[]})"),
         VarnelError("all variant options failed to parse")},
        {"result that is no object", state(R"(,"scopeState":"AutoScaleDone","autoScaleResult":3)"),
         VarnelError("all variant options failed to parse")},
        {"instrument id above 255",
         [] {
             (void)ReadWithConverter<AcquireOscilloscopeInstrumentRequest>(
                 R"({"type":"Varnel::Graph::AcquireOscilloscopeInstrumentRequest","instrumentId":300})");
         },
         WrongKind<uint8_t>("Number")},
        {"request of another type",
         [] {
             (void)ReadWithConverter<ForceTriggerRequest>(R"({"type":"Varnel::Graph::SetConfigurationRequest"})");
         },
         RuntimeError("serialization: incorrect type id. expected: Varnel::Graph::ForceTriggerRequest, actual: "
                      "Varnel::Graph::SetConfigurationRequest")},
    });
}

} // namespace
} // namespace Varnel::Graph
