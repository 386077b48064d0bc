/*
 * Tests how analyzer requests are translated: MSO channels into the data ids of a capture, and
 * protobuf setting values into the analyzer's settings map. Channels are resolved in two ways, by
 * counting enabled digital channels for a capture recorded here and by matching id text for a
 * loaded one. The helpers build request channels and chain the two resolving steps, so a test sees
 * a single result whichever step fails. Exact error texts are compared, so rewording a message
 * breaks these tests.
 */
#include "analyzer_requests.h"

#include "test_support/result_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace Varnel::Automation {
namespace {

namespace api = ::varnel::automation;

api::MsoChannel Scope(uint32_t index, api::ScopeChannelType type = api::SCOPE_CHANNEL_TYPE_DIGITAL)
{
    api::MsoChannel channel;
    channel.mutable_scope_channel()->set_index(index);
    channel.mutable_scope_channel()->set_type(type);
    return channel;
}

// Port indexes in requests start at 0, while instrument ports start at 1: Probe(0, 1) is channel 1
// on port 1 and appears as probe-1-1 in messages.
api::MsoChannel Probe(uint32_t portIndex, uint32_t index)
{
    api::MsoChannel channel;
    channel.mutable_digital_probe_channel()->set_port_index(portIndex);
    channel.mutable_digital_probe_channel()->set_index(index);
    return channel;
}

// Runs the identity check and then the lookup, as one result. An error from the first step, such
// as an analog or malformed channel, is returned before the layout or the sources are consulted.
Result<DataId, std::string> Resolve(const api::MsoChannel& channel, const MsoChannelLayout& layout,
                                    const std::vector<DataSourceDescription>& sources, bool recordedHere)
{
    auto identity = MsoChannelIdentity(channel);
    if (!identity.HasValue()) {
        return identity.Error();
    }
    return ResolveMsoChannelDataId(identity.Value(), layout, sources, recordedHere);
}

// A recorded capture with scope channels 0 and 2 recorded as digital and one
// probe port (instrument port 1) with channels 0 and 1 enabled, plus port 3
// with channel 2 enabled; one analog source among the digital ones.
TEST(ResolveMsoChannelTest, RecordedChannelsCountAmongTheDigitalSources)
{
    // Read from what the MSO source reports; analog channels do not count.
    MsoCaptureSourceMetadata metadata;
    // Channel 1 is enabled as analog only, so it must come out false in the digital layout and
    // take no position in the count.
    auto& scope = metadata.mOscilloscopeConfiguration.mChannelConfigurations;
    scope[0].mDigitalSettings.mEnabled = true;
    scope[1].mAnalogSettings.mEnabled = true;
    scope[2].mDigitalSettings.mEnabled = true;
    metadata.mProbes.resize(2);
    metadata.mProbes[0].mPort = 1;
    metadata.mProbes[0].mConfiguration.mChannelConfigurations[0].mEnable = true;
    metadata.mProbes[0].mConfiguration.mChannelConfigurations[1].mEnable = true;
    metadata.mProbes[1].mPort = 3;
    metadata.mProbes[1].mConfiguration.mChannelConfigurations[2].mEnable = true;
    const MsoChannelLayout layout = MsoChannelLayoutOf(metadata);
    EXPECT_EQ(layout.mScopeChannelsDigital, (std::array<bool, 4>{true, false, true, false}));
    ASSERT_EQ(layout.mPorts.size(), 2u);
    EXPECT_EQ(layout.mPorts[0].mNumber, 1);
    EXPECT_EQ(layout.mPorts[0].mEnabled, (std::array<bool, 4>{true, true, false, false}));
    EXPECT_EQ(layout.mPorts[1].mNumber, 3);
    EXPECT_EQ(layout.mPorts[1].mEnabled, (std::array<bool, 4>{false, false, true, false}));
    // The digital sources stand in layout order, scope channels before probe ports: d0 is scope 0,
    // d1 scope 2, d2 and d3 are channels 0 and 1 of port 1, and d4 is channel 2 of port 3. So
    // Probe(2, 2) skips 2 scope and 2 probe channels and lands on position 4, d4. The analog a1
    // sits in between to show that it is not counted.
    const std::vector<DataSourceDescription> sources = {
        {DataId("d0"), DataSourceType::Digital}, {DataId("a1"), DataSourceType::Analog},
        {DataId("d1"), DataSourceType::Digital}, {DataId("d2"), DataSourceType::Digital},
        {DataId("d3"), DataSourceType::Digital}, {DataId("d4"), DataSourceType::Digital},
    };
    struct Case {
        const char* mName;
        api::MsoChannel mChannel;
        Result<DataId, std::string> mExpected;
    };
    // The large numbers guard against narrowing. Port index 256 means port 257, which would become
    // 1 in 8 bits and wrongly match port 1; index 255 means port 256, which would become 0. The
    // scope index 4294967295 is the largest uint32_t and must appear unchanged in the message. The
    // last three cases fail on the channel itself, whatever the capture contains.
    const std::vector<Case> cases = {
        {"scope channel 0", Scope(0), DataId("d0")},
        {"scope channel 2 is the second digital source", Scope(2), DataId("d1")},
        {"probe channel 1 of port index 0 is the fourth", Probe(0, 1), DataId("d3")},
        {"a later port counts the enabled channels before it", Probe(2, 2), DataId("d4")},
        {"scope channel not recorded as digital", Scope(1), std::string("The capture does not contain channel scope-digital-1.")},
        {"scope index 4", Scope(4), std::string("The capture does not contain channel scope-digital-4.")},
        {"huge scope index is not narrowed", Scope(4294967295U), std::string("The capture does not contain channel scope-digital-4294967295.")},
        {"disabled probe channel", Probe(0, 2), std::string("The capture does not contain channel probe-1-2.")},
        {"probe port without data", Probe(1, 0), std::string("The capture does not contain channel probe-2-0.")},
        {"probe line 4", Probe(0, 4), std::string("The capture does not contain channel probe-1-4.")},
        {"port index 255 names no port", Probe(255, 0), std::string("The capture does not contain channel probe-256-0.")},
        {"port index 256 does not wrap onto port 1", Probe(256, 0), std::string("The capture does not contain channel probe-257-0.")},
        {"analog scope channel", Scope(0, api::SCOPE_CHANNEL_TYPE_ANALOG),
         std::string("Analyzer channels are digital; an analog scope channel cannot be analyzed.")},
        {"scope channel without a type", Scope(0, api::SCOPE_CHANNEL_TYPE_UNSPECIFIED), std::string("The channel is malformed.")},
        {"nothing set", api::MsoChannel{}, std::string("The channel is malformed.")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        const auto resolved = Resolve(test.mChannel, layout, sources, true);
        // Asserted first, so that Value() or Error() is read below only when both results are of
        // the same kind.
        ASSERT_EQ(resolved.HasValue(), test.mExpected.HasValue());
        if (resolved.HasValue()) {
            EXPECT_EQ(resolved.Value(), test.mExpected.Value());
        } else {
            EXPECT_EQ(resolved.Error(), test.mExpected.Error());
        }
    }

    // A position beyond the last digital source is not in the capture either.
    const std::vector<DataSourceDescription> fewer = {{DataId("d0"), DataSourceType::Digital}};
    // The layout puts scope channel 2 at position 1, but the list has only position 0, so the
    // lookup must report an error instead of reading past the end.
    EXPECT_THAT(Resolve(Scope(2), layout, fewer, true),
                Testing::HoldsError(std::string("The capture does not contain channel scope-digital-2.")));
}

// For a loaded capture the layout is passed empty and positions do not matter: the channel's name
// with "loaded-" in front must equal a source's id. Probe(0, 3) becomes loaded-probe-1-3, again
// with the port one above its index.
TEST(ResolveMsoChannelTest, LoadedChannelsGoByTheirLoadedDataId)
{
    const std::vector<DataSourceDescription> sources = {
        {DataId("loaded-probe-1-3"), DataSourceType::Digital},
        {DataId("loaded-scope-digital-2"), DataSourceType::Digital},
        {DataId("loaded-scope-digital-0"), DataSourceType::Analog},
    };
    EXPECT_THAT(Resolve(Probe(0, 3), {}, sources, false), Testing::IsOkAndHolds(DataId("loaded-probe-1-3")));
    EXPECT_THAT(Resolve(Scope(2), {}, sources, false), Testing::IsOkAndHolds(DataId("loaded-scope-digital-2")));
    EXPECT_THAT(Resolve(Probe(1, 3), {}, sources, false),
                Testing::HoldsError(std::string("The capture does not contain channel probe-2-3.")));
    // The id does exist here, but its source is analog, so a matching name alone is not enough.
    EXPECT_THAT(Resolve(Scope(0), {}, sources, false),
                Testing::HoldsError(std::string("The capture does not contain channel scope-digital-0.")));
}

// Settings are read in name order: the first faulty name is reported
// whatever the request map's order; MSO channels go through the resolver.
TEST(AnalyzerSettingsConversionTest, ConvertsEachValueKindAndRefusesTheFirstFaultByName)
{
    google::protobuf::Map<std::string, api::AnalyzerSettingValue> settings;
    settings["Text"].set_string_value("fast");
    settings["Whole"].set_int64_value(-3);
    settings["Flag"].set_bool_value(true);
    settings["Real"].set_double_value(1.5);
    *settings["Channel"].mutable_mso_channel_value() = Probe(0, 3);
    // Records the port index of each channel passed to the resolver, so the test can check which
    // calls were made.
    std::vector<uint32_t> resolvedPorts;
    // Accepts probe channel 3 and refuses other indexes, which lets the same resolver serve the
    // success and the failure case.
    const MsoChannelResolver resolver = [&](const api::MsoChannel& channel) -> Result<DataId, std::string> {
        resolvedPorts.push_back(channel.digital_probe_channel().port_index());
        if (channel.digital_probe_channel().index() == 3) {
            return DataId("probe-data");
        }
        return std::string("The channel is malformed.");
    };

    auto converted = ToAnalyzerSettings(settings, resolver);
    ASSERT_OK(converted);
    // The resolved data id arrives as text inside an AnalyzerChannelSetting, which keeps it
    // distinct from the plain string setting "Text".
    const AnalyzerSettingsMap expected = {
        {"Channel", AnalyzerChannelSetting{std::string("probe-data")}},
        {"Flag", true},
        {"Real", 1.5},
        {"Text", std::string("fast")},
        {"Whole", int64_t{-3}},
    };
    EXPECT_EQ(converted.Value(), expected);
    // Exactly one call, for port index 0: the four settings that are not channels must not reach
    // the resolver.
    EXPECT_EQ(resolvedPorts, std::vector<uint32_t>{0});

    // operator[] on the map inserts an entry with no value set. Both "Zed" and "Beta" are now
    // faulty, and "Beta" must be the one reported because it sorts first.
    settings["Zed"];  // no value
    settings["Beta"];
    EXPECT_THAT(ToAnalyzerSettings(settings, resolver),
                Testing::HoldsError(std::string("Analyzer setting \"Beta\" has no value.")));
    *settings["Alpha"].mutable_mso_channel_value() = Probe(0, 1);
    // "Alpha" now sorts before "Beta", and its channel index 1 is refused by the resolver. The
    // resolver's own message must come through with the setting's name in front.
    EXPECT_THAT(ToAnalyzerSettings(settings, resolver),
                Testing::HoldsError(std::string("Analyzer setting \"Alpha\": The channel is malformed.")));
}

} // namespace
} // namespace Varnel::Automation
