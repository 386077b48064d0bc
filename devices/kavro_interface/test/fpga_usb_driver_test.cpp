// The FPGA models' drivers over the scripted fake USB device: construction
// (endpoints, device id) and the converter's full-scale trim.

#include "driver_test_support.h"

#include "kavro_interface/kavro_graduate_device.h"
#include "kavro_interface/kavro_professional_device.h"

#include "base_device/device_error.h"
#include "usb_device_testing/fake_usb_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel {
namespace {

using Testing::FakeUsbDevice;
using Testing::UsbCall;
using Testing::UsbCallKind;
using Testing::UsbReply;

// Splits the id into the eight bytes a scripted read returns, lowest byte first: shifting by 8 * i
// and cutting to uint8_t picks byte i, so 0x42 becomes 0x42 followed by seven zero bytes.
std::vector<uint8_t> IdBytes(uint64_t id)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<uint8_t>(id >> (8 * i)));
    }
    return bytes;
}

// Hands out a fake that is already initialised but has no replies queued, so a test must queue the
// reads its driver makes while constructing. The default address list is a complete one; the
// endpoint test passes shorter lists to make construction fail.
std::shared_ptr<FakeUsbDevice> MakeUsb(DeviceType type, std::vector<uint8_t> addresses = {0x01, 0x81, 0x82})
{
    auto usb = std::make_shared<FakeUsbDevice>(type, KavroTesting::BulkEndpoints(addresses));
    usb->Init();
    return usb;
}

// Reads are answered in the order queued, so the calls must follow the order in which the driver
// reads.
void QueueRead(FakeUsbDevice& usb, std::vector<uint8_t> bytes)
{
    usb.QueueReply(UsbCallKind::Read, UsbReply{std::move(bytes), std::nullopt, nullptr});
}

// The FPGA register writes sent after construction.
std::vector<std::vector<uint8_t>> RegisterWrites(const FakeUsbDevice& usb)
{
    std::vector<std::vector<uint8_t>> writes;
    for (const UsbCall& call : usb.CallsOf(UsbCallKind::Write)) {
        // The emptiness check must come first, because data[0] of an empty write would be out of
        // bounds.
        if (!call.data.empty() && call.data[0] == FpgaDeviceFeatures::kWriteRegistersCommand) {
            writes.push_back(call.data);
        }
    }
    return writes;
}

TEST(FpgaUsbDriverTest, Kavro8ForgivesOneBadFirstIdReadOnly)
{
    struct Case {
        const char* name;
        uint64_t reads[3];
        std::optional<uint64_t> id;
    };
    // The second and third reads decide. With {bad, 0x42, 0x42} the id is 0x42, but {0x42, 0x42,
    // 0x43} is refused although two reads agree, so this is not a majority vote.
    const Case cases[] = {
        {"all agree", {0x1122334455667788, 0x1122334455667788, 0x1122334455667788}, 0x1122334455667788},
        {"first read bad", {0xFFFFFFFFFFFFFFFF, 0x42, 0x42}, 0x42},
        {"last read bad", {0x42, 0x42, 0x43}, std::nullopt},
        {"all differ", {1, 2, 3}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto usb = MakeUsb(DeviceType::Kavro8);
        for (uint64_t read : c.reads) {
            QueueRead(*usb, IdBytes(read));
        }
        // A case without an id means that the constructor itself must throw, which is why the
        // device is built inside the try block below.
        if (c.id) {
            KavroGraduateDevice device(DependencyInjector{}, usb);
            EXPECT_EQ(device.GetDeviceId(), (DeviceId{*c.id, DeviceType::Kavro8}));
            EXPECT_FALSE(device.IsSimulation());
        } else {
            try {
                KavroGraduateDevice device(DependencyInjector{}, usb);
                ADD_FAILURE() << "an inconsistent id was accepted";
            } catch (const DeviceError& error) {
                EXPECT_THAT(error.what(), ::testing::HasSubstr("Kavro 8 Device ID read complete failure"));
            }
        }
    }
}

TEST(FpgaUsbDriverTest, ConstructionNeedsEveryEndpoint)
{
    // Each list leaves out one address of the complete set: 0x82 for the first device and 0x81 for
    // the second.
    EXPECT_THROW(KavroGraduateDevice(DependencyInjector{}, MakeUsb(DeviceType::Kavro8, {0x01, 0x81})),
                 UsbUnknownError);
    EXPECT_THROW(KavroProfessional8Device(DependencyInjector{}, MakeUsb(DeviceType::KavroPro8, {0x01, 0x82})),
                 UsbUnknownError);
}

TEST(FpgaUsbDriverTest, ProModelReadsBuildDateThenId)
{
    auto usb = MakeUsb(DeviceType::KavroPro16);
    // The firmware answers 128 bytes, the text ended by a NUL byte.
    std::vector<uint8_t> date{'J', 'a', 'n', ' ', '1', 0, 'x', 'y'};
    // The eight bytes grow to 128 with 'z'. The NUL sits at index 5, so neither "xy" nor the
    // filler may appear in the returned text.
    date.resize(128, 'z');
    // The date must be queued before the id, since construction takes its first reply as the date
    // and its second as the id.
    QueueRead(*usb, date);
    QueueRead(*usb, IdBytes(0xABCDEF));
    KavroProfessional16Device device(DependencyInjector{}, usb, false);
    EXPECT_EQ(device.GetDeviceId(), (DeviceId{0xABCDEF, DeviceType::KavroPro16}));
    const auto writes = usb->CallsOf(UsbCallKind::Write);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front().data, std::vector<uint8_t>{KavroProfessionalDevice::kReadFirmwareBuildDateCommand});

    QueueRead(*usb, date);
    EXPECT_EQ(device.ReadFirmwareBuildDate(), "Jan 1");
    // A reply without its NUL stops at the reply's end.
    QueueRead(*usb, std::vector<uint8_t>(128, 'a'));
    EXPECT_EQ(device.ReadFirmwareBuildDate(), std::string(128, 'a'));
}

TEST(FpgaUsbDriverTest, FullScalePercentToCodeTakesTheNearestEntry)
{
    struct Case {
        double percent;
        uint16_t code;
    };
    // Codes run from 0 to 63 in steps of 0.3125 percent around 32. 0.15625 is exactly half a step
    // and stays at 32, while 0.16 goes up to 33; -9.9 is 31.68 steps down and rounds to code 0.
    // Values beyond either end are clamped.
    const Case cases[] = {
        {0.0, 32},   {0.15, 32},    {0.15625, 32}, {0.16, 33},  {-12.0, 0},
        {-10.0, 0},  {9.6875, 63},  {12.0, 63},    {0.3125, 33}, {-9.9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percent);
        EXPECT_EQ(Kavro2FpgaDevice::FullScalePercentToCode(c.percent), c.code);
    }
    EXPECT_DOUBLE_EQ(Kavro2FpgaDevice::FullScaleCodeToPercent(32), 0.0);
    EXPECT_DOUBLE_EQ(Kavro2FpgaDevice::FullScaleCodeToPercent(63), 9.6875);
}

TEST(FpgaUsbDriverTest, FullScaleTrimIsWrittenOnlyToARealConverter)
{
    auto usb = MakeUsb(DeviceType::Kavro8);
    for (int i = 0; i < 3; ++i) {
        QueueRead(*usb, IdBytes(7));
    }
    KavroGraduateDevice real(DependencyInjector{}, usb);
    ASSERT_TRUE(real.SupportsAdcFullScale());
    // Drops the writes of construction, so that only those of the trim are compared.
    usb->ClearCalls();
    real.SetAdcFullScale(0.3125);
    // After the command byte and a count of 3 come address and value pairs: register 3 gets 0x55,
    // register 4 the code and register 5 zero. 0.3125 percent is one step above 32, hence 33.
    EXPECT_THAT(RegisterWrites(*usb),
                ::testing::ElementsAre(std::vector<uint8_t>{0x80, 3, 3, 0x55, 4, 33, 5, 0}));

    // The Pro models' writes are acknowledged.
    auto proUsb = MakeUsb(DeviceType::KavroPro8);
    // A Pro device takes two replies to construct, the build date and one id read, where the Kavro
    // 8 above takes three id reads.
    QueueRead(*proUsb, std::vector<uint8_t>(128, 0));
    QueueRead(*proUsb, IdBytes(8));
    KavroProfessional8Device pro(DependencyInjector{}, proUsb);
    proUsb->ClearCalls();
    // The acknowledgement must be queued before the write. A reply of 0 is accepted; the reply of
    // 1 further down makes the same call throw.
    QueueRead(*proUsb, {0});
    pro.SetAdcFullScale(-10.0);
    EXPECT_THAT(RegisterWrites(*proUsb), ::testing::ElementsAre(std::vector<uint8_t>{0x80, 3, 3, 0x55, 4, 0, 5, 0}));
    QueueRead(*proUsb, {1});
    EXPECT_THROW(pro.SetAdcFullScale(0.0), RecoverableException);

    // A simulated device has no converter to trim; nothing fails.
    KavroGraduateDevice simulated(DependencyInjector{}, 9);
    EXPECT_NO_THROW(simulated.SetAdcFullScale(1.0));
}

} // namespace
} // namespace Varnel
