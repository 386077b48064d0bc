/*
 * Checks how a finished capture becomes a saved package, from pure conversions up to runs on
 * simulated devices. The conversion tests feed hand-built metadata to functions that name
 * channels, describe triggers and turn sample counts into seconds. The device tests follow one
 * path: start a session, let it record, end the capture, build a save plan, and inspect it or
 * write it out and read it back. Plans are built through App::Run once the capture has ended, and
 * the channel data must be fully serialized before a package is written. A calibrating driver
 * factory and a lookup with made-up pod rates supply known inputs.
 */
#include "capture_file/capture_save.h"
#include "capture_file/capture_file_helpers.h"

#include "raw_zip.h"

#include "automation_app/capture_system.h"
#include "automation_app/session.h"
#include "capture_sources/capture_source_services.h"
#include "capture_sources/kavro_capture_source.h"
#include "capture_sources/mso_capture_source.h"
#include "graph_messages/serialization_target.h"
#include "kavro_interface/kavro_driver_factory.h"
#include "kavro_interface/kavro_graduate_device.h"
#include "mso_device/device/mso_device.h"
#include "mso_device/instruments/mso_oscilloscope_instrument.h"
#include "session/data_collection_manager.h"

#include "test_support/result_matchers.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace Varnel::Automation {
namespace {

using Varnel::Testing::HoldsError;
using Varnel::Testing::TempDir;

using Mso = MsoCaptureSourceMetadata;

// Shared by the start helper and the calibrating factory, so both mean the same simulated device.
// The saved metadata holds it as the text "1000003".
constexpr uint64_t kKavro8 = 1000003;

// A manual capture of the simulated Kavro 8 at the last analog rate of its
// first performance list, started in a new session.
SessionId StartManualKavro8Capture(App& app)
{
    // The capture is still running when this returns, so the caller has to stop it before a save
    // plan can be built. The devices must be ready beforehand, because AddDevice is expected to
    // succeed here.
    return app.Run([&](App::Context& context) {
        const SessionId session = context.CreateSession().Value();
        Session& s = *context.FindSession(session);
        EXPECT_TRUE(s.GetCaptureSystem()->AddDevice(kKavro8).HasValue());
        auto* source = dynamic_cast<KavroCaptureSource*>(s.GetCaptureSystem()->GetCaptureSource(kKavro8));
        // Googletest's ASSERT macros return void, which does not fit a lambda that returns a
        // session id. Failures are therefore recorded with EXPECT, and the pointer is tested again
        // before it is used.
        EXPECT_NE(source, nullptr);
        DeviceSettings settings = context.GetCaptureDeviceSettings(kKavro8).Value();
        std::vector<std::vector<SampleRateOption>> lists;
        settings.GetAnalogAdvancedPerformanceOptions(lists);
        // The settings are a local value changed before Configure receives them. at(0) throws if
        // the device offers no list, while back() needs that first list to hold at least one
        // option.
        EXPECT_TRUE(settings.TrySetPerformanceOption(lists.at(0).back()).HasValue());
        if (source != nullptr) {
            EXPECT_TRUE(source->Configure({settings, std::nullopt, {}, {}}).HasValue());
        }
        CaptureConfiguration configuration;
        configuration.mCaptureMode = ManualCaptureMode{};
        EXPECT_OK(s.Start(configuration));
        return session;
    });
}

bool EveryEnabledChannelHasData(App& app, SessionId id)
{
    // Meant to be polled while a capture runs. A session with no enabled channel gives true at
    // once, since the loop then finds nothing to reject.
    return app.Run([&](App::Context& context) {
        Session& s = *context.FindSession(id);
        const auto state = s.DataCollections().GetState();
        for (const DataId& enabled : s.EnabledDataIds()) {
            const auto found = state.mDataIntervals.find(enabled);
            // A channel counts as filled only when it has an interval and that interval begins
            // strictly before it ends. An entry whose begin equals its end still means no data.
            if (found == state.mDataIntervals.end() ||
                !(found->second.mGraphInterval.mBegin < found->second.mGraphInterval.mEnd)) {
                return false;
            }
        }
        return true;
    });
}

// Pod 7 runs its ADC at 1 GHz and its smart cables at 500 MHz.
std::optional<MsoPodConstants> FakePods(uint32_t partNumber)
{
    // The two rates differ so that a conversion using the wrong one shows in the result: 50
    // samples are 1e-7 s at the cable rate but 5e-8 s at the ADC rate.
    if (partNumber == 7) {
        return MsoPodConstants{1e9, 5e8};
    }
    return std::nullopt;
}

// A lookup that knows no pod.
std::optional<MsoPodConstants> NoPods(uint32_t)
{
    return std::nullopt;
}

// Common input for the conversion tests. Its values are picked so that each saved field has a
// distinct expected result; a change here shifts the numbers expected in several tests. Callers
// get their own copy and may alter it freely.
Mso MsoMetadata()
{
    Mso metadata;
    auto& channels = metadata.mOscilloscopeConfiguration.mChannelConfigurations;
    channels[0].mAnalogSettings.mEnabled = true;
    // The range is deliberately not centred on zero, so width and offset can be told apart: 6 -
    // (-4) = 10 V wide, with its middle at (-4 + 6) / 2 = 1 V.
    channels[0].mAnalogSettings.mAfeConfig = AfeConfig_VoltageScale{-4.0, 6.0};
    channels[0].mAnalogSettings.mBandwidthLimit = VgaFilter::MHz_20;
    channels[0].mAnalogSettings.mProbeAttenuation = 10.0;
    channels[1].mDigitalSettings.mEnabled = true;
    channels[1].mAnalogSettings.mEnabled = true;
    channels[1].mAnalogSettings.mCoupling = ScopeCoupling::AcCoupling;
    channels[1].mAnalogSettings.mBandwidthLimit = VgaFilter::MHz_100;
    // A minimum pulse width is what turns the saved glitch filter on. Channel 0 has none and is
    // expected to be saved with the filter off.
    channels[1].mDigitalSettings.mMinimumPulseWidthSeconds = 1e-8;
    // The recorded rate is the pod's analog rate divided by this ratio: 1e9 / 4 = 2.5e8 samples
    // per second with FakePods.
    metadata.mOscilloscopeConfiguration.mAnalogSamplingConfiguration.mDownsampleRatio = 4;
    MsoDeviceMetadata device;
    // The number is cast straight into the enum so that it matches the one part number FakePods
    // answers to.
    device.mPodPartNumber = static_cast<MsoPodPartNumber>(7);
    device.mSerial = "SN7";
    metadata.mDeviceMetadata = device;
    Mso::Probe probe;
    // Ports count from 1 here, while the saved instrument index counts from 0, so port 3 is
    // expected as index 2.
    probe.mPort = 3;
    probe.mInstrumentId = 0x60;
    probe.mConfiguration.mThresholdVoltage = 1.5;
    probe.mConfiguration.mChannelConfigurations[1].mEnable = true;
    probe.mConfiguration.mChannelConfigurations[1].mInvert = true;
    // One width is given in samples and the other in picoseconds on purpose. The first needs the
    // pod's cable rate to become seconds, the second does not, which separates the two paths when
    // the pod is unknown.
    probe.mConfiguration.mChannelConfigurations[1].mMinimumPulseWidth = PulseWidth_Samples{50};
    probe.mConfiguration.mChannelConfigurations[3].mEnable = true;
    probe.mConfiguration.mChannelConfigurations[3].mMinimumPulseWidth = PulseWidth_Picoseconds{2000};
    metadata.mProbes.push_back(probe);
    return metadata;
}

// Probe channels carry the instrument port: with port_index 0 (instrument
// port 1) a probe channel must not take the identity, and the data file, of
// the scope's digital channel.
TEST(CaptureSaveTest, MsoIdentitiesListScopeUsesThenProbeChannels)
{
    // The order is part of what is checked: scope channels by number, with digital ahead of analog
    // within a channel, then the probe's enabled channels. Channel 0 has no digital entry because
    // only its analog side is enabled.
    EXPECT_EQ(MsoChannelIdentities(MsoMetadata()),
              (std::vector<ChannelIdentity>{ScopeChannel{0, DataSourceType::Analog}, ScopeChannel{1, DataSourceType::Digital},
                                            ScopeChannel{1, DataSourceType::Analog}, DigitalProbeChannel{3, 1},
                                            DigitalProbeChannel{3, 3}}));
    Mso metadata = MsoMetadata();
    metadata.mOscilloscopeConfiguration.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
    // Scope channel 0 digital and probe port 1 channel 0 now exist side by side. They would share
    // a name if the port were first reduced to index 0.
    metadata.mProbes[0].mPort = 1;
    metadata.mProbes[0].mConfiguration.mChannelConfigurations[0].mEnable = true;
    const std::vector<ChannelIdentity> identities = MsoChannelIdentities(metadata);
    std::set<std::string> files;
    for (const ChannelIdentity& identity : identities) {
        // A set drops repeated names, so equal sizes prove that no two identities share a file.
        // Here seven identities, four from the scope and three from the probe, must give seven
        // names.
        files.insert(ChannelDataFileName(identity));
    }
    EXPECT_EQ(files.size(), identities.size());
}

// Each trigger kind gives its table name; a pulse its widths at the given
// rate, which must be above 0; other members stay as they were.
TEST(CaptureSaveTest, ScopeTriggersDescribeTheirKindAndWidths)
{
    // The fields after the name are threshold, hysteresis, hold-off, minimum width and maximum
    // width. The widths start at 5 and 6 rather than unset, so a case that should leave one alone
    // can show that it did.
    const ScopeTriggerDescription preset{"", 1.0, 0.1, 0.2, 5.0, 6.0};
    const struct {
        const char* mName;
        TriggerType mTrigger;
        double mRate;
        ScopeTriggerDescription mExpected;
    } cases[] = {
        {"either edge keeps widths", TriggerType_Edge{ScopeEdgeType::Either}, 1e6,
         {"Either", 1.0, 0.1, 0.2, 5.0, 6.0}},
        {"min and max", TriggerType_Pulse{ScopePulseType::PositivePulse, PulseTriggerCondition_MinMax{100, 400}}, 1e6,
         {"PositivePulse", 1.0, 0.1, 0.2, 1e-4, 4e-4}},
        {"min only", TriggerType_Pulse{ScopePulseType::EitherPulse, PulseTriggerCondition_Min{50}}, 1e6,
         {"EitherPulse", 1.0, 0.1, 0.2, 5e-5, 6.0}},
        {"max only", TriggerType_Pulse{ScopePulseType::NegativePulse, PulseTriggerCondition_Max{20}}, 1e6,
         {"NegativePulse", 1.0, 0.1, 0.2, 5.0, 2e-5}},
        {"rate 0", TriggerType_Pulse{ScopePulseType::NegativePulse, PulseTriggerCondition_MinMax{100, 400}}, 0.0,
         {"NegativePulse", 1.0, 0.1, 0.2, 5.0, 6.0}},
        {"min hold", TriggerType_Pulse{ScopePulseType::PositivePulse, PulseTriggerCondition_MinHold{8}}, 1e6,
         {"PositivePulse", 1.0, 0.1, 0.2, 5.0, 6.0}},
    };
    // Pulse widths are sample counts divided by the rate: 100 and 400 samples at 1e6 per second
    // become 1e-4 s and 4e-4 s. A condition with one bound writes that bound only, and a rate of 0
    // skips the division but still sets the name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        // Each case starts from a fresh copy, otherwise widths written by one case would leak into
        // the next.
        ScopeTriggerDescription description = preset;
        DescribeScopeTrigger(c.mTrigger, c.mRate, description);
        EXPECT_EQ(description, c.mExpected);
    }
    ScopeTriggerDescription description;
    // A kind with no name in the table throws instead of being saved under a wrong or blank name.
    EXPECT_THROW(DescribeScopeTrigger(TriggerType_Edge{static_cast<ScopeEdgeType>(3)}, 1e6, description),
                 std::runtime_error);
    // Parsing needs an exact match: a change of letter case or a trailing space is an error, not
    // something to be tidied up.
    EXPECT_EQ(ScopePulseType_impl::FromString("EitherPulse"), ScopePulseType::EitherPulse);
    for (const char* name : {"eitherpulse", "EitherPulse ", ""}) {
        EXPECT_THROW((void)ScopePulseType_impl::FromString(name), std::runtime_error) << name;
    }
}

// The saves' lookup is the MSO's pod table.
TEST(CaptureSaveTest, PodRatesComeFromTheMsoPodTable)
{
    const MsoDeviceConstantsLookup lookup = GetMsoDeviceConstantsLookup();
    // Unlike the fake lookups, this one reads the device library's own constants. The analog rate
    // of 1.6e9 checked here is also the one the simulated MSO test uses to work out its hold-off.
    const std::optional<MsoPodConstants> big =
        lookup(static_cast<uint32_t>(MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->mAnalogSampleRate, 1.6e9);
    EXPECT_EQ(big->mSmartCableSampleRateHz, 1.2e9);
    const std::optional<MsoPodConstants> small =
        lookup(static_cast<uint32_t>(MsoPodPartNumber::MsoPod_2ch_100Mhz_9b_100Ms));
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->mSmartCableSampleRateHz, 1.0e9);
    // A part number missing from the table gives an empty optional, which the conversion turns
    // into rates of 0.
    EXPECT_FALSE(lookup(0).has_value());
}

TEST(CaptureSaveTest, MsoSettingsConvertWithThePodsRates)
{
    // The expected values follow from MsoMetadata combined with the FakePods rates, so these three
    // have to be changed together.
    const MsoDeviceSettings settings = ConvertMsoSourceMetadata(MsoMetadata(), FakePods);
    EXPECT_EQ(settings.mDeviceName, "Kavro MSO");
    EXPECT_EQ(settings.mSerial, "SN7");
    EXPECT_EQ(settings.mPodPartNumber, 7u);
    ASSERT_TRUE(settings.mScope.has_value());
    // 1e9 samples per second over the downsample ratio of 4 gives 2.5e8. The trigger rate and the
    // continuous rate both take this recorded rate, not the ADC's.
    EXPECT_EQ(settings.mScope->mTriggerSampleRate, 2.5e8);
    EXPECT_EQ(settings.mScope->mContinuousSampleRate, 2.5e8);
    EXPECT_EQ(settings.mScope->mTriggerSampleRatePriority, "sampleRate");
    // Channels that are not enabled are saved as well, so a position in this list is also the
    // scope channel number.
    ASSERT_EQ(settings.mScope->mChannels.size(), 4u);
    const ScopeChannelSettings& first = settings.mScope->mChannels[0];
    EXPECT_EQ(first.mCoupling, "DcCoupling");
    EXPECT_TRUE(first.mBandwidthLimit);
    EXPECT_TRUE(first.mFixVoltageRange);
    // The two limits of -4 V and 6 V are stored as a 10 V range and an offset of 1 V, the
    // midpoint.
    EXPECT_EQ(first.mFixedVoltageRange, 10.0);
    EXPECT_EQ(first.mFixedOffsetVoltage, 1.0);
    EXPECT_EQ(first.mProbeInput, 10.0);
    EXPECT_FALSE(first.mUseGlitchFilter);
    const ScopeChannelSettings& second = settings.mScope->mChannels[1];
    EXPECT_EQ(second.mCoupling, "AcCoupling");
    EXPECT_FALSE(second.mBandwidthLimit);  // only a limit value of 1 counts
    EXPECT_TRUE(second.mUseGlitchFilter);
    EXPECT_EQ(second.mThresholdSelection, "Custom");
    // The second member is an index, not the probe's instrument id: the probe on port 3 is listed
    // as 2, and its 0x60 does not appear.
    EXPECT_EQ(settings.mSavedInstruments, (std::vector<SavedInstrument>{{MsoInstrumentType::Oscilloscope, 0},
                                                                        {MsoInstrumentType::DigitalProbe, 2}}));
    ASSERT_EQ(settings.mSmartCables.size(), 1u);
    const SmartCableSettings& cable = settings.mSmartCables[0];
    EXPECT_EQ(cable.mThresholdOption, "Custom");
    // 50 samples at the cable rate of 5e8 give 1e-7 s. The last flag is the inversion, which is
    // set for channel 1 and not for channel 3.
    EXPECT_EQ(cable.mChannels[1], (SmartCableChannelSettings{true, true, 1e-7, true}));
    // 2000 ps are 2e-9 s whatever the pod is, as the unknown-pod check further down confirms.
    EXPECT_EQ(cable.mChannels[3], (SmartCableChannelSettings{true, true, 2e-9, false}));
    EXPECT_EQ(cable.mDifferentialChannels.size(), 4u);

    // An unknown pod (or none named) leaves rates and sample widths at 0.
    const MsoDeviceSettings unknown = ConvertMsoSourceMetadata(MsoMetadata(), NoPods);
    EXPECT_EQ(unknown.mScope->mTriggerSampleRate, 0.0);
    // Without a cable rate a sample count cannot become a time, so the width is saved as 0. The
    // width given in picoseconds keeps its value.
    EXPECT_EQ(unknown.mSmartCables[0].mChannels[1].mGlitchFilterWidthSeconds, 0.0);
    EXPECT_EQ(unknown.mSmartCables[0].mChannels[3].mGlitchFilterWidthSeconds, 2e-9);

    Mso badCoupling = MsoMetadata();
    // Channel 2 is not enabled, yet its bad coupling still makes the conversion throw, because
    // settings are converted for disabled channels too.
    badCoupling.mOscilloscopeConfiguration.mChannelConfigurations[2].mAnalogSettings.mCoupling =
        static_cast<ScopeCoupling>(5);
    EXPECT_THROW((void)ConvertMsoSourceMetadata(badCoupling, FakePods), std::runtime_error);
}

TEST(CaptureSaveTest, LiveCaptureModesBecomeSavedModes)
{
    // The analog source sits between the digital ones so that list position and channel number
    // differ. d2 is fourth in the list but is digital channel 2, the number its trigger must be
    // saved with.
    const std::vector<DataSourceDescription> kavroSources = {
        {DataId("d0"), DataSourceType::Digital}, {DataId("a0"), DataSourceType::Analog},
        {DataId("d1"), DataSourceType::Digital}, {DataId("d2"), DataSourceType::Digital}};
    const SourceMetadata kavro = KavroCaptureSourceMetadata{};
    const std::vector<VnlChannel> noChannels;
    const auto lookup = MsoDeviceConstantsLookup(FakePods);

    DigitalTriggerConfiguration edge;
    edge.mChannelSource = DataId("d2");
    edge.mType = DigitalTriggerType_Edge{DigitalTriggerType_Edge::DigitalEdgeType::Falling};
    // The conditions are keyed by data id here and by digital channel number once saved: d0 high
    // becomes 0 true, and d1 low becomes 1 false.
    edge.mChannelConditions = {{DataId("d0"), true}, {DataId("d1"), false}};
    DigitalTriggerConfiguration pulse;
    pulse.mChannelSource = DataId("d1");
    pulse.mType = DigitalTriggerType_Pulse{DigitalTriggerType_Pulse::DigitalPulseType::PositivePulse, 1e-6, std::nullopt};

    const struct {
        const char* mName;
        CaptureMode mMode;
        CaptureModeSettings mSaved;
    } kavroCases[] = {
        {"manual", ManualCaptureMode{}, FreeRunCapture{0.5}},
        {"timed", TimedCaptureMode{2.0}, TimerCapture{2.0, 0.5}},
        {"falling edge", DigitalTriggerCaptureMode{edge, 0.25},
         TriggerCapture{0.25, 0.5, DigitalTriggerDescription{2, "Falling", {{0, true}, {1, false}}, std::nullopt, std::nullopt}}},
        {"pulse", DigitalTriggerCaptureMode{pulse, 1.0},
         TriggerCapture{1.0, 0.5, DigitalTriggerDescription{1, "PositivePulse", {}, 1e-6, std::nullopt}}},
    };
    for (const auto& c : kavroCases) {
        SCOPED_TRACE(c.mName);
        // The last member, 0.5, reappears as the second number of the timed and trigger modes and
        // as the single number of the manual mode. In the trigger cases the first number comes
        // from the capture mode itself.
        CaptureConfiguration configuration{c.mMode, 1024, 0.5};
        const SavedLiveCaptureMode saved =
            DescribeLiveCaptureMode({configuration, kavro, kavroSources, noChannels, 0.75, nullptr, lookup});
        EXPECT_EQ(saved.mMode, c.mSaved);
        // A Kavro trigger adds no marker and no notes.
        EXPECT_TRUE(saved.mMarkers.empty());
        EXPECT_EQ(saved.mNotes, "");
    }

    // MSO digital triggers are kept as notes and a marker.
    const std::vector<VnlChannel> msoChannels = {{DigitalProbeChannel{1, 2}, std::string("probe"), {}}};
    const SourceMetadata mso = MsoMetadata();
    // The type is left at its default, which the expected notes describe as a rising edge.
    DigitalTriggerConfiguration probeEdge;
    probeEdge.mChannelSource = DataId("probe");
    DigitalTriggerConfiguration missingPulse;
    // No channel carries this id, so the notes must fall back to "unknown channel" and no trigger
    // channel is saved.
    missingPulse.mChannelSource = DataId("elsewhere");
    missingPulse.mType = DigitalTriggerType_Pulse{DigitalTriggerType_Pulse::DigitalPulseType::PositivePulse, 1e-6,
                                                  std::nullopt};
    const struct {
        const char* mName;
        DigitalTriggerConfiguration mTrigger;
        std::optional<double> mFound;
        std::string mNotes;
    } msoCases[] = {
        {"found", probeEdge, 0.25,
         "Recorded through the automation API in digital trigger mode: rising edge on probe-1-2, keeping 0.5 s before "
         "and 1 s after the trigger. The trigger was found 0.25 s into the capture and is marked."},
        {"pulse not found", missingPulse, std::nullopt,
         "Recorded through the automation API in digital trigger mode: positive pulse of 1e-06 to 0 s on unknown "
         "channel, keeping 0.5 s before and 1 s after the trigger. The capture was stopped before the trigger was "
         "found."},
    };
    for (const auto& c : msoCases) {
        SCOPED_TRACE(c.mName);
        CaptureConfiguration configuration{MsoTriggerCaptureMode{c.mTrigger, 0.5, 1.0}, 1024, 0.0};
        const SavedLiveCaptureMode saved =
            DescribeLiveCaptureMode({configuration, mso, {}, msoChannels, c.mFound, nullptr, lookup});
        // The saved mode does not mention the trigger at all. It becomes a free-running capture
        // with the configuration's 0.0, while the trigger's details go to the notes and the
        // marker.
        EXPECT_EQ(saved.mMode, CaptureModeSettings(FreeRunCapture{0.0}));
        EXPECT_EQ(saved.mNotes, c.mNotes);
        if (c.mFound) {
            // The marker sits at the found time of 0.25 s. When nothing was found there is neither
            // a marker nor a trigger channel.
            EXPECT_EQ(saved.mMarkers, (std::vector<CaptureMarker>{{0.25, "0", "Digital Trigger", true}}));
            EXPECT_EQ(saved.mTriggerChannel, ChannelIdentity(DigitalProbeChannel{1, 2}));
        } else {
            EXPECT_TRUE(saved.mMarkers.empty());
            EXPECT_EQ(saved.mTriggerChannel, std::nullopt);
        }
    }

    // An MSO analog trigger converts its hold-off with the pod's rate and its
    // pulse widths with the recorded rate (the pod's over the ratio of 4).
    Mso analog = MsoMetadata();
    // A reference into analog, so later changes through it reach that object but not the copies
    // already taken as analogSource or settings. Set the fields before making a copy that should
    // contain them.
    TriggerConfiguration& scopeTrigger = analog.mOscilloscopeConfiguration.mTriggerConfiguration;
    scopeTrigger.mChannelSource = 0;
    scopeTrigger.mThreshold = 0.4;
    scopeTrigger.mHysteresis = 0.5;
    scopeTrigger.mTriggerHoldoffSamples = 2000;
    scopeTrigger.mType = TriggerType_Pulse{ScopePulseType::NegativePulse, PulseTriggerCondition_MinMax{100, 400}};
    const MsoDeviceSettings settings = ConvertMsoSourceMetadata(analog, FakePods);
    // An empty digital trigger makes the scope's own trigger the one that is saved. The 0.5 s
    // before and 2 s after the trigger are stored in the opposite order, after first.
    CaptureConfiguration configuration{MsoTriggerCaptureMode{std::nullopt, 0.5, 2.0}, 1024, 0.0};
    const SourceMetadata analogSource = analog;
    SavedLiveCaptureMode saved =
        DescribeLiveCaptureMode({configuration, analogSource, {}, noChannels, std::nullopt, &settings, lookup});
    // Hysteresis is saved as a share of the channel's range, 0.5 / 10 = 0.05. The hold-off is 2000
    // / 1e9 = 2e-6 s, and the widths are 100 / 2.5e8 = 4e-7 s and 400 / 2.5e8 = 1.6e-6 s.
    EXPECT_EQ(saved.mMode, CaptureModeSettings(TriggerCapture{
                               2.0, 0.5, ScopeTriggerDescription{"NegativePulse", 0.4, 0.05, 2e-6, 4e-7, 1.6e-6}}));
    EXPECT_EQ(saved.mTriggerChannel, ChannelIdentity(ScopeChannel{0, DataSourceType::Analog}));
    const MsoDeviceConstantsLookup none = NoPods;
    // With neither converted settings nor a known pod, the kind and threshold survive. Hysteresis
    // and hold-off become 0, and the widths stay unset rather than 0.
    saved = DescribeLiveCaptureMode({configuration, analogSource, {}, noChannels, std::nullopt, nullptr, none});
    EXPECT_EQ(saved.mMode, CaptureModeSettings(TriggerCapture{
                               2.0, 0.5, ScopeTriggerDescription{"NegativePulse", 0.4, 0.0, 0.0, std::nullopt, std::nullopt}}));
    scopeTrigger.mType = TriggerType_Edge{static_cast<ScopeEdgeType>(3)};
    // A new copy is needed to carry the bad kind, since analogSource still holds the pulse
    // trigger. The kind is checked even though no rate is known.
    const SourceMetadata badKind = analog;
    EXPECT_THROW((void)DescribeLiveCaptureMode({configuration, badKind, {}, noChannels, std::nullopt, nullptr, none}),
                 std::runtime_error);
}

// A simulated Kavro 8 capture saved through the plan, written, read back and
// loaded into fresh collections holds the same data.
TEST(CaptureSaveTest, KavroCaptureSavesAndItsDataLoadsBackUnchanged)
{
    App::Services services;
    services.mDriverFactory = std::make_shared<KavroDriverFactory>();
    // The driver factory and the capture sources are put into the services before the App is built
    // from them.
    AddCaptureSources(services);
    App app(App::Options{false, 5, true, {}}, services);
    app.WaitForDevicesReady();
    TempDir folder;

    const SessionId id = StartManualKavro8Capture(app);
    // Building a plan needs the App's context, so each attempt goes through Run. The same helper
    // serves the two refusals and the later success.
    const auto plan = [&](SessionId session, const std::filesystem::path& directory) {
        return app.Run([&](App::Context& context) {
            return BuildSavePlan(context, session, directory, GetMsoDeviceConstantsLookup());
        });
    };
    // Relies on the helper having left the capture running. A refused plan must leave the session
    // usable, as the same session is saved further down.
    EXPECT_THAT(plan(id, folder.Path()),
                HoldsError(CaptureError{0, "The capture is still running. Stop it before saving."}));
    EXPECT_THAT(plan(id + 100, folder.Path()), HoldsError(CaptureError{0, fmt::format("Unknown capture id {}.", id + 100)}));

    // Some data of every channel, then stop.
    ASSERT_TRUE(Varnel::Testing::WaitUntil([&] { return EveryEnabledChannelHasData(app, id); }));
    std::vector<DataSourceDescription> sources;
    app.Run([&](App::Context& context) {
        Session& s = *context.FindSession(id);
        EXPECT_OK(s.Stop());
        // The source list is copied out of the callback, because it is compared with the plan
        // after the session pointer has gone out of scope.
        sources.assign(s.DataSources().begin(), s.DataSources().end());
    });

    auto built = plan(id, folder.Path());
    ASSERT_OK(built);
    // Both references point into built, which therefore has to stay alive until the package is
    // written. It also holds the data collections that are waited on below.
    SavePlan& saved = built.Value();
    VnlCaptureContents& contents = saved.mContents;
    // Channel k of a kind is the k-th source of that kind.
    int32_t counters[2] = {0, 0};
    ASSERT_EQ(contents.mChannels.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        const int32_t index = counters[sources[i].mType == DataSourceType::Digital ? 0 : 1]++;
        EXPECT_EQ(contents.mChannels[i].mIdentity, ChannelIdentity(LegacyChannel{sources[i].mType, index}));
        EXPECT_EQ(contents.mChannels[i].mDataId, sources[i].mDataId.mValue);
    }
    EXPECT_EQ(contents.mMetadata.mDeviceId, "1000003");
    EXPECT_EQ(contents.mMetadata.mDeviceType, DeviceType::Kavro8);
    EXPECT_TRUE(contents.mMetadata.mIsSimulation);
    EXPECT_EQ(contents.mMetadata.mCaptureMode, CaptureModeSettings(FreeRunCapture{0.0}));
    const auto& legacy = std::get<LegacyDeviceSettings>(contents.mMetadata.mDevice);
    EXPECT_TRUE(legacy.mDigitalSampleRate.has_value());
    EXPECT_TRUE(legacy.mAnalogSampleRate.has_value());
    ASSERT_TRUE(contents.mDataTimeRange.has_value());
    EXPECT_LT(contents.mDataTimeRange->first, contents.mDataTimeRange->second);

    // The package refers to the channel data files, so they have to be complete before it is
    // written. The word "written" becomes part of the error text if the wait fails.
    ASSERT_OK(WaitForSerialization(*saved.mDataCollections, "written"));
    const auto target = folder.Path() / "capture.cap";
    ASSERT_OK(WriteCapturePackage(target, contents));
    auto read = ReadCapturePackage(target);
    ASSERT_OK(read);
    const VnlCapturePackage& package = read.Value();
    ASSERT_TRUE(package.mTriggerStoreFile.has_value());

    // Load the package's files into fresh collections and write them again:
    // the files must not change.
    DataCollectionManager loaded(app.GetInjector());
    std::vector<SerializationTarget> loads;
    std::vector<SerializationTarget> rewrites;
    TempDir rewritten;
    for (const VnlChannel& channel : package.mChannels) {
        const DataCollectionType type = std::get<LegacyChannel>(channel.mIdentity).mType == DataSourceType::Digital
                                            ? DataCollectionType::Digital
                                            : DataCollectionType::Analog;
        loads.push_back({DataId(*channel.mDataId), type, channel.mDataFile.string()});
        // Each file keeps its name but goes to a separate folder, so the comparison reads two
        // different files and the originals are not overwritten.
        rewrites.push_back({DataId(*channel.mDataId), type, (rewritten.Path() / channel.mDataFile.filename()).string()});
    }
    ASSERT_TRUE(loaded.StartDeserialization(0, loads));
    // Loading has to finish before writing starts, or the second pass could serialize data that
    // has not arrived yet.
    ASSERT_OK(WaitForSerialization(loaded, "read"));
    ASSERT_TRUE(loaded.StartSerialization(0, rewrites));
    ASSERT_OK(WaitForSerialization(loaded, "written"));
    for (const VnlChannel& channel : package.mChannels) {
        SCOPED_TRACE(channel.mDataFile.filename().string());
        // Comparing the rewritten file with the package's own covers loading and writing together:
        // anything lost or altered by either step shows up as a difference.
        EXPECT_EQ(Testing::ReadFileText(rewritten.Path() / channel.mDataFile.filename()),
                  Testing::ReadFileText(channel.mDataFile));
    }
}

// An analog-trigger capture of a simulated MSO, saved through the plan: its
// recorded channels, the scope trigger's description and the rates of its
// pod and of the recording.
TEST(CaptureSaveTest, MsoCaptureSavesItsChannelsTriggerAndRates)
{
    constexpr uint64_t kMso = 3900001;
    // Set before the App and its simulated device are created, and kept for the length of the test
    // by its scope.
    const Varnel::Testing::ScopedEnv signals("VARNEL_MSO_SIMULATOR_SIGNALS", std::string(VARNEL_MSO_SIGNALS_SOURCE_DIR));
    App::Services services;
    services.mDriverFactory = std::make_shared<KavroDriverFactory>();
    AddCaptureSources(services);
    App app(App::Options{false, 5, true, {}}, services);
    (void)app.GetDevicesManager()->AddFakeDevice(UsbDeviceId{kMso}, SimulationDeviceConfig::Mso{});
    app.WaitForMsoInitialization(kMso);
    std::shared_ptr<MsoDevice> device;
    // The device is found by its id among those the manager holds, then cast to the MSO type for
    // the calls that are specific to it. The ASSERT below stops the test if either step failed.
    for (const auto& [instance, candidate] : app.GetDevicesManager()->GetDevices()) {
        if (candidate->GetDeviceId().mDeviceId == kMso) {
            device = std::dynamic_pointer_cast<MsoDevice>(candidate);
        }
    }
    ASSERT_NE(device, nullptr);
    (void)device->AddFakeInstrument(2, MsoInstrumentType::DigitalProbe);
    // Instrument 0 is the scope. Its input is set up before the session starts, so the recording
    // has a signal for the trigger to act on.
    std::dynamic_pointer_cast<MsoOscilloscopeInstrument>(device->GetInstrument(0))
        ->SetChannelSimulatorConfiguration(0, {std::filesystem::path("default.csv")});

    MsoCaptureSource::Configuration configuration;
    auto& channel = configuration.mScopeConfiguration.mChannelConfigurations[0];
    channel.mAnalogSettings.mEnabled = true;
    // The range is 4 V wide, so the trigger's hysteresis of 0.4 V is expected to be saved as 0.4 /
    // 4 = 0.1.
    channel.mAnalogSettings.mAfeConfig = AfeConfig_VoltageScale{-2.0, 2.0};
    channel.mDigitalSettings.mEnabled = true;
    configuration.mAnalogSampleRate = 100'000'000;
    configuration.mAnalogTrigger = MsoAnalogTriggerSettings{
        0, 0.0, 0.4, MsoAnalogPulseCondition{ScopePulseType::PositivePulse, PulseTriggerCondition_Min{5}}, 1e-5, 1e-5};
    MsoProbeSettings probe;
    // This has to be the port on which the fake probe was added above. The saved cable gives it as
    // port index 1, while the channel identity keeps port 2.
    probe.mPortNumber = 2;
    probe.mProbe.mChannelConfigurations[3].mEnable = true;
    configuration.mDigitalProbes = {probe};

    // The wait is registered in the same callback that starts the capture, but it is waited on
    // outside Run, so the context is not held while recording goes on.
    auto [id, wait] = app.Run([&](App::Context& context) {
        const SessionId session = context.CreateSession().Value();
        Session& s = *context.FindSession(session);
        EXPECT_TRUE(s.GetCaptureSystem()->AddDevice(kMso).HasValue());
        auto* source = dynamic_cast<MsoCaptureSource*>(s.GetCaptureSystem()->GetCaptureSource(kMso));
        EXPECT_NE(source, nullptr);
        if (source != nullptr) {
            EXPECT_TRUE(source->Configure(configuration).HasValue());
        }
        CaptureConfiguration capture;
        capture.mCaptureMode = MsoTriggerCaptureMode{std::nullopt, 0.5, 0.2};
        EXPECT_OK(s.Start(capture));
        return std::make_pair(session, s.RegisterWait());
    });
    // The time limit makes a trigger that never fires fail the test instead of hanging it. get()
    // comes only after the future is ready, as it would otherwise block without a limit.
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_OK(wait.get());

    TempDir folder;
    // There is no call to Stop here: the capture ends by itself after its trigger, and the
    // finished wait shows that it can be saved.
    auto built = app.Run([&](App::Context& context) {
        return BuildSavePlan(context, id, folder.Path(), GetMsoDeviceConstantsLookup());
    });
    ASSERT_OK(built);
    const VnlCaptureContents& contents = built.Value().mContents;
    std::vector<ChannelIdentity> identities;
    for (const VnlChannel& saved : contents.mChannels) {
        identities.push_back(saved.mIdentity);
    }
    EXPECT_EQ(identities, (std::vector<ChannelIdentity>{ScopeChannel{0, DataSourceType::Digital},
                                                        ScopeChannel{0, DataSourceType::Analog},
                                                        DigitalProbeChannel{2, 3}}));
    const auto& settings = std::get<MsoDeviceSettings>(contents.mMetadata.mDevice);
    ASSERT_TRUE(settings.mScope.has_value());
    EXPECT_EQ(settings.mScope->mTriggerSampleRate, 1e8);
    EXPECT_EQ(settings.mScope->mChannels[0].mFixedVoltageRange, 4.0);
    ASSERT_EQ(settings.mSmartCables.size(), 1u);
    EXPECT_EQ(settings.mSmartCables[0].mPortIndex, 1u);
    EXPECT_EQ(settings.mSavedInstruments, (std::vector<SavedInstrument>{{MsoInstrumentType::Oscilloscope, 0},
                                                                        {MsoInstrumentType::DigitalProbe, 1}}));
    const auto* trigger = std::get_if<TriggerCapture>(&contents.mMetadata.mCaptureMode);
    ASSERT_NE(trigger, nullptr);
    // Hold-off in samples of the pod's 1.6 GHz, the width in samples of the
    // recorded 100 MHz, the hysteresis over the channel's 4 V.
    EXPECT_EQ(std::get<ScopeTriggerDescription>(trigger->mTrigger),
              (ScopeTriggerDescription{"PositivePulse", 0.0, 0.1, 1000 / 1.6e9, 5 / 1e8, std::nullopt}));
    EXPECT_EQ(contents.mMetadata.mTriggerChannel, ChannelIdentity(ScopeChannel{0, DataSourceType::Analog}));
    // Nothing is packaged in this test, but the channel files are still being written into folder,
    // so the test waits for them while that folder is in scope.
    ASSERT_OK(WaitForSerialization(*built.Value().mDataCollections, "written"));
}

// Inherits the device's constructors unchanged and makes SetLoadedCalibration public, so the
// factory below can hand over a calibration without a real device to read it from.
class CalibratedKavro8 : public KavroGraduateDevice {
public:
    using KavroGraduateDevice::KavroGraduateDevice;
    using Kavro2FpgaDevice::SetLoadedCalibration;
};

// The simulated Kavro 8 comes with a calibration loaded: the given ranges and
// a pass-through filter per channel at every analog rate the model offers.
class CalibratedKavro8Factory : public KavroDriverFactory {
public:
    explicit CalibratedKavro8Factory(std::vector<Graph::Kavro2Device::VoltageRange> ranges)
        : mRanges(std::move(ranges))
    {
    }

    std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector injector, DeviceId deviceId,
                                                         const SimulationConfig& config) override
    {
        // Other device ids get the base factory's ordinary simulated device. The injector is moved
        // on either path, but one call takes just one of them.
        if (deviceId.mDeviceId != kKavro8) {
            return KavroDriverFactory::CreateSimulatedDevice(std::move(injector), deviceId, config);
        }
        auto device = std::make_shared<CalibratedKavro8>(std::move(injector), deviceId.mDeviceId);
        Graph::Kavro2Device::CalibrationSet identity;
        identity.mDf1SosCoefficients[0].mB0 = 1.0;
        auto calibration = std::make_shared<Graph::Kavro2Device::Calibration>();
        calibration->mDeviceId = std::to_string(kKavro8);
        calibration->mFullScaleVoltageRanges = mRanges;
        std::vector<std::vector<SampleRateOption>> lists;
        // The rates are asked of the new device itself, so the calibration follows whatever the
        // model offers. A rate that appears in several lists is simply assigned again with the
        // same filters.
        device->GetDeviceSettings().GetAnalogAdvancedPerformanceOptions(lists);
        for (const auto& list : lists) {
            for (const SampleRateOption& option : list) {
                // The map is keyed by the physical sample rate, and each entry holds one filter
                // set per channel of the device.
                calibration->mCalibrationSets[option.AnalogPhysicalSampleRateHz()].assign(
                    KavroGraduateDevice::kChannelCount, identity);
            }
        }
        device->SetLoadedCalibration(std::move(calibration));
        return device;
    }

private:
    // Copied into each calibration rather than moved, so the factory can create more than one
    // device with the same ranges.
    std::vector<Graph::Kavro2Device::VoltageRange> mRanges;
};

// A capture of a calibrated Kavro 8 through the App, saved and read back: the
// calibration's full-scale voltage ranges are in the saved package.

TEST(CalibratedCaptureSaveTest, SavedPackageHoldsTheFullScaleRanges)
{
    // The two ranges differ and the second is lopsided, so swapped entries or swapped limits would
    // be noticed. The values are exact in binary, which allows the plain equality check at the
    // end.
    const std::vector<Graph::Kavro2Device::VoltageRange> ranges = {{-10.0, 10.0}, {-2.5, 7.75}};
    App::Services services;
    // The start helper adds kKavro8, the one id for which this factory attaches a calibration.
    services.mDriverFactory = std::make_shared<CalibratedKavro8Factory>(ranges);
    AddCaptureSources(services);
    App app(App::Options{false, 5, true, {}}, services);
    app.WaitForDevicesReady();

    const SessionId id = StartManualKavro8Capture(app);

    // Some data on every enabled channel, then stop.
    ASSERT_TRUE(Varnel::Testing::WaitUntil([&] { return EveryEnabledChannelHasData(app, id); }));
    app.Run([&](App::Context& context) {
        auto stopped = context.FindSession(id)->Stop();
        EXPECT_TRUE(stopped.HasValue()) << stopped.Error().mMessage;
    });

    TempDir folder;
    auto plan = app.Run([&](App::Context& context) {
        return BuildSavePlan(context, id, folder.Path(), GetMsoDeviceConstantsLookup());
    });
    ASSERT_TRUE(plan.HasValue()) << plan.Error().mMessage;
    // As with any package, the data files must be finished first. This wait is also where a failed
    // write of a channel would be reported.
    auto waited = WaitForSerialization(*plan.Value().mDataCollections, "written");
    ASSERT_TRUE(waited.HasValue()) << waited.Error().mMessage;
    const auto target = folder.Path() / "capture.cap";
    auto written = WriteCapturePackage(target, plan.Value().mContents);
    ASSERT_TRUE(written.HasValue()) << written.Error();
    auto read = ReadCapturePackage(target);
    ASSERT_TRUE(read.HasValue()) << read.Error();

    // The pointer leads into read, so it is valid only while that result lives. The check uses the
    // package as read from disk, not the plan, so it covers both writing and parsing the ranges.
    const auto* legacy = std::get_if<LegacyDeviceSettings>(&read.Value().mMetadata.mDevice);
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->mFullScaleVoltageRanges, (std::vector<VoltageRange>{{-10.0, 10.0}, {-2.5, 7.75}}));
}

TEST(CaptureSaveTest, WaitingReportsAMissingOrFailedSerialization)
{
    App app(App::Options{false, 5, true, {}});
    DataCollectionManager manager(app.GetInjector());
    // With no serialization ever started, waiting is an error rather than an immediate success,
    // and the message has no reason attached. The word passed in completes the sentence.
    EXPECT_THAT(WaitForSerialization(manager, "read"),
                HoldsError(CaptureError{0, "The capture's data could not be read."}));
    TempDir folder;
    const SerializationTarget missing[] = {
        {DataId("nothing"), DataCollectionType::Digital, (folder.Path() / "none.bin").string()}};
    // Starting succeeds even though the file does not exist. The failure surfaces only when the
    // result is waited for.
    ASSERT_TRUE(manager.StartDeserialization(0, missing));
    auto waited = WaitForSerialization(manager, "read");
    ASSERT_FALSE(waited.HasValue());
    // A failed load adds a colon and a reason to the same sentence. Only the beginning is
    // compared, so the wording of the reason may change.
    EXPECT_THAT(waited.Error().mMessage, ::testing::StartsWith("The capture's data could not be read: "));
}

} // namespace
} // namespace Varnel::Automation
