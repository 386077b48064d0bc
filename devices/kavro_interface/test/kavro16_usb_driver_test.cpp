// The Kavro16 driver over the scripted fake USB device, with synthetic FPGA
// images: bring-up, threshold changes, capture programming, LED commands and
// stream errors.

#include "driver_test_support.h"

#include "kavro_interface/fpga_images.h"
#include "kavro_interface/kavro16_device.h"

#include "base_device/device_error.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "usb_device_testing/fake_usb_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <vector>

namespace Varnel {
namespace {

using Testing::FakeRead;
using Testing::FakeUsbDevice;
using Testing::UsbCall;
using Testing::UsbCallKind;
using Testing::UsbReply;
using Bytes = std::vector<uint8_t>;

// Bytes rise by 7 from the seed and wrap at 256. The fixture's two images differ in both seed and
// length, so loading the wrong file or only part of one shows up in a comparison.
Bytes Image(uint8_t seed, std::size_t size)
{
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i) {
        image[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return image;
}

// A firmware folder holding two synthetic threshold images.
class Kavro16UsbDriverTest : public ::testing::Test {
protected:
    // The members are already initialised when this body runs, so the folder and both images exist
    // before the files are written.
    Kavro16UsbDriverTest()
    {
        Write(kKavro16LowVoltageImage, mLowImage);
        Write(kKavro16HighVoltageImage, mHighImage);
    }

    void Write(const char* name, const Bytes& bytes)
    {
        std::ofstream file(mFolder.Path() / name, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Queues the one id reply that construction reads. Its bytes are lowest first, so 0x16, six
    // zeros and 0x01 give the id 0x0100000000000016.
    std::shared_ptr<FakeUsbDevice> MakeUsb(std::vector<uint8_t> addresses = {0x01, 0x81, 0x82})
    {
        auto usb = std::make_shared<FakeUsbDevice>(DeviceType::Kavro16, KavroTesting::BulkEndpoints(addresses));
        usb->Init();
        usb->QueueReply(UsbCallKind::Read, UsbReply{{0x16, 0, 0, 0, 0, 0, 0, 0x01}, std::nullopt, nullptr});
        return usb;
    }

    // The image sent since the last clear: the data of the configuration
    // commands after the FPGA reset.
    static Bytes SentImage(const FakeUsbDevice& usb)
    {
        Bytes image;
        for (const UsbCall& call : usb.CallsOf(UsbCallKind::Write)) {
            // An FPGA reset starts a new load, so whatever was collected before it is dropped and
            // only the last image sent remains.
            if (!call.data.empty() && call.data[0] == FpgaDeviceFeatures::kResetFpgaCommand) {
                image.clear();
            }
            // The first two bytes of a data command are its header and the rest is image content.
            // Requiring more than two bytes keeps begin() + 2 in range and leaves out commands
            // without content.
            if (call.data.size() > 2 && call.data[0] == FpgaDeviceFeatures::kConfigurationDataCommand) {
                image.insert(image.end(), call.data.begin() + 2, call.data.end());
            }
        }
        return image;
    }

    // Every command but the image's.
    static std::vector<Bytes> Commands(const FakeUsbDevice& usb)
    {
        std::vector<Bytes> commands;
        for (const UsbCall& call : usb.CallsOf(UsbCallKind::Write)) {
            // EEPROM reads are left out as well, so a test can compare the whole list without
            // clearing the calls made by construction.
            if (!call.data.empty() && call.data[0] != FpgaDeviceFeatures::kConfigurationDataCommand &&
                call.data[0] != FpgaDeviceFeatures::kResetFpgaCommand &&
                call.data[0] != Fx2DeviceFeatures::kReadEepromCommand) {
                commands.push_back(call.data);
            }
        }
        return commands;
    }

    static Bytes Register(uint8_t address, uint8_t value) { return {0x80, 1, address, value}; }

    // Expected LED fade: the 64 levels, rising from 0 to 255 and falling back to 0, go out in two
    // 35-byte commands, each holding 0x7A, the offset (0 or 32), the count 32 and 32 levels. A
    // 0x7B timer command follows, its period low byte first: 0x6A, 0x18 is 0x186A, or 6250.
    static std::vector<Bytes> FadeCommands()
    {
        std::vector<Bytes> commands(2, Bytes(35));
        const uint8_t pattern[64] = {
            0,   1,   2,   6,   10,  15,  22,  29,  38,  47,  57,  68,  79,  91,  103, 116,
            128, 141, 153, 165, 177, 189, 199, 209, 218, 227, 234, 241, 246, 250, 253, 255,
            255, 254, 252, 249, 245, 239, 232, 225, 216, 207, 197, 186, 174, 162, 150, 138,
            125, 113, 100, 88,  76,  65,  54,  45,  35,  27,  20,  14,  9,   5,   2,   0};
        for (int half = 0; half < 2; ++half) {
            commands[half][0] = 0x7A;
            commands[half][1] = static_cast<uint8_t>(32 * half);
            commands[half][2] = 32;
            std::copy_n(pattern + 32 * half, 32, commands[half].begin() + 3);
        }
        commands.push_back({0x7B, 1, 0x6A, 0x18, 0, 1});
        return commands;
    }

    Testing::TempDir mFolder;
    // Must stay below mFolder, because members are initialised in declaration order and this one
    // takes the folder's path.
    Testing::ScopedEnv mFirmwarePath{"VARNEL_FIRMWARE_PATH", mFolder.Path().string()};
    Bytes mLowImage = Image(1, 1000);
    Bytes mHighImage = Image(2, 777);
};

TEST_F(Kavro16UsbDriverTest, ConstructionNeedsItsThreeEndpointsAndReadsTheId)
{
    // The list lacks 0x81, and that alone must stop construction. The next device shows that an
    // extra endpoint, 0x06, does no harm.
    EXPECT_THROW(Kavro16Device(MakeUsb({0x01, 0x82})), RecoverableException);
    Kavro16Device withExtra(MakeUsb({0x01, 0x81, 0x82, 0x06}));
    EXPECT_EQ(withExtra.GetDeviceId(), (DeviceId{0x0100000000000016, DeviceType::Kavro16}));
    EXPECT_FALSE(withExtra.IsSimulation());
}

TEST_F(Kavro16UsbDriverTest, InitializeLoadsTheThresholdsImageAndFadesTheLed)
{
    auto usb = MakeUsb();
    Kavro16Device device(usb);
    device.Initialize();
    EXPECT_TRUE(std::holds_alternative<DSReady>(device.GetDeviceState()));
    // No threshold has been set yet, so the default one selects the low voltage image.
    EXPECT_EQ(SentImage(*usb), mLowImage);
    EXPECT_EQ(Commands(*usb), FadeCommands());

    // A change of threshold loads the other image; the same threshold again
    // sends nothing.
    usb->ClearCalls();
    device.SetLv33(true);
    EXPECT_EQ(SentImage(*usb), mHighImage);
    EXPECT_EQ(Commands(*usb), FadeCommands());
    EXPECT_EQ(device.GetDeviceSettings().GetDigitalVoltageThreshold(), "3.6V to 5.0V");
    usb->ClearCalls();
    device.SetLv33(true);
    // Looks at calls of every kind, not just writes, so even a read would fail the repeated
    // threshold.
    EXPECT_TRUE(usb->Calls().empty());
}

TEST_F(Kavro16UsbDriverTest, MissingImageFailsTheBringUp)
{
    // The fixture has written both files, so one is removed here. Construction still succeeds,
    // because the image is needed only in Initialize().
    std::filesystem::remove(mFolder.Path() / kKavro16LowVoltageImage);
    auto usb = MakeUsb();
    Kavro16Device device(usb);
    try {
        device.Initialize();
        ADD_FAILURE() << "brought up without an image";
    } catch (const DeviceError& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr(kKavro16LowVoltageImage));
    }
    EXPECT_FALSE(std::holds_alternative<DSReady>(device.GetDeviceState()));
}

TEST_F(Kavro16UsbDriverTest, CaptureProgramsClockDividerAndMaskThenStartsAndStops)
{
    struct Case {
        uint32_t rate;
        std::vector<uint32_t> channels;
        uint8_t clockSelect;
        uint8_t divider;
        uint8_t maskLow;
        uint8_t maskHigh;
        uint32_t transferSize;
    };
    // Select 0 fits 100 MHz / (divider + 1): 25 MHz gives 3 and 500 kHz gives 199. Select 4 fits
    // 160 MHz / 2 for 80 MHz. Channels 0 and 3 set mask 0x09, channel 9 is bit 1 of the high mask.
    // Three channels at 25 MHz make 75 Mbit/s, or 312500 bytes in a thirtieth of a second, rounded
    // down to 76 units of 4096; the slowest case still gets one unit.
    const Case cases[] = {
        {25'000'000, {0, 3, 9}, 0, 3, 0x09, 0x02, 76 * 4096},
        {80'000'000, {15}, 4, 1, 0x00, 0x80, 81 * 4096},
        {500'000, {1}, 0, 199, 0x02, 0x00, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        auto usb = MakeUsb();
        std::atomic<uint32_t> readSize{0};
        // Records the size of the read buffers and leaves the reads pending, so no data arrives.
        // The size is atomic because the source may be called from another thread.
        usb->SetStreamSource([&](uint64_t, std::span<uint8_t> buffer) {
            readSize = static_cast<uint32_t>(buffer.size());
            return FakeRead::Pending();
        });
        Kavro16Device device(usb);
        DeviceSettings settings = device.GetDeviceSettings();
        // Sets all sixteen channels explicitly, on or off, so the expected masks do not depend on
        // the default settings.
        for (uint32_t channel = 0; channel < 16; ++channel) {
            const bool on = std::find(c.channels.begin(), c.channels.end(), channel) != c.channels.end();
            ASSERT_TRUE(settings.ChannelConfigByIndex(channel).TryEnableDigital(on).HasValue());
        }
        ASSERT_TRUE(settings.TrySetPerformanceOption(SampleRateOption(c.rate)).HasValue());
        usb->ClearCalls();
        device.StartSampling(settings);
        EXPECT_EQ(readSize.load(), c.transferSize);
        device.Stop();
        // The order matters: a stop command comes first, then clock, divider and masks are set,
        // bit 3 of register 15 is raised and lowered again (12, then 4), and only then does the
        // start command go out. The last two entries end the capture. No fade commands appear
        // because Initialize() was not called.
        const std::vector<Bytes> expected = {
            {0x02},
            Register(15, 4),
            Register(4, c.clockSelect),
            Register(11, c.divider),
            Register(1, c.maskLow),
            Register(6, c.maskHigh),
            Register(15, 12),
            Register(15, 4),
            {0x01},
            Register(15, 0x24),
            {0x02},
            Register(15, 0),
        };
        EXPECT_EQ(Commands(*usb), expected);
    }
}

TEST_F(Kavro16UsbDriverTest, LedLevelAndTimerCommands)
{
    auto usb = MakeUsb();
    Kavro16Device device(usb);
    usb->ClearCalls();
    device.SetLed(7);
    // 1 Hz: prescaler 2, period 20833.
    EXPECT_EQ(Commands(*usb), (std::vector<Bytes>{{0x7B, 0, 0x61, 0x51, 2, 0}, Register(5, 7)}));

    // A failing LED command is logged, not thrown.
    usb->SetResponder([](const UsbCall& call) {
        // Only writes throw; calls of other kinds get an empty default reply.
        return call.kind == UsbCallKind::Write ? UsbReply::Throw(RecoverableException("gone")) : UsbReply{};
    });
    EXPECT_NO_THROW(device.SetLed(1));
    EXPECT_NO_THROW(device.FadeLed());

    Kavro16Device simulated(uint64_t{3});
    EXPECT_NO_THROW(simulated.SetLed(9));
    // The threshold must be remembered in simulation too, although there is no FPGA to load.
    simulated.SetLv33(true);
    EXPECT_TRUE(simulated.GetLv33());
}

TEST_F(Kavro16UsbDriverTest, StreamEndReportsErrorsAndAFailedStopCommand)
{
    for (const KavroTesting::StreamEndCase& c : KavroTesting::StreamEndCases()) {
        SCOPED_TRACE(c.mName);
        auto usb = MakeUsb();
        Kavro16Device device(usb);
        // The responder goes in after the device is built, because construction writes commands of
        // its own and would fail on them. From here on each write throws, the stop command
        // included.
        if (c.mStopFails) {
            usb->SetResponder([](const UsbCall& call) {
                return call.kind == UsbCallKind::Write ? UsbReply::Throw(RecoverableException("gone")) : UsbReply{};
            });
        }
        KavroTesting::ExpectStreamEndReport(device, c);
    }
}

TEST_F(Kavro16UsbDriverTest, FailedStartCommandFailsTheStart)
{
    auto usb = MakeUsb();
    Kavro16Device device(usb);
    usb->SetResponder([](const UsbCall& call) {
        return call.kind == UsbCallKind::Write ? UsbReply::Throw(RecoverableException("gone")) : UsbReply{};
    });
    // The exception from the write must be turned into a false result rather than reach the
    // caller.
    EXPECT_FALSE(device.SendStartRecordingCommand());
}

} // namespace
} // namespace Varnel
