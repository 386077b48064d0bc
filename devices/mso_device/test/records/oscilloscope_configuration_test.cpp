/*
 * Checks that oscilloscope configurations survive being written as JSON and read back, that
 * unusual but valid input is read by fixed rules, that malformed input gives a particular error,
 * and that trigger types format as expected. Most cases start from DefaultJson, the full text of a
 * default record. Set and Erase produce small edits, DefaultJsonWith applies one to a freshly
 * parsed copy, and Read turns the outcome into a record. Because each case edits its own copy, no
 * case can affect another.
 */
#include "mso_device/records/oscilloscope_configuration.h"

#include "test_support/json_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include <functional>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Testing::ExpectFailures;
using Testing::FromJson;
using Testing::MissingValue;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteJson;

// bandwidthLimit is not listed, since a default channel has none and the writer leaves an empty
// optional out.
constexpr const char* kDefaultChannel = R"({
    "analogSettings":{"enabled":false,"coupling":"DcCoupling",
        "afeConfig":{"type":"AfeConfig_VoltageScale","minVoltageScale":-5.0,"maxVoltageScale":5.0},
        "probeAttenuation":1.0},
    "digitalSettings":{"enabled":false,"vinHigh":2.0,"vinLow":0.8,"invert":false,"minimumPulseWidthSeconds":0.0}})";

// This text must be kept in step with the defaults of the record, as the first test compares the
// two in both directions and the later tests rely on it being valid input.
std::string DefaultJson()
{
    // The first literal is wrapped in std::string because `+` cannot join two plain character
    // pointers.
    return std::string(R"({"channelConfigurations":[)") + kDefaultChannel + "," + kDefaultChannel + "," +
           kDefaultChannel + "," + kDefaultChannel + R"(],
        "analogSamplingConfiguration":{"downsampleMode":"Drop","downsampleRatio":1,"preTriggerIndex":128,
            "postTriggerIndex":5000,"minimumAnalogChunksPerSecond":60},
        "triggerConfiguration":{"enabled":false,"channelSource":0,
            "type":{"type":"TriggerType_Edge","edgeType":"Rising"},"threshold":0.0,"hysteresis":0.1,"mode":"Auto",
            "realTriggerTimeoutSamples":1000,"autoTriggerTimeoutSamples":1000,"triggerHoldoffSamples":1000},
        "options":{"enableFpgaTriangleTestPattern":false}})";
}

// The default record's JSON with one change, made through a JSON pointer.
std::string DefaultJsonWith(const std::function<void(rapidjson::Document&)>& change)
{
    rapidjson::Document document = Testing::ParseJson(DefaultJson());
    change(document);
    return Testing::ToJsonText(document);
}

// Makes an edit that replaces the value at the pointer, or creates it when the member is absent,
// as with bandwidthLimit. The returned function keeps the two pointers and not copies of the text,
// so pass string literals or other text that outlives it.
std::function<void(rapidjson::Document&)> Set(const char* pointer, const char* jsonValue)
{
    return [pointer, jsonValue](rapidjson::Document& document) {
        // Parsing with the target document's allocator makes the new nodes live as long as that
        // document. With an allocator of its own, `value` would take their memory along when the
        // lambda ends, before the document is written out.
        rapidjson::Document value(&document.GetAllocator());
        value.Parse(jsonValue);
        rapidjson::Pointer(pointer).Set(document, value);
    };
}

// The pointer has to name a member that is in the default JSON, because erasing an absent one
// changes nothing and the case would then read the plain default record.
std::function<void(rapidjson::Document&)> Erase(const char* pointer)
{
    return [pointer](rapidjson::Document& document) { rapidjson::Pointer(pointer).Erase(document); };
}

OscilloscopeConfiguration Read(const std::string& text)
{
    return FromJson<OscilloscopeConfiguration>(text);
}

// Checks writing and reading separately against the literal text, then that the two empty
// optionals leave no trace in it. minimumAnalogChunksPerSecond is optional too, but it is written
// because it defaults to 60.
TEST(OscilloscopeConfigurationTest, DefaultRecordIsTheResetConfigurationInJson)
{
    OscilloscopeConfiguration configuration;
    Testing::ExpectRoundTrip(configuration, DefaultJson());
    EXPECT_EQ(Read(DefaultJson()), OscilloscopeConfiguration{});
    const std::string text = WriteJson(configuration);
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("bandwidthLimit")));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("overrideDdrOverflowBehavior")));
}

// Every alternative and every enumerator survives a write and a read.
TEST(OscilloscopeConfigurationTest, EveryAlternativeAndEnumeratorRoundTrips)
{
    // Index 0 is the record with changes in many places, 1 to 4 are the pulse conditions, and the
    // edge types start at 5. The later records differ from the default in one or two members, so
    // the index in a failure message leads to the member at fault.
    std::vector<OscilloscopeConfiguration> records;
    OscilloscopeConfiguration full;
    full.mChannelConfigurations[1].mAnalogSettings = {true, ScopeCoupling::AcCoupling, VgaFilter::MHz_20,
                                                      AfeConfig_VoltageScale{-0.25, 1.5}, 10.0};
    // Starts from a numbered hardware setting and then overrides the filter, the DAC voltage and
    // the zero flag. The text at the end of the test shows what remains of number 63: both
    // attenuators on, LowGain and a ladder attenuation of -16.
    AfeConfig_RawHardware raw = AfeConfig_RawHardware::ForConfigNumber(63);
    raw.mVgaConfig.mFilter = VgaFilter::MHz_750;
    raw.mDacVoltage = -1.25;
    raw.mCenterCalibratedZero = true;
    full.mChannelConfigurations[2].mAnalogSettings.mAfeConfig = raw;
    // Numbers such as 3.3 and 2.5e-6 have no exact binary form, so the JSON must carry enough
    // digits for reading to arrive at the same double.
    full.mChannelConfigurations[3].mDigitalSettings = {true, 3.3, 1.1, true, 2.5e-6};
    // The pre-trigger index is negative here, the chunk rate is emptied against its default of 60,
    // and the overflow override is filled, so each of these is tried in its less usual state.
    full.mAnalogSamplingConfiguration = {DownsampleMode::Average, 8, -1000, 24, std::nullopt,
                                         DdrOverflowBehavior::AbortWaveform};
    // The last three numbers are the real trigger timeout, the auto trigger timeout and the
    // holdoff. They differ from one another because their defaults are all 1000, which would hide
    // a swap.
    full.mTriggerConfiguration = {true, 3, TriggerType_Pulse{ScopePulseType::EitherPulse, PulseTriggerCondition_Max{77}},
                                  -0.5, 0.02, TriggerConfiguration::TriggerMode::Continuous, 1, 2, 3};
    full.mOptions.mEnableFpgaTriangleTestPattern = true;
    records.push_back(full);
    // Each condition is wrapped in PulseTriggerCondition by hand, since a braced list in a
    // range-for needs elements of one type.
    for (const PulseTriggerCondition& condition :
         {PulseTriggerCondition{PulseTriggerCondition_Min{3}}, PulseTriggerCondition{PulseTriggerCondition_Max{4}},
          PulseTriggerCondition{PulseTriggerCondition_MinMax{5, 6}},
          PulseTriggerCondition{PulseTriggerCondition_MinHold{7}}}) {
        OscilloscopeConfiguration record;
        record.mTriggerConfiguration.mType = TriggerType_Pulse{ScopePulseType::NegativePulse, condition};
        records.push_back(record);
    }
    // Looping up to Count() means that an enumerator added later is covered without touching this
    // test. The same holds for the trigger mode, filter and downsample mode loops below.
    for (std::size_t i = 0; i < ScopeEdgeType_impl::Count(); ++i) {
        OscilloscopeConfiguration record;
        record.mTriggerConfiguration.mType = TriggerType_Edge{ScopeEdgeType_impl::ValueAt(i)};
        records.push_back(record);
    }
    for (std::size_t i = 0; i < TriggerConfiguration::TriggerMode_impl::Count(); ++i) {
        OscilloscopeConfiguration record;
        record.mTriggerConfiguration.mMode = TriggerConfiguration::TriggerMode_impl::ValueAt(i);
        records.push_back(record);
    }
    for (std::size_t i = 0; i < VgaFilter_impl::Count(); ++i) {
        OscilloscopeConfiguration record;
        record.mChannelConfigurations[0].mAnalogSettings.mBandwidthLimit = VgaFilter_impl::ValueAt(i);
        records.push_back(record);
    }
    for (std::size_t i = 0; i < DownsampleMode_impl::Count(); ++i) {
        OscilloscopeConfiguration record;
        record.mAnalogSamplingConfiguration.mDownsampleMode = DownsampleMode_impl::ValueAt(i);
        // FinishWaveform is added here because the first record already carries AbortWaveform.
        record.mAnalogSamplingConfiguration.mOverrideDdrOverflowBehavior = DdrOverflowBehavior::FinishWaveform;
        records.push_back(record);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string text = WriteJson(records[i]);
        EXPECT_EQ(Read(text), records[i]) << text;
    }
    // Pins names, nesting and member order, which the loop above cannot do: a name misspelt alike
    // in writer and reader would still round-trip.
    const std::string fullText = WriteJson(full);
    EXPECT_THAT(fullText, ::testing::HasSubstr(R"("type":{"type":"TriggerType_Pulse","pulseType":"EitherPulse",)"
                                               R"("condition":{"type":"PulseTriggerCondition_Max",)"
                                               R"("maxPulseWidthSamples":77}})"));
    EXPECT_THAT(fullText, ::testing::HasSubstr(R"("afeConfig":{"type":"AfeConfig_RawHardware","attenuator1":true,)"
                                               R"("attenuator2":true,"vgaConfig":{"preampMode":"LowGain",)"
                                               R"("powerMode":"HighImpedance","filter":"MHz_750",)"
                                               R"("ladderAttenuation":-16},"dacVoltage":-1.25,)"
                                               R"("centerCalibratedZero":true})"));
}

// Covers input that is accepted but not taken literally. Null and absent both empty an optional,
// integers too large for their field keep their low bits, and the order of members does not
// matter.
TEST(OscilloscopeConfigurationTest, ReadingFollowsTheFieldRules)
{
    // For the channel source, 258 is 256 + 2, so the low 8 bits give channel 2. The number is not
    // checked against the four channels here.
    const struct {
        const char* name;
        std::function<void(rapidjson::Document&)> change;
        std::function<void(const OscilloscopeConfiguration&)> check;
    } cases[] = {
        {"bandwidth limit null", Set("/channelConfigurations/0/analogSettings/bandwidthLimit", "null"),
         [](const auto& c) { EXPECT_FALSE(c.mChannelConfigurations[0].mAnalogSettings.mBandwidthLimit); }},
        {"bandwidth limit MHz_20", Set("/channelConfigurations/0/analogSettings/bandwidthLimit", R"("MHz_20")"),
         [](const auto& c) {
             EXPECT_EQ(c.mChannelConfigurations[0].mAnalogSettings.mBandwidthLimit, VgaFilter::MHz_20);
         }},
        {"chunk rate null", Set("/analogSamplingConfiguration/minimumAnalogChunksPerSecond", "null"),
         [](const auto& c) { EXPECT_FALSE(c.mAnalogSamplingConfiguration.mMinimumAnalogChunksPerSecond); }},
        {"chunk rate absent", Erase("/analogSamplingConfiguration/minimumAnalogChunksPerSecond"),
         [](const auto& c) { EXPECT_FALSE(c.mAnalogSamplingConfiguration.mMinimumAnalogChunksPerSecond); }},
        {"channel source keeps its low 8 bits", Set("/triggerConfiguration/channelSource", "258"),
         [](const auto& c) { EXPECT_EQ(c.mTriggerConfiguration.mChannelSource, 2); }},
        {"ladder attenuation keeps its low 8 bits",
         Set("/channelConfigurations/1/analogSettings/afeConfig",
             R"({"type":"AfeConfig_RawHardware","attenuator1":false,"attenuator2":false,
                 "vgaConfig":{"preampMode":"HighGain","powerMode":"FullPower","filter":"Full","ladderAttenuation":-260},
                 "dacVoltage":0.5,"centerCalibratedZero":false})"),
         [](const auto& c) {
             // std::get throws unless the raw alternative was chosen, so this line also checks
             // that the type member picked it over the default voltage scale.
             const auto& raw = std::get<AfeConfig_RawHardware>(c.mChannelConfigurations[1].mAnalogSettings.mAfeConfig);
             // In two's complement -260 ends in the byte 0xFC, and 0xFC read as a signed byte is
             // -4.
             EXPECT_EQ(raw.mVgaConfig.mLadderAttenuation, -4);
             EXPECT_EQ(raw.mVgaConfig.mPreampMode, VgaPreampMode::HighGain);
             EXPECT_EQ(raw.mDacVoltage, 0.5);
         }},
        {"members in another order",
         Set("/triggerConfiguration/type", R"({"edgeType":"Falling","type":"TriggerType_Edge"})"),
         [](const auto& c) {
             // The type member is looked up by name, so it may come after the members of the
             // alternative it selects.
             EXPECT_EQ(std::get<TriggerType_Edge>(c.mTriggerConfiguration.mType).mEdgeType, ScopeEdgeType::Falling);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(Read(DefaultJsonWith(c.change)));
    }
}

// Each row pairs a bad input with its exact error, so a change of wording or of exception type
// fails here as well as input that is suddenly accepted.
TEST(OscilloscopeConfigurationTest, MalformedJsonIsRefused)
{
    // The text is edited and written right away, and the returned callable does nothing but read
    // it. An exception from the edit itself can then not be mistaken for the expected refusal.
    const auto readWith = [](std::function<void(rapidjson::Document&)> change) {
        const std::string text = DefaultJsonWith(change);
        return [text] { (void)Read(text); };
    };
    // Holds nothing but the channels. That the length error is expected, and not one about the
    // other absent members, shows that the channel array is reported first.
    const std::string three = std::string(R"({"channelConfigurations":[)") + kDefaultChannel + "," +
                              kDefaultChannel + "," + kDefaultChannel + "]}";
    // An unknown type name gives the general variant error, but once a known type is chosen a
    // missing member inside it is reported as such, as in the MinMax case. A missing array gives
    // the same error as a value that is no array, and missing options show up as the absent bool
    // within. A channel source of -1 is refused although 258 is narrowed, because the value must
    // first be an unsigned int.
    ExpectFailures({
        {"three channels", [three] { (void)Read(three); },
         VarnelError("error deserializing std::array, expected length 4, got 3")},
        {"channels as an object", readWith(Set("/channelConfigurations", "{}")),
         VarnelError("json value is not an array")},
        {"channels missing", readWith(Erase("/channelConfigurations")), VarnelError("json value is not an array")},
        {"coupling in lower case", readWith(Set("/channelConfigurations/0/analogSettings/coupling", R"("dcCoupling")")),
         RuntimeError("No such value")},
        {"unknown front-end alternative",
         readWith(Set("/channelConfigurations/0/analogSettings/afeConfig", R"({"type":"AfeConfig_Auto"})")),
         VarnelError("all variant options failed to parse")},
        {"front end as a string", readWith(Set("/channelConfigurations/0/analogSettings/afeConfig", R"("auto")")),
         VarnelError("all variant options failed to parse")},
        {"front end without type",
         readWith(Set("/channelConfigurations/0/analogSettings/afeConfig", R"({"minVoltageScale":-1})")),
         MissingValue<std::string>()},
        {"MinMax with only its minimum",
         readWith(Set("/triggerConfiguration/type",
                      R"({"type":"TriggerType_Pulse","pulseType":"PositivePulse",
                          "condition":{"type":"PulseTriggerCondition_MinMax","minPulseWidthSamples":8}})")),
         MissingValue<int64_t>()},
        {"options missing", readWith(Erase("/options")), MissingValue<bool>()},
        {"threshold as text", readWith(Set("/triggerConfiguration/threshold", R"("0.5")")),
         VarnelError("json value is not a Number. It's a String")},
        {"negative channel source", readWith(Set("/triggerConfiguration/channelSource", "-1")),
         Testing::WrongKind<unsigned int>("Number")},
        {"fractional ratio", readWith(Set("/analogSamplingConfiguration/downsampleRatio", "1.5")),
         Testing::WrongKind<unsigned int>("Number")},
    });
}

// Fixes the text forms and, through default-made values, the defaults themselves: a rising edge, 8
// samples as the minimum and 1024 as the maximum.
TEST(OscilloscopeConfigurationTest, TriggerTextForms)
{
    EXPECT_EQ(fmt::format("{}", TriggerType{}), "TriggerType_Edge(type=Rising)");
    const TriggerType pulse = TriggerType_Pulse{ScopePulseType::NegativePulse, PulseTriggerCondition_MinMax{16, 1024}};
    EXPECT_EQ(fmt::format("{}", pulse),
              "TriggerType_Pulse(type=NegativePulse, pulse=PulseTriggerCondition_MinMax(min_samples=16, "
              "max_samples=1024))");
    EXPECT_EQ(fmt::format("{}", PulseTriggerCondition_MinHold{}), "PulseTriggerCondition_MinHold(min_samples=8)");
    EXPECT_EQ(fmt::format("{}", PulseTriggerCondition{PulseTriggerCondition_Min{}}),
              "PulseTriggerCondition_Min(min_samples=8)");
    EXPECT_EQ(fmt::format("{}", PulseTriggerCondition_Max{}), "PulseTriggerCondition_Max(max_samples=1024)");
    // The cast also ties the number 4 to Continuous, so moving the enumerator fails here.
    EXPECT_EQ(fmt::format("{}", static_cast<TriggerConfiguration::TriggerMode>(4)), "Continuous");
    EXPECT_EQ(fmt::format("{}", DdrOverflowBehavior::AbortWaveform), "AbortWaveform");
    EXPECT_EQ(fmt::format("{}", ScopeCoupling::AcCoupling), "AcCoupling");

    // No edge type has the number 3, and formatting it has to throw instead of printing a
    // placeholder. The failure comes from the enum inside, so a trigger holding such a value
    // cannot be formatted at all.
    const TriggerType_Edge unnamed{static_cast<ScopeEdgeType>(3)};
    EXPECT_EQ(Testing::CaptureFailure([&] { (void)fmt::format("{}", unnamed); }), RuntimeError("No such string"));
}

} // namespace
} // namespace Varnel
