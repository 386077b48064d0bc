/*
 * Drives the capture base class through a minimal subclass, with a scripted USB device in place of
 * hardware. Tests of real streams script the reads, start the stream and check what reaches the
 * registered callbacks; tests of simulated captures pass in a stream factory and a pacing, and
 * move a manual clock by hand where timing matters. Transfer sizes, endpoint checks, interruptible
 * waits and EEPROM access are called directly. Stream callbacks run on another thread, so their
 * results are guarded by a mutex, an atomic or a promise, and a test waits for a condition before
 * it stops the device and compares.
 */
#include "kavro_interface/logic_analyzer_device.h"

#include "kavro_interface/device_helpers.h"
#include "kavro_interface/simulated_streams.h"

#include "usb_device_testing/expect_assertion.h"
#include "fake_eeprom.h"
#include "manual_simulation_clock.h"

#include "base_device/device_error.h"
#include "test_support/scoped_env.h"
#include "test_support/wait.h"
#include "usb_device_testing/fake_usb_device.h"
#include "usb_device_testing/log_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Varnel {
namespace {

using ::testing::ElementsAre;
using Testing::FakeRead;
using Testing::FakeUsbDevice;
using Testing::ScopedEnv;
using Testing::UsbCall;
using Testing::UsbCallKind;
using Testing::UsbReply;

// Command OUT, command IN, stream IN and stream OUT, in that order. The stream OUT endpoint must
// stay last, because the EEPROM test removes it with pop_back().
std::vector<UsbEndpoint> KavroEndpoints(uint16_t packet = 512) {
    return {UsbEndpoint(0x01, packet, UsbEndpoint::kBulk), UsbEndpoint(0x81, packet, UsbEndpoint::kBulk),
            UsbEndpoint(0x82, packet, UsbEndpoint::kBulk), UsbEndpoint(0x06, packet, UsbEndpoint::kBulk)};
}

// A minimal model driver over the base: it streams whatever the device
// sends to the data callbacks and reports stream errors.
class TestDevice : public LogicAnalyzerDevice {
public:
    // The lookups go through mUsbDevice because the usb parameter has already been moved from.
    // FindEndpoint throws for a missing address, so a fake without one of these three endpoints
    // cannot be used here.
    TestDevice(std::shared_ptr<UsbDevice> usb, DeviceType type) : LogicAnalyzerDevice(std::move(usb)) {
        mDeviceId = DeviceId{4321, type};
        mCommandOutEndpoint = Detail::FindEndpoint(kCommandOutAddress, *mUsbDevice);
        mCommandInEndpoint = Detail::FindEndpoint(kCommandInAddress, *mUsbDevice);
        mStreamInEndpoint = Detail::FindEndpoint(kStreamInAddress, *mUsbDevice);
    }
    explicit TestDevice(DeviceId id) : LogicAnalyzerDevice(id) {}
    // The stop has to happen here and not only in the base class: a running stream calls
    // HandleReadBuffer and StopCallback and locks mMutex, all of which are gone once this
    // destructor has finished.
    ~TestDevice() override { Stop(); }

    UsbConnectionSpeed GetUsbConnectionSpeed() const override { return mSpeed; }
    LedType GetLedType() const override { return LedType::None; }
    DeviceSettings GetDeviceSettings() const override {
        return MakeModelDeviceSettings(mDeviceId.mDeviceType, mDeviceId, mIsSimulation, {});
    }
    void StartSampling(DeviceSettings& /*settings*/) override {}
    // Counts the calls and returns whatever mStartResult was set to, so a test can make the start
    // fail without touching the fake.
    bool SendStartRecordingCommand() override {
        ++mStartCommands;
        return mStartResult;
    }
    void HandleReadBuffer(Buffer buffer) override { NotifyData(mDeviceId, buffer); }
    // Each stream end is recorded, the clean one included, but only real errors go to the
    // callbacks. The inner block releases mMutex before NotifyError, so an error callback could
    // call StopErrors() without blocking itself.
    void StopCallback(UsbDevice::ReadStreamError error) override {
        {
            std::lock_guard lock(mMutex);
            mStopErrors.push_back(error);
        }
        if (error != UsbDevice::ReadStreamError::None) {
            NotifyError(mDeviceId, KavroError{ToKavroErrorCode(error), ""});
        }
    }
    // Zero stands for a limit that is not known, in which case the transfer size is not capped by
    // the host.
    uint32_t HostMaxTransferSize() const override { return mHostLimit; }

    // Lets a test see from outside that a stop has been requested while the data thread is still
    // busy.
    bool Interrupted() {
        std::lock_guard lock(mInterruptMutex);
        return mInterrupted;
    }

    // Returns a copy, so the caller can go on using it without the lock.
    std::vector<UsbDevice::ReadStreamError> StopErrors() {
        std::lock_guard lock(mMutex);
        return mStopErrors;
    }

    using LogicAnalyzerDevice::AdjustTransferSize;
    using LogicAnalyzerDevice::DetectEepromSize;
    using LogicAnalyzerDevice::Interrupt;
    using LogicAnalyzerDevice::ReadEepromContents;
    using LogicAnalyzerDevice::ReadStreamMemoryBudget;
    using LogicAnalyzerDevice::ReportInitializationProgress;
    using LogicAnalyzerDevice::ResetInterrupt;
    using LogicAnalyzerDevice::SleepUntil;
    using LogicAnalyzerDevice::StartReadStream;
    using LogicAnalyzerDevice::StartSimulatedCapture;
    using LogicAnalyzerDevice::StopReadStream;
    using LogicAnalyzerDevice::ThrowIfInterrupted;
    using LogicAnalyzerDevice::WipeEeprom;

    // Takes ownership of the controller access that the EEPROM calls go through; install it before
    // calling them.
    void UseController(std::unique_ptr<Fx2DeviceFeatures> features) {
        mControllerFeatures = std::move(features);
    }

    UsbConnectionSpeed mSpeed = UsbConnectionSpeed::USB_HIGH_SPEED;
    uint32_t mHostLimit = 0;
    bool mStartResult = true;
    std::atomic<int> mStartCommands{0};

private:
    std::mutex mMutex;  // guards mStopErrors
    std::vector<UsbDevice::ReadStreamError> mStopErrors;
};

// Device and fake share ownership of the USB object. A test that wants to script replies or look
// at calls asks for the fake through usbOut.
std::shared_ptr<TestDevice> MakeDevice(DeviceType type = DeviceType::Kavro8,
                                       std::shared_ptr<FakeUsbDevice>* usbOut = nullptr) {
    auto usb = std::make_shared<FakeUsbDevice>(type, KavroEndpoints());
    usb->Init();
    if (usbOut != nullptr) {
        *usbOut = usb;
    }
    return std::make_shared<TestDevice>(usb, type);
}

TEST(LogicAnalyzerDeviceTest, TransferSizeIsAThirtiethOfASecondWithinTheLimit) {
    struct Case {
        const char* mName;
        UsbConnectionSpeed mSpeed;
        uint64_t mBitRate;
        uint32_t mHostLimit;
        std::optional<std::string> mEnvironment;
        uint32_t mExpected;
    };
    // The bit rate over 240 gives the bytes of a thirtieth of a second, rounded up to units of
    // 4096 at high speed or 16384 at super speed: 240000000 gives 1000000 bytes, so 245 * 4096 =
    // 1003520 or 62 * 16384 = 1015808. A limit is rounded down instead, 500000 to 122 * 4096 =
    // 499712, but to no less than one unit. At 239 bit/s the division already gives zero.
    const Case cases[] = {
        {"under the host limit", UsbConnectionSpeed::USB_HIGH_SPEED, 240000000, 2097152, std::nullopt,
         1003520},
        {"environment limit rounded down", UsbConnectionSpeed::USB_HIGH_SPEED, 240000000, 2097152,
         "500000", 499712},
        {"environment limit below one unit", UsbConnectionSpeed::USB_SUPER_SPEED, 240000000, 0,
         "1000", 16384},
        {"environment text after the digits ignored", UsbConnectionSpeed::USB_HIGH_SPEED, 240000000,
         0, "8192kB", 8192},
        {"environment zero or text ignored", UsbConnectionSpeed::USB_HIGH_SPEED, 240000000, 4096,
         "none", 4096},
        {"no limit known", UsbConnectionSpeed::USB_SUPER_SPEED, 240000000, 0, std::nullopt, 1015808},
        {"below 240 bit/s", UsbConnectionSpeed::USB_HIGH_SPEED, 239, 4096, std::nullopt, 0},
        {"exact multiple stays", UsbConnectionSpeed::USB_HIGH_SPEED, 240 * 8192, 0, std::nullopt, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // Lives for one pass only, so the limit of one case does not carry over into the next.
        ScopedEnv env("VARNEL_USB_TRANSFER_LIMIT", c.mEnvironment);
        auto device = MakeDevice();
        device->mSpeed = c.mSpeed;
        device->mHostLimit = c.mHostLimit;
        EXPECT_EQ(device->ComputeTransferSize(c.mBitRate), c.mExpected);
    }

    ScopedEnv env("VARNEL_USB_TRANSFER_LIMIT", "4096");
    TestDevice simulated(DeviceId{1, DeviceType::Kavro8});
    simulated.mHostLimit = 4096;
    // A simulated device has no USB transfers to limit: both limits are 4096 here, yet the full
    // rounded size comes back.
    EXPECT_EQ(simulated.ComputeTransferSize(240000000), 1003520U);
    // The budget is fifteen times the argument with the fraction cut off: 8000.5 * 15 = 120007.5
    // becomes 120007.
    EXPECT_EQ(TestDevice::ReadStreamMemoryBudget(8000.5), 120007U);
}

TEST(LogicAnalyzerDeviceTest, CappedTransferSizeIsLogged) {
    ScopedEnv env("VARNEL_USB_TRANSFER_LIMIT", "500000");
    Testing::LogLines log;
    auto device = MakeDevice();
    EXPECT_EQ(device->AdjustTransferSize(1003520), 499712U);
    // Must come before the check, so that the lines logged so far are there to be found.
    log.Sync();
    EXPECT_TRUE(log.Contains("ideal transfer size 1003520 bytes exceeds limit 499712, capping transfer size."));
}

TEST(LogicAnalyzerDeviceTest, StreamSendsStartThenDeliversBuffersInOrder) {
    std::shared_ptr<FakeUsbDevice> usb;
    auto device = MakeDevice(DeviceType::Kavro8, &usb);
    // Buffers 0 to 2 are filled with 1, 2 and 3, so the first byte alone tells which buffer
    // arrived. Pending reads after that keep the stream open until the test stops it.
    usb->SetStreamSource([](uint64_t index, std::span<uint8_t> buffer) {
        if (index >= 3) {
            return FakeRead::Pending();
        }
        std::fill(buffer.begin(), buffer.end(), static_cast<uint8_t>(index + 1));
        return FakeRead::Complete(static_cast<uint32_t>(buffer.size()));
    });
    std::mutex mutex;
    std::vector<uint8_t> firstBytes;
    auto handle = device->RegisterDataCallback([&](DeviceId id, Buffer buffer) {
        EXPECT_EQ(id, (DeviceId{4321, DeviceType::Kavro8}));
        std::lock_guard lock(mutex);
        firstBytes.push_back(buffer.data[0]);
    });

    // The first argument is the size of a transfer and the second the memory for all of them,
    // which here has room for sixteen.
    device->StartReadStream(4096, 4096 * 16);
    // Checked without waiting: StartReadStream returns only after the start command has been
    // tried.
    EXPECT_EQ(device->mStartCommands.load(), 1);
    ASSERT_TRUE(Testing::WaitUntil([&] {
        std::lock_guard lock(mutex);
        return firstBytes.size() == 3;
    }));
    device->StopReadStream();
    device->StopReadStream();  // nothing runs any more
    {
        std::lock_guard lock(mutex);
        EXPECT_THAT(firstBytes, ElementsAre(1, 2, 3));
    }
    // Exactly one entry, although StopReadStream was called twice: the second call must not report
    // another end.
    EXPECT_THAT(device->StopErrors(), ElementsAre(UsbDevice::ReadStreamError::None));
}

// The start handshake returns even when the start command fails; the failure
// reaches the error callbacks.
TEST(LogicAnalyzerDeviceTest, FailedStartCommandIsReportedNotAwaited) {
    std::shared_ptr<FakeUsbDevice> usb;
    auto device = MakeDevice(DeviceType::KavroPro16, &usb);
    device->mStartResult = false;
    // A promise can be set only once, so this relies on the failure being reported a single time.
    // Taking the future after the start is fine, as the promise keeps a value set earlier.
    std::promise<KavroError> reported;
    auto handle = device->RegisterErrorCallback(
        [&](DeviceId, const KavroError& error) { reported.set_value(error); });
    device->StartReadStream(4096, 4096);
    auto future = reported.get_future();
    // A bounded wait, so a failure that is not reported fails the test instead of hanging it.
    ASSERT_EQ(future.wait_for(Testing::kDefaultWaitDeadline), std::future_status::ready);
    const KavroError error = future.get();
    EXPECT_EQ(error.code, KavroErrorCode::StartCommandException);
    EXPECT_EQ(error.message, "");
    // Ends the stream before the promise is destroyed, because the error callback refers to it.
    device->StopReadStream();
}

TEST(LogicAnalyzerDeviceTest, StreamPreconditions) {
    auto device = MakeDevice();
    EXPECT_THROW(device->StartReadStream(0, 4096), RecoverableException);
    // The memory is one byte too small for a single transfer, which is refused just like a
    // transfer size of zero.
    EXPECT_THROW(device->StartReadStream(4096, 4095), RecoverableException);
    EXPECT_THROW((void)device->RegisterDataCallback(nullptr), std::runtime_error);
    // A second start without a stop in between breaks a precondition and hits an assertion, where
    // the bad arguments above throw an exception the caller can handle.
    EXPECT_ASSERTION(
        {
            auto running = MakeDevice();
            running->StartReadStream(4096, 4096);
            running->StartReadStream(4096, 4096);
        },
        "!mReadStreamId.has_value\\(\\)");
}

TEST(LogicAnalyzerDeviceTest, ErrorCodesOfStreamErrors) {
    using E = UsbDevice::ReadStreamError;
    // The mapping is not one to one: an empty buffer pool and an unknown error share
    // OtherUsbException. OnSpooledError becomes StartCommandException, the code that a failed
    // start command reports.
    EXPECT_EQ(ToKavroErrorCode(E::None), KavroErrorCode::NoException);
    EXPECT_EQ(ToKavroErrorCode(E::ReadTimeout), KavroErrorCode::ReadTimeoutException);
    EXPECT_EQ(ToKavroErrorCode(E::ReadTimeoutWithEmptyPool), KavroErrorCode::OtherUsbException);
    EXPECT_EQ(ToKavroErrorCode(E::TransferSubmissionFailure), KavroErrorCode::ReadQueueException);
    EXPECT_EQ(ToKavroErrorCode(E::OnSpooledError), KavroErrorCode::StartCommandException);
    EXPECT_EQ(ToKavroErrorCode(E::Unknown), KavroErrorCode::OtherUsbException);
}

// Answers every ping with `answers` in turn (the last one repeats).
void AnswerPings(FakeUsbDevice& usb, std::vector<uint8_t> answers) {
    // The position is shared because the responder outlives this function and may be copied; all
    // copies must go on counting together.
    auto index = std::make_shared<std::size_t>(0);
    usb.SetResponder([answers, index](const UsbCall& call) {
        UsbReply reply;
        if (call.kind == UsbCallKind::Read) {
            // The min keeps the index on the last answer once the list is used up: with three
            // answers, reads 3, 4 and so on take answer 2. The list must not be empty, since
            // size() - 1 would wrap around.
            reply.data = {answers[std::min(*index, answers.size() - 1)]};
            ++*index;
        }
        return reply;
    });
}

TEST(LogicAnalyzerDeviceTest, ResponsivenessChecksEndpointsThenPings) {
    auto kavro4 = std::make_shared<FakeUsbDevice>(DeviceType::Kavro4, KavroEndpoints());
    kavro4->Init();
    // Two wrong answers before the right one: the check must retry and succeed on the third ping,
    // which explains the three writes, resets and reseeds counted below.
    AnswerPings(*kavro4, {0x00, 0x00, LogicAnalyzerDevice::kPingAnswer});
    EXPECT_TRUE(LogicAnalyzerDevice::IsDeviceResponsive(*kavro4));
    const auto writes = kavro4->CallsOf(UsbCallKind::Write);
    ASSERT_EQ(writes.size(), 3U);
    EXPECT_THAT(writes[0].data,
                ElementsAre(LogicAnalyzerDevice::kPingCommand, LogicAnalyzerDevice::kPingPattern));
    // The 4-channel and FPGA models restart the command channel before each ping.
    EXPECT_EQ(kavro4->CallsOf(UsbCallKind::ResetEndpoint).size(), 3U);
    EXPECT_EQ(kavro4->CallsOf(UsbCallKind::Reseed).size(), 3U);

    auto kavro = std::make_shared<FakeUsbDevice>(DeviceType::Kavro, KavroEndpoints());
    kavro->Init();
    // The single wrong answer repeats, so no ping succeeds and the check gives up after five.
    AnswerPings(*kavro, {0x12});
    Testing::LogLines log;
    try {
        (void)LogicAnalyzerDevice::IsDeviceResponsive(*kavro);
        FAIL() << "no exception";
    } catch (const RecoverableException& error) {
        EXPECT_EQ(error.message(), "Device is not responsive, please reconnect the device. error: "
                                   "ping command produced incorrect result");
    }
    EXPECT_EQ(kavro->CallsOf(UsbCallKind::Write).size(), 5U);
    // The Kavro is pinged without restarting its command channel, in contrast to the Kavro 4
    // above.
    EXPECT_TRUE(kavro->CallsOf(UsbCallKind::Reseed).empty());
    log.Sync();
    EXPECT_EQ(log.CountOf("ping reply: 0x12"), 5U);
}

TEST(LogicAnalyzerDeviceTest, ResponsivenessRefusesForeignEndpointLayouts) {
    struct Case {
        const char* mName;
        DeviceType mType;
        std::vector<uint8_t> mAddresses;
        const char* mMessage;
    };
    // The first two cases fail on the number of endpoints. The third has the right number for its
    // model, but one of them is 0x06, the stream OUT address. The last passes the count and fails
    // because 0x02 is none of the known addresses.
    const Case cases[] = {
        {"three endpoints on a Kavro", DeviceType::Kavro, {0x01, 0x81, 0x82},
         "Endpoint count is not 4.  The device is likely programmed with firmware from a different "
         "version and must be reconnected."},
        {"four on a Pro", DeviceType::KavroPro8, {0x01, 0x81, 0x82, 0x02},
         "Endpoint count is not 4.  The device is likely programmed with firmware from a different "
         "version and must be reconnected."},
        {"stream OUT on a Pro", DeviceType::KavroPro16, {0x01, 0x06, 0x82},
         "Detected a stream write EP on a 3 EP device"},
        {"unknown address", DeviceType::Kavro16, {0x01, 0x81, 0x82, 0x02},
         "Device failed 'IsDeviceResponsive' test; incorrect endpoints"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        std::vector<UsbEndpoint> endpoints;
        for (const uint8_t address : c.mAddresses) {
            endpoints.emplace_back(address, 512, UsbEndpoint::kBulk);
        }
        FakeUsbDevice usb(c.mType, endpoints);
        usb.Init();
        try {
            (void)LogicAnalyzerDevice::IsDeviceResponsive(usb);
            // Records the failure and goes on, so the remaining layouts are still checked.
            ADD_FAILURE() << "no exception";
        } catch (const RecoverableException& error) {
            EXPECT_EQ(error.message(), c.mMessage);
        }
        // The layout must be refused before anything is sent, so not even a ping may appear.
        EXPECT_TRUE(usb.CallsOf(UsbCallKind::Write).empty());
    }
}

TEST(LogicAnalyzerDeviceTest, DataSourcesNameEveryInput) {
    const auto pro = MakeDevice(DeviceType::KavroPro16);
    const auto sources = pro->GetDataSources();
    // Sixteen channels with a digital and an analog source each, interleaved: channel n has its
    // digital source at 2n and its analog one at 2n + 1, which puts channel 3 at 6 and 7.
    ASSERT_EQ(sources.size(), 32U);
    EXPECT_EQ(sources[6], (DataSourceDescription{DataId("4321/digital/3"), DataSourceType::Digital}));
    EXPECT_EQ(sources[7], (DataSourceDescription{DataId("4321/analog/3"), DataSourceType::Analog}));

    TestDevice kavro(DeviceId{9, DeviceType::Kavro});
    const auto digital = kavro.GetDataSources();
    ASSERT_EQ(digital.size(), 8U);
    // Without analog inputs there is no interleaving, and the index is the channel number.
    EXPECT_EQ(digital[7].mDataId, DataId("9/digital/7"));
}

TEST(LogicAnalyzerDeviceTest, InitializationProgressIsThinned) {
    auto device = MakeDevice();
    std::vector<DeviceState> states;
    // The vector needs no lock, because progress is reported on the calling thread.
    auto handle = device->GetDeviceStateCallbacks()->RegisterCallback(
        [&](DeviceState state) { states.push_back(state); });
    device->ReportInitializationProgress(false, 0.04);
    EXPECT_TRUE(states.empty());
    device->ReportInitializationProgress(false, 0.06);
    // Only 0.04 beyond the last reported value, so this step is swallowed like the 0.04 at the
    // beginning, whereas the jump to 0.06 went out.
    device->ReportInitializationProgress(false, 0.10);
    // The completed flag overrides the fraction: 0.5 is passed in, but the state reported is 1.0.
    device->ReportInitializationProgress(true, 0.5);
    ASSERT_EQ(states.size(), 2U);
    EXPECT_EQ(states[0], DeviceState(DSInitializing{0.06, std::nullopt}));
    EXPECT_EQ(states[1], DeviceState(DSInitializing{1.0, std::nullopt}));
    device->Initialize();
    EXPECT_TRUE(std::holds_alternative<DSReady>(device->GetDeviceState()));
}

TEST(LogicAnalyzerDeviceTest, InterruptibleWaits) {
    TestDevice device(DeviceId{1, DeviceType::Kavro8});
    // A deadline in the past returns at once, and without an interrupt neither this call nor the
    // next may throw.
    device.SleepUntil(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    device.ThrowIfInterrupted();

    // Tells the test that the other thread is running. The interrupt may still come just before
    // the sleep begins, which does no harm because the request stays set until it is reset.
    std::promise<void> sleeping;
    std::future<bool> interrupted = std::async(std::launch::async, [&] {
        sleeping.set_value();
        try {
            // The deadline is far beyond the test's own time limit, so only the interrupt can end
            // this wait in time.
            device.SleepUntil(std::chrono::steady_clock::now() + std::chrono::hours(48));
        } catch (const LogicAnalyzerDevice::ThreadInterrupted&) {
            return true;
        }
        return false;
    });
    sleeping.get_future().wait();
    device.Interrupt();
    ASSERT_EQ(interrupted.wait_for(Testing::kDefaultWaitDeadline), std::future_status::ready);
    EXPECT_TRUE(interrupted.get());

    // A pending interrupt wins even over a deadline that has already passed, and throwing does not
    // clear it: the next line throws again, until ResetInterrupt() is called.
    EXPECT_THROW(device.SleepUntil(std::chrono::steady_clock::now() - std::chrono::seconds(1)),
                 LogicAnalyzerDevice::ThreadInterrupted);
    EXPECT_THROW(device.ThrowIfInterrupted(), LogicAnalyzerDevice::ThreadInterrupted);
    device.ResetInterrupt();
    device.ThrowIfInterrupted();
}

// What became of a CountingStream.
struct StreamRecord {
    std::mutex mMutex;  // guards mBuiltOn
    std::thread::id mBuiltOn;
    std::atomic<int> mDelivered{0};
    std::atomic<bool> mDestroyed{false};

    std::thread::id BuiltOn() {
        std::lock_guard lock(mMutex);
        return mBuiltOn;
    }
};

// Consecutive byte values (wrapping at 256).
class CountingStream : public SimulatedStream {
public:
    // Remembers the constructing thread, so a test can tell whether the factory ran on the data
    // thread or on its own.
    explicit CountingStream(std::shared_ptr<StreamRecord> record) : mRecord(std::move(record)) {
        std::lock_guard lock(mRecord->mMutex);
        mRecord->mBuiltOn = std::this_thread::get_id();
    }
    // The record is shared and outlives the stream, so the flag can still be read after the stream
    // is gone.
    ~CountingStream() override { mRecord->mDestroyed = true; }

    // The counter carries on from one call to the next, so consecutive buffers join into one ramp
    // and a lost, repeated or swapped buffer breaks it.
    void Fill(uint8_t* out, std::size_t size) override {
        for (std::size_t i = 0; i < size; ++i) {
            out[i] = mNext++;
        }
    }
    void BufferDelivered() override { ++mRecord->mDelivered; }

private:
    std::shared_ptr<StreamRecord> mRecord;
    uint8_t mNext = 0;
};

// Buffers of a simulated capture as the data callbacks receive them; keeps
// the bytes of the first few.
struct CaptureRecorder {
    std::mutex mMutex;  // guards the rest
    int mBuffers = 0;
    std::vector<uint8_t> mBytes;

    int Buffers() {
        std::lock_guard lock(mMutex);
        return mBuffers;
    }
    // The callback holds a pointer to this recorder, so the recorder has to stay alive while the
    // capture can deliver.
    Graph::RegistrationHandle Attach(LogicAnalyzerDevice& device) {
        return device.RegisterDataCallback([this, id = device.GetDeviceId()](DeviceId source, Buffer buffer) {
            std::lock_guard lock(mMutex);
            EXPECT_EQ(source, id);
            // Counts all buffers but copies only the first eight, which bounds the memory when a
            // capture runs on quickly.
            if (++mBuffers <= 8) {
                mBytes.insert(mBytes.end(), buffer.data.get(), buffer.data.get() + buffer.size);
            }
        });
    }
};

// The data thread builds the stream itself, passes the buffers on in stream
// order, tells the stream after each delivery, and ends on Stop, releasing
// the stream.
TEST(LogicAnalyzerDeviceTest, SimulatedCaptureDeliversItsStreamUntilStopped) {
    TestDevice device(DeviceId{3, DeviceType::Kavro});
    CaptureRecorder recorder;
    auto data = recorder.Attach(device);
    auto record = std::make_shared<StreamRecord>();
    device.StartSimulatedCapture("capture test", 100, SimulationPacing::ByteRate(0),
                                 [record] { return std::make_unique<CountingStream>(record); });
    ASSERT_TRUE(Testing::WaitUntil([&] { return recorder.Buffers() >= 3; }));
    device.Stop();

    // Read straight after Stop(): the stream must already be destroyed when the call returns.
    EXPECT_TRUE(record->mDestroyed);
    EXPECT_NE(record->BuiltOn(), std::thread::id{});
    EXPECT_NE(record->BuiltOn(), std::this_thread::get_id());
    // From here on the fields are read directly, since Buffers() would lock the same mutex again.
    std::lock_guard lock(recorder.mMutex);
    // One notice for each buffer passed on. The numbers can be compared exactly because no
    // delivery is under way after Stop().
    EXPECT_EQ(record->mDelivered.load(), recorder.mBuffers);
    ASSERT_EQ(recorder.mBytes.size(), 100u * std::min(recorder.mBuffers, 8));
    for (std::size_t i = 0; i < recorder.mBytes.size(); ++i) {
        ASSERT_EQ(recorder.mBytes[i], static_cast<uint8_t>(i)) << i;
    }
}

// The data thread takes its transfer buffers from a pool that keeps them from
// one transfer to the next and from one capture to the next. A consumer that
// overwrites each buffer before letting it go must still receive the stream
// exactly, in both captures: nothing of a reused buffer may show through.
TEST(LogicAnalyzerDeviceTest, ReusedTransferBuffersCarryTheStreamUnchanged) {
    // Streams are given a pointer to this vector, so it must outlive both captures.
    const std::vector<uint64_t> transitions{3, 17, 18, 100, 1000, 1001, 4000, 70'000, 70'001, 150'000};
    const auto makeStream = [&transitions] {
        const MixCycle cycle = DeviceCalculateMixRate(1, 2, 50'000'000, 1'000'000, 32, 12);
        std::vector<SimulatedDigitalChannel> channels{SimulatedDigitalChannel(0, 50'000'000)};
        channels[0].SetTransitions(&transitions);
        return std::make_unique<FpgaSimulatedStream>(32, cycle, std::move(channels), 2, 1'000'000, 1'000'000);
    };
    // Not a whole number of cycles: the transfers end in mid-cycle.
    const uint32_t transferSize = 4099;
    const int transfers = 40;
    std::vector<uint8_t> expected(std::size_t{transferSize} * transfers);
    // The reference comes from one single Fill call. The capture makes the same bytes in 40
    // separate calls, so any state lost between two transfers shows as a difference.
    makeStream()->Fill(expected.data(), expected.size());

    TestDevice device(DeviceId{5, DeviceType::KavroPro8});
    std::mutex mutex;  // guards received
    std::vector<uint8_t> received;
    auto data = device.RegisterDataCallback([&](DeviceId, Buffer buffer) {
        {
            std::lock_guard lock(mutex);
            // Collects no more than the 40 transfers needed. They add up to exactly the reference
            // size, so the check stops after a whole transfer.
            if (received.size() < expected.size()) {
                received.insert(received.end(), buffer.data.get(), buffer.data.get() + buffer.size);
            }
        }
        // Runs for each buffer, after the copy has been made, so a byte that the next Fill leaves
        // unwritten would appear as 0xA5.
        std::fill_n(buffer.data.get(), buffer.size, uint8_t{0xA5});
    });
    const auto receivedBytes = [&] {
        std::lock_guard lock(mutex);
        return received.size();
    };
    // The second capture builds a fresh stream that starts from the beginning again, so it must
    // give the same bytes, now out of buffers the first one has already used.
    for (int capture = 0; capture < 2; ++capture) {
        SCOPED_TRACE(capture);
        device.StartSimulatedCapture("pool test", transferSize, SimulationPacing::ByteRate(0),
                                     [&makeStream]() -> std::unique_ptr<SimulatedStream> { return makeStream(); });
        ASSERT_TRUE(Testing::WaitUntil([&] { return receivedBytes() >= expected.size(); }));
        device.Stop();
        std::lock_guard lock(mutex);
        received.resize(expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(received[i], expected[i]) << "byte " << i;
        }
        // Done after the stop, so no late buffer of this capture can end up in front of the next
        // one's data.
        received.clear();
    }
}

// No buffer goes out before the clock, counted from the capture's start, has
// reached the end of its data; a buffer that is due goes out without
// waiting for more, and one delivered late moves none of the later
// deadlines, so the stream catches up.
TEST(LogicAnalyzerDeviceTest, SimulatedCaptureHandsOutEachBufferAtTheEndOfItsData) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    TestDevice device(DeviceId{6, DeviceType::Kavro});
    auto clock = std::make_shared<KavroTesting::ManualSimulationClock>();
    // The clock has to be in place before the capture starts, because the deadlines are counted
    // from its time at the start.
    device.SetSimulationClock(clock);
    CaptureRecorder recorder;
    auto data = recorder.Attach(device);
    auto record = std::make_shared<StreamRecord>();
    const auto start = clock->Now();
    // 100 bytes at 1000 bytes a second: a buffer every 100 ms.
    device.StartSimulatedCapture("pace test", 100, SimulationPacing::ByteRate(1000),
                                 [record] { return std::make_unique<CountingStream>(record); });

    // Blocks until the data thread waits for a deadline later than the start, which shows that it
    // is running and has nothing due yet.
    EXPECT_EQ(clock->AwaitDeadlineAfter(start), start + milliseconds(100));
    EXPECT_EQ(recorder.Buffers(), 0);
    // Taken before the clock moves, so that the wait for one more tells the data thread's new wait
    // from the one it was already in.
    const std::size_t waits = clock->Waits();
    clock->Advance(milliseconds(100) - nanoseconds(1));
    // Woken one nanosecond early, the thread must go back to waiting for the same deadline instead
    // of delivering.
    EXPECT_EQ(clock->AwaitWait(waits + 1), start + milliseconds(100));
    EXPECT_EQ(recorder.Buffers(), 0) << "a buffer went out before the end of its data";

    clock->Advance(nanoseconds(1));
    // The next deadline appears only once the first buffer has been handed out, so the count below
    // can be read without a further wait.
    EXPECT_EQ(clock->AwaitDeadlineAfter(start + milliseconds(100)), start + milliseconds(200));
    EXPECT_EQ(recorder.Buffers(), 1);

    // Late by 150 ms: the two buffers due by then go out at once, and the
    // next one keeps its own deadline.
    clock->Advance(milliseconds(250));
    // The clock now stands at 350 ms. The buffers due at 200 and 300 ms go out without a wait, so
    // the first deadline later than 200 ms that the thread waits for is 400 ms.
    EXPECT_EQ(clock->AwaitDeadlineAfter(start + milliseconds(200)), start + milliseconds(400));
    EXPECT_EQ(recorder.Buffers(), 3);
    EXPECT_EQ(record->mDelivered.load(), 3);

    device.Stop();
    // Stopping must not flush the fourth buffer, whose data would end at 400 ms.
    EXPECT_EQ(recorder.Buffers(), 3);
    EXPECT_TRUE(record->mDestroyed);
    std::lock_guard lock(recorder.mMutex);
    ASSERT_EQ(recorder.mBytes.size(), 300u);
    for (std::size_t i = 0; i < recorder.mBytes.size(); ++i) {
        ASSERT_EQ(recorder.mBytes[i], static_cast<uint8_t>(i)) << i;
    }
}

// Stop ends the wait for a buffer that is not yet due: nothing more is
// delivered, and the stream is gone when Stop returns.
TEST(LogicAnalyzerDeviceTest, StopEndsASimulatedCaptureDuringItsPacingWait) {
    struct Case {
        const char* mName;
        SimulationPacing mPacing;
    };
    const Case cases[] = {
        {"byte rate", SimulationPacing::ByteRate(1)},
        {"sample rate", SimulationPacing::SampleRate(1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        TestDevice device(DeviceId{4, DeviceType::Kavro});
        auto clock = std::make_shared<KavroTesting::ManualSimulationClock>();
        device.SetSimulationClock(clock);
        CaptureRecorder recorder;
        auto data = recorder.Attach(device);
        auto record = std::make_shared<StreamRecord>();
        device.StartSimulatedCapture("pacing test", 100, c.mPacing,
                                     [record] { return std::make_unique<CountingStream>(record); });
        // Makes sure that the data thread has reached its pacing wait; otherwise the stop might
        // come before it and test something else.
        ASSERT_TRUE(clock->AwaitWait(1).has_value());
        device.Stop();
        EXPECT_EQ(recorder.Buffers(), 0);
        EXPECT_TRUE(record->mDestroyed);
    }
}

// A stop logs how far behind the clock the capture's data ended once it lags
// by more than the one transfer it waits for on time: stopped before the
// first transfer is due, or within a transfer of the last one, it logs
// nothing; stopped while a slow consumer holds the stream back, it says by
// how much, counted from the end of the last transfer delivered.
TEST(LogicAnalyzerDeviceTest, StopLogsHowFarBehindTheClockTheDataEnded) {
    using std::chrono::milliseconds;
    struct Case {
        const char* mName;
        int mOnTime;                // transfers delivered on time
        bool mHeldBack;             // the next one due and held by the consumer
        milliseconds mStopAfter;    // the clock's move after that, to the stop
        const char* mLogged;        // nothing when null
    };
    // In the second case the clock stops at 295 ms, 95 ms after the last transfer and so within
    // the 100 ms of one transfer. In the third the held transfer ends at 200 ms and the stop comes
    // at 600 ms, which gives the 0.400 s in the message.
    const Case cases[] = {
        {"before the first transfer", 0, false, milliseconds(50), nullptr},
        {"within a transfer of the last", 2, false, milliseconds(95), nullptr},
        {"behind the clock", 1, true, milliseconds(400),
         "The simulated device 0x7's last transfer before a stop ended behind the clock by 0.400 s: the capture "
         "ends there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // Created anew for each case, so a line logged by an earlier one cannot satisfy or spoil
        // the check.
        Testing::LogLines log;
        TestDevice device(DeviceId{7, DeviceType::Kavro});
        auto clock = std::make_shared<KavroTesting::ManualSimulationClock>();
        device.SetSimulationClock(clock);
        std::atomic<bool> released{false};
        std::atomic<int> delivered{0};
        auto data = device.RegisterDataCallback([&](DeviceId, Buffer) {
            // Transfers up to mOnTime pass straight through, and the one after them blocks the
            // data thread until the test releases it.
            if (++delivered > c.mOnTime) {
                // A consumer slower than the stream (a failed test's wait ends
                // at the default deadline).
                (void)Testing::WaitUntil([&] { return released.load(); });
            }
        });
        const auto start = clock->Now();
        // The clock time at which the data of the given number of transfers ends; after(0) is the
        // start.
        const auto after = [&](int transfers) { return start + milliseconds(100 * transfers); };
        // 100 bytes at 1000 bytes a second: a transfer every 100 ms.
        device.StartSimulatedCapture("lag test", 100, SimulationPacing::ByteRate(1000),
                                     [record = std::make_shared<StreamRecord>()] {
                                         return std::make_unique<CountingStream>(record);
                                     });
        for (int i = 0; i < c.mOnTime; ++i) {
            // Waits for the thread to reach the next deadline before moving the clock, so that
            // each of these transfers goes out on time.
            ASSERT_EQ(clock->AwaitDeadlineAfter(after(i)), after(i + 1));
            clock->Advance(milliseconds(100));
        }
        // Every transfer on time is in: the data thread waits for the next.
        ASSERT_EQ(clock->AwaitDeadlineAfter(after(c.mOnTime)), after(c.mOnTime + 1));
        if (c.mHeldBack) {
            clock->Advance(milliseconds(100));
            // The consumer must be holding the transfer before the clock moves on; the lag is then
            // counted from the end of this transfer.
            ASSERT_TRUE(Testing::WaitUntil([&] { return delivered.load() > c.mOnTime; }));
        }
        clock->Advance(c.mStopAfter);
        // The stop comes before the consumer lets the held transfer go.
        std::future<void> stopped = std::async(std::launch::async, [&] { device.Stop(); });
        // The stop request must be in place before the release. Otherwise the freed thread could
        // hand out the transfers that have become due meanwhile, and the lag would shrink.
        ASSERT_TRUE(Testing::WaitUntil([&] { return device.Interrupted(); }));
        released = true;
        stopped.get();
        log.Sync();
        if (c.mLogged != nullptr) {
            EXPECT_TRUE(log.Contains(c.mLogged));
        } else {
            EXPECT_FALSE(log.Contains("behind the clock"));
        }
    }
}

TEST(LogicAnalyzerDeviceTest, EepromSizeIsWhereTheAddressesWrap) {
    struct Case {
        const char* mName;
        bool mFx3;
        uint32_t mRealSize;
        uint32_t mExpected;
    };
    // Past the end of a small EEPROM the addresses start again, so on a 128-byte part address 128
    // reads byte 0. The 256-byte FX2 case shows no such repeat and is taken as full size.
    const Case cases[] = {
        {"FX2 of 128 bytes", false, 128, 128},
        {"FX2 without wrap", false, 256, 256},
        {"FX3 of 1024 bytes", true, 1024, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        const DeviceType type = c.mFx3 ? DeviceType::KavroPro8 : DeviceType::Kavro;
        std::vector<UsbEndpoint> endpoints = KavroEndpoints();
        if (c.mFx3) {
            endpoints.pop_back();  // the Pro models have no stream OUT endpoint
        }
        auto usb = std::make_shared<FakeUsbDevice>(type, endpoints);
        usb->Init();
        KavroTesting::FakeEeprom eeprom(c.mFx3, c.mRealSize);
        for (std::size_t i = 0; i < c.mRealSize; ++i) {
            // Within 256 bytes all values differ, because 7 is odd, and the i / 256 term shifts
            // each further block: byte 0 is 0 and byte 256 is 1. Without it the blocks would be
            // equal and look like a wrap.
            eeprom.Memory()[i] = static_cast<uint8_t>(i * 7 + i / 256);
        }
        eeprom.Attach(*usb);
        TestDevice device(usb, type);
        const UsbEndpoint out(0x01, 512, UsbEndpoint::kBulk);
        const UsbEndpoint in(0x81, 512, UsbEndpoint::kBulk);
        // The controller access must match the kind of EEPROM that the fake was built with.
        if (c.mFx3) {
            device.UseController(std::make_unique<Fx3DeviceFeatures>(usb, out, in));
        } else {
            device.UseController(std::make_unique<Fx2DeviceFeatures>(usb, out, in));
        }
        EXPECT_EQ(device.DetectEepromSize(), c.mExpected);
        // Reading uses the detected size, so a wrong detection would also show as too few or
        // repeated bytes.
        const std::vector<uint8_t> contents = device.ReadEepromContents();
        ASSERT_EQ(contents.size(), c.mExpected);
        EXPECT_TRUE(std::equal(contents.begin(), contents.end(), eeprom.Memory().begin()));
    }
}

TEST(LogicAnalyzerDeviceTest, WipeWritesTheHeaderArea) {
    auto usb = std::make_shared<FakeUsbDevice>(DeviceType::Kavro, KavroEndpoints());
    usb->Init();
    KavroTesting::FakeEeprom eeprom(false, 256);
    eeprom.Attach(*usb);
    TestDevice device(usb, DeviceType::Kavro);
    device.UseController(std::make_unique<Fx2DeviceFeatures>(usb, UsbEndpoint(0x01, 512, 0),
                                                             UsbEndpoint(0x81, 512, 0)));
    device.WipeEeprom();
    // The area is bytes 0 to 37. The two lines below check its edge: the last byte is wiped and
    // the one after it keeps its zero.
    EXPECT_EQ(std::count(eeprom.Memory().begin(), eeprom.Memory().end(), 0xFF), 38);
    EXPECT_EQ(eeprom.Memory()[37], 0xFF);
    EXPECT_EQ(eeprom.Memory()[38], 0x00);
}

TEST(LogicAnalyzerDeviceTest, ConnectionTestAsksForTheDeviceDescriptor) {
    std::shared_ptr<FakeUsbDevice> usb;
    auto device = MakeDevice(DeviceType::Kavro8, &usb);
    usb->QueueReply(UsbCallKind::Control, UsbReply{std::vector<uint8_t>(18, 1), std::nullopt, nullptr});
    std::string error = "untouched";
    EXPECT_TRUE(device->IsConnectedTest(&error));
    const auto controls = usb->CallsOf(UsbCallKind::Control);
    ASSERT_EQ(controls.size(), 1U);
    // The standard USB GET_DESCRIPTOR request: 0x80 means device to host, 0x06 is the request, and
    // the value 0x0100 holds descriptor type 1 (device) in its high byte and index 0 in the low
    // one.
    EXPECT_EQ(controls[0].setup.RequestTypeByte(), 0x80);
    EXPECT_EQ(controls[0].setup.request, 0x06);
    EXPECT_EQ(controls[0].setup.value, 0x0100);
    EXPECT_EQ(controls[0].length, 18U);

    // The transfer itself succeeds but carries no bytes, which must count as not connected.
    usb->QueueReply(UsbCallKind::Control, UsbReply{{}, 0U, nullptr});
    EXPECT_FALSE(device->IsConnectedTest(&error));
    EXPECT_EQ(error, "bytes transfered was zero.");
    usb->QueueReply(UsbCallKind::Control, UsbReply::Throw(UsbUnknownError("gone")));
    // The exception is caught inside the test call, and its message is handed back through the
    // error string.
    EXPECT_FALSE(device->IsConnectedTest(&error));
    EXPECT_EQ(error, "gone");
    // A simulated device has no connection, so the answer is false and not an exception.
    EXPECT_FALSE(TestDevice(DeviceId{1, DeviceType::Kavro8}).IsConnectedTest(&error));
}

TEST(LogicAnalyzerDeviceTest, EndpointLookupAndBusWidths) {
    FakeUsbDevice usb(DeviceType::KavroPro8, {UsbEndpoint(0x01, 1024, 0)});
    usb.Init();
    EXPECT_EQ(Detail::FindEndpoint(0x01, usb).MaxPacketSize(), 1024);
    try {
        (void)Detail::FindEndpoint(0x82, usb);
        FAIL() << "no exception";
    } catch (const UsbUnknownError& error) {
        // The message gives the address in decimal: 0x82 is 130.
        EXPECT_EQ(error.message(), "EP 130 not found");
    }
    EXPECT_EQ(Detail::GetGpifBitWidthForDevice(DeviceType::Kavro), 8U);
    EXPECT_EQ(Detail::GetGpifBitWidthForDevice(DeviceType::Kavro4), 16U);
    EXPECT_EQ(Detail::GetGpifBitWidthForDevice(DeviceType::Mso), 32U);
    // An unknown model has no bus width to fall back on, so the lookup asserts instead of
    // returning a default.
    EXPECT_ASSERTION((void)Detail::GetGpifBitWidthForDevice(DeviceType::Unknown), "Unsupported");
}

} // namespace
} // namespace Varnel
