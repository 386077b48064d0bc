/*
 * Checks how raw data export turns channel selections into labels, file names, a plan and finally
 * files on disk. The first group of tests calls the resolver functions directly with a list of
 * data sources and a selection message, then flattens the outcome to text so that success and
 * failure fit the same tables. The fixture-based group runs against an App holding a loaded
 * capture: Load must come first because it stores the session id, the Fill helpers then create
 * collections, and planning or exporting comes last. Both groups depend on the shared 1 ms sample
 * clock and on source ids whose numbers match their place among sources of the same type.
 */
#include "raw_data_channels.h"
#include "raw_data_export.h"

#include "automation_app/channel_identity.h"
#include "automation_app/session.h"

#include "digital_data_testing/digital_test_support.h"
#include "waveform_data_testing/waveform_test_util.h"
#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "session/data_collection_manager.h"
#include "trigger_data/trigger_data_collection.h"
#include "waveform_data/waveform_data_collection.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Varnel::Automation {
namespace {

namespace api = ::varnel::automation;
namespace fs = std::filesystem;
using Graph::GraphInterval;
using Graph::GraphTime;
using Graph::SamplingConfiguration;
using Digital::BitState;

// 1 kHz with sample 0 at 1 s after the epoch.
const GraphTime kStart(1000, 0.0);
// One sample lasts 1 ms, so sample n lies at kStart + n/1000 s. The expected times rely on this: a
// run of 8 samples from sample 0 ends at kStart + 0.008.
const SamplingConfiguration kConfiguration{1000.0, kStart};

// The tests list these sources so that n equals the number of earlier sources of the same type. In
// {Digital(0), Digital(1), Analog(0), Digital(2), Analog(1)}, analog-1 sits at index 4 but is
// expected as channel 1.
DataSourceDescription Digital(int n) { return {DataId("digital-" + std::to_string(n)), DataSourceType::Digital}; }
DataSourceDescription Analog(int n) { return {DataId("analog-" + std::to_string(n)), DataSourceType::Analog}; }

std::string ReadFile(const fs::path& path)
{
    // Binary mode keeps the bytes untranslated on platforms that convert line ends, which the size
    // and header checks need. A file that cannot be opened reads as an empty string, so a missing
    // output shows up as a failed comparison.
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// "id label file" of every channel, or the error text.
std::string Describe(const RawDataExportChannels& result)
{
    // An empty selection gives "" and a failure starts with "error", so the two outcomes cannot be
    // confused in a table row.
    if (!result.HasValue()) {
        return "error " + std::to_string(result.Error().mType) + ": " + result.Error().mMessage;
    }
    std::string text;
    // Entries are joined in result order, so a row fixes the order of the channels as well as
    // their contents.
    for (const RawDataExportChannel& channel : result.Value()) {
        text += channel.mDataId.mValue + " " + channel.mLabel + " " + channel.mFileName.string() + ";";
    }
    return text;
}

// Duplicates and order pass through unchanged, which leaves it to the resolver to drop repeats.
api::KavroChannels Kavro(std::vector<uint32_t> digital, std::vector<uint32_t> analog)
{
    api::KavroChannels channels;
    for (uint32_t d : digital) {
        channels.add_digital_channels(d);
    }
    for (uint32_t a : analog) {
        channels.add_analog_channels(a);
    }
    return channels;
}

TEST(RawDataChannelsTest, KavroSelections)
{
    const std::vector<DataSourceDescription> sources = {Digital(0), Digital(1), Analog(0), Digital(2), Analog(1)};
    struct Case {
        std::vector<uint32_t> mDigital;
        std::vector<uint32_t> mAnalog;
        DeviceType mType;
        std::string mExpected;
    };
    // An empty selection succeeds even for an MSO, while a non-empty integer selection is refused
    // there. Digital channels come before analog ones and keep the requested order, so {2, 0}
    // gives digital-2 first, and a repeated {1, 1} gives one entry. The last row uses the largest
    // 32-bit value, which must be reported as it stands and not wrap round to an existing channel.
    const std::vector<Case> cases = {
        {{}, {}, DeviceType::KavroPro16, ""},
        {{}, {}, DeviceType::Mso, ""},
        {{2}, {}, DeviceType::Mso,
         "error 0: Integer channel selections address Kavro devices. Use mso_channels for MSO captures."},
        {{2, 0}, {1}, DeviceType::KavroPro8,
         "digital-2 Channel 2 digital_2.bin;digital-0 Channel 0 digital_0.bin;analog-1 Channel 1 analog_1.bin;"},
        {{}, {0}, DeviceType::Kavro8, "analog-0 Channel 0 analog_0.bin;"},
        {{1, 1}, {0, 0}, DeviceType::Kavro8, "digital-1 Channel 1 digital_1.bin;analog-0 Channel 0 analog_0.bin;"},
        {{3}, {}, DeviceType::Kavro8, "error 0: The capture does not contain digital channel 3."},
        {{0}, {2}, DeviceType::Kavro8, "error 0: The capture does not contain analog channel 2."},
        {{4294967295u}, {}, DeviceType::Kavro8, "error 0: The capture does not contain digital channel 4294967295."},
    };
    for (const Case& c : cases) {
        // The rows have no names, so the expected text identifies the failing one. EXPECT_EQ lets
        // the remaining rows run after a failure.
        SCOPED_TRACE(c.mExpected);
        EXPECT_EQ(Describe(ResolveKavroExportChannels(sources, c.mType, Kavro(c.mDigital, c.mAnalog))), c.mExpected);
    }
}

api::MsoChannel Scope(uint32_t index, api::ScopeChannelType type)
{
    api::MsoChannel channel;
    channel.mutable_scope_channel()->set_index(index);
    channel.mutable_scope_channel()->set_type(type);
    return channel;
}

// Calling the mutable accessor makes the submessage present even when the values set are 0.
// Probe(1, 0) therefore differs from a default api::MsoChannel, which has neither a scope nor a
// probe part and is refused.
api::MsoChannel Probe(uint32_t portIndex, uint32_t index)
{
    api::MsoChannel channel;
    channel.mutable_digital_probe_channel()->set_port_index(portIndex);
    channel.mutable_digital_probe_channel()->set_index(index);
    return channel;
}

api::MsoChannels Mso(std::vector<api::MsoChannel> list)
{
    api::MsoChannels channels;
    for (api::MsoChannel& channel : list) {
        *channels.add_channels() = std::move(channel);
    }
    return channels;
}

constexpr auto kAnalog = api::SCOPE_CHANNEL_TYPE_ANALOG;
constexpr auto kDigital = api::SCOPE_CHANNEL_TYPE_DIGITAL;

TEST(RawDataChannelsTest, LiveMsoSelections)
{
    // Scope 0 digital+analog, scope 2 analog; probe on port 2 (port_index 1)
    // with channels 0 and 2, probe on port 1 (port_index 0) with channel 3.
    // Read from what the MSO source reports.
    MsoCaptureSourceMetadata metadata;
    // Keys are zero-based scope inputs, so key 2 becomes "Channel 3" in the labels below. Inputs 1
    // and 3 are left out and must come back as false.
    auto& scope = metadata.mOscilloscopeConfiguration.mChannelConfigurations;
    scope[0].mDigitalSettings.mEnabled = true;
    scope[0].mAnalogSettings.mEnabled = true;
    scope[2].mAnalogSettings.mEnabled = true;
    metadata.mProbes.resize(2);
    // Port 2 is put ahead of port 1 on purpose: a lookup that used the list position in place of
    // the port number would pick the wrong probe.
    metadata.mProbes[0].mPort = 2;
    metadata.mProbes[0].mConfiguration.mChannelConfigurations[0].mEnable = true;
    metadata.mProbes[0].mConfiguration.mChannelConfigurations[2].mEnable = true;
    metadata.mProbes[1].mPort = 1;
    metadata.mProbes[1].mConfiguration.mChannelConfigurations[3].mEnable = true;
    const MsoRecordedChannels recorded = MsoRecordedChannelsOf(metadata);
    EXPECT_EQ(recorded.mScopeDigital, (std::array<bool, 4>{true, false, false, false}));
    EXPECT_EQ(recorded.mScopeAnalog, (std::array<bool, 4>{true, false, true, false}));
    // ASSERT stops the test here because the lines below index both probes. Their order must stay
    // as reported, port 2 before port 1.
    ASSERT_EQ(recorded.mProbes.size(), 2u);
    EXPECT_EQ(recorded.mProbes[0].mPort, 2);
    EXPECT_EQ(recorded.mProbes[0].mChannels, (std::array<bool, 4>{true, false, true, false}));
    EXPECT_EQ(recorded.mProbes[1].mPort, 1);
    EXPECT_EQ(recorded.mProbes[1].mChannels, (std::array<bool, 4>{false, false, false, true}));
    // The order of the identities decides the source ids made below: s0 is scope 0 digital, s1
    // scope 0 analog, s2 scope 2 analog, s3 and s4 are channels 0 and 2 on port 2, and s5 is
    // channel 3 on port 1. A change in that order changes the expected ids in the table.
    const std::vector<ChannelIdentity> identities = MsoChannelIdentities(recorded);
    std::vector<DataSourceDescription> sources;
    for (std::size_t i = 0; i < identities.size(); ++i) {
        sources.push_back({DataId("s" + std::to_string(i)), DataSourceChannelType(identities[i])});
    }
    struct Case {
        std::vector<api::MsoChannel> mChannels;
        std::string mExpected;
    };
    // Scope labels count from 1 while file names keep the zero-based index: Scope(2, kAnalog) is
    // "Channel 3" in analog_2.bin. For probes the port is port_index + 1 and the channel is
    // unchanged, so Probe(0, 3) becomes "Channel 1.3" in digital_1_3.bin. Errors repeat the
    // requested port_index, not the port. Results follow the request order across scope and probe
    // channels, and one bad entry fails the whole selection, as the last row shows.
    const std::vector<Case> cases = {
        {{}, ""},
        {{Scope(0, kAnalog), Scope(2, kAnalog), Scope(0, kDigital)},
         "s1 Channel 1 analog_0.bin;s2 Channel 3 analog_2.bin;s0 Channel 1 digital_0.bin;"},
        {{Scope(2, kAnalog), Scope(2, kAnalog)}, "s2 Channel 3 analog_2.bin;"},
        {{Probe(1, 2), Probe(0, 3), Probe(1, 0)},
         "s4 Channel 2.2 digital_2_2.bin;s5 Channel 1.3 digital_1_3.bin;s3 Channel 2.0 digital_2_0.bin;"},
        {{Scope(1, kAnalog)}, "error 0: The capture does not contain scope analog channel 1."},
        {{Scope(4, kAnalog)}, "error 0: The capture does not contain scope analog channel 4."},
        {{Scope(2, kDigital)}, "error 0: The capture does not contain scope digital channel 2."},
        {{Probe(2, 0)}, "error 0: The capture does not contain a digital probe on port_index 2."},
        // port 257 narrowed to 8 bits would be port 1: never another probe.
        {{Probe(256, 3)}, "error 0: The capture does not contain a digital probe on port_index 256."},
        {{Probe(1, 1)}, "error 0: The capture does not contain digital-probe channel 1 on port_index 1."},
        {{Probe(1, 6)}, "error 0: The capture does not contain digital-probe channel 6 on port_index 1."},
        {{Scope(0, api::SCOPE_CHANNEL_TYPE_UNSPECIFIED)},
         "error 0: An MSO export channel requires a scope or digital-probe channel."},
        {{Scope(0, kAnalog), api::MsoChannel{}},
         "error 0: An MSO export channel requires a scope or digital-probe channel."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mExpected);
        EXPECT_EQ(Describe(ResolveMsoLiveExportChannels(sources, recorded, Mso(c.mChannels))), c.mExpected);
    }
    // A recorded input whose source the capture does not list.
    EXPECT_EQ(Describe(ResolveMsoLiveExportChannels(std::span(sources).first(2), recorded, Mso({Scope(2, kAnalog)}))),
              "error 0: The capture does not contain scope analog channel 2.");
}

TEST(RawDataChannelsTest, LoadedMsoSelections)
{
    // For a loaded capture no recorded settings are passed, so the resolver has just the sources
    // to go by. The probe id holds the one-based port: Probe(0, 2) must find loaded-probe-1-2.
    const std::vector<DataSourceDescription> sources = {
        {DataId("loaded-scope-digital-0"), DataSourceType::Digital},
        {DataId("loaded-scope-analog-0"), DataSourceType::Analog},
        {DataId("loaded-probe-1-2"), DataSourceType::Digital},
    };
    struct Case {
        std::vector<api::MsoChannel> mChannels;
        std::string mExpected;
    };
    // Missing channels are named by their built-up name, again with port_index + 1. For port_index
    // 4294967295 that sum must be 4294967296; in 32 bits it would wrap to port 0. An empty or
    // untyped channel is called malformed here, which differs from the message of the live
    // resolver.
    const std::vector<Case> cases = {
        {{Scope(0, kAnalog), Probe(0, 2), Scope(0, kAnalog)},
         "loaded-scope-analog-0 Channel 1 analog_0.bin;loaded-probe-1-2 Channel 1.2 digital_1_2.bin;"},
        {{Scope(0, kDigital)}, "loaded-scope-digital-0 Channel 1 digital_0.bin;"},
        {{Scope(1, kAnalog)}, "error 0: The capture does not contain channel scope-analog-1."},
        {{Probe(1, 2)}, "error 0: The capture does not contain channel probe-2-2."},
        {{Probe(4294967295u, 2)}, "error 0: The capture does not contain channel probe-4294967296-2."},
        {{Scope(0, api::SCOPE_CHANNEL_TYPE_UNSPECIFIED)}, "error 0: An MSO export channel is malformed."},
        {{api::MsoChannel{}}, "error 0: An MSO export channel is malformed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mExpected);
        EXPECT_EQ(Describe(ResolveMsoLoadedExportChannels(sources, Mso(c.mChannels))), c.mExpected);
    }
}

TEST(RawDataChannelsTest, DefaultAnalogTransformsMapTheDeviceCodesOntoTheirVolts)
{
    // Two points fix a linear transform, so checking the lowest and highest code covers both scale
    // and offset.
    struct Case {
        DeviceType mType;
        double mLowCode, mLowVolts, mHighCode, mHighVolts;
    };
    // The top code must give the full voltage exactly, so the span is divided by the code
    // difference: DeviceType::Kavro8 has 5 V over 2047 - (-2048) = 4095 steps, not 4096. For
    // DeviceType::Mso the points 3 to 3 and 7 to 7 demand the identity.
    for (const Case& c : std::vector<Case>{{DeviceType::Kavro4, 0, 0, 255, 5},
                                          {DeviceType::Kavro8, -2048, 0, 2047, 5},
                                          {DeviceType::KavroPro8, -2048, -10, 2047, 10},
                                          {DeviceType::KavroPro16, -2048, -10, 2047, 10},
                                          {DeviceType::Mso, 3, 3, 7, 7}}) {
        SCOPED_TRACE(EnumToString(c.mType));
        const LinearTransform transform = DefaultAnalogTransform(c.mType);
        EXPECT_NEAR(transform.Apply(c.mLowCode), c.mLowVolts, 1e-12);
        EXPECT_NEAR(transform.Apply(c.mHighCode), c.mHighVolts, 1e-12);
    }
}

// An App with one loaded (stopped) capture whose collections the test fills.
class RawDataExportTest : public ::testing::Test {
protected:
    // The destructor body runs before the members are destroyed, so mApp can still run the close
    // on its context. The result is discarded because a failure here has no bearing on the test.
    ~RawDataExportTest() override
    {
        mApp.Run([this](App::Context& context) { (void)context.CloseSession(mId); });
    }

    // Must run before the Fill helpers, which look up the session by the id stored here and use
    // the result without a check. The device type matters to the outcome: it selects the default
    // volts and the expected digital binary version.
    void Load(DeviceType type, std::vector<DataSourceDescription> sources, SourceMetadata metadata = {},
              std::vector<std::pair<DataId, ChannelIdentity>> identities = {})
    {
        mSources = sources;
        mApp.Run([&](App::Context& context) {
            mId = context.CreateSession(SessionDevices::None).Value();
            Session::LoadedCapture loaded;
            loaded.mDataSources = std::move(sources);
            loaded.mDeviceId = DeviceId{7, type};
            loaded.mStartTime = kStart;
            loaded.mSourceMetadata = std::move(metadata);
            loaded.mChannelIdentities = std::move(identities);
            // ASSERT_TRUE returns from the function it is in, here the lambda, so the lambda must
            // keep a void return type. A failure is recorded, but control still goes back to the
            // caller of Load.
            ASSERT_TRUE(context.FindSession(mId)->AdoptLoadedCapture(std::move(loaded)).HasValue());
        });
    }

    // Runs of alternating levels from sample `first`, starting low.
    void FillDigital(const DataId& id, std::vector<int64_t> runs, int64_t first = 0, bool configure = true)
    {
        mApp.Run([&](App::Context& context) {
            auto collection = context.FindSession(mId)->DataCollections().FindOrCreate_Digital(id);
            auto writer = collection->GetWriter();
            // Without configuration the collection exists but has no sampling configuration and no
            // samples, and runs and first are ignored. PlanRefusals uses this to tell an empty
            // channel from a missing one.
            if (configure) {
                writer.SetSamplingConfiguration(kConfiguration);
                // Set before the push so that the runs land at first: {5} with first 20 covers
                // samples 20 up to 25, and {4, 6} from 0 is four low samples followed by six high
                // ones.
                writer.SetNextSampleNumber(first);
                writer.PushBack(Graph::Testing::MakeDigitalData(runs, BitState::Low));
            }
        });
    }

    void FillAnalog(const DataId& id, std::vector<int16_t> codes)
    {
        mApp.Run([&](App::Context& context) {
            auto collection = context.FindSession(mId)->DataCollections().FindOrCreate_Analog(id);
            collection->SetSamplingConfiguration(kConfiguration);
            // A refused chunk fails the test here, where the cause is plain, and not later as a
            // channel that seems to be missing from the plan.
            EXPECT_TRUE(collection->PushBack(std::make_shared<const Graph::AnalogData>(
                std::make_shared<const std::vector<int16_t>>(std::move(codes)))));
        });
    }

    // One waveform of `count` samples from sample 0.
    void FillWaveform(const DataId& id, std::size_t count)
    {
        mApp.Run([&](App::Context& context) {
            auto collection = context.FindSession(mId)->DataCollections().FindOrCreate_Waveform(id);
            Graph::RawWaveformData chunk =
                Graph::Testing::MakeChunk(1, 0, 1, 0, std::vector<int16_t>(count, 2), kStart);
            // Replaces the chunk's own sampling with the shared one, so that count samples last
            // count milliseconds and can be compared with the digital channels.
            chunk.mSamplingConfiguration = kConfiguration;
            collection->GetWriter().PushBack(chunk);
        });
    }

    // Stops at the plan, so paths, labels and intervals can be checked without reading output
    // files. An empty channel list asks for whatever collections the capture has.
    Result<ExportPlan, ExportError> Plan(std::vector<RawDataExportChannel> channels = {})
    {
        RawDataExportRequest request{mId, mDir.Path(), std::move(channels), 1, false, Graph::ExportFormat::TextCsv};
        return mApp.Run([&](App::Context& context) { return BuildExportPlan(context, request); });
    }

    // Gives accepted plans a text of their own, so a table can mix accepted and refused requests.
    static std::string PlanError(const Result<ExportPlan, ExportError>& plan)
    {
        return plan.HasValue() ? "no error" : std::to_string(plan.Error().mType) + ": " + plan.Error().mMessage;
    }

    App mApp{App::Options{false, 5, true, {}}};
    // Set by Load. CreateSession hands out the value, so tests that need an unknown capture use a
    // different number.
    SessionId mId = 0;
    std::vector<DataSourceDescription> mSources;
    Varnel::Testing::TempDir mDir;
};

TEST_F(RawDataExportTest, WithoutChannelsEveryCollectionIsExportedUnderItsSourcePosition)
{
    // digital-1, digital-3 and analog-0 get no collection and must drop out of the plan. The
    // others keep their numbers: digital-2 stays "Channel 2" although it is the second digital
    // channel exported.
    Load(DeviceType::KavroPro16, {Digital(0), Digital(1), Digital(2), Analog(0), Digital(3), Analog(1)});
    FillDigital(Digital(0).mDataId, {4, 6});
    FillDigital(Digital(2).mDataId, {10});
    FillAnalog(Analog(1).mDataId, std::vector<int16_t>(10, 0));
    Result<ExportPlan, ExportError> plan = Plan();
    ASSERT_TRUE(plan.HasValue()) << PlanError(plan);
    ASSERT_EQ(plan.Value().mDigitalChannels.size(), 2u);
    EXPECT_EQ(plan.Value().mDigitalChannels[0].mLabel, "Channel 0");
    EXPECT_EQ(plan.Value().mDigitalChannels[0].mPath, mDir.Path() / "digital_0.bin");
    EXPECT_EQ(plan.Value().mDigitalChannels[1].mLabel, "Channel 2");
    EXPECT_EQ(plan.Value().mDigitalChannels[1].mPath, mDir.Path() / "digital_2.bin");
    ASSERT_EQ(plan.Value().mAnalogChannels.size(), 1u);
    EXPECT_EQ(plan.Value().mAnalogChannels[0].mLabel, "Channel 1");
    EXPECT_EQ(plan.Value().mAnalogChannels[0].mPath, mDir.Path() / "analog_1.bin");
    // The version depends on the device: this capture gets Initial, while the MSO captures in the
    // next two tests get GapSupport.
    EXPECT_EQ(plan.Value().mDigitalBinaryVersion, Graph::VarnelDigitalBinaryVersion::Initial);
    EXPECT_EQ(plan.Value().mZeroTime, kStart);
}

TEST_F(RawDataExportTest, LoadedIdentitiesNameTheChannels)
{
    const DataId probe("loaded-probe-1-2");
    // The probe is the first digital source, so a name taken from its position would use 0. The
    // identity must win and give port 1, channel 2; its port is already one-based, unlike
    // port_index in a request.
    Load(DeviceType::Mso, {{probe, DataSourceType::Digital}}, MsoCaptureSourceMetadata{},
         {{probe, DigitalProbeChannel{1, 2}}});
    FillDigital(probe, {10});
    Result<ExportPlan, ExportError> plan = Plan();
    ASSERT_TRUE(plan.HasValue()) << PlanError(plan);
    ASSERT_EQ(plan.Value().mDigitalChannels.size(), 1u);
    EXPECT_EQ(plan.Value().mDigitalChannels[0].mLabel, "Channel 1.2");
    EXPECT_EQ(plan.Value().mDigitalChannels[0].mPath, mDir.Path() / "digital_1_2.bin");
    EXPECT_EQ(plan.Value().mDigitalBinaryVersion, Graph::VarnelDigitalBinaryVersion::GapSupport);
}

TEST_F(RawDataExportTest, MsoAnalogChannelsAreExportedAsWaveforms)
{
    const DataId scope("loaded-scope-analog-0");
    Load(DeviceType::Mso, {Digital(0), {scope, DataSourceType::Analog}}, MsoCaptureSourceMetadata{},
         {{scope, ScopeChannel{0, DataSourceType::Analog}}});
    // Ten digital samples against eight waveform samples: the planned interval has to end with the
    // shorter one, at kStart + 0.008.
    FillDigital(Digital(0).mDataId, {3, 7});
    FillWaveform(scope, 8);
    Result<ExportPlan, ExportError> plan = Plan();
    ASSERT_TRUE(plan.HasValue()) << PlanError(plan);
    // The source is declared as Analog, yet on this device its samples live in a waveform
    // collection, so it must appear among the waveform channels and not here.
    EXPECT_TRUE(plan.Value().mAnalogChannels.empty());
    ASSERT_EQ(plan.Value().mWaveformChannels.size(), 1u);
    EXPECT_EQ(plan.Value().mWaveformChannels[0].mLabel, "Channel 1");
    EXPECT_EQ(plan.Value().mWaveformChannels[0].mPath, mDir.Path() / "analog_0.bin");
    EXPECT_FALSE(plan.Value().mWaveformChannels[0].mWaveformId.has_value());
    EXPECT_EQ(plan.Value().mGraphInterval.mEnd, kStart + 0.008);
    EXPECT_EQ(plan.Value().mDigitalBinaryVersion, Graph::VarnelDigitalBinaryVersion::GapSupport);

    Result<void, ExportError> csv = ExportRawData(mApp, {mId, mDir.Path(), {}, 1, false, Graph::ExportFormat::TextCsv});
    ASSERT_TRUE(csv.HasValue()) << csv.Error().mMessage;
    // The waveform table starts with a trigger time column ahead of the sample time. Just the
    // header is compared, not the sample rows.
    EXPECT_TRUE(ReadFile(mDir.Path() / "analog.csv").starts_with("Trigger [s],Time [s],Channel 1\n"));
    Result<void, ExportError> binary =
        ExportRawData(mApp, {mId, mDir.Path() / "bin", {}, 1, false, Graph::ExportFormat::Binary});
    ASSERT_TRUE(binary.HasValue()) << binary.Error().mMessage;
    const std::string file = ReadFile(mDir.Path() / "bin" / "analog_0.bin");
    // Stops before the substr below, which throws when its start lies past the end of a short
    // file.
    ASSERT_GE(file.size(), 24u);
    // The explicit length 8 is needed: built from a plain C string, the text would end at the
    // first zero byte and hold one character.
    EXPECT_EQ(file.substr(8, 8), std::string("\x01\0\0\0\x01\0\0\0", 8));  // version 1, volts
}

TEST_F(RawDataExportTest, PlanRefusals)
{
    // analog-0 is listed as a source but gets no collection, so requesting it counts as a missing
    // channel.
    Load(DeviceType::Kavro8, {Digital(0), Digital(1), Digital(2), Analog(0)});
    FillDigital(Digital(0).mDataId, {10});
    FillDigital(Digital(1).mDataId, {5}, 20);  // samples 20 to 25: no overlap with channel 0
    FillDigital(Digital(2).mDataId, {}, 0, false);  // never configured
    const RawDataExportChannel d0{Digital(0).mDataId, DataSourceType::Digital, "D0", "d0.bin"};
    const RawDataExportChannel d1{Digital(1).mDataId, DataSourceType::Digital, "D1", "d1.bin"};
    const RawDataExportChannel d2{Digital(2).mDataId, DataSourceType::Digital, "D2", "d2.bin"};
    const RawDataExportChannel a0{Analog(0).mDataId, DataSourceType::Analog, "A0", "a0.bin"};
    // The id exists, but as a digital channel. The lookup has to respect the requested type and
    // report this one as missing.
    const RawDataExportChannel wrongType{Digital(0).mDataId, DataSourceType::Analog, "W", "w.bin"};
    struct Case {
        std::vector<RawDataExportChannel> mChannels;
        std::string mExpected;
    };
    // Missing channels are refused with type 0, and their labels are listed in request order with
    // present ones left out. Type 1 means the channels exist but share no data: d0 covers samples
    // 0 to 10 and d1 20 to 25, and d2 has none. Next to d0, the empty d2 does not block the
    // export.
    const std::vector<Case> cases = {
        {{d0, a0}, "0: The capture does not contain the requested channels: A0."},
        {{a0, d0, wrongType}, "0: The capture does not contain the requested channels: A0, W."},
        {{d0, d1}, "1: No exportable raw data is available for the requested channels."},
        {{d2}, "1: No exportable raw data is available for the requested channels."},
        {{d0, d2}, "no error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mExpected);
        EXPECT_EQ(PlanError(Plan(c.mChannels)), c.mExpected);
    }
    // The fixture opens a single session, so an id 100 higher does not exist.
    RawDataExportRequest unknown{mId + 100, mDir.Path(), {}, 1, false, Graph::ExportFormat::TextCsv};
    EXPECT_EQ(PlanError(mApp.Run([&](App::Context& context) { return BuildExportPlan(context, unknown); })),
              "0: Capture Id \"" + std::to_string(mId + 100) + "\" does not exist.");
}

// A loaded capture exports what the live one did: a collection that is not
// exported (a shorter channel, the trigger collection, whose range ends at
// its last trigger) does not cut the exported ones short.
TEST_F(RawDataExportTest, ALoadedCaptureIsLimitedOnlyByItsExportedChannels)
{
    Load(DeviceType::Mso, {Digital(0), Digital(1)});
    FillDigital(Digital(0).mDataId, {4, 16});  // samples 0 to 20
    FillDigital(Digital(1).mDataId, {2, 3}, 3);  // samples 3 to 8
    // The last trigger is at 5 ms, well inside d0's 20 ms. If the trigger collection limited the
    // export, d0 alone would end at 0.005 instead of 0.020.
    mApp.Run([&](App::Context& context) {
        auto writer = context.FindSession(mId)->DataCollections().GetTriggerDataCollection()->GetWriter();
        for (const double at : {0.001, 0.005}) {
            Graph::TriggerData trigger;
            trigger.mTime = kStart + at;
            ASSERT_TRUE(writer.PushTrigger(trigger).has_value());
        }
    });
    const RawDataExportChannel d0{Digital(0).mDataId, DataSourceType::Digital, "D0", "d0.bin"};
    const RawDataExportChannel d1{Digital(1).mDataId, DataSourceType::Digital, "D1", "d1.bin"};
    struct Case {
        const char* mName;
        std::vector<RawDataExportChannel> mChannels;
        double mBegin;
        double mEnd;
    };
    // The shared interval runs from the latest begin to the earliest end: for both channels that
    // is max(0, 0.003) to min(0.020, 0.008). Alone, d0 must not be cut by d1, which has data but
    // is not requested.
    const Case cases[] = {
        {"the longer channel alone", {d0}, 0.0, 0.020},
        {"the shorter channel alone", {d1}, 0.003, 0.008},
        {"both: the time they share", {d0, d1}, 0.003, 0.008},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        Result<ExportPlan, ExportError> plan = Plan(c.mChannels);
        ASSERT_TRUE(plan.HasValue()) << PlanError(plan);
        EXPECT_EQ(plan.Value().mGraphInterval.mBegin, kStart + c.mBegin);
        EXPECT_EQ(plan.Value().mGraphInterval.mEnd, kStart + c.mEnd);
    }
}

TEST_F(RawDataExportTest, AnalogVoltsComeFromTheSourceRangeOrTheDeviceType)
{
    KavroCaptureSourceMetadata metadata;
    // Channel 0 has a usable range: 4.095 V over 4095 steps is 0.001 V per code, with an offset of
    // 1.048 V. Channel 1 has a range of zero width, channel 2 has a NaN limit and channel 3 has no
    // entry, so these three must fall back to the device default of 0 to 5 V.
    metadata.mFullScaleVoltageRanges = {{-1.0, 3.095}, {2.0, 2.0}, {0.0, std::nan("")}};
    Load(DeviceType::Kavro8, {Analog(0), Analog(1), Analog(2), Analog(3)}, metadata);
    for (int i = 0; i < 4; ++i) {
        FillAnalog(Analog(i).mDataId, std::vector<int16_t>(4, 0));
    }
    Result<ExportPlan, ExportError> plan = Plan();
    ASSERT_TRUE(plan.HasValue()) << PlanError(plan);
    ASSERT_EQ(plan.Value().mAnalogChannels.size(), 4u);
    // Applies the planned scale and offset to a raw code, which checks the two together by the
    // voltage they yield.
    const auto volts = [&](int channel, double code) {
        const auto& info = plan.Value().mAnalogChannels[channel];
        return code * info.mScale + info.mOffset;
    };
    EXPECT_NEAR(volts(0, -2048), -1.0, 1e-12);
    EXPECT_NEAR(volts(0, 2047), 3.095, 1e-12);
    for (int channel = 1; channel < 4; ++channel) {
        SCOPED_TRACE(channel);
        EXPECT_NEAR(volts(channel, -2048), 0.0, 1e-12);
        EXPECT_NEAR(volts(channel, 2047), 5.0, 1e-12);
    }
}

TEST_F(RawDataExportTest, RequestRefusalsWriteNothing)
{
    Load(DeviceType::Kavro8, {Digital(0)});
    FillDigital(Digital(0).mDataId, {10});
    const fs::path directory = mDir.Path() / "out";
    struct Case {
        SessionId mId;
        fs::path mDirectory;
        uint64_t mRatio;
        std::string mExpected;
    };
    // The unknown id 999 shows the order of the checks: an empty directory or a bad ratio is
    // reported before the capture is looked up. With 1000000 the request gets as far as the
    // missing capture, so that ratio is still within the limit, while 1000001 is refused even for
    // an existing capture.
    const std::vector<Case> cases = {
        {999, "", 1, "0: Export directory is required."},
        {999, directory, 0, "0: Analog downsample ratio must be between 1 and 1000000."},
        {mId, directory, 1000001, "0: Analog downsample ratio must be between 1 and 1000000."},
        {999, directory, 1000000, "0: Capture Id \"999\" does not exist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mExpected);
        Result<void, ExportError> result =
            ExportRawData(mApp, {c.mId, c.mDirectory, {}, c.mRatio, false, Graph::ExportFormat::TextCsv});
        ASSERT_FALSE(result.HasValue());
        EXPECT_EQ(std::to_string(result.Error().mType) + ": " + result.Error().mMessage, c.mExpected);
        // The directory must not appear, so a refused request has to return before creating it.
        EXPECT_FALSE(fs::exists(directory));
    }
    // A regular file stands where a parent directory is needed, so creating the directory fails
    // whatever permissions the test runs with. The temporary stream closes at the end of this
    // statement, so the file is complete before the export starts.
    std::ofstream(mDir.Path() / "file") << "x";
    Result<void, ExportError> blocked =
        ExportRawData(mApp, {mId, mDir.Path() / "file" / "out", {}, 1, false, Graph::ExportFormat::TextCsv});
    ASSERT_FALSE(blocked.HasValue());
    EXPECT_EQ(blocked.Error().mType, ExportError::kExportFailed);
    // Only the start of the message is fixed; the reason that follows the colon is left open.
    EXPECT_TRUE(blocked.Error().mMessage.starts_with("Could not create export directory \"" +
                                                     (mDir.Path() / "file" / "out").string() + "\": "))
        << blocked.Error().mMessage;
}

TEST_F(RawDataExportTest, CsvOfDigitalChannelsWritesOnlyTheDigitalTableIntoAnExistingDirectory)
{
    Load(DeviceType::Kavro8, {Digital(0), Digital(1), Analog(0)});
    // Channel 0 is low for samples 0 and 1, high for 2 to 4 and low from 5, while channel 1 rises
    // at 5. Both change at sample 5, which must give one row and not two.
    FillDigital(Digital(0).mDataId, {2, 3, 5});
    FillDigital(Digital(1).mDataId, {5, 5});
    FillAnalog(Analog(0).mDataId, std::vector<int16_t>(10, 0));
    // Marks the directory as already in use: the export must write beside this file and leave it
    // as it is.
    std::ofstream(mDir.Path() / "kept.txt") << "kept";
    // Analog 0 has data but is not requested, so no analog table may be written.
    const RawDataExportRequest request{mId,
                                       mDir.Path(),
                                       {{Digital(0).mDataId, DataSourceType::Digital, "Channel 0", "digital_0.bin"},
                                        {Digital(1).mDataId, DataSourceType::Digital, "Channel 1", "digital_1.bin"}},
                                       1,
                                       false,
                                       Graph::ExportFormat::TextCsv};
    Result<void, ExportError> result = ExportRawData(mApp, request);
    ASSERT_TRUE(result.HasValue()) << result.Error().mMessage;
    // There is a row for the start, one for each time a level changes, and a closing row at the
    // end of the data, 10 ms, which repeats the last levels. Times are relative to kStart.
    EXPECT_EQ(ReadFile(mDir.Path() / "digital.csv"),
              "Time [s],Channel 0,Channel 1\n"
              "0.000000000,0,0\n"
              "0.002000000,1,0\n"
              "0.005000000,0,1\n"
              "0.010000000,0,1\n");
    EXPECT_FALSE(fs::exists(mDir.Path() / "analog.csv"));
    EXPECT_FALSE(fs::exists(mDir.Path() / "digital_0.bin"));
    EXPECT_EQ(ReadFile(mDir.Path() / "kept.txt"), "kept");
}

TEST_F(RawDataExportTest, BinaryWritesOneFilePerChannelAndNoTable)
{
    Load(DeviceType::KavroPro16, {Digital(0), Analog(0)});
    FillDigital(Digital(0).mDataId, {2, 8});
    FillAnalog(Analog(0).mDataId, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Neither a nor b exists yet, so the export has to create both levels.
    const fs::path directory = mDir.Path() / "a" / "b";
    // The ratio of 4 applies to the analog samples: of the ten, numbers 0, 4 and 8 remain.
    Result<void, ExportError> result =
        ExportRawData(mApp, {mId, directory, {}, 4, true, Graph::ExportFormat::Binary});
    ASSERT_TRUE(result.HasValue()) << result.Error().mMessage;
    const std::string digital = ReadFile(directory / "digital_0.bin");
    EXPECT_EQ(digital.substr(0, 8), "<VARNEL>");
    const std::string analog = ReadFile(directory / "analog_0.bin");
    // The header takes 48 bytes and the three samples 4 bytes each, 60 in total. Without
    // downsampling, ten samples would make it 88.
    ASSERT_EQ(analog.size(), 8u + 4 + 4 + 8 + 8 + 8 + 8 + 3 * 4);  // samples 0, 4, 8
    EXPECT_FALSE(fs::exists(directory / "digital.csv"));
    EXPECT_FALSE(fs::exists(directory / "analog.csv"));
}

} // namespace
} // namespace Varnel::Automation
