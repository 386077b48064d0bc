// Captures through the App from a simulated MSO with the real capture
// sources: the refusals of Configure and Prepare, the sample-rate rule, start
// and stop with the instruments' data written into the collections, the
// time-outs and failure paths, the trigger channels, and the App's MSO waits
// and probe ports.

#include "capture_sources/capture_source_services.h"
#include "capture_sources/mso_capture_source.h"

#include "automation_app/app.h"
#include "automation_app/capture_system.h"
#include "automation_app/session.h"
#include "digital_data/digital_data_collection2.h"
#include "kavro_interface/kavro_driver_factory.h"
#include "mso_device/device/mso_device.h"
#include "mso_device/instruments/mso_configuration_validation.h"
#include "mso_device/instruments/mso_logic_analyzer_instrument.h"
#include "mso_device/instruments/mso_oscilloscope_instrument.h"
#include "session/data_collection_manager.h"
#include "session/trigger_api.h"
#include "waveform_data/waveform_data_collection.h"

#include "test_support/scoped_env.h"
#include "test_support/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Automation {
namespace {

using Varnel::Testing::WaitUntil;
using Configuration = MsoCaptureSource::Configuration;

constexpr MsoPodPartNumber kFourChannels = MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms;
constexpr double kBaseRate = 1.6e9;  // the analog rate of kFourChannels

// What a started capture reports through its callbacks; outlives the App so
// that a capture still running at its end never reaches a gone sink.
struct Sink {
    std::shared_ptr<DataCollectionManager> mCollections;
    std::shared_ptr<Graph::TriggerApi> mTriggers;
    std::mutex mMutex;  // guards mErrors and mTriggerTimes
    std::vector<std::string> mErrors;
    std::vector<GraphTime> mTriggerTimes;
    std::atomic<int> mSignals{0};

    std::vector<std::string> Errors()
    {
        std::lock_guard lock(mMutex);
        return mErrors;
    }
};

Configuration ScopeDigitalOnly(uint32_t channel)
{
    Configuration configuration;
    configuration.mScopeConfiguration.mChannelConfigurations[channel].mDigitalSettings.mEnabled = true;
    return configuration;
}

MsoProbeSettings Probe(uint8_t port, std::initializer_list<size_t> channels)
{
    MsoProbeSettings probe;
    probe.mPortNumber = port;
    for (size_t channel : channels) {
        probe.mProbe.mChannelConfigurations[channel].mEnable = true;
    }
    return probe;
}

// Simulated MSOs numbered from here on never start their bring-up: they stay
// initializing, "Waiting for wall power".
constexpr uint64_t kFirstStalledNumber = 3800000;

class StalledMso : public MsoDevice {
public:
    using MsoDevice::MsoDevice;
    void Initialize() override {}
};

class StallingDriverFactory : public KavroDriverFactory {
public:
    std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector injector, DeviceId deviceId,
                                                         const SimulationConfig& config) override
    {
        if (deviceId.mDeviceId >= kFirstStalledNumber) {
            return std::make_shared<StalledMso>(std::move(injector), deviceId,
                                                std::get<SimulationDeviceConfig::Mso>(config));
        }
        return KavroDriverFactory::CreateSimulatedDevice(std::move(injector), deviceId, config);
    }
};

class AppMsoCaptureTest : public ::testing::Test {
protected:
    static App::Services MsoServices()
    {
        App::Services services;
        services.mDriverFactory = std::make_shared<StallingDriverFactory>();
        AddCaptureSources(services);
        return services;
    }

    AppMsoCaptureTest()
        : mSignalFolder("VARNEL_MSO_SIMULATOR_SIGNALS", std::string(VARNEL_MSO_SIGNALS_SOURCE_DIR)),
          mApp(App::Options{false, 5, true, {}}, MsoServices())
    {
    }

    // A simulated MSO, ready (initializing from kFirstStalledNumber on).
    std::shared_ptr<MsoDevice> AddMso(uint64_t number, MsoPodPartNumber pod = kFourChannels)
    {
        (void)mApp.GetDevicesManager()->AddFakeDevice(UsbDeviceId{number}, SimulationDeviceConfig::Mso{pod});
        if (number >= kFirstStalledNumber) {
            return std::dynamic_pointer_cast<MsoDevice>(Find(number));
        }
        mApp.WaitForMsoInitialization(number);
        for (const auto& [instance, device] : mApp.GetDevicesManager()->GetDevices()) {
            if (device->GetDeviceId().mDeviceId == number) {
                auto mso = std::dynamic_pointer_cast<MsoDevice>(device);
                EXPECT_TRUE(mso && std::holds_alternative<DSReady>(mso->GetDeviceState()));
                return mso;
            }
        }
        ADD_FAILURE() << "no device " << number;
        return nullptr;
    }

    std::shared_ptr<GenericDevice> Find(uint64_t number)
    {
        for (const auto& [instance, device] : mApp.GetDevicesManager()->GetDevices()) {
            if (device->GetDeviceId().mDeviceId == number) {
                return device;
            }
        }
        return nullptr;
    }

    static std::shared_ptr<MsoOscilloscopeInstrument> ScopeOf(MsoDevice& device)
    {
        return std::dynamic_pointer_cast<MsoOscilloscopeInstrument>(device.GetInstrument(0));
    }

    // On the App thread: a new session whose capture system holds the MSO,
    // configured with `configuration`; `before` may adjust the source.
    SessionId Hold(uint64_t number, Configuration configuration,
                   const std::function<void(MsoCaptureSource&)>& before = {})
    {
        return mApp.Run([&](App::Context& context) {
            const SessionId id = context.CreateSession().Value();
            CaptureSystem& system = *context.FindSession(id)->GetCaptureSystem();
            EXPECT_TRUE(system.AddDevice(number).HasValue());
            auto* source = dynamic_cast<MsoCaptureSource*>(system.GetCaptureSource(number));
            EXPECT_NE(source, nullptr);
            if (source != nullptr) {
                if (before) {
                    before(*source);
                }
                EXPECT_TRUE(source->Configure(std::move(configuration)).HasValue());
            }
            EXPECT_TRUE(system.Acquire().HasValue());
            return id;
        });
    }

    // Starts the held capture system into a new sink.
    Result<StartedCapture, CaptureError> StartHeld(SessionId id, Sink*& sink)
    {
        Sink& s = mSinks.emplace_back();
        sink = &s;
        s.mCollections = std::make_shared<DataCollectionManager>(mApp.GetInjector());
        s.mTriggers = std::make_shared<Graph::TriggerApi>(s.mCollections);
        return mApp.Run([&](App::Context& context) {
            return context.FindSession(id)->GetCaptureSystem()->Start(
                *s.mCollections, s.mTriggers, [&s] { ++s.mSignals; },
                [&s](GraphTime time) {
                    std::lock_guard lock(s.mMutex);
                    s.mTriggerTimes.push_back(time);
                },
                [&s](std::string error) {
                    std::lock_guard lock(s.mMutex);
                    s.mErrors.push_back(std::move(error));
                });
        });
    }

    Result<void, CaptureError> StopHeld(SessionId id)
    {
        return mApp.Run([&](App::Context& context) { return context.FindSession(id)->GetCaptureSystem()->Stop(); });
    }

    MsoCaptureSource& SourceOf(App::Context& context, SessionId id, uint64_t number)
    {
        return *dynamic_cast<MsoCaptureSource*>(context.FindSession(id)->GetCaptureSystem()->GetCaptureSource(number));
    }

    Varnel::Testing::ScopedEnv mSignalFolder;
    std::deque<Sink> mSinks;
    App mApp;
};

// The refusals of Configure and Prepare with their texts and kinds, each on
// a device of its own so that probes added for one case stay out of the
// others.
TEST_F(AppMsoCaptureTest, ConfigureAndPrepareRefuseWithTheirTexts)
{
    Configuration analogWithoutRate;
    analogWithoutRate.mScopeConfiguration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;

    Configuration missingProbes = ScopeDigitalOnly(0);
    missingProbes.mDigitalProbes = {Probe(1, {0}), Probe(2, {0}), Probe(4, {1})};

    Configuration differential = ScopeDigitalOnly(0);
    differential.mDigitalProbes = {Probe(3, {0})};

    Configuration twoChannelDigital = ScopeDigitalOnly(2);
    const double twoChannelRate = GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_2ch_100Mhz_12b_1000Ms).mAnalogSampleRate;
    Configuration twoChannelAnalog;
    twoChannelAnalog.mScopeConfiguration.mChannelConfigurations[3].mAnalogSettings.mEnabled = true;
    twoChannelAnalog.mAnalogSampleRate = static_cast<uint32_t>(twoChannelRate / 8);
    twoChannelAnalog.mAnalogTrigger = MsoAnalogTriggerSettings{0, 0.0, 0.1, ScopeEdgeType::Rising, 1e-6, 1e-6};

    Configuration badThreshold = ScopeDigitalOnly(0);
    badThreshold.mDigitalProbes = {Probe(2, {0})};
    badThreshold.mDigitalProbes[0].mProbe.mThresholdVoltage = std::numeric_limits<double>::quiet_NaN();
    const std::string thresholdText =
        ValidateProbeConfiguration(badThreshold.mDigitalProbes[0].mProbe, SmartCableType::DigitalProbe).Error();

    Configuration longWindow;
    longWindow.mScopeConfiguration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    longWindow.mAnalogSampleRate = 25'000'000;
    longWindow.mAnalogTrigger = MsoAnalogTriggerSettings{0, 0.0, 0.1, ScopeEdgeType::Rising, 0.001, 100.0};

    Configuration longFilter = ScopeDigitalOnly(2);
    longFilter.mScopeConfiguration.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
    longFilter.mScopeConfiguration.mChannelConfigurations[2].mDigitalSettings.mMinimumPulseWidthSeconds =
        4294967296.0 / kBaseRate;

    // Scaled with channels that the device takes around them.
    const auto analogAt = [](std::initializer_list<size_t> channels) {
        Configuration configuration;
        for (size_t channel : channels) {
            configuration.mScopeConfiguration.mChannelConfigurations[channel].mAnalogSettings.mEnabled = true;
        }
        configuration.mAnalogSampleRate = 1'000'000;
        return configuration;
    };
    Configuration tinyAttenuation = analogAt({0, 1});
    tinyAttenuation.mScopeConfiguration.mChannelConfigurations[1].mAnalogSettings.mProbeAttenuation = 1e-306;
    Configuration narrowSpan = analogAt({0, 3});
    narrowSpan.mScopeConfiguration.mChannelConfigurations[3].mAnalogSettings.mAfeConfig =
        AfeConfig_VoltageScale{1e20, 1e20};

    const std::string cappedRates =
        "Supported rates divide the device's base rate of 1600000000 Hz by 1, 2, 4, 6, or a multiple of 8 no larger "
        "than 1300000 (the lowest rate is 1250 Hz), up to 25000000 Hz for a continuous capture on this connection (captures with an analog trigger are exempt from "
        "the cap)";

    struct Case {
        const char* mName;
        std::optional<Configuration> mConfiguration;  // none: never configured
        bool mRefusedByConfigure = false;
        std::vector<std::pair<uint8_t, MsoInstrumentType>> mProbes;
        MsoPodPartNumber mPod = kFourChannels;
        bool mDeviceError = false;
        CaptureError mExpected;
        // Initializing: the device stays so, with this message.
        std::optional<std::optional<std::string>> mInitializing{};
    };
    const auto withProbes = [](std::vector<MsoProbeSettings> probes) {
        Configuration configuration = ScopeDigitalOnly(0);
        configuration.mDigitalProbes = std::move(probes);
        return configuration;
    };
    const Case cases[] = {
        {"not configured", std::nullopt, false, {}, kFourChannels, false,
         {CaptureError::kInvalidRequest, "The MSO device has not been configured."}},
        {"port 0", withProbes({Probe(0, {0})}), true, {}, kFourChannels, false,
         {CaptureError::kInvalidRequest, "An MSO digital probe port_index must be between 0 and 4."}},
        {"port 6 after a good one", withProbes({Probe(1, {0}), Probe(6, {0})}), true, {}, kFourChannels, false,
         {CaptureError::kInvalidRequest, "An MSO digital probe port_index must be between 0 and 4."}},
        {"ports 1, 3, 3", withProbes({Probe(1, {0}), Probe(3, {0}), Probe(3, {1})}), true, {}, kFourChannels, false,
         {CaptureError::kInvalidRequest, "An MSO digital probe port cannot be configured twice."}},
        {"device in error", ScopeDigitalOnly(0), false, {}, kFourChannels, true,
         {CaptureError::kDeviceError, ""}},
        {"initializing", ScopeDigitalOnly(0), false, {}, kFourChannels, false,
         {CaptureError::kDeviceError, "MSO device is not ready to capture: Waiting for wall power."},
         std::optional<std::string>("Waiting for wall power")},
        {"initializing without a message", ScopeDigitalOnly(0), false, {}, kFourChannels, false,
         {CaptureError::kDeviceError, "MSO device is not ready to capture."}, std::optional<std::string>()},
        {"analog without a rate", analogWithoutRate, false, {}, kFourChannels, false,
         {CaptureError::kInvalidRequest,
          "MSO analog capture requires an analog sample rate. " + cappedRates + "."}},
        {"probes missing on 1, 3", missingProbes, false, {{1, MsoInstrumentType::DigitalProbe}}, kFourChannels, false,
         {CaptureError::kDeviceError,
          "No digital probe is connected on port_index 1, 3. Probes can take several seconds to appear after the "
          "device becomes ready."}},
        {"differential probe", differential, false, {{3, MsoInstrumentType::DiffDigitalProbe}}, kFourChannels, false,
         {CaptureError::kDeviceError, "A configured MSO probe port has an unsupported probe type."}},
        {"scope digital channel beyond the device", twoChannelDigital, false, {},
         MsoPodPartNumber::MsoPod_2ch_100Mhz_12b_1000Ms, false,
         {CaptureError::kInvalidRequest, "A configured MSO scope digital channel is not available on this device."}},
        {"scope analog channel beyond the device", twoChannelAnalog, false, {},
         MsoPodPartNumber::MsoPod_2ch_100Mhz_12b_1000Ms, false,
         {CaptureError::kInvalidRequest, "A configured MSO scope analog channel is not available on this device."}},
        {"probe validator", badThreshold, false, {{2, MsoInstrumentType::DigitalProbe}}, kFourChannels, false,
         {CaptureError::kInvalidRequest, thresholdText}},
        {"a trigger window beyond the device's", longWindow, false, {}, kFourChannels, false,
         {CaptureError::kInvalidRequest,
          "The MSO trigger window of pre_trigger_seconds 0.001 and post_trigger_seconds 100 holds more than the "
          "1048559616 samples (41.94238464 s) this device records around a trigger at 25000000 Hz."}},
        // 2^32 samples of the scope's digital rate, 1.6 GHz.
        {"a glitch filter beyond the device's", longFilter, false, {}, kFourChannels, false,
         {CaptureError::kInvalidRequest, "MSO scope channel 2 has an invalid minimum pulse width."}},
        {"an attenuation the front end cannot scale", tinyAttenuation, false, {}, kFourChannels, false,
         {CaptureError::kInvalidRequest, "MSO scope channel 1 has invalid analog scaling."}},
        {"a span too narrow for its centre", narrowSpan, false, {}, kFourChannels, false,
         {CaptureError::kInvalidRequest, "MSO scope channel 3 has invalid analog scaling."}},
    };
    uint64_t readyNumber = 3000001;
    uint64_t stalledNumber = kFirstStalledNumber + 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        const uint64_t number = c.mInitializing ? ++stalledNumber : ++readyNumber;
        auto device = AddMso(number, c.mPod);
        ASSERT_NE(device, nullptr);
        if (c.mInitializing && !*c.mInitializing) {
            device->UseState([](DeviceState) { return DeviceState(DSInitializing{0.5, std::nullopt}); });
        }
        for (const auto& [port, type] : c.mProbes) {
            (void)device->AddFakeInstrument(port, type);
        }
        CaptureError expected = c.mExpected;
        if (c.mDeviceError) {
            try {
                device->WithInterface([](MsoDeviceInterface&) { throw DeviceError("broken"); });
            } catch (const DeviceError&) {
            }
            ASSERT_TRUE(WaitUntil([&] { return std::holds_alternative<DSError>(device->GetDeviceState()); }));
            expected.mMessage = std::get<DSError>(device->GetDeviceState()).mErrorMessage;
        }
        const Outcome outcome = mApp.Run([&](App::Context& context) -> Outcome {
            const SessionId id = context.CreateSession().Value();
            Session& session = *context.FindSession(id);
            EXPECT_TRUE(session.GetCaptureSystem()->AddDevice(number).HasValue());
            auto* source = dynamic_cast<MsoCaptureSource*>(session.GetCaptureSystem()->GetCaptureSource(number));
            if (source == nullptr) {
                return CaptureError{-1, "no MSO source"};
            }
            if (c.mConfiguration) {
                auto configured = source->Configure(*c.mConfiguration);
                EXPECT_EQ(configured.HasValue(), !c.mRefusedByConfigure);
                if (!configured.HasValue()) {
                    return configured.Error();
                }
            }
            CaptureConfiguration capture;
            capture.mCaptureMode = ManualCaptureMode{};
            Outcome started = session.Start(capture);
            EXPECT_FALSE(session.IsCapturing());
            return started;
        });
        ASSERT_FALSE(outcome.HasValue());
        EXPECT_EQ(outcome.Error(), expected);
    }
}

// The sample-rate rule on its own, with the base rates and caps that decide
// it: exact ratios pass, others name the rate and ratio, the continuous cap
// binds only without an analog trigger.
TEST(MsoSampleRateRuleTest, RatiosWindowsAndTheContinuousCap)
{
    const MsoAnalogTriggerSettings trigger{0, 0.5, 0.1, ScopeEdgeType::Falling, 0.001, 0.002};
    const std::string plain =
        "Supported rates divide the device's base rate of 1600000000 Hz by 1, 2, 4, 6, or a multiple of 8 no larger "
        "than 1300000 (the lowest rate is 1250 Hz)";
    const std::string usb2 = plain +
                             ", up to 2500000 Hz for a continuous capture on this connection (captures with an "
                             "analog trigger are exempt from the cap)";
    struct Case {
        const char* mName;
        double mBase;
        uint32_t mRate;
        bool mAnalogChannel;
        bool mTrigger;
        std::optional<uint32_t> mCap;
        std::optional<std::string> mError;
        uint32_t mRatio = 0;
        TriggerConfiguration::TriggerMode mMode = TriggerConfiguration::TriggerMode::Auto;
        bool mEnabled = false;
    };
    const Case cases[] = {
        {"B / 8 with a trigger", kBaseRate, 200'000'000, true, true, std::nullopt, std::nullopt, 8,
         TriggerConfiguration::TriggerMode::OneShot, true},
        {"B / 5", kBaseRate, 320'000'000, true, true, std::nullopt,
         "The requested MSO analog sample rate of 320000000 Hz maps to the unsupported downsample ratio 5. " + plain +
             "."},
        {"a remainder", kBaseRate, 300'000'000, true, true, std::nullopt,
         "The requested MSO analog sample rate of 300000000 Hz does not exactly divide the device's base rate. " +
             plain + "."},
        {"above the base rate", kBaseRate, 3'200'000'000U, true, true, std::nullopt,
         "The requested MSO analog sample rate of 3200000000 Hz does not exactly divide the device's base rate. " +
             plain + "."},
        {"rate 0", kBaseRate, 0, true, true, std::nullopt,
         "The requested MSO analog sample rate of 0 Hz does not exactly divide the device's base rate. " + plain +
             "."},
        {"ratio 1,300,008", 1'300'008'000.0, 1000, true, true, std::nullopt,
         "The requested MSO analog sample rate of 1000 Hz maps to the unsupported downsample ratio 1300008. "
         "Supported rates divide the device's base rate of 1300008000 Hz by 1, 2, 4, 6, or a multiple of 8 no larger "
         "than 1300000 (the lowest rate is 1500 Hz)."},
        {"above the USB 2 cap", kBaseRate, 4'000'000, true, false, 2'500'000U,
         "The requested MSO analog sample rate of 4000000 Hz exceeds the limit for continuous captures on this "
         "connection. " + usb2 + "."},
        {"above the USB 2 cap with a trigger", kBaseRate, 4'000'000, true, true, std::nullopt, std::nullopt, 400,
         TriggerConfiguration::TriggerMode::OneShot, true},
        {"within the USB 2 cap", kBaseRate, 2'000'000, true, false, 2'500'000U, std::nullopt, 800,
         TriggerConfiguration::TriggerMode::Continuous, true},
        {"no analog channel", kBaseRate, 2'000'000, false, false, 2'500'000U, std::nullopt, 800,
         TriggerConfiguration::TriggerMode::Auto, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        Configuration configuration;
        configuration.mScopeConfiguration.mChannelConfigurations[1].mAnalogSettings.mEnabled = c.mAnalogChannel;
        configuration.mAnalogSampleRate = c.mRate;
        if (c.mTrigger) {
            configuration.mAnalogTrigger = trigger;
        }
        const auto applied = ApplyMsoSampleRate(configuration, c.mBase, c.mCap);
        if (c.mError) {
            ASSERT_FALSE(applied.HasValue());
            EXPECT_EQ(applied.Error(), (CaptureError{CaptureError::kInvalidRequest, *c.mError}));
            continue;
        }
        ASSERT_TRUE(applied.HasValue()) << applied.Error().mMessage;
        const OscilloscopeConfiguration& scope = configuration.mScopeConfiguration;
        EXPECT_EQ(scope.mAnalogSamplingConfiguration.mDownsampleRatio, c.mRatio);
        EXPECT_EQ(scope.mAnalogSamplingConfiguration.mDownsampleMode, DownsampleMode::Drop);
        EXPECT_EQ(scope.mTriggerConfiguration.mMode, c.mMode);
        EXPECT_EQ(scope.mTriggerConfiguration.mEnabled, c.mEnabled);
        if (c.mMode == TriggerConfiguration::TriggerMode::Continuous) {
            // Channel 0 records nothing: the continuous trigger fires on the
            // lowest recorded channel.
            EXPECT_EQ(scope.mTriggerConfiguration.mChannelSource, 1);
        }
    }

    // 1 ms before and 2 ms after at 100 MHz; the trigger's settings go to
    // the scope's trigger.
    Configuration windowed;
    windowed.mScopeConfiguration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    windowed.mAnalogSampleRate = 100'000'000;
    windowed.mAnalogTrigger = MsoAnalogTriggerSettings{
        2, 0.5, 0.1, MsoAnalogPulseCondition{ScopePulseType::NegativePulse, PulseTriggerCondition_MinMax{3, 9}}, 0.001,
        0.002};
    ASSERT_TRUE(ApplyMsoSampleRate(windowed, kBaseRate, std::nullopt).HasValue());
    const OscilloscopeConfiguration& scope = windowed.mScopeConfiguration;
    EXPECT_EQ(scope.mAnalogSamplingConfiguration.mPreTriggerIndex, -100'000);
    EXPECT_EQ(scope.mAnalogSamplingConfiguration.mPostTriggerIndex, 200'000);
    EXPECT_EQ(scope.mTriggerConfiguration.mChannelSource, 2);
    EXPECT_EQ(scope.mTriggerConfiguration.mThreshold, 0.5);
    EXPECT_EQ(scope.mTriggerConfiguration.mHysteresis, 0.1);
    EXPECT_EQ(scope.mTriggerConfiguration.mType,
              TriggerType(TriggerType_Pulse{ScopePulseType::NegativePulse, PulseTriggerCondition_MinMax{3, 9}}));

    // A window of more samples than an int64 holds keeps the largest count,
    // which the window check refuses; nothing out of range is rounded or
    // negated.
    Configuration endless = windowed;
    endless.mAnalogTrigger->mPreTriggerSeconds = 1e300;
    endless.mAnalogTrigger->mPostTriggerSeconds = 1e300;
    ASSERT_TRUE(ApplyMsoSampleRate(endless, kBaseRate, std::nullopt).HasValue());
    EXPECT_EQ(endless.mScopeConfiguration.mAnalogSamplingConfiguration.mPreTriggerIndex,
              -std::numeric_limits<int64_t>::max());
    EXPECT_EQ(endless.mScopeConfiguration.mAnalogSamplingConfiguration.mPostTriggerIndex,
              std::numeric_limits<int64_t>::max());
}

// The refusal names the largest ratio and the lowest rate, and what it says
// holds for the ratio it refuses: at 1.6 GHz 1,600,000 (1000 Hz) is a
// multiple of 8 above the largest, 1,280,000 (1250 Hz) the largest that
// divides the base.
TEST(MsoSampleRateRuleTest, RefusalNamesTheLargestRatioAndTheLowestRate)
{
    const auto apply = [](double base, uint32_t rate) {
        Configuration configuration;
        configuration.mScopeConfiguration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
        configuration.mAnalogSampleRate = rate;
        const auto applied = ApplyMsoSampleRate(configuration, base, std::nullopt);
        return applied.HasValue() ? std::string() : applied.Error().mMessage;
    };
    const std::string rule =
        "Supported rates divide the device's base rate of 1600000000 Hz by 1, 2, 4, 6, or a multiple of 8 no larger "
        "than 1300000 (the lowest rate is 1250 Hz).";
    struct Case {
        const char* mName;
        uint32_t mRate;
        uint32_t mRefusedRatio;  // 0: accepted
    };
    const Case cases[] = {
        {"1250 Hz", 1250, 0},
        {"1600 Hz", 1600, 0},
        {"1280 Hz", 1280, 0},
        {"4096 Hz, odd", 4096, 390'625},
        {"1000 Hz, a multiple of 8 above the largest", 1000, 1'600'000},
        {"800 Hz", 800, 2'000'000},
        {"1 Hz", 1, 1'600'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(apply(kBaseRate, c.mRate),
                  c.mRefusedRatio == 0 ? std::string()
                                       : fmt::format("The requested MSO analog sample rate of {} Hz maps to the "
                                                     "unsupported downsample ratio {}. {}",
                                                     c.mRate, c.mRefusedRatio, rule));
    }

    // Every ratio around the largest, each with a base it divides (1 kHz
    // at that ratio): a ratio is refused exactly when it is no multiple of 8
    // or above the largest, and the lowest rate the text names is accepted.
    for (uint32_t ratio = 1'299'960; ratio <= 1'300'040; ++ratio) {
        SCOPED_TRACE(ratio);
        const double base = 1000.0 * ratio;
        const std::string refusal = apply(base, 1000);
        if (ratio % 8 == 0 && ratio <= 1'300'000) {
            EXPECT_EQ(refusal, "");
            continue;
        }
        const std::string prefix = fmt::format(
            "The requested MSO analog sample rate of 1000 Hz maps to the unsupported downsample ratio {}. Supported "
            "rates divide the device's base rate of {} Hz by 1, 2, 4, 6, or a multiple of 8 no larger than 1300000 "
            "(the lowest rate is ",
            ratio, static_cast<uint64_t>(base));
        ASSERT_EQ(refusal.substr(0, prefix.size()), prefix);
        const std::string lowest = refusal.substr(prefix.size(), refusal.find(' ', prefix.size()) - prefix.size());
        EXPECT_EQ(refusal.substr(prefix.size() + lowest.size()), " Hz).");
        EXPECT_EQ(apply(base, static_cast<uint32_t>(std::stoul(lowest))), "") << lowest;
        EXPECT_NE(apply(base, static_cast<uint32_t>(std::stoul(lowest)) - 1), "") << lowest;
    }
}

// The trigger window after the sample-rate rule, each time rounded to the
// nearest sample: the shortest window at the rate (1 sample with statistics,
// which the instrument pads to 256, else the FPGA's 8) and the longest pass;
// one sample fewer or more is refused with the request's field names and the
// bound, also for times beyond any count.
TEST(MsoSampleRateRuleTest, TriggerWindowsOutsideTheDevicesAreRefusedInTheRequestsWords)
{
    const MsoDeviceConstants constants = GetMsoDeviceConstants(kFourChannels);
    const auto check = [&](uint32_t rate, double pre, double post) {
        Configuration configuration;
        configuration.mScopeConfiguration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
        configuration.mAnalogSampleRate = rate;
        configuration.mAnalogTrigger = MsoAnalogTriggerSettings{0, 0.5, 0.1, ScopeEdgeType::Rising, pre, post};
        EXPECT_TRUE(ApplyMsoSampleRate(configuration, kBaseRate, std::nullopt).HasValue());
        const auto checked = CheckMsoTriggerWindow(configuration, constants);
        return checked.HasValue() ? std::string() : checked.Error().mMessage;
    };
    const auto fewer = [](const char* pre, const char* post, int samples, uint32_t rate, const char* least) {
        return fmt::format("The MSO trigger window of pre_trigger_seconds {} and post_trigger_seconds {} holds {} "
                           "samples at {} Hz; it needs at least {}, each time counted to the nearest sample.",
                           pre, post, samples, rate, least);
    };
    const std::string longerAt25MHz = "samples (41.94238464 s) this device records around a trigger at 25000000 Hz.";
    struct Case {
        const char* mName;
        uint32_t mRate;
        double mPre;
        double mPost;
        std::string mRefusal;  // empty: accepted
    };
    const Case cases[] = {
        {"nothing at 25 MHz", 25'000'000, 0.0, 0.0, fewer("0", "0", 0, 25'000'000, "1 (4e-08 s) at that rate")},
        {"1 ns after at 25 MHz", 25'000'000, 0.0, 1e-9, fewer("0", "1e-09", 0, 25'000'000, "1 (4e-08 s) at that rate")},
        {"1 ns before at 25 MHz", 25'000'000, 1e-9, 0.0, fewer("1e-09", "0", 0, 25'000'000, "1 (4e-08 s) at that rate")},
        {"one sample at 25 MHz", 25'000'000, 0.0, 4e-8, ""},
        {"nothing at 1 MHz", 1'000'000, 0.0, 0.0, fewer("0", "0", 0, 1'000'000, "8 (8e-06 s) at that rate")},
        {"7 samples at 1 MHz", 1'000'000, 3e-6, 4e-6, fewer("3e-06", "4e-06", 7, 1'000'000, "8 (8e-06 s) at that rate")},
        {"8 samples at 1 MHz", 1'000'000, 4e-6, 4e-6, ""},
        {"8 samples before at 1 MHz", 1'000'000, 8e-6, 0.0, ""},
        {"the longest at 25 MHz", 25'000'000, 20.0, 21.94238464, ""},
        {"one sample more at 25 MHz", 25'000'000, 20.0, 21.94238468,
         "The MSO trigger window of pre_trigger_seconds 20 and post_trigger_seconds 21.94238468 holds more than the "
         "1048559616 " + longerAt25MHz},
        {"beyond any count", 25'000'000, 1e300, 1e300,
         "The MSO trigger window of pre_trigger_seconds 1e+300 and post_trigger_seconds 1e+300 holds more than the "
         "1048559616 " + longerAt25MHz},
        {"beyond any count after", 25'000'000, 0.001, 1e300,
         "The MSO trigger window of pre_trigger_seconds 0.001 and post_trigger_seconds 1e+300 holds more than the "
         "1048559616 " + longerAt25MHz},
        {"the longest at 1250 Hz, where the masks bind", 1250, 87959.9296, 0.0, ""},
        {"one sample more at 1250 Hz", 1250, 87959.9304, 0.0,
         "The MSO trigger window of pre_trigger_seconds 87959.9304 and post_trigger_seconds 0 holds more than the "
         "109949912 samples (87959.9296 s) this device records around a trigger at 1250 Hz."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(check(c.mRate, c.mPre, c.mPost), c.mRefusal);
    }

    // Without an analog trigger there is no window: the continuous one passes.
    Configuration free;
    free.mScopeConfiguration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    free.mAnalogSampleRate = 1'000'000;
    ASSERT_TRUE(ApplyMsoSampleRate(free, kBaseRate, 25'000'000U).HasValue());
    EXPECT_TRUE(CheckMsoTriggerWindow(free, constants).HasValue());
}

bool HasData(DataCollectionManager& collections, const std::string& id)
{
    const auto state = collections.GetState();
    const auto found = state.mDataIntervals.find(DataId(id));
    return found != state.mDataIntervals.end() &&
           found->second.mGraphInterval.mBegin < found->second.mGraphInterval.mEnd;
}

bool AllChannelsOff(const DigitalProbeConfiguration& configuration)
{
    return std::none_of(configuration.mChannelConfigurations.begin(), configuration.mChannelConfigurations.end(),
                        [](const DigitalProbeChannelConfiguration& c) { return c.mEnable; });
}

// Waits until the probe has applied a configuration with every channel off.
bool ProbeSwitchesOff(const MsoLogicAnalyzerInstrument& probe)
{
    return WaitUntil([&] {
        const auto applied = probe.GetAppliedConfiguration();
        return applied && AllChannelsOff(std::get<DigitalProbeConfiguration>(applied->mConfiguration));
    });
}

bool AllChannelsOff(const OscilloscopeConfiguration& configuration)
{
    return std::none_of(configuration.mChannelConfigurations.begin(), configuration.mChannelConfigurations.end(),
                        [](const OscilloscopeChannelConfiguration& c) {
                            return c.mAnalogSettings.mEnabled || c.mDigitalSettings.mEnabled;
                        });
}

// Pushes a trigger without a waveform and returns the waveform state it was
// stored with.
Graph::TriggerWaveform PushDigitalTrigger(Sink& sink)
{
    const auto id = sink.mTriggers->PushTrigger(Graph::TriggerSourceGeneration{0}, GraphTime::Now(),
                                                Graph::TriggerSourceType::Digital, true, std::nullopt);
    EXPECT_TRUE(id.has_value());
    auto reader = sink.mTriggers->GetTriggerDataCollection()->GetReader();
    const auto found = id ? reader.FindById(*id) : reader.End();
    if (found == reader.End()) {
        ADD_FAILURE() << "the trigger was not stored";
        return {};
    }
    return (*found)->mWaveform;
}

// The call id of the oscilloscope's newest configuration.
uint64_t LatestCallId(MsoOscilloscopeInstrument& scope)
{
    const auto [id, configuration, hardware] = scope.GetLatestConfiguration();
    const auto found = scope.FindConfigurationState(id);
    EXPECT_EQ(found.mResult, MsoOscilloscopeInstrument::ConfigurationLookup::Result::Found);
    return found.mState ? found.mState->mCallId : 0;
}

// An analog-trigger capture through the session: scope channels 0 and 1
// record waveforms, channel 0 its digital signal, the probe on port 2 two
// channels. The capture completes on its waveform's trigger, every channel
// holds data, and the waveform recorded on two channels has one trigger.
TEST_F(AppMsoCaptureTest, AnalogTriggerCaptureRecordsEveryChannelWithOneTriggerPerWaveform)
{
    constexpr uint64_t kNumber = 3200001;
    auto device = AddMso(kNumber);
    ASSERT_NE(device, nullptr);
    const uint8_t probeId = device->AddFakeInstrument(2, MsoInstrumentType::DigitalProbe);
    auto scope = ScopeOf(*device);
    for (int channel : {0, 1}) {
        scope->SetChannelSimulatorConfiguration(channel, {std::filesystem::path("default.csv")});
    }

    Configuration configuration;
    auto& channels = configuration.mScopeConfiguration.mChannelConfigurations;
    channels[0].mAnalogSettings.mEnabled = true;
    channels[0].mDigitalSettings.mEnabled = true;
    channels[1].mAnalogSettings.mEnabled = true;
    configuration.mAnalogSampleRate = 100'000'000;
    configuration.mAnalogTrigger = MsoAnalogTriggerSettings{0, 0.0, 0.05, ScopeEdgeType::Rising, 1e-5, 1e-5};
    configuration.mDigitalProbes = {Probe(2, {0, 2})};

    auto [id, wait] = mApp.Run([&](App::Context& context) {
        const SessionId session = context.CreateSession().Value();
        Session& s = *context.FindSession(session);
        EXPECT_TRUE(s.GetCaptureSystem()->AddDevice(kNumber).HasValue());
        EXPECT_TRUE(SourceOf(context, session, kNumber).Configure(configuration).HasValue());
        CaptureConfiguration capture;
        // A keep window wide enough for the digital streams, which may
        // start after the scope's trigger.
        capture.mCaptureMode = MsoTriggerCaptureMode{std::nullopt, 0.5, 0.2};
        const Outcome started = s.Start(capture);
        EXPECT_TRUE(started.HasValue()) << started.Error().mMessage;
        return std::make_pair(session, s.RegisterWait());
    });
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Outcome outcome = wait.get();
    ASSERT_TRUE(outcome.HasValue()) << outcome.Error().mMessage;

    const MsoInstrumentDataSources scopeNames = scope->GetDataSources();
    const MsoInstrumentDataSources probeNames = device->GetInstrument(probeId)->GetDataSources();
    mApp.Run([&](App::Context& context) {
        Session& s = *context.FindSession(id);
        EXPECT_EQ(s.LastStopReason(), StopReason::Completed);
        ASSERT_TRUE(s.TriggerTime().has_value());
        const std::vector<DataSourceDescription> expected = {
            {DataId(scopeNames.digitalDataSources[0]), DataSourceType::Digital},
            {DataId(scopeNames.waveformDataSources[0]), DataSourceType::Analog},
            {DataId(scopeNames.waveformDataSources[1]), DataSourceType::Analog},
            {DataId(probeNames.digitalDataSources[0]), DataSourceType::Digital},
            {DataId(probeNames.digitalDataSources[2]), DataSourceType::Digital},
        };
        EXPECT_EQ(std::vector<DataSourceDescription>(s.DataSources().begin(), s.DataSources().end()), expected);
        for (const DataSourceDescription& source : expected) {
            SCOPED_TRACE(source.mDataId.mValue);
            EXPECT_TRUE(HasData(s.DataCollections(), source.mDataId.mValue));
            if (source.mType == DataSourceType::Digital) {
                EXPECT_TRUE(s.DataCollections().FindOrCreate_Digital(source.mDataId)->IsDone());
            }
        }

        // The waveform on two channels has one trigger, recorded with it.
        auto triggers = s.DataCollections().GetTriggerDataCollection()->GetReader();
        ASSERT_EQ(triggers.Size(), 1u);
        const Graph::TriggerData& trigger = **triggers.Begin();
        EXPECT_TRUE(trigger.mIsReal);
        EXPECT_EQ(trigger.mSourceType, Graph::TriggerSourceType::Oscilloscope);
        EXPECT_TRUE(std::holds_alternative<Graph::Waveform_DataAvailable>(trigger.mWaveform));
        EXPECT_EQ(trigger.mTime, *s.TriggerTime());

        const auto* metadata = std::get_if<MsoCaptureSourceMetadata>(&s.GetSourceMetadata());
        ASSERT_NE(metadata, nullptr);
        ASSERT_EQ(metadata->mProbes.size(), 1u);
        EXPECT_EQ(metadata->mProbes[0].mPort, 2);
        EXPECT_EQ(metadata->mProbes[0].mInstrumentId, probeId);
        EXPECT_EQ(metadata->mProbes[0].mConfiguration, configuration.mDigitalProbes[0].mProbe);
        EXPECT_EQ(metadata->mDeviceMetadata, device->GetDeviceMetadata());
        const OscilloscopeConfiguration& sent = metadata->mOscilloscopeConfiguration;
        EXPECT_EQ(sent.mAnalogSamplingConfiguration.mDownsampleRatio, 16u);
        EXPECT_EQ(sent.mAnalogSamplingConfiguration.mPreTriggerIndex, -1000);
        EXPECT_EQ(sent.mTriggerConfiguration.mMode, TriggerConfiguration::TriggerMode::OneShot);
    });
}

// Full captures through the session whose scope digital streams come a
// slice ahead of their waveforms: a trigger window of analog and digital 0
// and 1 at 200 MHz into 1 MB, and a timed capture of analog and digital 0
// to 3 at 1 MHz into 4 MB, each twice in one session. Each ends full
// holding at least 0.9 of its buffer, every channel ending together: the
// digital data past where the waveforms passed the buffer is trimmed there,
// and takes no room of it. Once, the waveforms were cut as if it stayed,
// and the window held 0.35 to 0.41 of its buffer.
TEST_F(AppMsoCaptureTest, AFullCaptureHoldsItsBufferBesideDigitalDataAheadOfItsWaveforms)
{
    constexpr uint64_t kNumber = 3200005;
    auto device = AddMso(kNumber);
    ASSERT_NE(device, nullptr);
    auto scope = ScopeOf(*device);
    const MsoInstrumentDataSources names = scope->GetDataSources();
    struct Case {
        const char* mWhat;
        uint32_t mRate;
        int mChannels;
        CaptureMode mMode;
        uint64_t mBuffer;
    };
    const Case cases[] = {
        {"a trigger window", 200'000'000, 2, MsoTriggerCaptureMode{std::nullopt, 0.005, 0.2}, 1u << 20},
        {"a timed capture", 1'000'000, 4, TimedCaptureMode{5.0}, 4u << 20},
    };
    for (const Case& c : cases) {
        Configuration configuration;
        auto& channels = configuration.mScopeConfiguration.mChannelConfigurations;
        for (int channel = 0; channel < c.mChannels; ++channel) {
            scope->SetChannelSimulatorConfiguration(channel, {std::filesystem::path("default.csv")});
            channels[channel].mAnalogSettings.mEnabled = true;
            channels[channel].mDigitalSettings.mEnabled = true;
        }
        configuration.mAnalogSampleRate = c.mRate;
        if (std::holds_alternative<MsoTriggerCaptureMode>(c.mMode)) {
            configuration.mAnalogTrigger = MsoAnalogTriggerSettings{0, 0.0, 0.05, ScopeEdgeType::Rising, 0.005, 0.2};
        }
        const SessionId id = mApp.Run([&](App::Context& context) {
            const SessionId session = context.CreateSession().Value();
            EXPECT_TRUE(context.FindSession(session)->GetCaptureSystem()->AddDevice(kNumber).HasValue());
            EXPECT_TRUE(SourceOf(context, session, kNumber).Configure(configuration).HasValue());
            return session;
        });
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(testing::Message() << c.mWhat << ", round " << round);
            auto wait = mApp.Run([&](App::Context& context) {
                Session& s = *context.FindSession(id);
                const Outcome started = s.Start({c.mMode, c.mBuffer, 0.0});
                EXPECT_TRUE(started.HasValue()) << started.Error().mMessage;
                return s.RegisterWait();
            });
            ASSERT_EQ(wait.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            const Outcome outcome = wait.get();
            ASSERT_FALSE(outcome.HasValue());
            EXPECT_EQ(outcome.Error().mType, CaptureError::kOutOfMemory);
            mApp.Run([&](App::Context& context) {
                Session& s = *context.FindSession(id);
                DataCollectionManager& collections = s.DataCollections();
                const uint64_t held = collections.CapacityUsed();
                // The cut keeps up to a group of samples of every waveform
                // and two chunks of every digital channel more.
                const uint64_t slack = static_cast<uint64_t>(c.mChannels) *
                                       (MsoWaveformStoredBytes(256) + 2 * Graph::DigitalDataCollection2::kMaxChunkBytes);
                EXPECT_GE(static_cast<double>(held), 0.9 * static_cast<double>(c.mBuffer)) << held;
                EXPECT_LE(held, c.mBuffer + slack);
                const auto state = collections.GetState();
                std::optional<GraphTime> waveformEnd;
                for (int channel = 0; channel < c.mChannels; ++channel) {
                    const auto waveform = state.mDataIntervals.find(DataId(names.waveformDataSources[channel]));
                    const auto digital = state.mDataIntervals.find(DataId(names.digitalDataSources[channel]));
                    ASSERT_NE(waveform, state.mDataIntervals.end());
                    ASSERT_NE(digital, state.mDataIntervals.end());
                    const GraphTime end = waveform->second.mGraphInterval.mEnd;
                    if (!waveformEnd) {
                        waveformEnd = end;
                    }
                    EXPECT_NEAR(end - *waveformEnd, 0.0, 2.0 / c.mRate) << channel;
                    EXPECT_NEAR(digital->second.mGraphInterval.mEnd - *waveformEnd, 0.0, 1e-3) << channel;
                }
            });
        }
    }
}

// Only an analog trigger capture takes its trigger from the oscilloscope. In
// a digital trigger capture the scope runs continuously beside the probe and
// triggers on every crossing of its signal; reporting those would end the
// capture although the digital trigger (here a 1 ms pulse that the probe's
// pattern never has) cannot occur. The waveforms still get their triggers
// in the registry either way.
TEST_F(AppMsoCaptureTest, OnlyAnAnalogTriggerCaptureReportsTheScopesTriggers)
{
    constexpr uint64_t kNumber = 3200002;
    auto device = AddMso(kNumber);
    ASSERT_NE(device, nullptr);
    (void)device->AddFakeInstrument(2, MsoInstrumentType::DigitalProbe);
    auto scope = ScopeOf(*device);
    scope->SetChannelSimulatorConfiguration(0, {std::filesystem::path("default.csv")});

    Configuration base;
    base.mScopeConfiguration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    base.mAnalogSampleRate = 25'000'000;
    base.mDigitalProbes = {Probe(2, {0})};
    Configuration analog = base;
    analog.mAnalogTrigger = MsoAnalogTriggerSettings{0, 0.5, 0.1, ScopeEdgeType::Rising, 1e-3, 1e-2};
    Configuration digital = base;
    digital.mDigitalTrigger = MsoDigitalTriggerSettings{
        MsoDigitalChannelRef{2, true, 0},
        MsoDigitalPulseCondition{DigitalTriggerType_Pulse::DigitalPulseType::PositivePulse, 1e-3, std::nullopt},
        {}};
    const struct {
        const char* mName;
        Configuration mConfiguration;
        bool mReported;
    } cases[] = {{"analog trigger", analog, true}, {"digital trigger", digital, false},
                 {"digital trigger again", digital, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        const SessionId id = Hold(kNumber, c.mConfiguration);
        Sink* sink = nullptr;
        const auto started = StartHeld(id, sink);
        ASSERT_TRUE(started.HasValue()) << started.Error().mMessage;
        // A waveform's trigger is reported, if at all, in the delivery that
        // completes it, before the next waveform's trigger is pushed.
        const std::size_t waveforms = c.mReported ? 1 : 2;
        EXPECT_TRUE(WaitUntil(
            [&] { return sink->mTriggers->GetTriggerDataCollection()->GetReader().Size() >= waveforms; }));
        if (c.mReported) {
            EXPECT_TRUE(WaitUntil([&] {
                std::lock_guard lock(sink->mMutex);
                return !sink->mTriggerTimes.empty();
            }));
        }
        ASSERT_TRUE(StopHeld(id).HasValue());
        {
            std::lock_guard lock(sink->mMutex);
            EXPECT_EQ(sink->mTriggerTimes.size(), c.mReported ? 1u : 0u);
        }
        ASSERT_TRUE(mApp.Run([&](App::Context& context) { return context.CloseSession(id); }).HasValue());
    }
}

// Start, stop and start again send the oscilloscope call ids 1, 2 and 3;
// data reaches the collections; instrument errors and the removal of a
// prepared probe reach the error callback, an unprepared probe's removal
// does not.
TEST_F(AppMsoCaptureTest, RestartsCountCallIdsAndReportErrorsAndRemovedProbes)
{
    constexpr uint64_t kNumber = 3300001;
    auto device = AddMso(kNumber);
    ASSERT_NE(device, nullptr);
    const uint8_t prepared = device->AddFakeInstrument(2, MsoInstrumentType::DigitalProbe);
    const uint8_t other = device->AddFakeInstrument(4, MsoInstrumentType::DigitalProbe);
    auto scope = ScopeOf(*device);
    auto probe = std::dynamic_pointer_cast<MsoLogicAnalyzerInstrument>(device->GetInstrument(prepared));

    Configuration configuration = ScopeDigitalOnly(0);
    configuration.mDigitalProbes = {Probe(2, {1})};
    const SessionId id = Hold(kNumber, configuration);
    const std::string scopeChannel = scope->GetDataSources().digitalDataSources[0];
    const std::string probeChannel = probe->GetDataSources().digitalDataSources[1];

    Sink* first = nullptr;
    ASSERT_TRUE(StartHeld(id, first).HasValue());
    EXPECT_EQ(LatestCallId(*scope), 1u);
    EXPECT_TRUE(WaitUntil([&] { return HasData(*first->mCollections, scopeChannel) && HasData(*first->mCollections, probeChannel); }));
    EXPECT_GT(first->mSignals.load(), 0);
    ASSERT_TRUE(StopHeld(id).HasValue());
    EXPECT_EQ(LatestCallId(*scope), 2u);
    EXPECT_TRUE(AllChannelsOff(std::get<DigitalProbeConfiguration>(probe->GetConfiguration())));
    EXPECT_TRUE(first->mCollections->FindOrCreate_Digital(DataId(probeChannel))->IsDone());
    EXPECT_TRUE(first->mCollections->FindOrCreate_Digital(DataId(scopeChannel))->IsDone());
    // The simulated probe starts a new stream only once it has applied the
    // switch-off; a newer configuration queued first would replace it.
    ASSERT_TRUE(ProbeSwitchesOff(*probe));

    Sink* second = nullptr;
    ASSERT_TRUE(StartHeld(id, second).HasValue());
    EXPECT_EQ(LatestCallId(*scope), 3u);
    EXPECT_FALSE(AllChannelsOff(std::get<DigitalProbeConfiguration>(probe->GetConfiguration())));
    EXPECT_TRUE(WaitUntil([&] { return HasData(*second->mCollections, probeChannel); }));

    probe->ReportError(MsoInstrumentError{MsoInstrumentErrorType::Unknown, "the probe broke"});
    device->RemoveFakeInstrument(other);
    device->RemoveFakeInstrument(prepared);
    EXPECT_TRUE(WaitUntil([&] { return second->Errors().size() >= 2; }));
    EXPECT_EQ(second->Errors(), (std::vector<std::string>{"the probe broke",
                                                          "Configured MSO digital probe on port 1 was disconnected."}));
    ASSERT_TRUE(StopHeld(id).HasValue());
    EXPECT_EQ(LatestCallId(*scope), 4u);
    EXPECT_TRUE(first->Errors().empty());
}

// A simulated device steps every 100 ms; before a manual capture stops, it
// hands out what its scope and probes sampled since their last step, so
// every channel of the capture reaches the stop: its analog and digital
// channels and the probe's end within a millisecond before it, however the
// stop falls between steps. A machine too slow for its last steps (a loaded
// sanitizer build) ends them where they got to, which the source answers:
// every channel reaches that at least.
TEST_F(AppMsoCaptureTest, AStopOnASimulatedDeviceHandsOutEverySampleUpToIt)
{
    constexpr uint64_t kNumber = 3300003;
    auto device = AddMso(kNumber);
    ASSERT_NE(device, nullptr);
    const uint8_t probeId = device->AddFakeInstrument(2, MsoInstrumentType::DigitalProbe);
    auto scope = ScopeOf(*device);
    scope->SetChannelSimulatorConfiguration(0, {std::filesystem::path("default.csv")});
    auto probe = std::dynamic_pointer_cast<MsoLogicAnalyzerInstrument>(device->GetInstrument(probeId));

    Configuration configuration = ScopeDigitalOnly(1);
    configuration.mScopeConfiguration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    configuration.mAnalogSampleRate = 1'000'000;
    configuration.mDigitalProbes = {Probe(2, {0, 3})};
    const SessionId id = Hold(kNumber, configuration);
    const std::string analog = scope->GetDataSources().waveformDataSources[0];
    const std::vector<std::string> digital = {scope->GetDataSources().digitalDataSources[1],
                                              probe->GetDataSources().digitalDataSources[0],
                                              probe->GetDataSources().digitalDataSources[3]};
    for (const int milliseconds : {50, 120, 75, 230, 160}) {
        SCOPED_TRACE(milliseconds);
        Sink* sink = nullptr;
        ASSERT_TRUE(StartHeld(id, sink).HasValue());
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        GraphTime stopped = GraphTime::Now();
        // As a session stops a manual capture on request.
        std::optional<GraphTime> reached;
        ASSERT_TRUE(mApp.Run([&](App::Context& context) {
                           CaptureSystem& system = *context.FindSession(id)->GetCaptureSystem();
                           reached = system.TakeLastSamples(std::nullopt);
                           return system.Stop();
                       }).HasValue());
        const GraphTime after = GraphTime::Now();
        ASSERT_TRUE(reached.has_value());
        EXPECT_LE(*reached - after, 1e-9);
        if (*reached < stopped) {
            stopped = *reached;
        }

        auto waveforms = sink->mCollections->FindOrCreate_Waveform(DataId(analog))->GetReader();
        ASSERT_FALSE(waveforms.ChunkBegin() == waveforms.ChunkEnd()) << "no analog";
        const GraphTime analogEnd = (waveforms.ChunkEnd() - 1)->GetGraphInterval().mEnd;
        EXPECT_GE(analogEnd - stopped, -1e-3);
        EXPECT_LE(analogEnd - after, 1e-9);
        for (const std::string& channel : digital) {
            SCOPED_TRACE(channel);
            const auto reader = sink->mCollections->FindOrCreate_Digital(DataId(channel))->GetReader();
            ASSERT_TRUE(reader.GetSamplingConfiguration().has_value()) << "no samples";
            EXPECT_GE(reader.GetGraphInterval().mEnd - stopped, -1e-3);
            EXPECT_LE(reader.GetGraphInterval().mEnd - after, 1e-9);
        }
        // The next start must find the probe's switch-off applied.
        ASSERT_TRUE(ProbeSwitchesOff(*probe));
    }
}

// A stop lands anywhere in a simulation step, which hands out its slices to
// every channel at once: with its last samples or without, every analog
// channel of the capture ends at the same sample and every probe channel
// too; with them, no channel ends before the time the source reports. In the
// first two attempts the stop comes while a callback after the capture's
// holds a step in the middle of its waveforms' delivery.
TEST_F(AppMsoCaptureTest, AStopDuringAStepEndsEveryChannelOfAnInstrumentTogether)
{
    constexpr uint64_t kNumber = 3300004;
    auto device = AddMso(kNumber);
    ASSERT_NE(device, nullptr);
    const uint8_t probeId = device->AddFakeInstrument(2, MsoInstrumentType::DigitalProbe);
    auto scope = ScopeOf(*device);
    auto probe = std::dynamic_pointer_cast<MsoLogicAnalyzerInstrument>(device->GetInstrument(probeId));

    Configuration configuration;
    for (int channel = 0; channel < 4; ++channel) {
        scope->SetChannelSimulatorConfiguration(channel, {std::filesystem::path("default.csv")});
        configuration.mScopeConfiguration.mChannelConfigurations[static_cast<size_t>(channel)]
            .mAnalogSettings.mEnabled = true;
    }
    configuration.mAnalogSampleRate = 25'000'000;
    configuration.mDigitalProbes = {Probe(2, {0, 1, 2, 3})};
    const SessionId id = Hold(kNumber, configuration);
    const MsoInstrumentDataSources scopeNames = scope->GetDataSources();
    const MsoInstrumentDataSources probeNames = probe->GetDataSources();

    for (int attempt = 0; attempt < 8; ++attempt) {
        const bool lastSamples = attempt % 2 == 0;
        SCOPED_TRACE(testing::Message() << "attempt " << attempt << (lastSamples ? ", last samples" : ""));
        Sink* sink = nullptr;
        ASSERT_TRUE(StartHeld(id, sink).HasValue());
        std::mutex gate;
        std::condition_variable changed;
        bool armed = attempt < 2;
        bool holding = false;
        bool released = false;
        const Graph::RegistrationHandle blocker =
            scope->RegisterWaveformCallback([&](std::shared_ptr<Graph::VectorRawWaveformData>) {
                std::unique_lock lock(gate);
                if (!std::exchange(armed, false)) {
                    return;
                }
                holding = true;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(130 + 37 * attempt));
        if (attempt < 2) {
            std::unique_lock lock(gate);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return holding; }));
        }
        std::optional<GraphTime> reached;
        auto stopped = std::async(std::launch::async, [&] {
            return mApp.Run([&](App::Context& context) {
                CaptureSystem& system = *context.FindSession(id)->GetCaptureSystem();
                if (lastSamples) {
                    reached = system.TakeLastSamples(std::nullopt);
                }
                return system.Stop();
            });
        });
        if (attempt < 2) {
            // The stop begins while the step is held.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard lock(gate);
            released = true;
            changed.notify_all();
        }
        ASSERT_TRUE(stopped.get().HasValue());

        // Every channel of an instrument holds the same: nothing (a stop
        // without last samples before the first slice, on a slow machine)
        // or samples up to one end.
        std::vector<std::optional<GraphTime>> analogEnds;
        for (const std::string& name : scopeNames.waveformDataSources) {
            auto reader = sink->mCollections->FindOrCreate_Waveform(DataId(name))->GetReader();
            analogEnds.push_back(reader.ChunkBegin() == reader.ChunkEnd()
                                     ? std::nullopt
                                     : std::optional((reader.ChunkEnd() - 1)->GetGraphInterval().mEnd));
        }
        std::vector<std::optional<GraphTime>> probeEnds;
        for (const std::string& name : probeNames.digitalDataSources) {
            const auto reader = sink->mCollections->FindOrCreate_Digital(DataId(name))->GetReader();
            probeEnds.push_back(reader.GetSamplingConfiguration() ? std::optional(reader.GetGraphInterval().mEnd)
                                                                  : std::nullopt);
        }
        for (const std::optional<GraphTime>& end : analogEnds) {
            EXPECT_EQ(end, analogEnds.front());
        }
        for (const std::optional<GraphTime>& end : probeEnds) {
            EXPECT_EQ(end, probeEnds.front());
        }
        if (lastSamples) {
            ASSERT_TRUE(reached.has_value());
            ASSERT_TRUE(analogEnds.front().has_value()) << "the last samples hold analog";
            ASSERT_TRUE(probeEnds.front().has_value()) << "the last samples hold the probe's";
            EXPECT_LE(*reached - *analogEnds.front(), 1e-9);
            EXPECT_LE(*reached - *probeEnds.front(), 1e-9);
        }
        ASSERT_TRUE(ProbeSwitchesOff(*probe));
        // A sanitizer build has little address space for the collections of
        // eight captures of four 25 MHz channels.
        sink->mTriggers.reset();
        sink->mCollections.reset();
    }
}

// A delivery the collection refuses (here: a channel trimmed from the end
// while recording) ends the capture with an error instead of the device's
// thread; the next start records again.
TEST_F(AppMsoCaptureTest, AFailedDeliveryIsReportedOnceAndTheNextStartRecords)
{
    constexpr uint64_t kNumber = 3300002;
    auto device = AddMso(kNumber);
    ASSERT_NE(device, nullptr);
    const uint8_t probeId = device->AddFakeInstrument(2, MsoInstrumentType::DigitalProbe);
    auto scope = ScopeOf(*device);
    auto probe = std::dynamic_pointer_cast<MsoLogicAnalyzerInstrument>(device->GetInstrument(probeId));

    Configuration configuration = ScopeDigitalOnly(0);
    configuration.mDigitalProbes = {Probe(2, {1})};
    const SessionId id = Hold(kNumber, configuration);
    const std::string scopeChannel = scope->GetDataSources().digitalDataSources[0];
    const std::string probeChannel = probe->GetDataSources().digitalDataSources[1];

    Sink* first = nullptr;
    ASSERT_TRUE(StartHeld(id, first).HasValue());
    ASSERT_TRUE(WaitUntil([&] { return HasData(*first->mCollections, scopeChannel); }));
    first->mCollections->FindOrCreate_Digital(DataId(scopeChannel))->ReleaseAtAndAfterThisSampleNumber(0);
    ASSERT_TRUE(WaitUntil([&] { return !first->Errors().empty(); }));
    ASSERT_TRUE(StopHeld(id).HasValue());
    EXPECT_EQ(first->Errors(), (std::vector<std::string>{
                                   "Could not record the MSO oscilloscope digital data: cannot write to a collection "
                                   "once deletion has occurred from the end"}));
    // A restart before the probe applied the switch-off would replace it,
    // and the probe would start no new stream.
    ASSERT_TRUE(ProbeSwitchesOff(*probe));

    Sink* second = nullptr;
    ASSERT_TRUE(StartHeld(id, second).HasValue());
    EXPECT_TRUE(WaitUntil([&] {
        return HasData(*second->mCollections, scopeChannel) && HasData(*second->mCollections, probeChannel);
    }));
    ASSERT_TRUE(StopHeld(id).HasValue());
    EXPECT_TRUE(second->Errors().empty());
}

// A scope that never reports its configuration applied: Start gives up after
// the time-out (waited for by the injected wait, not for real), switches the
// probe and the scope off again and leaves no trigger callback behind; Stop
// then has nothing to do. A Stop that times out still switches the probe off.
TEST_F(AppMsoCaptureTest, ScopeTimeOutsSwitchTheInstrumentsOff)
{
    constexpr uint64_t kNumber = 3400001;
    auto device = AddMso(kNumber);
    ASSERT_NE(device, nullptr);
    const uint8_t probeId = device->AddFakeInstrument(2, MsoInstrumentType::DigitalProbe);
    auto scope = ScopeOf(*device);
    auto probe = std::dynamic_pointer_cast<MsoLogicAnalyzerInstrument>(device->GetInstrument(probeId));

    Configuration configuration;
    configuration.mScopeConfiguration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    configuration.mAnalogSampleRate = 100'000'000;
    configuration.mAnalogTrigger = MsoAnalogTriggerSettings{0, 0.0, 0.05, ScopeEdgeType::Rising, 1e-5, 1e-5};
    configuration.mDigitalProbes = {Probe(2, {0})};

    std::atomic<int> waits{0};
    std::vector<std::chrono::seconds> timeouts;
    // The first `applied` waits succeed, later ones time out.
    std::atomic<int> applied{0};
    const SessionId id = Hold(kNumber, configuration, [&](MsoCaptureSource& source) {
        source.SetScopeWait([&](std::future<bool>& future, std::chrono::seconds timeout) {
            timeouts.push_back(timeout);
            if (waits++ < applied.load()) {
                return future.get();
            }
            return false;
        });
    });

    Sink* failed = nullptr;
    const auto started = StartHeld(id, failed);
    ASSERT_FALSE(started.HasValue());
    EXPECT_EQ(started.Error(),
              (CaptureError{CaptureError::kDeviceError, "Timed out applying the MSO oscilloscope configuration."}));
    EXPECT_TRUE(AllChannelsOff(std::get<DigitalProbeConfiguration>(probe->GetConfiguration())));
    EXPECT_TRUE(AllChannelsOff(std::get<1>(scope->GetLatestConfiguration())));
    // Without the source's callback a trigger without a waveform is stored
    // at once as one whose waveform could not be requested.
    EXPECT_TRUE(std::holds_alternative<Graph::Waveform_UnableToRequest>(PushDigitalTrigger(*failed)));
    ASSERT_TRUE(StopHeld(id).HasValue());

    applied = waits.load() + 1;
    Sink* running = nullptr;
    ASSERT_TRUE(StartHeld(id, running).HasValue());
    EXPECT_FALSE(AllChannelsOff(std::get<DigitalProbeConfiguration>(probe->GetConfiguration())));
    // The running source asks for the trigger's waveform, which the
    // simulated scope cannot give.
    EXPECT_TRUE(std::holds_alternative<Graph::Waveform_DataUnavailable>(PushDigitalTrigger(*running)));
    const auto stopped = StopHeld(id);
    ASSERT_FALSE(stopped.HasValue());
    EXPECT_EQ(stopped.Error(), (CaptureError{CaptureError::kDeviceError, "Timed out disabling the MSO oscilloscope."}));
    EXPECT_TRUE(AllChannelsOff(std::get<DigitalProbeConfiguration>(probe->GetConfiguration())));
    EXPECT_EQ(timeouts, std::vector<std::chrono::seconds>(timeouts.size(), std::chrono::seconds(15)));
    EXPECT_EQ(timeouts.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<Graph::Waveform_UnableToRequest>(PushDigitalTrigger(*running)));
}

// Digital trigger channels resolve to the recorded data ids, a scope channel
// whose digital signal is not recorded included; a probe port that was not
// prepared, a channel beyond an instrument, a linked channel listed twice and
// one that is the trigger channel are refused before any instrument is
// configured (the trigger search's runner would assert on the last two).
TEST_F(AppMsoCaptureTest, DigitalTriggerChannelsResolveOrAreRefused)
{
    constexpr uint64_t kNumber = 3500001;
    auto device = AddMso(kNumber);
    ASSERT_NE(device, nullptr);
    const uint8_t probeId = device->AddFakeInstrument(2, MsoInstrumentType::DigitalProbe);
    auto scope = ScopeOf(*device);
    auto probe = std::dynamic_pointer_cast<MsoLogicAnalyzerInstrument>(device->GetInstrument(probeId));
    const MsoInstrumentDataSources scopeNames = scope->GetDataSources();
    const MsoInstrumentDataSources probeNames = probe->GetDataSources();

    const MsoDigitalChannelRef unrecordedScope{0, false, 2};
    const MsoDigitalChannelRef probeChannel{2, true, 1};
    struct Case {
        const char* mName;
        MsoDigitalTriggerSettings mTrigger;
        std::optional<std::string> mError;
    };
    const Case cases[] = {
        {"probe port not prepared", {MsoDigitalChannelRef{3, true, 0}, DigitalTriggerType_Edge::DigitalEdgeType::Rising, {}},
         "The MSO digital trigger source is not recorded."},
        {"linked channel 7", {probeChannel, DigitalTriggerType_Edge::DigitalEdgeType::Falling, {{MsoDigitalChannelRef{0, false, 7}, true}}},
         "An MSO digital trigger linked channel is not recorded."},
        // What the trigger runner cannot search for is refused as the Kavro
        // start refuses it.
        {"linked channel twice, high and high",
         {probeChannel, DigitalTriggerType_Edge::DigitalEdgeType::Rising,
          {{MsoDigitalChannelRef{0, false, 0}, true}, {MsoDigitalChannelRef{0, false, 0}, true}}},
         fmt::format("Condition channel DataId({}) is listed more than once", scopeNames.digitalDataSources[0])},
        {"linked channel twice, high and low",
         {MsoDigitalChannelRef{0, false, 0}, DigitalTriggerType_Edge::DigitalEdgeType::Rising,
          {{probeChannel, true}, {probeChannel, false}}},
         fmt::format("Condition channel DataId({}) is listed more than once", probeNames.digitalDataSources[1])},
        {"linked channel is the trigger channel",
         {probeChannel, MsoDigitalPulseCondition{}, {{MsoDigitalChannelRef{0, false, 0}, false}, {probeChannel, true}}},
         "The primary trigger channel cannot also be used as a condition channel"},
        {"unrecorded scope channel resolves",
         {unrecordedScope,
          MsoDigitalPulseCondition{DigitalTriggerType_Pulse::DigitalPulseType::NegativePulse, std::nullopt, 1e-6},
          {{probeChannel, true}, {MsoDigitalChannelRef{0, false, 0}, false}}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        Configuration configuration = ScopeDigitalOnly(0);
        configuration.mDigitalProbes = {Probe(2, {1})};
        configuration.mDigitalTrigger = c.mTrigger;
        const SessionId id = Hold(kNumber, configuration);
        const uint32_t sentBefore = std::get<0>(scope->GetLatestConfiguration());
        Sink* sink = nullptr;
        const auto started = StartHeld(id, sink);
        if (c.mError) {
            ASSERT_FALSE(started.HasValue());
            EXPECT_EQ(started.Error(), (CaptureError{CaptureError::kInvalidRequest, *c.mError}));
            // Refused before any instrument was configured.
            EXPECT_EQ(std::get<0>(scope->GetLatestConfiguration()), sentBefore);
            EXPECT_TRUE(AllChannelsOff(std::get<DigitalProbeConfiguration>(probe->GetConfiguration())));
            EXPECT_TRUE(AllChannelsOff(std::get<1>(scope->GetLatestConfiguration())));
        } else {
            ASSERT_TRUE(started.HasValue()) << started.Error().mMessage;
            ASSERT_TRUE(started.Value().mDigitalTrigger.has_value());
            const DigitalTriggerConfiguration& trigger = *started.Value().mDigitalTrigger;
            EXPECT_TRUE(trigger.mEnabled);
            EXPECT_EQ(trigger.mChannelSource, DataId(scopeNames.digitalDataSources[2]));
            EXPECT_EQ(trigger.mType, DigitalTriggerType(DigitalTriggerType_Pulse{
                                         DigitalTriggerType_Pulse::DigitalPulseType::NegativePulse, std::nullopt, 1e-6}));
            EXPECT_EQ(trigger.mChannelConditions,
                      (std::vector<DigitalTriggerChannelCondition>{{DataId(probeNames.digitalDataSources[1]), true},
                                                                   {DataId(scopeNames.digitalDataSources[0]), false}}));
            EXPECT_EQ(trigger.mMode, DigitalTriggerMode::OneShot);
            EXPECT_EQ(trigger.mHoldoffSeconds, 0.01);
            EXPECT_EQ(trigger.mRealTimeoutSeconds, 1.0);
            EXPECT_EQ(trigger.mAutoTimeoutSeconds, 1.0);
            ASSERT_TRUE(StopHeld(id).HasValue());
        }
        ASSERT_TRUE(mApp.Run([&](App::Context& context) { return context.CloseSession(id); }).HasValue());
    }
}

// Occupied probe ports are listed in port order with their types; port 0 is
// not a probe port.
TEST_F(AppMsoCaptureTest, ListDevicesShowsTheProbePortsWithTheirTypes)
{
    constexpr uint64_t kNumber = 3600001;
    auto device = AddMso(kNumber);
    ASSERT_NE(device, nullptr);
    const std::vector<std::pair<uint8_t, MsoInstrumentType>> expected = {
        {1, MsoInstrumentType::DigitalProbe}, {2, MsoInstrumentType::DiffDigitalProbe},
        {3, MsoInstrumentType::DigitalProbe}, {4, MsoInstrumentType::DiffDigitalProbe},
        {5, MsoInstrumentType::DigitalProbe}};
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
        (void)device->AddFakeInstrument(it->first, it->second);
    }
    const std::vector<DeviceListEntry> entries = mApp.Run([](App::Context& context) { return context.ListDevices(); });
    bool found = false;
    for (const DeviceListEntry& entry : entries) {
        if (entry.mDeviceId.mDeviceId == kNumber) {
            found = true;
            EXPECT_EQ(entry.mProbePorts, expected);
        } else {
            EXPECT_TRUE(entry.mProbePorts.empty());
        }
    }
    EXPECT_TRUE(found);
}

// The probe-port wait returns at once without ports and as soon as the ports
// are occupied; port 6 never is, and only StopWaits ends that wait, as it
// ends the wait for an initializing MSO; after StopWaits every MSO wait
// returns at once.
TEST_F(AppMsoCaptureTest, ProbePortWaitsEndOnThePortsOrOnStopWaits)
{
    constexpr uint64_t kNumber = 3700001;
    auto device = AddMso(kNumber);
    ASSERT_NE(device, nullptr);
    const auto inBackground = [&](std::vector<uint8_t> ports, std::optional<uint64_t> number) {
        return std::async(std::launch::async, [this, ports, number] { mApp.WaitForMsoProbePorts(number, ports); });
    };

    auto none = inBackground({}, kNumber);
    EXPECT_EQ(none.wait_for(Varnel::Testing::kDefaultWaitDeadline), std::future_status::ready);

    auto ports = inBackground({2, 4}, std::nullopt);
    (void)device->AddFakeInstrument(2, MsoInstrumentType::DigitalProbe);
    EXPECT_EQ(ports.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "port 4 is still empty";
    (void)device->AddFakeInstrument(4, MsoInstrumentType::DigitalProbe);
    EXPECT_EQ(ports.wait_for(Varnel::Testing::kDefaultWaitDeadline), std::future_status::ready);

    auto six = inBackground({2, 6}, kNumber);
    EXPECT_EQ(six.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // A ready MSO does not hold the initialization wait, one still
    // initializing does.
    mApp.WaitForMsoInitialization(kNumber);
    (void)AddMso(kFirstStalledNumber + 100);
    auto initializing =
        std::async(std::launch::async, [this] { mApp.WaitForMsoInitialization(kFirstStalledNumber + 100); });
    EXPECT_EQ(initializing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    mApp.StopWaits();
    EXPECT_EQ(initializing.wait_for(Varnel::Testing::kDefaultWaitDeadline), std::future_status::ready);
    EXPECT_EQ(six.wait_for(Varnel::Testing::kDefaultWaitDeadline), std::future_status::ready);
    auto later = inBackground({6}, std::nullopt);
    EXPECT_EQ(later.wait_for(Varnel::Testing::kDefaultWaitDeadline), std::future_status::ready);
    auto initialization = std::async(std::launch::async, [this] { mApp.WaitForMsoInitialization(std::nullopt); });
    EXPECT_EQ(initialization.wait_for(Varnel::Testing::kDefaultWaitDeadline), std::future_status::ready);
}

}  // namespace
} // namespace Varnel::Automation
