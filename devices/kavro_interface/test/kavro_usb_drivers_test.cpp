// The Kavro and Kavro 4 drivers over the scripted fake USB device: bring-up,
// capture start and stop command sequences, low-rate thinning and the
// reporting of stream errors.

#include "driver_test_support.h"

#include "kavro_interface/kavro_device.h"
#include "kavro_interface/kavro_student_device.h"

#include "base_device/device_error.h"
#include "test_support/wait.h"
#include "usb_device_testing/fake_usb_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace Varnel {
namespace {

using Testing::FakeRead;
using Testing::FakeUsbDevice;
using Testing::UsbCall;
using Testing::UsbCallKind;
using Testing::UsbReply;

// The serial as it is read from the device, lowest byte first: the leading 0x01 ends up as the
// last byte of kSerial.
const std::vector<uint8_t> kSerialBytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
constexpr uint64_t kSerial = 0x0807060504030201;

// The address list has no default here because the models differ: the Kavro needs four endpoints
// and the Kavro 4 works with three. One serial reply is queued, which is what construction reads.
std::shared_ptr<FakeUsbDevice> MakeUsb(DeviceType type, std::vector<uint8_t> addresses)
{
    auto usb = std::make_shared<FakeUsbDevice>(type, KavroTesting::BulkEndpoints(addresses));
    usb->Init();
    usb->QueueReply(UsbCallKind::Read, UsbReply{kSerialBytes, std::nullopt, nullptr});
    return usb;
}

// The device descriptor that the Kavro 4's connection test asks for.
void AnswerConnectionTest(FakeUsbDevice& usb)
{
    // 18 bytes is the full length of a USB device descriptor. Queue one reply for each driver call
    // that tests the connection.
    usb.QueueReply(UsbCallKind::Control, UsbReply{std::vector<uint8_t>(18, 1), std::nullopt, nullptr});
}

// The commands written to the command endpoint after bring-up.
std::vector<std::vector<uint8_t>> Commands(const FakeUsbDevice& usb)
{
    std::vector<std::vector<uint8_t>> commands;
    for (const UsbCall& call : usb.CallsOf(UsbCallKind::Write)) {
        // Filters by endpoint as well as by command, and checks for an empty write before looking
        // at its first byte.
        if (call.endpoint == LogicAnalyzerDevice::kCommandOutAddress && !call.data.empty() &&
            call.data[0] != Fx2DeviceFeatures::kReadEepromCommand) {
            commands.push_back(call.data);
        }
    }
    return commands;
}

// Makes every command write of `length` bytes fail (the fake decodes a
// command only after its reply is chosen): 1 is the stop command, 2 the start.
void FailCommand(FakeUsbDevice& usb, uint32_t length)
{
    // The length is captured by value because the responder stays installed after this function
    // has returned.
    usb.SetResponder([length](const UsbCall& call) {
        if (call.kind == UsbCallKind::Write && call.length == length) {
            return UsbReply::Throw(RecoverableException("WinUsb_WritePipe failed; gone"));
        }
        return UsbReply{};
    });
}

TEST(KavroUsbDriverTest, ConstructionNeedsTheModelsEndpointsAndReadsTheSerial)
{
    EXPECT_THROW(
        {
            try {
                // One endpoint short of the four that this model needs.
                KavroDevice device(MakeUsb(DeviceType::Kavro, {0x01, 0x81, 0x82}));
            } catch (const RecoverableException& error) {
                // rfind with position 0 matches only at the start of the text, so this is a prefix
                // check. The rethrow below is needed for the surrounding EXPECT_THROW to see the
                // exception.
                EXPECT_EQ(std::string(error.what()).rfind("Incorrect endpoint count 3", 0), 0u);
                throw;
            }
        },
        RecoverableException);
    EXPECT_THROW(KavroStudentDevice(MakeUsb(DeviceType::Kavro4, {0x01, 0x82})), RecoverableException);

    KavroDevice kavro(MakeUsb(DeviceType::Kavro, {0x01, 0x81, 0x82, 0x06}));
    EXPECT_EQ(kavro.GetDeviceId(), (DeviceId{kSerial, DeviceType::Kavro}));
    EXPECT_FALSE(kavro.IsSimulation());
    KavroStudentDevice kavro4(MakeUsb(DeviceType::Kavro4, {0x01, 0x81, 0x82}));
    EXPECT_EQ(kavro4.GetDeviceId(), (DeviceId{kSerial, DeviceType::Kavro4}));
}

TEST(KavroUsbDriverTest, RateTableGivesRateByteDividerAndTransferSize)
{
    struct Case {
        uint32_t rate;
        uint8_t rateByte;
        uint32_t divider;
        uint32_t transferSize;
    };
    // The rate byte fits 48 MHz / rate - 1: 24 MHz gives 1 and 1 MHz gives 47. At 200 kHz it
    // reaches 239 and stays there for lower rates, which are thinned by the divider instead: 25
    // kHz is 200 kHz / 8. That is why the last three cases share one transfer size.
    const Case cases[] = {
        {24'000'000, 1, 1, 512'000}, {12'000'000, 3, 1, 253'952}, {1'000'000, 47, 1, 20'480},
        {200'000, 239, 1, 4'096},    {100'000, 239, 2, 4'096},    {25'000, 239, 8, 4'096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        auto usb = MakeUsb(DeviceType::Kavro, {0x01, 0x81, 0x82, 0x06});
        KavroDevice device(usb);
        DeviceSettings settings = device.GetDeviceSettings();
        ASSERT_TRUE(settings.TrySetPerformanceOption(SampleRateOption(c.rate)).HasValue());
        device.StartSampling(settings);
        EXPECT_EQ(device.GetRateByte(), c.rateByte);
        EXPECT_EQ(device.GetLowSpeedDivider(), c.divider);
        EXPECT_EQ(device.GetTransferSize(), c.transferSize);
        device.Stop();
        EXPECT_EQ(Commands(*usb), (std::vector<std::vector<uint8_t>>{{0x01, c.rateByte}, {0x02}}));
    }
}

TEST(KavroUsbDriverTest, LowRateBuffersKeepEveryDividerthSample)
{
    auto usb = MakeUsb(DeviceType::Kavro, {0x01, 0x81, 0x82, 0x06});
    // Only the first read completes, with a ramp of byte values; the later ones stay pending, so
    // the stream remains open and exactly one buffer arrives.
    usb->SetStreamSource([](uint64_t index, std::span<uint8_t> buffer) {
        if (index >= 1) {
            return FakeRead::Pending();
        }
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            buffer[i] = static_cast<uint8_t>(i);
        }
        return FakeRead::Complete(static_cast<uint32_t>(buffer.size()));
    });
    KavroDevice device(usb);
    std::mutex mutex;
    std::vector<uint8_t> received;
    // The callback runs on another thread than the test, so the copy is made under the mutex and
    // the test reads it under the same one.
    auto data = device.RegisterDataCallback([&](DeviceId, Buffer buffer) {
        std::lock_guard lock(mutex);
        received.assign(buffer.data.get(), buffer.data.get() + buffer.size);
    });
    DeviceSettings settings = device.GetDeviceSettings();
    ASSERT_TRUE(settings.TrySetPerformanceOption(SampleRateOption(50'000)).HasValue());
    device.StartSampling(settings);
    // Waits for the buffer before stopping, since a stop straight after the start could end the
    // stream with nothing delivered.
    ASSERT_TRUE(Testing::WaitUntil([&] {
        std::lock_guard lock(mutex);
        return !received.empty();
    }));
    device.Stop();
    std::lock_guard lock(mutex);
    // 50 kHz is a quarter of 200 kHz, so the 4096 samples shrink to 1024. Sample i must be source
    // sample 4 * i: 0, 4, 8 and so on, wrapping at 256.
    ASSERT_EQ(received.size(), 4096u / 4);
    for (std::size_t i = 0; i < received.size(); ++i) {
        ASSERT_EQ(received[i], static_cast<uint8_t>(4 * i)) << i;
    }
}

// Both models send the stop command when the stream ends; a failed one is
// an error even after a clean end (the device may still be streaming).
TEST(KavroUsbDriverTest, StreamErrorsReachTheErrorCallbacks)
{
    for (const DeviceType type : {DeviceType::Kavro, DeviceType::Kavro4}) {
        for (const KavroTesting::StreamEndCase& c : KavroTesting::StreamEndCases()) {
            SCOPED_TRACE(::testing::PrintToString(type) + ": " + c.mName);
            const bool kavro = type == DeviceType::Kavro;
            // The Kavro gets the additional 0x06 endpoint, without which its constructor throws.
            auto usb = MakeUsb(type, kavro ? std::vector<uint8_t>{0x01, 0x81, 0x82, 0x06}
                                           : std::vector<uint8_t>{0x01, 0x81, 0x82});
            std::unique_ptr<LogicAnalyzerDevice> device;
            if (kavro) {
                device = std::make_unique<KavroDevice>(usb);
            } else {
                device = std::make_unique<KavroStudentDevice>(usb);
            }
            if (c.mStopFails) {
                FailCommand(*usb, 1);
            }
            KavroTesting::ExpectStreamEndReport(*device, c);
            // The one-byte stop command was sent (or tried: a failed write is not decoded).
            const auto writes = usb->CallsOf(UsbCallKind::Write);
            // Counts by length rather than content, so that a failed stop command is counted as
            // well.
            EXPECT_EQ(std::count_if(writes.begin(), writes.end(), [](const UsbCall& call) { return call.length == 1; }),
                      1);
            if (!c.mStopFails) {
                EXPECT_EQ(Commands(*usb), (std::vector<std::vector<uint8_t>>{{0x02}}));
            }
        }
    }
}

// A simulated device has no stream to stop: its stream errors are reported
// without a word to a device.
TEST(KavroUsbDriverTest, SimulatedDeviceReportsStreamErrorsWithoutAStopCommand)
{
    // The second field says that no stop command fails, so the timeout itself is the error that
    // must be reported.
    const KavroTesting::StreamEndCase timeout{"timeout", false, UsbDevice::ReadStreamError::ReadTimeout,
                                              KavroErrorCode::ReadTimeoutException};
    KavroDevice kavro(uint64_t{5});
    KavroTesting::ExpectStreamEndReport(kavro, timeout);
    KavroStudentDevice kavro4(uint64_t{6});
    KavroTesting::ExpectStreamEndReport(kavro4, timeout);
}

TEST(KavroUsbDriverTest, FailedStartCommandFailsTheStart)
{
    auto usb = MakeUsb(DeviceType::Kavro, {0x01, 0x81, 0x82, 0x06});
    KavroDevice device(usb);
    // The start command is two bytes long, 0x01 and the rate byte, so only that write fails.
    FailCommand(*usb, 2);
    EXPECT_FALSE(device.SendStartRecordingCommand());
}

TEST(Kavro4UsbDriverTest, StartCommandCarriesTheRateByte)
{
    struct Case {
        uint32_t digitalRate;
        uint32_t analogRate;  // 0: digital only
        uint8_t rateByte;
    };
    // Digital only, the rate byte fits 48 MHz / rate with nothing subtracted, unlike on the Kavro:
    // 12 MHz gives 4 and 1 MHz gives 48. With analog sampling on, the same 12 MHz gives 0.
    for (const Case& c : {Case{12'000'000, 0, 4}, Case{3'000'000, 0, 16}, Case{1'000'000, 0, 48},
                          Case{12'000'000, 125'000, 0}}) {
        SCOPED_TRACE(c.digitalRate);
        auto usb = MakeUsb(DeviceType::Kavro4, {0x01, 0x81, 0x82});
        KavroStudentDevice device(usb);
        DeviceSettings settings = device.GetDeviceSettings();
        std::vector<SampleRateOption> options;
        settings.GetAnalogBasicPerformanceOptions(options);
        const auto option = std::find_if(options.begin(), options.end(), [&](const SampleRateOption& o) {
            return o.DigitalSampleRateHz() == c.digitalRate && o.AnalogSampleRateHz() == c.analogRate &&
                   o.HasAnalogSampleRate() == (c.analogRate != 0);
        });
        // Must be an ASSERT: going on with the end iterator would dereference it in the next line.
        ASSERT_NE(option, options.end());
        ASSERT_TRUE(settings.TrySetPerformanceOption(*option).HasValue());
        // StartSampling tests the connection before it sends the start command, so the descriptor
        // reply has to be waiting.
        AnswerConnectionTest(*usb);
        device.StartSampling(settings);
        EXPECT_EQ(device.GetRateByte(), c.rateByte);
        device.Stop();
        EXPECT_EQ(Commands(*usb), (std::vector<std::vector<uint8_t>>{{0x01, c.rateByte}, {0x02}}));
    }
}

TEST(Kavro4UsbDriverTest, FailedConnectionTestReportsASetupFailure)
{
    auto usb = MakeUsb(DeviceType::Kavro4, {0x01, 0x81, 0x82});
    KavroStudentDevice device(usb);
    // Attached before StartSampling so that the error, which comes through the callbacks, is not
    // missed.
    KavroTesting::ErrorRecorder errors(device);
    usb->QueueReply(UsbCallKind::Control, UsbReply::Throw(UsbUnknownError("gone")));
    DeviceSettings settings = device.GetDeviceSettings();
    ASSERT_TRUE(settings.TrySetPerformanceOption(SampleRateOption(1'000'000, true, 0, false, 0, false, 0))
                    .HasValue());
    device.StartSampling(settings);
    // Read straight away without waiting, because the setup failure is reported before
    // StartSampling returns.
    const auto list = errors.Get();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, KavroErrorCode::DeviceSetupFailureException);
    // A failed connection test must end the setup before the start command is sent.
    EXPECT_TRUE(Commands(*usb).empty());
}

TEST(Kavro4UsbDriverTest, LedColourCommand)
{
    auto usb = MakeUsb(DeviceType::Kavro4, {0x01, 0x81, 0x82});
    KavroStudentDevice device(usb);
    // Setting the colour tests the connection first, just as starting a capture does.
    AnswerConnectionTest(*usb);
    device.SetLedColor(255, 0, 7);
    EXPECT_EQ(Commands(*usb), (std::vector<std::vector<uint8_t>>{{0x83, 0xFF, 0x00, 0x07}}));

    KavroStudentDevice simulated(uint64_t{5});
    EXPECT_NO_THROW(simulated.SetLedColor(1, 2, 3));
}

} // namespace
} // namespace Varnel
