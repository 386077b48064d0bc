/*
 * Drives a KavroCaptureSource through configuring, attaching, starting, receiving data and
 * stopping, with no hardware behind it. A scripted device plays the driver: the test pushes
 * buffers and errors into it, the source's callbacks pick them up, and the samples land in the
 * fixture's data collections. Signals and error texts come back through the callbacks passed at
 * start, which may run on other threads. A start succeeds only once the source is configured and
 * its device is ready, and recorded samples are complete only after the stop. The last test covers
 * which devices the factory makes a source for.
 */
#include "capture_sources/kavro_capture_source.h"

#include "capture_sources/capture_source_services.h"

#include "allocators/allocator_provider.h"
#include "devices_manager/devices_manager.h"
#include "digital_data/digital_data_collection2.h"
#include "kavro_interface/logic_analyzer_device.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Automation {
namespace {

// Part of both the device id and the data ids, so channel 3 is found under "77/digital/3".
constexpr uint64_t kSerial = 77;

// A Kavro driver without hardware: the test delivers its buffers and errors
// and decides whether starting or stopping fails.
class ScriptedAnalyzer : public LogicAnalyzerDevice {
public:
    explicit ScriptedAnalyzer(DeviceId id)
        : LogicAnalyzerDevice(id)
    {
    }
    UsbConnectionSpeed GetUsbConnectionSpeed() const override { return UsbConnectionSpeed::USB_HIGH_SPEED; }
    LedType GetLedType() const override { return LedType::None; }
    // Builds the settings from the device's own type, so an analyzer created as another model
    // reports that model's settings.
    DeviceSettings GetDeviceSettings() const override
    {
        return MakeModelDeviceSettings(GetDeviceId().mDeviceType, GetDeviceId(), true, ModelSettingsOptions{});
    }
    void StartSampling(DeviceSettings&) override
    {
        // Throws before counting, so mStarts holds only the starts that succeeded.
        if (mStartFailure) {
            throw std::runtime_error(*mStartFailure);
        }
        ++mStarts;
    }
    void Stop() override
    {
        // Counts before throwing, unlike StartSampling, so a failed stop still shows in mStops.
        ++mStops;
        if (mStopFailure) {
            throw std::runtime_error(*mStopFailure);
        }
    }
    bool SendStartRecordingCommand() override { return true; }
    void HandleReadBuffer(Buffer) override {}
    void StopCallback(UsbDevice::ReadStreamError) override {}

    // Copies the bytes into an array of their own, which the Buffer then shares, so the caller may
    // reuse or destroy its vector at once. NotifyData is called on the caller's thread, which lets
    // a test act as the driver thread.
    void Deliver(const std::vector<uint8_t>& bytes)
    {
        std::shared_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        NotifyData(GetDeviceId(), Buffer{std::move(data), bytes.size()});
    }
    // The error code is fixed; tests tell errors apart by the message alone.
    void Fail(const std::string& message) { NotifyError(GetDeviceId(), KavroError{KavroErrorCode::ReadTimeoutException, message}); }

    using GenericDevice::SetDeviceState;

    // Empty means the call succeeds. Once set, the text is thrown by every later call until the
    // test clears it.
    std::optional<std::string> mStartFailure;
    std::optional<std::string> mStopFailure;
    int mStarts = 0;
    int mStops = 0;
};

class KavroCaptureSourceTest : public ::testing::Test {
protected:
    // Tests begin with a ready device. One that needs another state replaces mDevice or sets the
    // state itself.
    KavroCaptureSourceTest() { mDevice->SetDeviceState(DSReady{}); }

    static std::shared_ptr<DependencyInjector> MakeInjector()
    {
        auto injector = std::make_shared<DependencyInjector>();
        injector->Add(std::make_shared<AllocatorProvider>());
        injector->Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        return injector;
    }

    // Picks the last digital-only rate the model lists; back() requires that there is at least
    // one. Threshold and glitch filters stay unset, so tests that need them add them to the
    // returned copy.
    KavroCaptureSource::Configuration Config() const
    {
        KavroCaptureSource::Configuration config{mDevice->GetDeviceSettings(), std::nullopt, {}, {}};
        std::vector<SampleRateOption> rates;
        config.mDeviceSettings.GetDigitalOnlyPerforamnceOptions(rates);
        config.mDeviceSettings.SetDigitalOnlyPerformanceOption(rates.back());
        return config;
    }

    void AttachConfigured()
    {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(mSource.Configure(Config()).HasValue());
        mSource.Attach(DeviceHandle({}, mDevice, DeviceInstanceId{}));
    }

    Result<StartedCaptureSource, CaptureError> Start()
    {
        // The collections are looked up at each call, so a test that replaces mCollections first
        // sends the next capture to the new ones. The callbacks hold this, so a started capture
        // has to be stopped before the test ends.
        return mSource.Start(CaptureSourceStartContext{
            *mCollections, nullptr,
            [this] {
                ++mSignals;
                // Calling an empty std::function throws, and most tests set no hook.
                if (mOnSignal) {
                    mOnSignal();
                }
            },
            [](GraphTime) {},
            [this](std::string message) {
                // Errors may arrive on a driver thread. The tests read mErrors without the lock,
                // but only after a stop or a failed start.
                std::lock_guard lock(mMutex);
                mErrors.push_back(std::move(message));
            },
            GraphTime()});
    }

    int64_t RecordedSamples(uint32_t channel)
    {
        // A channel that was never written gets a new, empty collection here, so the result is 0
        // rather than a failure.
        auto reader = mCollections->FindOrCreate_Digital(DataId(fmt::format("{}/digital/{}", kSerial, channel)))
                          ->GetReader();
        return reader.GetSampleInterval().Length();
    }

    // Members are initialized in this order: the collections and the source need the injector, so
    // it comes first. Destruction runs in reverse, so the source goes before the device and the
    // collections.
    std::shared_ptr<DependencyInjector> mInjector = MakeInjector();
    std::shared_ptr<ScriptedAnalyzer> mDevice =
        std::make_shared<ScriptedAnalyzer>(DeviceId{kSerial, DeviceType::Kavro});
    std::shared_ptr<DataCollectionManager> mCollections = std::make_shared<DataCollectionManager>(*mInjector);
    KavroCaptureSource mSource{mInjector, DeviceId{kSerial, DeviceType::Kavro}};
    std::atomic<int> mSignals{0};
    // Also run by each signal, on the thread that raises it; set before Start.
    std::function<void()> mOnSignal;
    std::mutex mMutex;
    std::vector<std::string> mErrors;
};

// Buffers delivered on a driver thread are all in the collections when Stop
// returns, whatever was still queued; nothing is left counted as queued.
TEST_F(KavroCaptureSourceTest, StopReturnsOnlyOnceEveryBufferIsWritten)
{
    EXPECT_EQ(mSource.GetMemoryUsageBytes(), 0u);
    AttachConfigured();
    auto started = Start();
    ASSERT_TRUE(started.HasValue()) << started.Error().mMessage;
    EXPECT_EQ(started.Value().mDeviceId, (DeviceId{kSerial, DeviceType::Kavro}));
    EXPECT_EQ(started.Value().mDataSources, mDevice->GetDataSources());
    EXPECT_FALSE(started.Value().mDigitalTrigger.has_value());
    EXPECT_EQ(mDevice->mStarts, 1);

    constexpr int kBuffers = 64;
    // Each byte is one sample of all eight channels, so 64 buffers of 16384 bytes must give
    // 1,048,576 samples per channel.
    constexpr std::size_t kBytes = 16384;
    std::thread driver([&] {
        std::vector<uint8_t> bytes(kBytes);
        for (std::size_t i = 0; i < kBytes; ++i) {
            // Each value repeats for 16 bytes and wraps every 4096, so bit 0 changes every 16
            // samples and bit 7 every 2048. All channels get edges, at different densities.
            bytes[i] = static_cast<uint8_t>(i / 16);
        }
        for (int i = 0; i < kBuffers; ++i) {
            mDevice->Deliver(bytes);
        }
    });
    // Joined before the stop, so every Deliver has returned and all 64 buffers count as delivered,
    // even if some are still queued.
    driver.join();
    ASSERT_TRUE(mSource.Stop().HasValue());

    EXPECT_EQ(mDevice->mStops, 1);
    for (uint32_t channel = 0; channel < 8; ++channel) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(RecordedSamples(channel), static_cast<int64_t>(kBuffers * kBytes));
    }
    EXPECT_EQ(mSource.GetMemoryUsageBytes(), 0u);
    // The number of signals per buffer is not fixed, so only their presence is checked.
    EXPECT_GT(mSignals.load(), 0);

    // A buffer after the stop reaches nothing.
    mDevice->Deliver(std::vector<uint8_t>(64, 0xFF));
    EXPECT_EQ(RecordedSamples(0), static_cast<int64_t>(kBuffers * kBytes));
    // Stopping an idle source succeeds without calling the driver again, so mStops stays at 1.
    EXPECT_TRUE(mSource.Stop().HasValue());
    EXPECT_EQ(mDevice->mStops, 1);
}

// A signal follows the writing of every channel's records, so that the
// session sees a transfer's data as soon as it is in the collections, not
// only at the next transfer.
TEST_F(KavroCaptureSourceTest, ASignalFollowsTheWrittenDataOfEveryChannel)
{
    constexpr std::size_t kBytes = 16384;
    std::atomic<bool> sawEverything{false};
    mOnSignal = [&] {
        for (uint32_t channel = 0; channel < 8; ++channel) {
            // A signal that finds any channel short is passed over. With only one buffer
            // delivered, signals raised solely before the writing would never set the flag and the
            // wait would fail.
            if (RecordedSamples(channel) != static_cast<int64_t>(kBytes)) {
                return;
            }
        }
        sawEverything = true;
    };
    // The hook refers to locals of this test, so the source must be stopped before they go out of
    // scope.
    AttachConfigured();
    ASSERT_TRUE(Start().HasValue());
    mDevice->Deliver(std::vector<uint8_t>(kBytes, 0x5A));
    EXPECT_TRUE(Varnel::Testing::WaitUntil([&] { return sawEverything.load(); }));
    ASSERT_TRUE(mSource.Stop().HasValue());
}

// Takes one source through an unconfigured, an initializing, a ready and a failed device, checking
// the error for each refusal and that the driver is started only once.
TEST_F(KavroCaptureSourceTest, StartRefusesUnconfiguredOrUnreadyDevices)
{
    // Still initializing; error states are final, so a second device shows one.
    mDevice = std::make_shared<ScriptedAnalyzer>(DeviceId{kSerial, DeviceType::Kavro});
    mSource.Attach(DeviceHandle({}, mDevice, DeviceInstanceId{}));
    // The device is not ready either, so this also shows that the missing configuration is
    // reported first.
    auto unconfigured = Start();
    ASSERT_FALSE(unconfigured.HasValue());
    EXPECT_EQ(unconfigured.Error(), (CaptureError{CaptureError::kInvalidRequest, "The device has not been configured."}));

    ASSERT_TRUE(mSource.Configure(Config()).HasValue());
    auto initializing = Start();
    ASSERT_FALSE(initializing.HasValue());
    EXPECT_EQ(initializing.Error(), (CaptureError{CaptureError::kDeviceError, "Device is not ready to capture."}));

    // The source stays startable once the device is ready.
    mDevice->SetDeviceState(DSReady{});
    ASSERT_TRUE(Start().HasValue());
    EXPECT_TRUE(mSource.IsCapturing());
    EXPECT_TRUE(mSource.Stop().HasValue());
    EXPECT_EQ(mDevice->mStarts, 1);

    // The text of the error state is passed on in place of the general "not ready" message, and
    // the driver's start count does not move.
    mDevice->SetDeviceState(DSError{"The device stopped answering."});
    auto failed = Start();
    ASSERT_FALSE(failed.HasValue());
    EXPECT_EQ(failed.Error(), (CaptureError{CaptureError::kDeviceError, "The device stopped answering."}));
    EXPECT_EQ(mDevice->mStarts, 1);
}

// A driver that cannot start leaves the source attached and idle with its
// callbacks gone.
TEST_F(KavroCaptureSourceTest, FailedStartRemovesTheCallbacks)
{
    AttachConfigured();
    // The text of the driver's exception becomes the message of the start's error.
    mDevice->mStartFailure = "Start command refused";
    auto started = Start();
    ASSERT_FALSE(started.HasValue());
    EXPECT_EQ(started.Error(), (CaptureError{CaptureError::kDeviceError, "Start command refused"}));
    EXPECT_FALSE(mSource.IsCapturing());

    mDevice->Deliver(std::vector<uint8_t>(64, 0xFF));
    // A callback left behind by the failed start would put this text into mErrors.
    mDevice->Fail("late");
    EXPECT_TRUE(mErrors.empty());
    EXPECT_EQ(mSource.GetMemoryUsageBytes(), 0u);
    EXPECT_TRUE(mSource.Stop().HasValue());
    // The driver never started, so a stop of the idle source must not reach it.
    EXPECT_EQ(mDevice->mStops, 0);
    EXPECT_EQ(mSource.GetDevice(), mDevice.get());
}

// A driver that throws on stop still has its data drained and its
// callbacks removed; the stop reports the driver's text.
TEST_F(KavroCaptureSourceTest, FailedDriverStopStillDrainsThePipeline)
{
    AttachConfigured();
    ASSERT_TRUE(Start().HasValue());
    mDevice->Deliver(std::vector<uint8_t>(4096, 0x0F));
    // Set after the start, so that only the stop fails.
    mDevice->mStopFailure = "Stop command failed";
    auto stopped = mSource.Stop();
    ASSERT_FALSE(stopped.HasValue());
    EXPECT_EQ(stopped.Error(), (CaptureError{CaptureError::kDeviceError, "Stop command failed"}));
    // One buffer of 4096 bytes gives 4096 samples, all written although the driver's stop threw.
    EXPECT_EQ(RecordedSamples(3), 4096);
    EXPECT_FALSE(mSource.IsCapturing());
    mDevice->Fail("late");
    EXPECT_TRUE(mErrors.empty());
}

// An error is passed on but does not end the capture: the source goes on capturing until it is
// stopped, and the text arrives exactly once.
TEST_F(KavroCaptureSourceTest, DriverErrorsReachTheSessionWhileCapturing)
{
    AttachConfigured();
    ASSERT_TRUE(Start().HasValue());
    mDevice->Fail("Read timed out");
    EXPECT_TRUE(mSource.IsCapturing());
    ASSERT_TRUE(mSource.Stop().HasValue());
    EXPECT_EQ(mErrors, (std::vector<std::string>{"Read timed out"}));
}

// Refuses even an unchanged configuration during a capture, then checks that the one accepted
// after the stop shows up in the next capture's metadata.
TEST_F(KavroCaptureSourceTest, ConfigureIsRefusedOnlyWhileCapturing)
{
    AttachConfigured();
    ASSERT_TRUE(Start().HasValue());
    auto refused = mSource.Configure(Config());
    ASSERT_FALSE(refused.HasValue());
    EXPECT_EQ(refused.Error(),
              (CaptureError{CaptureError::kInvalidRequest, "A capturing Kavro source cannot be configured."}));
    ASSERT_TRUE(mSource.Stop().HasValue());

    KavroCaptureSource::Configuration next = Config();
    next.mDigitalThresholdVolts = 1.8;
    // The first number is the channel index, as the check on mChannelIndex below shows.
    next.mGlitchFilters = {{2, 1e-6}};
    next.mMaxGlitchWidths = {{2, 1}};
    ASSERT_TRUE(mSource.Configure(next).HasValue());
    // Every capture writes into collections of its own.
    mCollections = std::make_shared<DataCollectionManager>(*mInjector);
    auto started = Start();
    ASSERT_TRUE(started.HasValue()) << started.Error().mMessage;
    // std::get throws if the metadata is of another source's type, which fails the test.
    const auto& metadata = std::get<KavroCaptureSourceMetadata>(started.Value().mSourceMetadata);
    EXPECT_EQ(metadata.mDigitalThresholdVolts, 1.8);
    ASSERT_EQ(metadata.mGlitchFilters.size(), 1u);
    EXPECT_EQ(metadata.mGlitchFilters[0].mChannelIndex, 2u);
    // The rate is digital-only and the scripted device loads no calibration, so there are no
    // ranges to report.
    EXPECT_TRUE(metadata.mFullScaleVoltageRanges.empty());
    ASSERT_TRUE(mSource.Stop().HasValue());
}

TEST_F(KavroCaptureSourceTest, DetachedSourceKeepsOnlyItsId)
{
    EXPECT_TRUE(mSource.GetDataSources().empty());
    AttachConfigured();
    EXPECT_EQ(mSource.GetDataSources().size(), 8u);
    EXPECT_TRUE(mSource.Prepare().HasValue());
    mSource.Detach();
    EXPECT_TRUE(mSource.GetDataSources().empty());
    EXPECT_EQ(mSource.GetDevice(), nullptr);
    // The id was given to the source's constructor, so it outlives the device handle.
    EXPECT_EQ(mSource.GetDeviceId(), (DeviceId{kSerial, DeviceType::Kavro}));
    // The configuration survives: attached again it starts.
    mSource.Attach(DeviceHandle({}, mDevice, DeviceInstanceId{}));
    ASSERT_TRUE(Start().HasValue());
    ASSERT_TRUE(mSource.Stop().HasValue());
}

TEST(DefaultCaptureSourceFactoryTest, MakesKavroSourcesForLogicAnalyzersAndNoneForOtherDevices)
{
    DefaultCaptureSourceFactory factory;
    auto analyzer = std::make_shared<ScriptedAnalyzer>(DeviceId{kSerial, DeviceType::Kavro16});
    auto source = factory.CreateCaptureSource(DependencyInjector(), analyzer);
    // The cast gives null both for a missing source and for one of another type, so one check
    // covers both.
    ASSERT_NE(dynamic_cast<KavroCaptureSource*>(source.get()), nullptr);
    EXPECT_EQ(source->GetDeviceId(), analyzer->GetDeviceId());

    class OtherDevice : public GenericDevice {
    public:
        void Initialize() override {}
        void ResetToDefault() override {}
        // Reports a Kavro type on purpose: a factory that went by the id alone would make a source
        // for it, while this one must see that the object is not a logic analyzer.
        DeviceId GetDeviceId() const override { return DeviceId{5, DeviceType::Kavro}; }
    };
    EXPECT_EQ(factory.CreateCaptureSource(DependencyInjector(), std::make_shared<OtherDevice>()), nullptr);
}

} // namespace
} // namespace Varnel::Automation
