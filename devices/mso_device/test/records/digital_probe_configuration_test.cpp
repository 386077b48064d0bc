/*
 * Checks how the digital probe records turn into JSON and back: their defaults, optional members,
 * variants, the narrowing of large counts, and the errors given for malformed text. The text
 * helpers build on each other: DiffChannelWith makes one channel with one member swapped or added,
 * DiffJson repeats a channel into a whole record, and ReadDiffChannel parses the result and hands
 * back one channel. A table row therefore names only the member that differs from an otherwise
 * valid channel. The tests share nothing but constant text, so they can run in any order.
 */
#include "mso_device/records/digital_probe_configuration.h"

#include "test_support/json_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Varnel {
namespace {

using Testing::ExpectFailures;
using Testing::FromJson;
using Testing::MissingValue;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteJson;

// Neither simulationConfiguration nor internalPatternGeneratorConfiguration appears here, because
// both are empty optionals in a default channel. The tests use this text both as the expected
// output and as valid input.
constexpr const char* kDefaultDiffChannel =
    R"({"enable":false,"invert":false,"minimumPulseWidth":{"type":"PulseWidth_Samples","samples":0},)"
    R"("threshold":"Mv700","hysteresis":"Mv200"})";

// Repeats the same channel text `count` times. A record needs exactly four channels, so other
// counts serve the tests that expect a length error.
std::string DiffJson(const std::string& channel, int count = 4)
{
    std::string text = R"({"channelConfigurations":[)";
    for (int i = 0; i < count; ++i) {
        // The comma goes in front of every element but the first, so a count of 2 gives "c,c" with
        // no trailing comma, which JSON would not allow.
        text += (i == 0 ? "" : ",") + channel;
    }
    return text + "]}";
}

// An enabled, inverted differential channel whose member `key` holds
// `value` (added when it is none of the five it has).
std::string DiffChannelWith(const std::string& key, const std::string& value)
{
    // The second strings are raw JSON, so a text value has to bring its own quotes, as in
    // R"("Mv0")". The values differ from the defaults (true against false, Mv0 against Mv700), so
    // a member that was skipped in reading cannot pass for one that was read.
    std::vector<std::pair<std::string, std::string>> members = {
        {"enable", "true"},
        {"invert", "true"},
        {"minimumPulseWidth", R"({"type":"PulseWidth_Samples","samples":7})"},
        {"threshold", R"("Mv0")"},
        {"hysteresis", R"("Mv400")"},
    };
    bool replaced = false;
    for (auto& member : members) {
        if (member.first == key) {
            member.second = value;
            replaced = true;
        }
    }
    // A key that is not in the list, such as simulationConfiguration, becomes a sixth member at
    // the end.
    if (!replaced) {
        members.emplace_back(key, value);
    }
    std::string text = "{";
    for (const auto& [name, json] : members) {
        // Before the first member the text is just the opening brace, size 1, so no comma is
        // written; from the second member on the size is larger and one is.
        text += (text.size() > 1 ? "," : "") + ("\"" + name + "\":") + json;
    }
    return text + "}";
}

// All four channels carry the same text, so index 2 stands for each of them. The channel is
// returned by value because the parsed record is a temporary that is gone after the return.
DiffDigitalProbeChannelConfiguration ReadDiffChannel(const std::string& key, const std::string& value)
{
    return FromJson<DiffDigitalProbeConfiguration>(DiffJson(DiffChannelWith(key, value))).mChannelConfigurations[2];
}

// Pins the default values as well as their JSON. The differential record keeps threshold and
// hysteresis in each channel, while the single-ended one has a single thresholdVoltage for the
// whole record.
TEST(DigitalProbeConfigurationTest, DefaultsAndTheirJson)
{
    DiffDigitalProbeConfiguration differential;
    Testing::ExpectRoundTrip(differential, DiffJson(kDefaultDiffChannel));
    EXPECT_EQ(FromJson<DiffDigitalProbeConfiguration>(DiffJson(kDefaultDiffChannel)), differential);

    DigitalProbeConfiguration single;
    EXPECT_EQ(single.mThresholdVoltage, 1.2);
    const std::string singleChannel =
        R"({"enable":false,"invert":false,"minimumPulseWidth":{"type":"PulseWidth_Samples","samples":0}})";
    Testing::ExpectRoundTrip(single, R"({"thresholdVoltage":1.2,"channelConfigurations":[)" + singleChannel + "," +
                                         singleChannel + "," + singleChannel + "," + singleChannel + "]}");

    // A default-made variant holds its first alternative, so this fixes DigitalProbeConfiguration
    // as the first one in ProbeConfiguration.
    const ProbeConfiguration held;
    // Ends the test on a wrong index, since the std::get below would throw
    // std::bad_variant_access.
    ASSERT_EQ(held.index(), 0u);
    EXPECT_EQ(std::get<DigitalProbeConfiguration>(held), single);

    const MsoFpga::DigitalTestPatternConfiguration pattern;
    // JSON calls mFirstCount transitionLowToHighSamples and mSecondCount
    // transitionHighToLowSamples, as the case with 65536 and 65537 further down shows.
    EXPECT_EQ(pattern.mFirstCount, 0);
    EXPECT_EQ(pattern.mSecondCount, 1023);
    EXPECT_EQ(pattern.mAllHighSamples, 10u);
    EXPECT_EQ(pattern.mAllLowSamples, 10u);
}

// Channel 3 gets both optionals and channel 1 another generator type, while channels 0 and 2 stay
// at their defaults, so filled and empty optionals pass through the same record.
TEST(DigitalProbeConfigurationTest, EngagedOptionalsAndVariantsRoundTrip)
{
    DigitalProbeConfiguration single;
    single.mThresholdVoltage = 3.3;
    DigitalProbeChannelConfiguration& channel = single.mChannelConfigurations[3];
    channel.mEnable = true;
    channel.mMinimumPulseWidth = PulseWidth_Picoseconds{250000};
    // Seven different numbers in declaration order, so two swapped members would show up in the
    // text checked below.
    channel.mInternalPatternGeneratorConfiguration = MsoFpga::DigitalTestPatternConfiguration{10, 20, 30, 4, 5, 60, 70};
    channel.mSimulationConfiguration = SerialGeneratorConfiguration{115200, 4, {0x55}};
    single.mChannelConfigurations[1].mSimulationConfiguration = DutyCycleGeneratorConfiguration{0.5, 1000.0};
    const std::string text = WriteJson(single);
    // The literal text pins member names and order. The round trip alone would still pass if
    // writer and reader agreed on the same wrong name.
    EXPECT_THAT(text, ::testing::HasSubstr(
                          R"("internalPatternGeneratorConfiguration":{"samplesOn":10,"samplesOff":20,)"
                          R"("startDelaySamples":30,"transitionLowToHighSamples":4,"transitionHighToLowSamples":5,)"
                          R"("allHighSamples":60,"allLowSamples":70})"));
    EXPECT_EQ(FromJson<DigitalProbeConfiguration>(text), single);
}

// Each row puts one member into a valid differential channel through ReadDiffChannel, and its
// check looks at what became of that member.
TEST(DigitalProbeConfigurationTest, ReadingFollowsTheFieldRules)
{
    const struct {
        const char* name;
        std::string key;
        std::string value;
        std::function<void(const DiffDigitalProbeChannelConfiguration&)> check;
    } cases[] = {
        {"picoseconds", "minimumPulseWidth", R"({"type":"PulseWidth_Picoseconds","picoseconds":250000})",
         [](const auto& c) { EXPECT_EQ(std::get<PulseWidth_Picoseconds>(c.mMinimumPulseWidth).mPicoseconds, 250000u); }},
        {"simulation null", "simulationConfiguration", "null",
         [](const auto& c) { EXPECT_FALSE(c.mSimulationConfiguration.has_value()); }},
        {"serial simulation", "simulationConfiguration",
         R"({"type":"SerialGeneratorConfiguration","bitRate":9600,"bitDelayBetweenPayloads":10,"payload":[1,2]})",
         [](const auto& c) {
             // A failed ASSERT returns from this lambda only, which is enough to keep the next
             // line from reading an empty optional.
             ASSERT_TRUE(c.mSimulationConfiguration.has_value());
             EXPECT_EQ(c.mSimulationConfiguration->index(), 2u);
         }},
        {"pattern null", "internalPatternGeneratorConfiguration", "null",
         [](const auto& c) { EXPECT_FALSE(c.mInternalPatternGeneratorConfiguration.has_value()); }},
        {"transition counts keep their low 16 bits", "internalPatternGeneratorConfiguration",
         R"({"samplesOn":10,"samplesOff":10,"startDelaySamples":0,"transitionLowToHighSamples":65536,
             "transitionHighToLowSamples":65537,"allHighSamples":10,"allLowSamples":10})",
         [](const auto& c) {
             ASSERT_TRUE(c.mInternalPatternGeneratorConfiguration.has_value());
             // 65536 is 0x10000, whose low 16 bits are 0; 65537 is 0x10001 and leaves 1. Larger
             // counts wrap silently instead of being refused.
             EXPECT_EQ(c.mInternalPatternGeneratorConfiguration->mFirstCount, 0);
             EXPECT_EQ(c.mInternalPatternGeneratorConfiguration->mSecondCount, 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DiffDigitalProbeChannelConfiguration channel = ReadDiffChannel(c.key, c.value);
        // These members keep the values DiffChannelWith gave them, which shows that the member
        // under test did not disturb its neighbours. A row whose key is enable, threshold or
        // hysteresis would clash with these checks.
        EXPECT_TRUE(channel.mEnable);
        EXPECT_EQ(channel.mThreshold, DiffDigitalProbeThreshold::Mv0);
        EXPECT_EQ(channel.mHysteresis, DiffDigitalProbeHysteresis::Mv400);
        c.check(channel);
    }
    // A missing simulation member leaves the optional empty.
    const auto missing = FromJson<DiffDigitalProbeConfiguration>(DiffJson(kDefaultDiffChannel));
    EXPECT_FALSE(missing.mChannelConfigurations[0].mSimulationConfiguration.has_value());
}

// Pins which error each kind of bad input gives. A variant with an unknown type, a value of the
// wrong kind or no value at all reports that all options failed, whereas a plain number that is
// absent reports a missing value.
TEST(DigitalProbeConfigurationTest, MalformedJsonIsRefused)
{
    // Returns a callable instead of parsing at once, so that the exception comes when the callable
    // runs and not while the table is being built. The text is captured by value because the
    // parameter is gone by then.
    const auto readDiff = [](std::string text) {
        return [text] { (void)FromJson<DiffDigitalProbeConfiguration>(text); };
    };
    const auto readChannel = [](std::string key, std::string value) {
        return [key, value] { (void)ReadDiffChannel(key, value); };
    };
    // A transition count of -1 is refused as not being an unsigned int, although 65536 is accepted
    // and cut to 16 bits: the kind of number is checked first and the narrowing comes after.
    ExpectFailures({
        {"three channels", readDiff(DiffJson(kDefaultDiffChannel, 3)),
         VarnelError("error deserializing std::array, expected length 4, got 3")},
        {"five channels", readDiff(DiffJson(kDefaultDiffChannel, 5)),
         VarnelError("error deserializing std::array, expected length 4, got 5")},
        {"channels as an object", readDiff(R"({"channelConfigurations":{}})"),
         VarnelError("json value is not an array")},
        {"unknown pulse width", readChannel("minimumPulseWidth", R"({"type":"PulseWidth_Nanoseconds"})"),
         VarnelError("all variant options failed to parse")},
        {"pulse width as a number", readChannel("minimumPulseWidth", "5"),
         VarnelError("all variant options failed to parse")},
        {"pulse width missing",
         readDiff(DiffJson(R"({"enable":false,"invert":false,"threshold":"Mv700","hysteresis":"Mv200"})")),
         VarnelError("all variant options failed to parse")},
        {"threshold in another case", readChannel("threshold", R"("mv700")"), RuntimeError("No such value")},
        {"pattern without allLowSamples", readChannel("internalPatternGeneratorConfiguration",
                                                      R"({"samplesOn":10,"samplesOff":10,"startDelaySamples":0,
            "transitionLowToHighSamples":0,"transitionHighToLowSamples":0,"allHighSamples":10})"),
         MissingValue<unsigned int>()},
        {"negative transition count", readChannel("internalPatternGeneratorConfiguration",
                                                  R"({"samplesOn":10,"samplesOff":10,"startDelaySamples":0,
            "transitionLowToHighSamples":-1,"transitionHighToLowSamples":0,"allHighSamples":10,"allLowSamples":10})"),
         Testing::WrongKind<unsigned int>("Number")},
        {"unknown generator", readChannel("simulationConfiguration", R"({"type":"NoiseGeneratorConfiguration"})"),
         VarnelError("all variant options failed to parse")},
    });
}

} // namespace
} // namespace Varnel
