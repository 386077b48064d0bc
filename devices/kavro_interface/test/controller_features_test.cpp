#include "kavro_interface/controller_features.h"

#include "usb_device_testing/expect_assertion.h"
#include "fake_eeprom.h"

#include "base_device/device_error.h"
#include "usb_device_testing/fake_usb_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

namespace Varnel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Testing::FakeUsbDevice;
using Testing::UsbCallKind;

const UsbEndpoint kOut(0x01, 512, UsbEndpoint::kBulk);
const UsbEndpoint kIn(0x81, 512, UsbEndpoint::kBulk);

template <typename Features>
struct Controller {
    explicit Controller(bool fx3, uint32_t eepromSize = 0)
        : mUsb(std::make_shared<FakeUsbDevice>(fx3 ? DeviceType::KavroPro16 : DeviceType::Kavro8,
                                               std::vector<UsbEndpoint>{kOut, kIn})),
          mEeprom(fx3, eepromSize != 0 ? eepromSize : (fx3 ? 4096 : 256)),
          mFeatures(mUsb, kOut, kIn) {
        mUsb->Init();
        mEeprom.Attach(*mUsb);
    }

    std::vector<std::vector<uint8_t>> Commands() const {
        std::vector<std::vector<uint8_t>> commands;
        for (const auto& call : mUsb->CallsOf(UsbCallKind::Write)) {
            commands.push_back(call.data);
        }
        return commands;
    }

    std::shared_ptr<FakeUsbDevice> mUsb;
    KavroTesting::FakeEeprom mEeprom;
    Features mFeatures;
};

std::vector<uint8_t> Bytes(std::size_t count, uint8_t first = 0) {
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST(ControllerFeaturesTest, Fx2ReadsWithinTheEeprom) {
    Controller<Fx2DeviceFeatures> controller(false);
    controller.mEeprom.Memory() = Bytes(256);
    std::vector<uint8_t> page(64);
    controller.mFeatures.ReadEeprom(192, page.data(), 64);
    EXPECT_EQ(page, Bytes(64, 192));
    EXPECT_THAT(controller.Commands(),
                ElementsAre(ElementsAre(0x07, Fx2DeviceFeatures::kReadGuard[0],
                                        Fx2DeviceFeatures::kReadGuard[1], 192, 64)));
    EXPECT_ASSERTION(controller.mFeatures.ReadEeprom(193, page.data(), 64),
                     "eeprom is only 256 bytes : \\( starting_address \\+ num_bytes \\) <= "
                     "EepromSizeMax\\(\\)");
    EXPECT_ASSERTION(controller.mFeatures.ReadEeprom(0, page.data(), 65),
                     "ReadEeprom cannot read this much data 65 : num_bytes <= EepromPageSize\\(\\)");
}

TEST(ControllerFeaturesTest, Fx2WriteCarriesAtMostFiftyNineBytes) {
    Controller<Fx2DeviceFeatures> controller(false);
    std::vector<uint8_t> data = Bytes(59, 1);
    controller.mFeatures.WriteEeprom(10, data);
    const auto commands = controller.Commands();
    ASSERT_EQ(commands.size(), 1U);
    ASSERT_EQ(commands[0].size(), 64U);
    EXPECT_THAT(std::vector<uint8_t>(commands[0].begin(), commands[0].begin() + 5),
                ElementsAre(0x06, Fx2DeviceFeatures::kWriteGuard[0], Fx2DeviceFeatures::kWriteGuard[1],
                            10, 59));
    EXPECT_EQ(std::vector<uint8_t>(controller.mEeprom.Memory().begin() + 10,
                                   controller.mEeprom.Memory().begin() + 69),
              data);
    EXPECT_TRUE(controller.mUsb->CallsOf(UsbCallKind::Read).empty());

    std::vector<uint8_t> tooLong = Bytes(60);
    EXPECT_ASSERTION(controller.mFeatures.WriteEeprom(0, tooLong),
                     "WriteEeprom cannot write this much data 65");
    EXPECT_ASSERTION(controller.mFeatures.WriteEeprom(256, data), "eeprom is only 256 bytes");
}

TEST(ControllerFeaturesTest, Fx3WritesStayInTheFirstPageAndAreAcknowledged) {
    Controller<Fx3DeviceFeatures> controller(true);
    std::vector<uint8_t> twelve = Bytes(12, 1);
    controller.mFeatures.WriteEeprom(500, twelve);
    const auto commands = controller.Commands();
    ASSERT_EQ(commands.size(), 1U);
    EXPECT_THAT(std::vector<uint8_t>(commands[0].begin(), commands[0].begin() + 7),
                ElementsAre(0x06, Fx2DeviceFeatures::kWriteGuard[0], Fx2DeviceFeatures::kWriteGuard[1],
                            0xF4, 0x01, 12, 0));
    const auto reads = controller.mUsb->CallsOf(UsbCallKind::Read);
    ASSERT_EQ(reads.size(), 1U);
    EXPECT_EQ(reads[0].context, "Write eeprom response read");

    controller.mEeprom.mWriteAcknowledge = 0;
    EXPECT_THROW(controller.mFeatures.WriteEeprom(0, twelve), RecoverableException);

    std::vector<uint8_t> thirteen = Bytes(13);
    EXPECT_ASSERTION(controller.mFeatures.WriteEeprom(500, thirteen),
                     "eeprom is only 512 bytes : \\( destination_address \\+ data.size\\(\\) \\) <= "
                     "EepromPageSize\\(\\)");
}

TEST(ControllerFeaturesTest, Fx3ReadsTheLastPage) {
    Controller<Fx3DeviceFeatures> controller(true);
    for (std::size_t i = 0; i < 4096; ++i) {
        controller.mEeprom.Memory()[i] = static_cast<uint8_t>(i / 16);
    }
    std::vector<uint8_t> page(512);
    controller.mFeatures.ReadEeprom(3584, page.data(), 512);
    EXPECT_EQ(page.front(), 224);
    EXPECT_EQ(page.back(), 255);
    EXPECT_THAT(controller.Commands(),
                ElementsAre(ElementsAre(0x07, Fx2DeviceFeatures::kReadGuard[0],
                                        Fx2DeviceFeatures::kReadGuard[1], 0x00, 0x0E, 0x00, 0x02)));
    EXPECT_ASSERTION(controller.mFeatures.ReadEeprom(0, page.data(), 513),
                     "ReadEeprom cannot read this much data \\(ep limit\\) 513");
}

TEST(ControllerFeaturesTest, BootHeadersOfBothControllers) {
    Controller<Fx2DeviceFeatures> fx2(false);
    fx2.mFeatures.SetVidPid(0x1234, 0x5678);
    EXPECT_THAT(std::vector<uint8_t>(fx2.mEeprom.Memory().begin(), fx2.mEeprom.Memory().begin() + 8),
                ElementsAre(0xC0, 0x34, 0x12, 0x78, 0x56, 0x00, 0x00, 0x00));
    EXPECT_EQ(fx2.mFeatures.GetVidPid(), (std::pair<uint16_t, uint16_t>{0x1234, 0x5678}));

    Controller<Fx3DeviceFeatures> fx3(true);
    fx3.mFeatures.SetVidPid(0x1234, 0x5678);
    EXPECT_THAT(std::vector<uint8_t>(fx3.mEeprom.Memory().begin(), fx3.mEeprom.Memory().begin() + 8),
                ElementsAre(0x43, 0x59, 0x05, 0xB2, 0x78, 0x56, 0x34, 0x12));
    EXPECT_EQ(fx3.mFeatures.GetVidPid(), (std::pair<uint16_t, uint16_t>{0x1234, 0x5678}));
    // FX3 does not read its header back.
    EXPECT_EQ(fx3.mUsb->CallsOf(UsbCallKind::Write).size(), 2U);
}

TEST(ControllerFeaturesTest, ReadBackMismatchesThrow) {
    // An EEPROM of 8 bytes wraps: the serial at address 8 lands on the header.
    Controller<Fx2DeviceFeatures> small(false, 8);
    small.mFeatures.SetIdToDevice(0x0102030405060708ULL);
    EXPECT_EQ(small.mFeatures.ReadSerialNumber(), 0x0102030405060708ULL);

    Controller<Fx2DeviceFeatures> stuck(false);
    stuck.mUsb->SetResponder([](const Testing::UsbCall& call) {
        Testing::UsbReply reply;
        if (call.kind == UsbCallKind::Read) {
            reply.data.assign(call.length, 0xEE);
        }
        return reply;
    });
    try {
        stuck.mFeatures.SetIdToDevice(5);
        FAIL() << "no exception";
    } catch (const RecoverableException& error) {
        EXPECT_EQ(error.message(), "SetIdToDevice failed, 5, 17216961135462248174");
    }
    try {
        stuck.mFeatures.SetVidPid(1, 2);
        FAIL() << "no exception";
    } catch (const RecoverableException& error) {
        EXPECT_EQ(error.message(), "SetVidPid failed");
    }
}

TEST(ControllerFeaturesTest, QueryAndReEnumeration) {
    Controller<Fx3DeviceFeatures> fx3(true);
    fx3.mUsb->SetResponder([](const Testing::UsbCall& call) {
        Testing::UsbReply reply;
        if (call.kind == UsbCallKind::Read) {
            reply.data = {0x42};
        }
        return reply;
    });
    EXPECT_EQ(fx3.mFeatures.ReadControllerByte(), 0x42);
    fx3.mFeatures.ResetAndReEnumerate();
    EXPECT_THAT(fx3.Commands(), ElementsAre(ElementsAre(0x82), ElementsAre(0x7C)));

    Controller<Fx2DeviceFeatures> fx2(false);
    EXPECT_ASSERTION(fx2.mFeatures.ResetAndReEnumerate(), "ResetAndReEnumerate not supported");
}

} // namespace
} // namespace Varnel
