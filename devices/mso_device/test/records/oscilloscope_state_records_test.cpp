/*
 * Pins the JSON form of the oscilloscope's state, simulator and auto-scale records: field names,
 * field order, number formatting and enum names. The tests build the expected text from the
 * default-element strings and ArrayOf, then compare it with what the records write, or parse it
 * back and compare values. Input that differs from the written form, such as integers for doubles
 * or an explicit null, is parsed separately. The last test feeds in text that is valid JSON but
 * does not fit the record, and expects a particular error for each case.
 */
#include "mso_device/records/oscilloscope_state_records.h"

#include "mso_device/records/mso_instrument_info.h"
#include "test_support/json_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace Varnel {
namespace {

using Testing::ExpectFailures;
using Testing::FromJson;
using Testing::VarnelError;
using Testing::WriteJson;

constexpr const char* kDefaultChannelState =
    R"({"min":0.0,"max":0.0,"voltsPerLsb":0.0,"attenuator1":false,"attenuator2":false,"dacVoltage":0.0,)"
    R"("vgaLadderAttenuation":0,"vgaPreampHigh":false,"vgaLinearGain":1.0})";

constexpr const char* kDefaultChannelResult = R"({"error":"NoError","minVoltage":0.0,"maxVoltage":0.0})";

// Joins count copies of element with commas inside brackets: "0.5" and 3 give [0.5,0.5,0.5], and a
// count of 0 gives [].
std::string ArrayOf(const char* element, int count)
{
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        // The std::string wrapper is needed because two const char pointers cannot be added.
        text += std::string(i == 0 ? "" : ",") + element;
    }
    return text + "]";
}

TEST(OscilloscopeStateRecordsTest, AnalogStateJson)
{
    OscilloscopeAnalogState state;
    Testing::ExpectRoundTrip(state, R"({"channelStates":)" + ArrayOf(kDefaultChannelState, 4) + "}");

    // Values go to the members by position, so reordering the struct's fields changes what this
    // sets. Index 2 leaves defaults on both sides, so an element read into the wrong slot breaks
    // the equality below.
    state.mChannelStates[2] = {-1.5, 2.5, 0.00125, true, false, 0.1F, -16, true, 6.5};
    const OscilloscopeAnalogState read = FromJson<OscilloscopeAnalogState>(WriteJson(state));
    EXPECT_EQ(read, state);
    // The trailing comma in the pattern makes it match the whole number, not just its leading
    // digits.
    EXPECT_THAT(WriteJson(state), ::testing::HasSubstr(R"("dacVoltage":0.10000000149011612,)"))
        << "the float widened to double";

    // Whole numbers stand in for doubles here, and 0.25 is exact in binary, so the float
    // comparison below needs no tolerance.
    const std::string channel = R"({"min":-1,"max":1,"voltsPerLsb":0.5,"attenuator1":true,"attenuator2":true,
        "dacVoltage":0.25,"vgaLadderAttenuation":-16,"vgaPreampHigh":false,"vgaLinearGain":2})";
    const OscilloscopeAnalogState parsed =
        FromJson<OscilloscopeAnalogState>(R"({"channelStates":[)" + channel + "," + channel + "," + channel + "," +
                                          channel + "]}");
    EXPECT_EQ(parsed.mChannelStates[3].mVgaLadderAttenuation, -16);
    EXPECT_EQ(parsed.mChannelStates[3].mDacVoltage, 0.25F);
    EXPECT_EQ(parsed.mChannelStates[3].mMin, -1.0);
}

TEST(OscilloscopeStateRecordsTest, SimulatorChannelPathTravelsAsUtf8)
{
    OscilloscopeSimulatorChannelConfiguration none;
    // An unset path leaves its key out altogether, while reading also accepts an explicit null as
    // unset.
    EXPECT_EQ(WriteJson(none), "{}");
    EXPECT_FALSE(FromJson<OscilloscopeSimulatorChannelConfiguration>(R"({"csvPath":null})").mCsvPath.has_value());

    OscilloscopeSimulatorChannelConfiguration path;
    path.mCsvPath = std::filesystem::path(u8"/tmp/Signale/Spannung \u00e4\u00f6\u00fc \u6ce2\u5f62.csv");
    const std::string text = WriteJson(path);
    EXPECT_EQ(text, "{\"csvPath\":\"/tmp/Signale/Spannung \xc3\xa4\xc3\xb6\xc3\xbc \xe6\xb3\xa2\xe5\xbd\xa2.csv\"}");
    EXPECT_EQ(FromJson<OscilloscopeSimulatorChannelConfiguration>(text), path);
}

TEST(OscilloscopeStateRecordsTest, AutoScaleResultsJson)
{
    VerticalScaleResult vertical;
    vertical.mChannels[1] = {AutoScaleChannelError::SignalOutsideRange, -2.0, 3.5};
    // Only the error is set, so the voltages stay at 0.0 in the expected text.
    vertical.mChannels[3].mError = AutoScaleChannelError::Disabled;
    Testing::ExpectRoundTrip(vertical, R"({"channels":[)" + std::string(kDefaultChannelResult) +
                                           R"(,{"error":"SignalOutsideRange","minVoltage":-2.0,"maxVoltage":3.5},)" +
                                           kDefaultChannelResult +
                                           R"(,{"error":"Disabled","minVoltage":0.0,"maxVoltage":0.0}]})");

    FullScaleResult full;
    Testing::ExpectRoundTrip(full, R"({"channels":)" + ArrayOf(kDefaultChannelResult, 4) + "}");
    full.mFrequency = 1000.5;
    Testing::ExpectRoundTrip(full, R"({"frequency":1000.5,"channels":)" + ArrayOf(kDefaultChannelResult, 4) + "}");
    EXPECT_FALSE(FromJson<FullScaleResult>(R"({"frequency":null,"channels":)" + ArrayOf(kDefaultChannelResult, 4) +
                                           "}")
                     .mFrequency.has_value());

    const std::string notFound = R"({"error":"SignalNotFound","minVoltage":1,"maxVoltage":2})";
    // JSON carries the enumerator's name; the casts also pin its number, so inserting an
    // enumerator before it fails here.
    EXPECT_EQ(FromJson<FullScaleChannelResult>(notFound).mError, static_cast<AutoScaleChannelError>(3));
    EXPECT_EQ(FromJson<MsoInstrumentError>(R"({"type":"UnsupportedSmartCableVersion","reason":"0.4.0"})").mType,
              static_cast<MsoInstrumentErrorType>(5));
}

TEST(OscilloscopeStateRecordsTest, MalformedJsonIsRefused)
{
    // The tag argument only supplies the record type. Parsing waits until the returned callable
    // runs, so it holds its own copy of the text.
    const auto read = [](auto tag, std::string text) {
        using Record = decltype(tag);
        return [text] { (void)FromJson<Record>(text); };
    };
    ExpectFailures({
        {"five result channels", read(VerticalScaleResult{}, R"({"channels":)" + ArrayOf(kDefaultChannelResult, 5) + "}"),
         VarnelError("error deserializing std::array, expected length 4, got 5")},
        {"channel states as an object", read(OscilloscopeAnalogState{}, R"({"channelStates":{}})"),
         VarnelError("json value is not an array")},
        {"unknown channel error", read(VerticalScaleChannelResult{}, R"({"error":"NoSignal","minVoltage":0,"maxVoltage":0})"),
         Testing::RuntimeError("No such value")},
        {"missing voltage", read(FullScaleChannelResult{}, R"({"error":"NoError","minVoltage":0})"),
         Testing::MissingValue<double>()},
        {"path as a number", read(OscilloscopeSimulatorChannelConfiguration{}, R"({"csvPath":3})"),
         Testing::WrongKind<std::string>("Number")},
    });
}

} // namespace
} // namespace Varnel
