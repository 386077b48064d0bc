#include "usb_device/usb_device.h"

#include "base_device/device_error.h"
#include "test_support/scoped_env.h"
#include "usb_device/scrambler.h"
#include "usb_device_testing/fake_usb_device.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Varnel {
namespace {

using Testing::FakeUsbDevice;
using Testing::ScopedEnv;
using Testing::UsbCallKind;
using Testing::UsbReply;

const UsbEndpoint kCommand{0x01, 512, UsbEndpoint::kBulk};
const UsbEndpoint kResponse{0x81, 512, UsbEndpoint::kBulk};
const UsbEndpoint kStream{0x82, 1024, UsbEndpoint::kBulk};

TEST(UsbDeviceTest, SpeedFollowsTheBulkEndpoints)
{
    struct Case {
        const char* name;
        std::vector<UsbEndpoint> endpoints;
        UsbConnectionSpeed speed;
    };
    const Case cases[] = {
        {"no endpoints", {}, UsbConnectionSpeed::USB_FULL_SPEED},
        {"64", {{0x01, 64, 0}}, UsbConnectionSpeed::USB_FULL_SPEED},
        {"64 and 512", {{0x01, 64, 0}, {0x81, 512, 0}}, UsbConnectionSpeed::USB_HIGH_SPEED},
        {"1024", {{0x82, 1024, 0}}, UsbConnectionSpeed::USB_SUPER_SPEED},
        {"interrupt 1024", {{0x83, 1024, 1}, {0x01, 64, 0}}, UsbConnectionSpeed::USB_FULL_SPEED},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        FakeUsbDevice device(DeviceType::KavroPro8, testCase.endpoints);
        device.Init();
        EXPECT_EQ(device.GetUsbConnectionSpeed(), testCase.speed);
        EXPECT_EQ(device.GetEndpoints(), testCase.endpoints);
    }
}

TEST(UsbDeviceTest, EnvironmentOverridesTheSpeed)
{
    FakeUsbDevice device(DeviceType::KavroPro8, {kCommand, kResponse, kStream});
    device.Init();
    {
        ScopedEnv override("VARNEL_USB_OVERRIDE_SPEED", "USB_HIGH_SPEED");
        EXPECT_EQ(device.GetUsbConnectionSpeed(), UsbConnectionSpeed::USB_HIGH_SPEED);
    }
    {
        ScopedEnv override("VARNEL_USB_OVERRIDE_SPEED", "usb_high_speed");
        try {
            (void)device.GetUsbConnectionSpeed();
            FAIL() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "No such value");
        }
    }
    EXPECT_EQ(device.GetUsbConnectionSpeed(), UsbConnectionSpeed::USB_SUPER_SPEED);
}

TEST(UsbDeviceTest, DeviceCrcSendsItsCommandAndReadsOneByte)
{
    FakeUsbDevice device(DeviceType::Kavro8, {kCommand, kResponse, kStream});
    device.Init();
    device.QueueReply(UsbCallKind::Read, UsbReply{{0x5A}, {}, {}});
    EXPECT_EQ(device.GetDeviceCrc(0x1234, 0xABCD), 0x5A);
    const auto writes = device.CallsOf(UsbCallKind::Write);
    ASSERT_EQ(writes.size(), 1U);
    EXPECT_EQ(writes[0].endpoint, 0x01);
    EXPECT_EQ(writes[0].data, (std::vector<uint8_t>{0x85, 0x34, 0x12, 0xCD, 0xAB}));
    EXPECT_EQ(device.CallsOf(UsbCallKind::Read).at(0).endpoint, 0x81);
}

TEST(UsbDeviceTest, DeviceCrcWithoutResponseEndpointSendsNothing)
{
    FakeUsbDevice device(DeviceType::Kavro8, {kCommand, kStream});
    device.Init();
    try {
        (void)device.GetDeviceCrc(0, 0);
        FAIL() << "no exception";
    } catch (const RecoverableException& error) {
        EXPECT_EQ(error.message(), "Valid command and or read endpoint(s) not found!");
    }
    EXPECT_TRUE(device.Calls().empty());
}

// Host and device scramblers stay in step over commands, responses and a
// reseed; a missed advance on either side garbles everything after it.
TEST(UsbDeviceTest, CommandTrafficStaysInStepAcrossReseeds)
{
    for (const DeviceType type : {DeviceType::Kavro, DeviceType::Kavro4, DeviceType::KavroPro16}) {
        SCOPED_TRACE(type);
        FakeUsbDevice device(type, {kCommand, kResponse, kStream});
        device.Init();
        UsbEndpoint command = kCommand;
        UsbEndpoint response = kResponse;
        for (int round = 0; round < 3; ++round) {
            unsigned char data[] = {0x40, static_cast<unsigned char>(round), 0x99};
            device.Write(command, data, 3, false, "cmd");
            device.QueueReply(UsbCallKind::Read, UsbReply{{0xA0, static_cast<uint8_t>(round)}, {}, {}});
            unsigned char answer[2] = {};
            device.Read(response, answer, 2, "rsp");
            EXPECT_EQ(answer[0], 0xA0);
            EXPECT_EQ(answer[1], round);
            if (round == 1 && !Scrambler::UsesChainedSubstitution(type)) {
                device.ReseedDevice(command);
                const auto seed = device.CallsOf(UsbCallKind::Reseed).back().data;
                ASSERT_EQ(seed.size(), 4U);
                EXPECT_EQ(device.ScrambleState(), Scrambler::SeedValue({seed[0], seed[1], seed[2], seed[3]}));
                EXPECT_EQ(device.ScrambleByte(), 0);
            }
        }
        for (const auto& write : device.CallsOf(UsbCallKind::Write)) {
            EXPECT_EQ(write.data[0], 0x40);
            EXPECT_EQ(write.data[2], 0x99);
        }
        EXPECT_EQ(device.DeviceScrambleState(), device.ScrambleState());
    }
}

TEST(UsbDeviceTest, StoppingAnUnknownStreamDoesNothing)
{
    FakeUsbDevice device(DeviceType::KavroPro8, {kCommand, kResponse, kStream});
    device.StopBulkReadStream(42, true);
    device.StopBulkReadStream(42, false);
    EXPECT_EQ(device.GetReadStreamStatistics(42), std::nullopt);
}

} // namespace
} // namespace Varnel
