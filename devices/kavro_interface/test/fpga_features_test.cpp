/*
 * Exercises the register, configuration and bitstream calls of two FPGA feature classes against a
 * fake USB device and checks the exact bytes that reach it. Each test builds a fixture holding a
 * fake and a feature object, sets how reads are answered, makes calls and then inspects the fake's
 * record of writes and reads. That record keeps growing during a test, so indexes and counts
 * include earlier calls on the same fixture. Where a status is read back, a zero byte means
 * success and the non-zero values tried here raise RecoverableException.
 */
#include "kavro_interface/fpga_features.h"

#include "usb_device_testing/expect_assertion.h"

#include "base_device/device_error.h"
#include "usb_device_testing/fake_usb_device.h"
#include "usb_device_testing/log_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <utility>
#include <vector>

namespace Varnel {
namespace {

using ::testing::ElementsAre;
using Testing::FakeUsbDevice;
using Testing::UsbCall;
using Testing::UsbCallKind;
using Testing::UsbReply;

// Packet sizes above 512 make the fake a SuperSpeed device.
std::shared_ptr<FakeUsbDevice> MakeUsb(DeviceType type, bool superSpeed) {
    const uint16_t packet = superSpeed ? 1024 : 512;
    // Bit 7 of a USB endpoint address marks the IN direction, so the fake has one OUT endpoint
    // (0x01) and two IN endpoints (0x81, 0x82).
    auto usb = std::make_shared<FakeUsbDevice>(
        type, std::vector<UsbEndpoint>{UsbEndpoint(0x01, packet, UsbEndpoint::kBulk),
                                       UsbEndpoint(0x81, packet, UsbEndpoint::kBulk),
                                       UsbEndpoint(0x82, packet, UsbEndpoint::kBulk)});
    usb->Init();
    return usb;
}

template <typename Features>
struct Fpga {
    // The feature object gets 512-byte endpoints whatever the speed; only the fake's own endpoints
    // carry 1024. The SuperSpeed section size of 1020 expected further down therefore cannot be
    // derived from the endpoints passed here.
    Fpga(DeviceType type, bool superSpeed)
        : mUsb(MakeUsb(type, superSpeed)),
          mFeatures(mUsb, UsbEndpoint(0x01, 512, UsbEndpoint::kBulk),
                    UsbEndpoint(0x81, 512, UsbEndpoint::kBulk)) {}

    // Every read answers with `byte` repeated.
    void Answer(uint8_t byte) {
        // The byte is captured by value because the responder runs after Answer has returned.
        // Calling Answer again changes the reply for later reads, which is how a test moves from
        // success to failure.
        mUsb->SetResponder([byte](const UsbCall& call) {
            UsbReply reply;
            if (call.kind == UsbCallKind::Read) {
                reply.data.assign(call.length, byte);
            }
            return reply;
        });
    }

    std::vector<UsbCall> Writes() const { return mUsb->CallsOf(UsbCallKind::Write); }

    // Must stay declared before mFeatures: members are initialised in declaration order, and
    // mFeatures is constructed from this pointer.
    std::shared_ptr<FakeUsbDevice> mUsb;
    Features mFeatures;
};

// Gives pair i the address i and the value 0x80 + i, so a byte found in a command shows which pair
// it came from. Values stay distinct up to 128 pairs; beyond that 0x80 + i wraps around in
// uint8_t.
RegisterWrites Pairs(std::size_t count) {
    RegisterWrites writes;
    for (std::size_t i = 0; i < count; ++i) {
        writes.emplace_back(static_cast<uint8_t>(i), static_cast<uint8_t>(0x80 + i));
    }
    return writes;
}

TEST(FpgaFeaturesTest, RegisterWritesFitOneCommand) {
    Fpga<FpgaDeviceFeatures> fpga(DeviceType::Kavro8, false);
    RegisterWrites none;
    fpga.mFeatures.WriteRegisters(none);
    EXPECT_TRUE(fpga.Writes().empty());

    // 31 pairs are the most one command holds: 2 header bytes plus 31 * 2 gives 64. Pair i sits at
    // offsets 2 + 2i and 3 + 2i, so the last one, i = 30, fills bytes 62 and 63.
    RegisterWrites full = Pairs(31);
    fpga.mFeatures.WriteRegisters(full, "clock set-up");
    const auto writes = fpga.Writes();
    ASSERT_EQ(writes.size(), 1U);
    ASSERT_EQ(writes[0].data.size(), 64U);
    EXPECT_EQ(writes[0].data[0], 0x80);
    EXPECT_EQ(writes[0].data[1], 31);
    EXPECT_EQ(writes[0].data[62], 30);
    EXPECT_EQ(writes[0].data[63], 0x80 + 30);
    EXPECT_EQ(writes[0].context, "clock set-up");
    EXPECT_TRUE(fpga.mUsb->CallsOf(UsbCallKind::Read).empty());

    // The single-register call goes through the list version, as the default context name below
    // shows.
    fpga.mFeatures.WriteRegister(7, 9);
    EXPECT_THAT(fpga.Writes().back().data, ElementsAre(0x80, 1, 7, 9));
    EXPECT_EQ(fpga.Writes().back().context, "FpgaDeviceFeatures::WriteRegisters");

    RegisterWrites tooMany = Pairs(32);
    EXPECT_ASSERTION(fpga.mFeatures.WriteRegisters(tooMany),
                     "too many registers for single write command : num_registers < 32");
}

// A long list is split into acknowledged commands of 31 pairs, none dropped.
TEST(FpgaFeaturesTest, ProWritesAreAcknowledgedAndSplit) {
    Fpga<ProFpgaDeviceFeatures> fpga(DeviceType::KavroPro16, true);
    fpga.Answer(0);
    RegisterWrites writes = Pairs(40);
    fpga.mFeatures.WriteRegisters(writes);
    const auto commands = fpga.Writes();
    // 40 pairs split into 31 and 9. The 64-byte command limit holds at SuperSpeed too, where
    // packets are larger.
    ASSERT_EQ(commands.size(), 2U);
    EXPECT_EQ(commands[0].data[1], 31);
    EXPECT_EQ(commands[0].data.size(), 64U);
    EXPECT_EQ(commands[1].data[1], 9);
    EXPECT_EQ(commands[1].data[2], 31);  // the 32nd pair's address
    EXPECT_EQ(commands[1].context, "ProFpgaDeviceFeatures::WriteRegisters");
    const auto reads = fpga.mUsb->CallsOf(UsbCallKind::Read);
    // One status read per command, not one for the whole list.
    ASSERT_EQ(reads.size(), 2U);
    EXPECT_EQ(reads[0].context, "write register response check");

    fpga.Answer(1);
    RegisterWrites one = Pairs(1);
    // A try block instead of EXPECT_THROW lets the message be checked; FAIL covers the case where
    // nothing is thrown.
    try {
        fpga.mFeatures.WriteRegisters(one);
        FAIL() << "no exception";
    } catch (const RecoverableException& error) {
        EXPECT_EQ(error.message(), "Failed to write registers");
    }
}

TEST(FpgaFeaturesTest, RegisterReads) {
    Fpga<FpgaDeviceFeatures> fpga(DeviceType::Kavro16, false);
    fpga.mUsb->SetResponder([](const UsbCall& call) {
        UsbReply reply;
        if (call.kind == UsbCallKind::Read) {
            reply.data.resize(call.length);
            // Each read starts again at 100, so a 62-byte reply runs from 100 to 161 and shows
            // that order is kept, while a single-register read gives 100.
            std::iota(reply.data.begin(), reply.data.end(), 100);
        }
        return reply;
    });
    // 62 addresses plus the 2 header bytes fill a 64-byte command; the reply carries one byte per
    // address and no header.
    std::vector<uint8_t> addresses(62);
    std::iota(addresses.begin(), addresses.end(), 0);
    const std::vector<uint8_t> values = fpga.mFeatures.ReadRegisters(addresses);
    ASSERT_EQ(values.size(), 62U);
    EXPECT_EQ(values.front(), 100);
    EXPECT_EQ(values.back(), 161);
    ASSERT_EQ(fpga.Writes().size(), 1U);
    EXPECT_EQ(fpga.Writes()[0].data.size(), 64U);
    EXPECT_EQ(fpga.mUsb->CallsOf(UsbCallKind::Read)[0].length, 62U);

    EXPECT_EQ(fpga.mFeatures.ReadRegister(0x33), 100);
    EXPECT_THAT(fpga.Writes().back().data, ElementsAre(0x81, 0x01, 0x33));
    EXPECT_EQ(fpga.Writes().back().context, "FpgaDeviceFeatures::ReadRegister");

    std::vector<uint8_t> none;
    std::vector<uint8_t> tooMany(63);
    EXPECT_ASSERTION((void)fpga.mFeatures.ReadRegisters(none), "Invalid number of registers");
    EXPECT_ASSERTION((void)fpga.mFeatures.ReadRegisters(tooMany), "Invalid number of registers");
}

TEST(FpgaFeaturesTest, RegisterBitIsReadModifyWrite) {
    Fpga<FpgaDeviceFeatures> fpga(DeviceType::Kavro8, false);
    // The fake stores nothing, so both calls read back 1010'0000. That is why the second result
    // has bit 0 clear although the first call set it.
    fpga.Answer(0b1010'0000);
    fpga.mFeatures.WriteRegisterBit(5, 1, 0);
    fpga.mFeatures.WriteRegisterBit(5, 0, 7);
    const auto writes = fpga.Writes();
    ASSERT_EQ(writes.size(), 4U);
    // Each bit change makes two writes, the read request and then the register write, so the
    // modified values are at indexes 1 and 3.
    EXPECT_THAT(writes[1].data, ElementsAre(0x80, 1, 5, 0b1010'0001));
    EXPECT_THAT(writes[3].data, ElementsAre(0x80, 1, 5, 0b0010'0000));
    EXPECT_ASSERTION(fpga.mFeatures.WriteRegisterBit(5, 1, 8), "Invalid offset value");
    EXPECT_ASSERTION(fpga.mFeatures.WriteRegisterBit(5, 2, 1),
                     "Trying to write an invalid bit value to register");
}

TEST(FpgaFeaturesTest, ConfigurationSectionsByModel) {
    Fpga<ProFpgaDeviceFeatures> pro(DeviceType::KavroPro8, false);
    pro.Answer(0);
    const std::vector<uint8_t> data(510, 0xAB);
    pro.mFeatures.WriteConfigurationData(data.data(), 508);
    const auto writes = pro.Writes();
    ASSERT_EQ(writes.size(), 1U);
    ASSERT_EQ(writes[0].data.size(), 511U);
    // The Pro header is the command byte followed by a 16-bit length, low byte first: 508 is
    // 0x01FC, sent as 0xFC, 0x01. With 508 data bytes the transfer is 511 bytes long.
    EXPECT_THAT(std::vector<uint8_t>(writes[0].data.begin(), writes[0].data.begin() + 3),
                ElementsAre(0x7F, 0xFC, 0x01));
    EXPECT_TRUE(writes[0].downloadFirmware);
    EXPECT_EQ(pro.mUsb->CallsOf(UsbCallKind::Read)[0].context, "WriteConfigurationData response");
    EXPECT_ASSERTION(pro.mFeatures.WriteConfigurationData(data.data(), 510),
                     "WriteConfigurationData does not support lengths larger than 62/509");

    pro.Answer(3);
    // A length of 10 is within the limit, so the exception can only come from the non-zero status.
    EXPECT_THROW(pro.mFeatures.WriteConfigurationData(data.data(), 10), RecoverableException);

    Fpga<FpgaDeviceFeatures> kavro16(DeviceType::Kavro16, false);
    // This model uses a 2-byte header with a one-byte length, so 62 data bytes fill 64, and no
    // status is read afterwards.
    kavro16.mFeatures.WriteConfigurationData(data.data(), 62);
    ASSERT_EQ(kavro16.Writes()[0].data.size(), 64U);
    EXPECT_EQ(kavro16.Writes()[0].data[1], 62);
    EXPECT_TRUE(kavro16.mUsb->CallsOf(UsbCallKind::Read).empty());
    EXPECT_ASSERTION(kavro16.mFeatures.WriteConfigurationData(data.data(), 63),
                     "WriteConfigurationData does not support lengths larger than 62/509");
}

TEST(FpgaFeaturesTest, BitstreamGoesOutInSections) {
    struct Case {
        const char* mName;
        DeviceType mType;
        bool mSuperSpeed;
        std::size_t mSize;
        std::size_t mSectionSize;
        // Leaves out the final section even when that one is full: 124 bytes make two sections of
        // 62 but log 1, and 1000 bytes make 16 * 62 plus a last 8.
        std::size_t mFullSections;  // counted in the log line
        std::size_t mLast;          // 0: no last section
        const char* mLog;
    };
    const Case cases[] = {
        {"1000 bytes", DeviceType::Kavro8, false, 1000, 62, 16, 8, "over 16 sections."},
        {"exact multiple ends with a full section", DeviceType::Kavro16, false, 124, 62, 1, 62,
         "over 1 sections."},
        {"empty image", DeviceType::Kavro8, false, 0, 62, 0, 0, "over 0 sections."},
        {"Pro at high speed", DeviceType::KavroPro16, false, 1100, 508, 2, 84, "over 2 sections."},
        {"Pro at SuperSpeed", DeviceType::KavroPro8, true, 2041, 1020, 2, 1, "over 2 sections."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // The base feature class is used for the Pro models as well, so section and header sizes
        // here follow from the device and not from the class.
        Fpga<FpgaDeviceFeatures> fpga(c.mType, c.mSuperSpeed);
        fpga.Answer(0);
        std::vector<std::size_t> expected(c.mFullSections, c.mSectionSize);
        if (c.mLast != 0) {
            expected.push_back(c.mLast);
        }
        const std::vector<uint8_t> image(c.mSize, 0x5A);
        std::vector<std::pair<bool, double>> progress;
        Testing::LogLines log;
        fpga.mFeatures.DownloadBitstream(
            image, [&](bool done, double fraction) { progress.emplace_back(done, fraction); }, 0.0);
        log.Sync();

        const auto writes = fpga.Writes();
        // The extra write is the one-byte 0x7E command that precedes the sections; an empty image
        // still sends it and still reports completion.
        ASSERT_EQ(writes.size(), expected.size() + 1);
        EXPECT_THAT(writes[0].data, ElementsAre(0x7E));
        const std::size_t header = c.mType == DeviceType::KavroPro8 || c.mType == DeviceType::KavroPro16 ? 3 : 2;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(writes[i + 1].data.size(), expected[i] + header) << "section " << i;
        }
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), (std::pair<bool, double>{true, 1.0}));
        EXPECT_TRUE(log.Contains("Bitstream download took "));
        EXPECT_TRUE(log.Contains(c.mLog));
    }
}

TEST(FpgaFeaturesTest, ProgressRisesFromItsStart) {
    Fpga<FpgaDeviceFeatures> fpga(DeviceType::Kavro8, false);
    const std::vector<uint8_t> image(620, 1);
    std::vector<double> fractions;
    fpga.mFeatures.DownloadBitstream(
        image, [&](bool done, double fraction) { if (!done) fractions.push_back(fraction); }, 0.39);
    // 620 bytes are ten sections of 62, but only nine unfinished reports arrive. After k sections
    // the fraction is 0.39 + 0.61 * k / 10, giving 0.451 for k = 1 and 0.939 for k = 9.
    ASSERT_EQ(fractions.size(), 9U);
    EXPECT_DOUBLE_EQ(fractions[0], 0.451);
    EXPECT_DOUBLE_EQ(fractions[8], 0.39 + 0.61 * 0.9);
}

TEST(FpgaFeaturesTest, ProResetMustBeConfirmed) {
    Fpga<ProFpgaDeviceFeatures> pro(DeviceType::KavroPro16, true);
    pro.Answer(1);
    try {
        pro.mFeatures.ResetFpga();
        FAIL() << "no exception";
    } catch (const RecoverableException& error) {
        EXPECT_EQ(error.message(), "Failed to reset fpga");
    }
    EXPECT_EQ(pro.mUsb->CallsOf(UsbCallKind::Read)[0].context, "ResetFpga response");
    // A failed reset stops the download before any section goes out.
    const std::vector<uint8_t> image(100, 1);
    EXPECT_THROW(pro.mFeatures.DownloadBitstream(image, nullptr, 0.0), RecoverableException);
    // One write from the direct reset and one from the download's own reset; a section sent after
    // the failure would raise the count to 3.
    EXPECT_EQ(pro.Writes().size(), 2U);
}

} // namespace
} // namespace Varnel
