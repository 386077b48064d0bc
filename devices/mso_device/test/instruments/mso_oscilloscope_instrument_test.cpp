/*
 * Drives the oscilloscope instrument on a fake device and checks how configurations are queued,
 * applied, recorded and looked up, how real and simulated devices differ, and how a requested
 * configuration becomes hardware settings. A test builds the instrument, and Initialize then
 * queues the default configuration as id 1. Later ones get rising ids and are applied by a single
 * worker, which settles their futures and fills the history. State of the fake device is set
 * before the instrument is built, and the worker must be idle before the history is read.
 * Preprocessing is a static step, tested without device or worker.
 */
#include "mso_device/instruments/mso_oscilloscope_instrument.h"

#include "base_device/device_error.h"
#include "board/mso_test_fixture.h"
#include "instruments/scope_instrument_fixture.h"
#include "mso_device/board/component/mso_fpga.h"
#include "mso_device/board/mso_calibration_profile.h"
#include "mso_device_testing/fake_instrument_device.h"
#include "mso_device_testing/fake_mso_fpga.h"
#include "task_executor/task_executor.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/varnel_exception.h"

#include "test_support/log_capture.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Lookup = MsoOscilloscopeInstrument::ConfigurationLookup;
using Mode = TriggerConfiguration::TriggerMode;

// The pod whose constants both fixtures work with. Tests that change a constant first fetch a
// fresh copy for it.
constexpr auto kPod = MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms;

using MsoTesting::FakeInstrumentDevice;

// The instrument on a fake device whose interface reaches the fake board.
class MsoOscilloscopeInstrumentTest : public MsoBoardTest {
protected:
    // The instrument finds its executor through the injector, so the provider is added before
    // anything is built. The fake gets a plain pointer to the interface, which the base fixture
    // owns and which therefore outlives the fake.
    MsoOscilloscopeInstrumentTest()
    {
        mInjector.Add(mProvider);
        mFake.mInterface = mInterface.get();
    }

    // Constructs without initializing, so a test can register callbacks or block the worker first.
    // The instrument keeps using mFake, and as a local of the test body it is destroyed before the
    // fixture.
    std::unique_ptr<MsoOscilloscopeInstrument> Make()
    {
        return std::make_unique<MsoOscilloscopeInstrument>(mInjector, &mFake, GetReferenceCalibrationProfile());
    }

    void WaitForIdle() { mProvider->mExecutor->WaitForIdle(); }

    // Holds the worker until the returned promise is fulfilled. Keep the promise and fulfil it
    // before waiting for idle or for a future that needs the worker.
    std::promise<void> BlockWorker() { return mProvider->BlockWorker(); }

    // Shared between the injector, from which the instrument gets its executor, and the tests,
    // which use it to wait for the worker or to block it.
    std::shared_ptr<SingleWorkerProvider> mProvider = std::make_shared<SingleWorkerProvider>();
    DependencyInjector mInjector;
    FakeInstrumentDevice mFake;
};

TEST_F(MsoOscilloscopeInstrumentTest, ConstructionNamesDataSourcesAndStartsNothing)
{
    struct Case {
        const char* mName;
        std::optional<int64_t> mChannels;
        std::size_t mExpected;
    };
    // The number of sources follows the constants when there are any. Without them the instrument
    // falls back to 4 and doesn't refuse, since the constants may still be missing at
    // construction.
    const Case cases[] = {{"pod constants", 4, 4}, {"two channels", 2, 2}, {"no constants yet", std::nullopt, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        mFake.mConstants.reset();
        if (c.mChannels) {
            mFake.mConstants = GetMsoDeviceConstants(kPod);
            mFake.mConstants->mAnalogChannelCount = *c.mChannels;
        }
        auto instrument = Make();
        const auto sources = instrument->GetDataSources();
        ASSERT_EQ(sources.digitalDataSources.size(), c.mExpected);
        ASSERT_EQ(sources.waveformDataSources.size(), c.mExpected);
        // Indices start at 0, so two channels end with 123456/digital/1.
        EXPECT_EQ(sources.digitalDataSources.back(), fmt::format("123456/digital/{}", c.mExpected - 1));
        EXPECT_EQ(sources.waveformDataSources.front(), "123456/waveform/0");
        EXPECT_EQ(instrument->GetType(), MsoInstrumentType::Oscilloscope);

        // Before Initialize a reset has no effect: the latest id remains 0, which stands for no
        // configuration, and the lookup reports an empty history rather than an unknown id.
        instrument->ResetToDefault();
        EXPECT_EQ(std::get<0>(instrument->GetLatestConfiguration()), 0U) << "nothing queued before Initialize";
        EXPECT_EQ(instrument->FindConfigurationState(1).mResult, Lookup::Result::EmptyHistory);
    }
    EXPECT_EQ(mFake.mInterfaceCalls, 0);
}

TEST_F(MsoOscilloscopeInstrumentTest, InitializeRefusesMissingConstantsOrExecutor)
{
    // Construction accepts missing constants, as the test above shows, so the exception comes from
    // Initialize.
    mFake.mConstants.reset();
    EXPECT_THROW(Make()->Initialize(), std::bad_optional_access);

    mFake.mConstants = GetMsoDeviceConstants(kPod);
    // The constants are back and the injector is empty, so the missing executor is what Initialize
    // trips over.
    MsoOscilloscopeInstrument instrument(DependencyInjector{}, &mFake, GetReferenceCalibrationProfile());
    try {
        instrument.Initialize();
        FAIL() << "expected a refusal";
    } catch (const VarnelException& error) {
        EXPECT_THAT(error.what(), HasSubstr("Unable to obtain desired interface"));
    }
}

TEST_F(MsoOscilloscopeInstrumentTest, DefaultConfigurationComesFirstWithIdOne)
{
    // Ids, the default window and the futures have to be the same for both kinds of device,
    // although a simulated one never touches the interface.
    for (const bool simulated : {false, true}) {
        SCOPED_TRACE(simulated ? "simulated" : "real");
        mFake.mSimulated = simulated;
        auto instrument = Make();
        instrument->Initialize();
        WaitForIdle();

        const auto first = instrument->FindConfigurationState(1);
        ASSERT_EQ(first.mResult, Lookup::Result::Found);
        // Call id 0 marks the default configuration, which no caller handed in. Those given by a
        // caller carry the caller's number, like the 9 below.
        EXPECT_EQ(first.mState->mCallId, 0U);
        // 5000 before padding. The 4872 samples from index 128 to 5000 grow to 5120, and the end
        // moves to 128 + 5120 = 5248.
        EXPECT_EQ(first.mState->mConfiguration.mAnalogSamplingConfiguration.mPostTriggerIndex, 5248)
            << "the default window, padded";

        auto [future, id] = instrument->SetConfigurationWithFuture(OscilloscopeConfiguration{}, 9);
        EXPECT_EQ(id, 2U);
        EXPECT_TRUE(future.get());
        EXPECT_EQ(std::get<0>(instrument->GetLatestConfiguration()), 2U);
    }
}

// Only the newest configuration handed in is applied.
TEST_F(MsoOscilloscopeInstrumentTest, TwoSubmissionsBeforeTheTaskRunsGiveFalseThenTrue)
{
    auto instrument = Make();
    // Blocked before Initialize, so the default with id 1 and both submissions wait together, and
    // the worker later finds id 3 alone.
    auto release = BlockWorker();
    instrument->Initialize();
    auto [older, olderId] = instrument->SetConfigurationWithFuture(OscilloscopeConfiguration{}, 1);
    auto [newer, newerId] = instrument->SetConfigurationWithFuture(OscilloscopeConfiguration{}, 2);
    EXPECT_EQ(olderId, 2U);
    EXPECT_EQ(newerId, 3U);
    // Settled by the newer submission and not by the worker, which is still blocked. If replacing
    // didn't settle it, this call would hang, so it has to stay ahead of the release to prove the
    // point.
    EXPECT_FALSE(older.get()) << "replaced before the task ran";
    release.set_value();
    EXPECT_TRUE(newer.get());
    WaitForIdle();

    EXPECT_EQ(instrument->FindConfigurationState(3).mResult, Lookup::Result::Found);
    for (const uint32_t id : {1U, 2U}) {
        const auto lookup = instrument->FindConfigurationState(id);
        EXPECT_EQ(lookup.mResult, Lookup::Result::NotFound) << id;
        // A failed lookup still points at a state, the newest one applied, so a caller can say
        // which configuration it expected.
        EXPECT_EQ(lookup.mState->mConfigurationId, 3U) << "the newest, expected instead";
    }
}

// Twenty applied configurations (the same one handed in again and again,
// each applied): the history holds the sixteen newest, ids 5 to 20.
TEST_F(MsoOscilloscopeInstrumentTest, HistoryHoldsTheSixteenNewest)
{
    auto instrument = Make();
    instrument->Initialize();
    WaitForIdle();
    // The default took id 1, so these nineteen make twenty. Waiting for each future keeps a
    // submission from being replaced by the next, which would leave gaps in the history.
    for (uint32_t expected = 2; expected <= 20; ++expected) {
        auto [future, id] = instrument->SetConfigurationWithFuture(OscilloscopeConfiguration{}, expected);
        ASSERT_EQ(id, expected);
        ASSERT_TRUE(future.get());
    }
    EXPECT_EQ(instrument->FindConfigurationState(5).mResult, Lookup::Result::Found);
    EXPECT_EQ(instrument->FindConfigurationState(20).mState->mCallId, 20U);
    // Twenty applied less sixteen held leaves four dropped, so id 4 is the newest one gone and id
    // 5 the oldest still found.
    const auto dropped = instrument->FindConfigurationState(4);
    EXPECT_EQ(dropped.mResult, Lookup::Result::NotFound);
    EXPECT_EQ(dropped.mState->mConfigurationId, 20U);
}

// A reported error stops the task; the configuration then pending waits
// until a newer one replaces it (false), and the newer one until the
// instrument is destroyed (broken promise).
TEST_F(MsoOscilloscopeInstrumentTest, ErrorStopsTheTaskAndDestructionBreaksTheWaitingPromise)
{
    auto instrument = Make();
    int callbacks = 0;
    auto handle = instrument->RegisterErrorCallback([&](MsoInstrumentError) { ++callbacks; });
    instrument->Initialize();
    WaitForIdle();

    instrument->ReportError({MsoInstrumentErrorType::MsoDeviceError, ""});
    // The callback runs inside ReportError, so the count is checked without waiting for the
    // worker.
    EXPECT_EQ(callbacks, 1);
    auto [first, firstId] = instrument->SetConfigurationWithFuture(OscilloscopeConfiguration{}, 1);
    WaitForIdle();
    // The worker is idle, yet the future is neither true nor false: the configuration is still
    // held as pending. A zero wait looks at the future without blocking on it.
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(instrument->FindConfigurationState(firstId).mResult, Lookup::Result::NotFound);

    auto [second, secondId] = instrument->SetConfigurationWithFuture(OscilloscopeConfiguration{}, 2);
    EXPECT_FALSE(first.get());
    WaitForIdle();
    // The pending promise is destroyed with the instrument, and its future, held by the test,
    // reports that as an exception. Code that waits on such a future must expect this besides true
    // and false.
    instrument.reset();
    try {
        (void)second.get();
        FAIL() << "expected a broken promise";
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
}

TEST_F(MsoOscilloscopeInstrumentTest, RealDeviceUsesTheInterface)
{
    auto instrument = Make();
    instrument->Initialize();
    WaitForIdle();
    EXPECT_EQ(instrument->FindConfigurationState(1).mResult, Lookup::Result::Found);
    // One call for the whole application of the default configuration.
    EXPECT_EQ(mFake.mInterfaceCalls, 1);

    // Clears the writes of that application, so the comparison below shows that ForceTrigger
    // writes its register once, with 1.
    mBoard.Fpga().ClearTrace();
    instrument->ForceTrigger();
    EXPECT_EQ(mBoard.Fpga().WritesTo(FpgaRegisters::kForceTrigger), (std::vector<uint32_t>{1}));

    // A device in its error state: the configuration counts as processed but
    // is not recorded; ForceTrigger passes the error on.
    mFake.mInErrorState = true;
    // True means that the configuration was dealt with, not that the hardware took it. The lookup
    // is what tells the two apart: the id isn't found, because the error kept it out of the
    // history.
    auto [future, id] = instrument->SetConfigurationWithFuture(OscilloscopeConfiguration{}, 1);
    EXPECT_TRUE(future.get());
    EXPECT_EQ(instrument->FindConfigurationState(id).mResult, Lookup::Result::NotFound);
    EXPECT_THROW(instrument->ForceTrigger(), DeviceError);
}

TEST_F(MsoOscilloscopeInstrumentTest, SimulatedDeviceDeliversThroughTheCallbacks)
{
    const Testing::TempDir signals;
    // Two points at 0, a flat signal that can't reach the trigger level of 0.5 set below.
    std::ofstream(signals.Path() / "flat.csv") << "0,0\n1,0\n";
    // Names the directory in which the simulator looks for signal files, so the configuration can
    // give the bare file name. It is set before the instrument is built and restored at the end of
    // the test.
    const Testing::ScopedEnv env("VARNEL_MSO_SIMULATOR_SIGNALS", signals.Path().string());
    mFake.mSimulated = true;
    auto instrument = Make();
    std::vector<Graph::RawWaveformData> waveforms;
    auto handle = instrument->RegisterWaveformCallback(
        [&](std::shared_ptr<Graph::VectorRawWaveformData> data) { waveforms.push_back(data->mWaveforms.at(0)); });
    instrument->Initialize();
    WaitForIdle();

    instrument->SetChannelSimulatorConfiguration(0, {std::filesystem::path("flat.csv")});
    // The pod has channels 0 to 3, so 4 is the first index refused.
    EXPECT_THROW(instrument->SetChannelSimulatorConfiguration(4, {std::filesystem::path("flat.csv")}),
                 std::out_of_range);
    OscilloscopeConfiguration configuration;
    configuration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    configuration.mTriggerConfiguration.mEnabled = true;
    configuration.mTriggerConfiguration.mMode = Mode::Auto;
    configuration.mTriggerConfiguration.mThreshold = 0.5;  // never crossed
    // An auto trigger is due at the configuration's own time.
    configuration.mTriggerConfiguration.mRealTriggerTimeoutSamples = 0;
    // The id returned here and the call id 42 both come back on the waveform, as its producer tag
    // and configuration call id. A receiver can use them to match data to the settings that
    // produced it.
    auto [future, id] = instrument->SetConfigurationWithFuture(configuration, 42);
    ASSERT_TRUE(future.get());

    instrument->Simulate();
    ASSERT_EQ(waveforms.size(), 1U);
    EXPECT_EQ(waveforms[0].mProducerTag, id);
    EXPECT_EQ(waveforms[0].mConfigurationCallId, 42U);
    // The waveform came from the automatic timeout, not from a crossing of the threshold, and the
    // flag keeps the two apart.
    EXPECT_FALSE(waveforms[0].mTriggerFlag);

    // Must not throw or reach for the hardware here: the call count below would rise if it took
    // the path of a real device.
    instrument->ForceTrigger();
    EXPECT_EQ(mFake.mInterfaceCalls, 0) << "a simulated device's interface is never used";
}

// An empty function is refused at registration, where the caller can still be identified, rather
// than when data first arrives.
TEST_F(MsoOscilloscopeInstrumentTest, EmptyDataCallbacksAreRefused)
{
    auto instrument = Make();
    EXPECT_THROW((void)instrument->RegisterWaveformCallback(nullptr), std::runtime_error);
    EXPECT_THROW((void)instrument->RegisterDigitalCallback(nullptr), std::runtime_error);
    EXPECT_THROW((void)instrument->RegisterWaveformRequestFailureCallback(nullptr), std::runtime_error);
}

// Calls the static preprocessing directly, with a pod's constants and the reference calibration.
// The result has three parts: the configuration as processed, the hardware settings and the
// trigger levels in ADC codes.
class PreprocessConfigurationTest : public ::testing::Test {
protected:
    // Leaving out the previous state stands for a device that has had nothing applied yet. It
    // matters when all channels are off, as there is then nothing to keep.
    auto Preprocess(const OscilloscopeConfiguration& configuration,
                    const std::optional<MsoOscilloscopeInstrument::ConfigurationState>& previous = std::nullopt)
    {
        return MsoOscilloscopeInstrument::PreprocessConfiguration(mConstants, mCalibration, configuration, previous);
    }

    MsoDeviceConstants mConstants = GetMsoDeviceConstants(kPod);
    MsoCalibrationProfile mCalibration = GetReferenceCalibrationProfile();
};

TEST_F(PreprocessConfigurationTest, WindowIsPaddedWhileStatisticsAreOn)
{
    struct Case {
        const char* mName;
        uint32_t mRatio;
        Mode mMode;
        int64_t mPre;
        int64_t mPost;
        bool mLogged;
    };
    // One less than a multiple of 256, so at ratio 1 padding adds a single sample. In automatic
    // mode the 4872 samples from 128 to 5000 become 5120, which is 20 times 256.
    constexpr int64_t continuousEnd = 281474976694015;
    // The rows differ in ratio and mode. At ratio 1 the end is moved, and at ratio 1000 the window
    // passes through unchanged and no padding is logged.
    const Case cases[] = {
        {"ratio 1", 1, Mode::Auto, 128, 5248, true},
        {"ratio 1000", 1000, Mode::Auto, 128, 5000, false},
        {"continuous, ratio 1", 1, Mode::Continuous, 0, continuousEnd + 1, true},
        {"continuous, ratio 1000", 1000, Mode::Continuous, 0, continuousEnd, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        // A new capture for each row, so a line logged by a padded row can't be taken for one of
        // the next.
        Testing::LogCapture log;
        OscilloscopeConfiguration configuration;
        configuration.mAnalogSamplingConfiguration.mDownsampleRatio = c.mRatio;
        configuration.mTriggerConfiguration.mMode = c.mMode;
        const auto processed = std::get<0>(Preprocess(configuration)).mAnalogSamplingConfiguration;
        EXPECT_EQ(processed.mPreTriggerIndex, c.mPre);
        EXPECT_EQ(processed.mPostTriggerIndex, c.mPost);
        if (c.mLogged) {
            EXPECT_THAT(log.Text(), HasSubstr("Padding total samples from"));
        } else {
            EXPECT_THAT(log.Text(), Not(HasSubstr("Padding total samples")));
        }
    }
}

TEST_F(PreprocessConfigurationTest, DisabledChannelsTakeMostAttenuatedOrKeepPrevious)
{
    OscilloscopeConfiguration configuration;
    configuration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    // Channel 0 gets a range of its own, so its front end differs from that of the disabled
    // channels, which is checked further down.
    configuration.mChannelConfigurations[0].mAnalogSettings.mAfeConfig = AfeConfig_VoltageScale{-1.0, 1.0};
    const auto [processed, hardware, trigger] = Preprocess(configuration);
    EXPECT_EQ(processed.mChannelConfigurations[1].mAnalogSettings.mAfeConfig,
              AfeConfig(AfeConfig_RawHardware::GetMaxAttenuatedConfiguration()));
    EXPECT_EQ(processed.mChannelConfigurations[0].mAnalogSettings.mAfeConfig,
              AfeConfig(AfeConfig_VoltageScale{-1.0, 1.0}));
    // The processed configuration alone wouldn't show that the attenuation reaches the hardware,
    // so the settings of an enabled and a disabled channel are compared too.
    EXPECT_NE(hardware.mChannels[0], hardware.mChannels[1]);

    // Every channel off after that: the front ends stay where they were.
    MsoOscilloscopeInstrument::ConfigurationState previous{1, 0, processed, hardware, trigger};
    // With no channel enabled the hardware settings are taken from the previous state, so turning
    // everything off moves no front end. The processed configuration still shows what was asked
    // for and so no longer describes the hardware.
    const auto allOff = Preprocess(OscilloscopeConfiguration{}, previous);
    EXPECT_EQ(std::get<1>(allOff), hardware);
    EXPECT_EQ(std::get<0>(allOff).mChannelConfigurations[1].mAnalogSettings.mAfeConfig,
              AfeConfig(AfeConfig_VoltageScale{})) << "kept as requested";
}

TEST_F(PreprocessConfigurationTest, TriggerLevelsFollowTypeAndStayInsideTheRange)
{
    // With these values a rising edge has levels 0.5 and 0.3, a falling edge 0.7 and 0.5, and
    // either edge 0.7 and 0.3. The hysteresis lies on the side the signal comes from, so noise
    // around the threshold doesn't trigger again.
    const double t = 0.5;
    const double h = 0.2;
    struct Case {
        const char* mName;
        TriggerType mType;
        double mThreshold;
        double mUpper;
        double mLower;
    };
    // A positive pulse uses the levels of a falling edge and a negative pulse those of a rising
    // edge, the edges on which these pulses end. An edge value outside the enumeration gets no
    // hysteresis, so its three levels coincide.
    const Case cases[] = {
        {"rising", TriggerType_Edge{ScopeEdgeType::Rising}, t, t, t - h},
        {"falling", TriggerType_Edge{ScopeEdgeType::Falling}, t, t + h, t},
        {"either edge", TriggerType_Edge{ScopeEdgeType::Either}, t, t + h, t - h},
        {"positive pulse", TriggerType_Pulse{ScopePulseType::PositivePulse, {}}, t, t + h, t},
        {"negative pulse", TriggerType_Pulse{ScopePulseType::NegativePulse, {}}, t, t, t - h},
        {"either pulse", TriggerType_Pulse{ScopePulseType::EitherPulse, {}}, t, t + h, t - h},
        {"edge without a name", TriggerType_Edge{static_cast<ScopeEdgeType>(7)}, t, t, t},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        OscilloscopeConfiguration configuration;
        configuration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
        configuration.mTriggerConfiguration.mType = c.mType;
        configuration.mTriggerConfiguration.mThreshold = c.mThreshold;
        configuration.mTriggerConfiguration.mHysteresis = h;
        const auto [processed, hardware, trigger] = Preprocess(configuration);
        // The calibration maps codes to volts, so levels in volts go through its inverse. It
        // belongs to channel 0's current front end settings, so the same voltage gives another
        // code when the range changes.
        const LinearTransform toCode = hardware.mChannels[0].mAdcToVoltageTransform.Inverse();
        EXPECT_EQ(trigger.mThresholdCode, std::round(toCode.Apply(c.mThreshold)));
        EXPECT_EQ(trigger.mUpperCode, std::round(toCode.Apply(c.mUpper)));
        EXPECT_EQ(trigger.mLowerCode, std::round(toCode.Apply(c.mLower)));
        // The threshold in volts is kept as requested, without the rounding that the codes go
        // through.
        EXPECT_EQ(trigger.mThresholdVolts, c.mThreshold);
    }

    // Far outside the range: 5 codes inside it.
    for (const double threshold : {100.0, -100.0}) {
        SCOPED_TRACE(threshold);
        OscilloscopeConfiguration configuration;
        configuration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
        configuration.mTriggerConfiguration.mThreshold = threshold;
        const auto trigger = std::get<2>(Preprocess(configuration));
        // The limit applies at both ends: for a highest code of 2047, a threshold of 100 V would
        // end at 2042. The margin keeps the level where the signal can still cross it, and the
        // tolerance of 1 allows for rounding.
        const int expected = threshold > 0 ? mConstants.mMaxAdcCode - 5 : mConstants.mMinAdcCode + 5;
        EXPECT_NEAR(trigger.mThresholdCode, expected, 1);
        // The upper level is limited as well. Limiting the threshold alone could leave it beyond
        // the codes the converter can produce.
        EXPECT_NEAR(trigger.mUpperCode, expected, 1);
    }
}

} // namespace
} // namespace Varnel
