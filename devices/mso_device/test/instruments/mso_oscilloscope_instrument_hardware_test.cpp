// The oscilloscope's configurations on the fake board: what changed, the
// order of the writes, and a device error in the middle of them.

#include "mso_device/instruments/mso_oscilloscope_instrument.h"

#include "instruments/scope_instrument_fixture.h"
#include "mso_device_testing/scope_command_trace.h"

#include "test_support/log_capture.h"
#include "varnel_base/varnel_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Changes = MsoOscilloscopeInstrument::ConfigurationChanges;
using State = MsoOscilloscopeInstrument::ConfigurationState;
using Trace = std::vector<std::string>;

// Two configurations made here with different voltages differ in nothing but the DAC value, so a
// comparison between them must report the DAC and leave attenuators and VGA alone.
AfeConfig_RawHardware RawWithDac(double volts)
{
    AfeConfig_RawHardware raw = AfeConfig_RawHardware::GetMaxAttenuatedConfiguration();
    raw.mDacVoltage = volts;
    return raw;
}

// Channel 0 acquiring with the trigger on it, channel 1's derived digital
// channel running.
OscilloscopeConfiguration Base()
{
    OscilloscopeConfiguration configuration;
    auto& ch0 = configuration.mChannelConfigurations[0];
    ch0.mAnalogSettings.mEnabled = true;
    ch0.mAnalogSettings.mAfeConfig = RawWithDac(0.1);
    // Channel 1 has its derived channel on while its analog side stays off. In the traces this
    // state reads "analog=1000 derived=0100": the leftmost digit is channel 0.
    configuration.mChannelConfigurations[1].mDigitalSettings.mEnabled = true;
    // The source is left at its default, which is channel 0, the one analog channel enabled here.
    configuration.mTriggerConfiguration.mEnabled = true;
    configuration.mTriggerConfiguration.mThreshold = 0.5;
    return configuration;
}

class HardwareApplicationTest : public ScopeInstrumentTest {};

TEST_F(HardwareApplicationTest, FirstApplicationWritesEverything)
{
    // The instrument is built by hand so that the clock can be replaced and the trace cleared
    // before Initialize makes its first write.
    mInstrument = std::make_unique<MsoOscilloscopeInstrument>(mInjector, &mFake, GetReferenceCalibrationProfile());
    // Time is read from the fixture's mNowNs, so it moves under the test's control and not with
    // the real clock.
    mInstrument->SetSteadyClock(
        [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mNowNs.load())); });
    mBoard.ClearTrace();
    mInstrument->Initialize();
    // The writes are read only after the instrument has become idle; an earlier look could find
    // the sequence incomplete.
    WaitForIdle();

    // The default configuration: every channel and the trigger off.
    const Trace expected{
        "trigger off",
        "enables analog=0000 derived=0000",
        "enables analog=0000 derived=0000",
        "test data pattern=0",
        "sampling",
        "VGA ch 0", "DAC ch 0", "VGA ch 1", "DAC ch 1", "VGA ch 2", "DAC ch 2", "VGA ch 3", "DAC ch 3",
        "AFE",
        "derived holdoff", "derived holdoff", "derived holdoff", "derived holdoff",
        "derived id 1",
        "enables analog=0000 derived=0000",
        "scope ids 1",
        "timestamp",
    };
    // Both the order and the number of entries must match, so an additional or repeated write
    // fails the test as well.
    EXPECT_THAT(MsoTesting::ScopeCommandTrace(mBoard), ElementsAreArray(expected));
    // Coupling counts as changed: every channel waits 500 ms, which the
    // derived holdoff carries in samples.
    const auto holdoff = mBoard.Fpga().WritesTo(FpgaRegisters::kDerivedInitialHoldoff);
    ASSERT_FALSE(holdoff.empty());
    // The trace shows four holdoff writes, and the last one is compared. The 500 ms are given in
    // nanoseconds, turned into samples with the device's constants and then into the ticks that
    // the register takes.
    EXPECT_EQ(holdoff.back(),
              static_cast<uint32_t>(SamplesToTicks(DurationToSamples(mInstrument->GetDeviceConstants(), 500000000))));
}

// Each case applies the base configuration, then one change of it, and
// compares the second application's writes.
TEST_F(HardwareApplicationTest, ChangesAreWrittenInTheirFixedOrder)
{
    // The change is a plain function pointer, so the lambdas in the table cannot capture anything
    // and each one works on the configuration passed to it.
    struct Case {
        const char* mName;
        void (*mChange)(OscilloscopeConfiguration&);
        Trace mExpected;
    };
    // What every application writes at its end (ids 3 after the base's 2).
    const Trace ending{"derived id 3", "enables analog=0000 derived=0100", "scope ids 3",
                       "enables analog=1000 derived=0100", "trigger", "timestamp"};
    // Appends the common ending to a case's own writes. In that ending each id is written before
    // its channels come back on: the derived id before the derived channels, the scope ids before
    // the analog ones. Data taken after the change is then tagged with the new id.
    const auto with = [&ending](Trace head) {
        head.insert(head.end(), ending.begin(), ending.end());
        return head;
    };
    // The enables are written once to stop the analog channels and a second time when settings of
    // a channel change. That second write turns off just the derived channels affected: a new DAC
    // value on channel 0 leaves 0100 running, while a new threshold on channel 1 gives 0000.
    // Changes of trigger, sampling or test pattern need the first write alone.
    const Case cases[] = {
        {"only channel 0's DAC",
         [](OscilloscopeConfiguration& c) { c.mChannelConfigurations[0].mAnalogSettings.mAfeConfig = RawWithDac(0.2); },
         // Channel 1's derived channel keeps running through the change.
         with({"trigger off", "enables analog=0000 derived=0100", "enables analog=0000 derived=0100", "DAC ch 0",
               "AFE"})},
        {"only channel 0's bandwidth limit",
         [](OscilloscopeConfiguration& c) {
             // The bandwidth limit is part of the VGA settings, so the VGA is written and the DAC
             // is left as it was.
             c.mChannelConfigurations[0].mAnalogSettings.mBandwidthLimit = VgaFilter::MHz_20;
         },
         with({"trigger off", "enables analog=0000 derived=0100", "enables analog=0000 derived=0100", "VGA ch 0",
               "AFE"})},
        {"only the trigger threshold",
         [](OscilloscopeConfiguration& c) { c.mTriggerConfiguration.mThreshold = 0.25; },
         with({"trigger off", "enables analog=0000 derived=0100"})},
        {"only the minimum chunk rate",
         [](OscilloscopeConfiguration& c) { c.mAnalogSamplingConfiguration.mMinimumAnalogChunksPerSecond = 30; },
         with({"trigger off", "enables analog=0000 derived=0100", "sampling"})},
        {"only the test pattern",
         [](OscilloscopeConfiguration& c) { c.mOptions.mEnableFpgaTriangleTestPattern = true; },
         with({"enables analog=0000 derived=0100", "test data pattern=1"})},
        {"only channel 1's derived threshold",
         [](OscilloscopeConfiguration& c) { c.mChannelConfigurations[1].mDigitalSettings.mVinHigh = 1.5; },
         with({"enables analog=0000 derived=0100", "enables analog=0000 derived=0000", "derived filter ch 1",
               "derived thresholds ch 1"})},
        {"the trigger mode: trigger and sampling",
         [](OscilloscopeConfiguration& c) { c.mTriggerConfiguration.mMode = TriggerConfiguration::TriggerMode::Normal; },
         with({"trigger off", "enables analog=0000 derived=0100", "sampling"})},
        {"every analog channel off: they stay off, the trigger is written",
         [](OscilloscopeConfiguration& c) {
             // Channel 0 was the last analog channel, so this case cannot use the common ending,
             // which turns analog channel 0 back on. With channel 0's derived channel added to
             // channel 1's, the final enables read derived=1100.
             c.mChannelConfigurations[0].mAnalogSettings.mEnabled = false;
             c.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
         },
         {"enables analog=0000 derived=0100", "enables analog=0000 derived=0100", "derived filter ch 0",
          "derived thresholds ch 0", "derived id 3", "enables analog=0000 derived=1100", "scope ids 3", "trigger",
          "timestamp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // A new instrument per case restarts the ids, which is why the base is always 2 and the
        // change always 3. The expected "derived id 3" and "scope ids 3" depend on that.
        Start();
        ASSERT_EQ(Apply(Base()), 2U);
        // Clearing the trace between the two applications leaves only the writes caused by the
        // change.
        mBoard.ClearTrace();
        OscilloscopeConfiguration changed = Base();
        c.mChange(changed);
        ASSERT_EQ(Apply(changed), 3U);
        EXPECT_THAT(MsoTesting::ScopeCommandTrace(mBoard), ElementsAreArray(c.mExpected));
        EXPECT_FALSE(mInstrument->HasError());
        WaitForIdle();
        mInstrument.reset();
    }
}

// A register transfer that fails part way: the channels stay off, the
// instrument fails with CommunicationFailure, and the state is still
// recorded so that data tagged with its id can be matched.
TEST_F(HardwareApplicationTest, DeviceErrorLeavesChannelsOffAndFailsTheInstrument)
{
    MsoOscilloscopeInstrument& instrument = Start();
    std::vector<MsoInstrumentError> errors;
    auto handle = instrument.RegisterErrorCallback([&](MsoInstrumentError error) { errors.push_back(error); });
    // The failing register is set after Start, so the default configuration still goes through. It
    // is the write between enabling the derived channels and enabling the analog ones, so the
    // error strikes with part of the sequence already done.
    mBoard.Fpga().mFailingRegisters.insert(FpgaRegisters::kScopeConfigurationIds);
    Testing::LogCapture log;
    const uint32_t id = Apply(Base());

    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].mType, MsoInstrumentErrorType::CommunicationFailure);
    EXPECT_THAT(errors[0].mReason, StartsWith("Error while updating oscilloscope configuration: "));
    EXPECT_THAT(errors[0].mReason, ::testing::Not(HasSubstr("\n"))) << "the message without a stack trace";
    EXPECT_THAT(log.Text(), HasSubstr("[critical]"));
    // The id returned by Apply can still be looked up although its writes were not completed.
    EXPECT_EQ(instrument.FindConfigurationState(id).mResult,
              MsoOscilloscopeInstrument::ConfigurationLookup::Result::Found);
    const Trace trace = MsoTesting::ScopeCommandTrace(mBoard);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front(), "trigger off");
    EXPECT_THAT(trace, ::testing::Contains("enables analog=0000 derived=0000"));
    // A complete application of Base would finish with these enables and the trigger write.
    // Contains compares whole entries, so the "trigger off" at the beginning does not count as
    // "trigger".
    EXPECT_THAT(trace, ::testing::Not(::testing::Contains("enables analog=1000 derived=0100")));
    EXPECT_THAT(trace, ::testing::Not(::testing::Contains("trigger")));
    EXPECT_EQ(mFake.mInterfaceCalls, 2) << "the device did not take it as its own failure";

    // Failed: later configurations wait.
    mBoard.Fpga().mFailingRegisters.clear();
    // The register works again from here on, so an empty trace can only come from the instrument
    // holding back and not from the failing transfer. Waiting for idle rules out that the writes
    // are merely late.
    mBoard.ClearTrace();
    (void)instrument.SetConfiguration(Base(), 2);
    WaitForIdle();
    EXPECT_TRUE(MsoTesting::ScopeCommandTrace(mBoard).empty());
}

TEST(ConfigurationChangesTest, FlagsFollowTheFieldsThatDiffer)
{
    const MsoDeviceConstants constants = GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms);
    const MsoCalibrationProfile calibration = GetReferenceCalibrationProfile();
    // Builds a complete state from a configuration. The id 1 and call id 0 are the same for each
    // state, so a reported difference has to come from the configuration itself.
    const auto state = [&](const OscilloscopeConfiguration& configuration) {
        auto [processed, hardware, parameters] =
            MsoOscilloscopeInstrument::PreprocessConfiguration(constants, calibration, configuration, std::nullopt);
        return State{1, 0, processed, hardware, parameters};
    };
    const State base = state(Base());

    Changes all;
    all.mAnalog.fill(true);
    all.mTrigger = all.mSampling = true;
    // Without a previous state each flag must be set, so the expected value is filled in by hand.
    // A new per-channel flag in ConfigurationChanges has to be added to this list too.
    for (auto* flags : {&all.mDigital, &all.mAttenuator1, &all.mAttenuator2, &all.mCoupling, &all.mVga, &all.mDac}) {
        flags->fill(true);
    }
    EXPECT_EQ(MsoOscilloscopeInstrument::CompareConfigurationStates(std::nullopt, base), all);
    // Comparing a state with itself must leave every flag unset, which is what a
    // default-constructed Changes stands for.
    EXPECT_EQ(MsoOscilloscopeInstrument::CompareConfigurationStates(base, base), Changes{});

    struct Case {
        const char* mName;
        void (*mChange)(OscilloscopeConfiguration&);
        void (*mExpected)(Changes&);
    };
    // A change of the analog front end sets two flags: the specific one, such as mDac or
    // mCoupling, and mAnalog for the same channel. The other channels stay unmarked. The trigger
    // mode is the exception among the trigger fields here, since it also affects sampling, while
    // the hysteresis does not.
    const Case cases[] = {
        {"DAC of channel 0",
         [](OscilloscopeConfiguration& c) { c.mChannelConfigurations[0].mAnalogSettings.mAfeConfig = RawWithDac(0.3); },
         [](Changes& e) { e.mDac[0] = e.mAnalog[0] = true; }},
        {"coupling of channel 0",
         [](OscilloscopeConfiguration& c) {
             c.mChannelConfigurations[0].mAnalogSettings.mCoupling = ScopeCoupling::AcCoupling;
         },
         [](Changes& e) { e.mCoupling[0] = e.mAnalog[0] = true; }},
        {"an enabled derived channel follows its analog change",
         [](OscilloscopeConfiguration& c) {
             c.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
             c.mChannelConfigurations[0].mAnalogSettings.mBandwidthLimit = VgaFilter::MHz_100;
         },
         [](Changes& e) { e.mVga[0] = e.mAnalog[0] = e.mDigital[0] = true; }},
        {"the trigger mode changes trigger and sampling",
         [](OscilloscopeConfiguration& c) { c.mTriggerConfiguration.mMode = TriggerConfiguration::TriggerMode::OneShot; },
         [](Changes& e) { e.mTrigger = e.mSampling = true; }},
        {"the hysteresis changes only the trigger",
         [](OscilloscopeConfiguration& c) { c.mTriggerConfiguration.mHysteresis = 0.2; },
         [](Changes& e) { e.mTrigger = true; }},
        {"a DDR overflow override changes the sampling",
         [](OscilloscopeConfiguration& c) {
             c.mAnalogSamplingConfiguration.mOverrideDdrOverflowBehavior = DdrOverflowBehavior::AbortWaveform;
         },
         [](Changes& e) { e.mSampling = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        OscilloscopeConfiguration changed = Base();
        c.mChange(changed);
        Changes expected;
        c.mExpected(expected);
        // The base is passed as the previous state and the changed one as the new state. The whole
        // structure is compared, so a flag set without need fails the case just like a missing
        // one.
        EXPECT_EQ(MsoOscilloscopeInstrument::CompareConfigurationStates(base, state(changed)), expected);
    }
}

TEST(ConfigurationStateLogTest, LogsEveryPartOfTheState)
{
    const MsoDeviceConstants constants = GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms);
    OscilloscopeConfiguration configuration = Base();
    // The pulse width is set on a channel that is disabled, which shows that such channels are
    // logged too. One millionth of a second must appear as "1 us".
    configuration.mChannelConfigurations[2].mDigitalSettings.mMinimumPulseWidthSeconds = 0.000001;
    auto [processed, hardware, parameters] = MsoOscilloscopeInstrument::PreprocessConfiguration(
        constants, GetReferenceCalibrationProfile(), configuration, std::nullopt);
    // Id 26 is chosen so that the decimal and hexadecimal forms differ: 26 = 16 + 10, printed as
    // 0x1a.
    const State state{26, 5, processed, hardware, parameters};

    Testing::LogCapture log;
    // The state is logged at debug level, so the level is raised for this one call. The text is
    // fetched before the level goes back to Info, which keeps later tests from running with debug
    // output.
    ApplyLoggerSettings({{"mso.scope", LogLevels::Debug}});
    MsoOscilloscopeInstrument::LogConfigurationState(state, constants);
    const std::string text = log.Text();
    ApplyLoggerSettings({{"mso.scope", LogLevels::Info}});
    EXPECT_THAT(text, HasSubstr("Id=26 [0x1a], CallId=5,"));
    EXPECT_THAT(text, HasSubstr("enabled=true, source=0, mode=Auto, type=TriggerType_Edge(type=Rising), threshold=0.5 ["));
    EXPECT_THAT(text, HasSubstr("    2: enabled=false, low=0.8 V, high=2 V, invert=false, min_pulse_width=1 us"));
    EXPECT_THAT(text, HasSubstr("    0: enabled=true, coupling=DcCoupling, probe_attenuation=1, afe_config="));
    EXPECT_THAT(text, HasSubstr("holdoff_samples=1000 ("));

    State unnamed = state;
    // The value 9 has no name in the enumeration. Logging must throw instead of printing something
    // misleading, and since the level is back at Info here, the exception does not depend on debug
    // output being on.
    unnamed.mConfiguration.mChannelConfigurations[1].mAnalogSettings.mCoupling = static_cast<ScopeCoupling>(9);
    EXPECT_THROW(MsoOscilloscopeInstrument::LogConfigurationState(unnamed, constants), std::runtime_error);
}

} // namespace
} // namespace Varnel
