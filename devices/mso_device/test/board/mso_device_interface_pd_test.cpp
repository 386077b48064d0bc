#include "mso_device/board/mso_device_interface.h"

#include "board/mso_test_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Bytes = std::vector<uint8_t>;
using MsoTesting::ErrorReply;
using MsoTesting::FakePdCable;

constexpr uint8_t kPort = 1;

class MsoPdTest : public MsoBoardTest {
protected:
    FakePdCable& Cable() { return mBoard.Cable(kPort); }

    // Registers from `first` on, following the cable's window, set to
    // first-register-based values.
    void FillRegisters(SCRegister first, uint32_t count)
    {
        SCRegister reg = first;
        for (uint32_t i = 0; i < count; ++i) {
            Cable().mRegisters[reg] = 0xA0000000U | reg;
            reg = NextRegister(reg, 1);
        }
    }
};

TEST(MsoPdRegisterTest, NextRegisterWrapsTheWindowAndHolds0x2003)
{
    const struct {
        SCRegister reg;
        uint32_t count;
        SCRegister next;
    } cases[] = {
        {0x0008, 1, 0x0009}, {0x3000, 6, 0x3006}, {0x31FF, 1, 0x3000},
        {0x31FC, 6, 0x3002}, {0x2003, 1, 0x2003}, {0x2003, 500, 0x2003},
        {0x2002, 3, 0x2003}, {0x3100, 0, 0x3100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.reg << " + " << std::dec << c.count);
        EXPECT_EQ(NextRegister(c.reg, c.count), c.next);
    }
}

// Ten bytes from 0x3000 are one read message of three objects; ten of the
// twelve response bytes are used.
TEST_F(MsoPdTest, ReadingTenBytesIsOneThreeObjectMessage)
{
    FillRegisters(0x3000, 3);
    Bytes out(10, 0);
    mInterface->SmartCableReadPdUvdm(kPort, 0x3000, out);
    ASSERT_EQ(Cable().mMessages.size(), 1U);
    const PdUvdmTransfer& message = Cable().mMessages[0];
    EXPECT_EQ(message.type, 0);
    EXPECT_EQ(message.numPDOs, 3);
    EXPECT_EQ(message.vendorUse15Bits, 0x3000);
    EXPECT_EQ(message.waitForResponse, 1);
    EXPECT_EQ(message.responseTimeoutMs, 100);
    EXPECT_EQ(message.flags, 0);
    EXPECT_EQ(out, (Bytes{0x00, 0x30, 0x00, 0xA0, 0x01, 0x30, 0x00, 0xA0, 0x02, 0x30}));
}

// 48 bytes from 0x31FC: six objects at 0x31FC, then six at 0x3002.
TEST_F(MsoPdTest, Reading48BytesFrom0x31FCWrapsIntoASecondMessage)
{
    FillRegisters(0x31FC, 12);
    uint32_t values[12] = {};
    mInterface->SmartCableReadRegisters(kPort, 0x31FC, 12, values);
    ASSERT_EQ(Cable().mMessages.size(), 2U);
    EXPECT_EQ(Cable().mMessages[0].vendorUse15Bits, 0x31FC);
    EXPECT_EQ(Cable().mMessages[1].vendorUse15Bits, 0x3002);
    EXPECT_EQ(Cable().mMessages[1].numPDOs, 6);
    const uint32_t expected[12] = {0xA00031FC, 0xA00031FD, 0xA00031FE, 0xA00031FF, 0xA0003000, 0xA0003001,
                                   0xA0003002, 0xA0003003, 0xA0003004, 0xA0003005, 0xA0003006, 0xA0003007};
    EXPECT_THAT(values, ::testing::ElementsAreArray(expected));
    EXPECT_EQ(mBoard.CommandIds(), (Bytes{213, 213, 213, 213}));
}

// 26 bytes: six objects (24 bytes) and one zero-padded object.
TEST_F(MsoPdTest, Writing26BytesPadsTheLastRegister)
{
    Bytes data(26);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i + 1);
    }
    mInterface->SmartCableWritePdUvdm(kPort, 0x3000, data);
    ASSERT_EQ(Cable().mMessages.size(), 2U);
    EXPECT_EQ(Cable().mMessages[0].vendorUse15Bits, 0x7000);
    EXPECT_EQ(Cable().mMessages[0].numPDOs, 6);
    EXPECT_EQ(Cable().mMessages[0].waitForResponse, 0);
    EXPECT_EQ(Cable().mMessages[1].vendorUse15Bits, 0x7006);
    EXPECT_EQ(Cable().mMessages[1].numPDOs, 1);
    EXPECT_EQ(Cable().mRegisters.at(0x3000), 0x04030201U);
    EXPECT_EQ(Cable().mRegisters.at(0x3006), 0x00001A19U);
    EXPECT_EQ(mBoard.CommandIds(), (Bytes{213, 213})) << "writes are not read back";

    const uint32_t values[2] = {0xDEADBEEF, 7};
    mInterface->SmartCableWriteRegisters(kPort, 0x0008, 2, values);
    uint32_t back[2] = {};
    mInterface->SmartCableReadRegisters(kPort, 0x0008, 2, back);
    EXPECT_THAT(back, ::testing::ElementsAre(0xDEADBEEF, 7U));
}

TEST_F(MsoPdTest, MismatchingResponsesAreRefusedWithTheirText)
{
    const struct {
        const char* text;
        std::function<void(PdUvdmTransfer&)> filter;
    } cases[] = {
        {"PdUvdmGetResponse: Unexpected pdPortId: 3 != 1", [](PdUvdmTransfer& r) { r.pdPortId = 3; }},
        {"PdUvdmGetResponse: Unexpected type: 1 != 2", [](PdUvdmTransfer& r) { r.type = 1; }},
        {"PdUvdmGetResponse: Unexpected length: 5 != 6", [](PdUvdmTransfer& r) { r.numPDOs = 5; }},
        {"PdUvdmGetResponse: Unexpected vendorUse15Bits: 12289 != 12288",
         [](PdUvdmTransfer& r) { r.vendorUse15Bits = 0x3001; }},
        {"PdUvdmGetResponse: Got unexpected response for type 2", [](PdUvdmTransfer& r) { r.waitForResponse = 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Cable().mResponseFilter = c.filter;
        Bytes out(24);
        try {
            mInterface->SmartCableReadPdUvdm(kPort, 0x3000, out);
            FAIL() << "no exception";
        } catch (const DeviceError& error) {
            EXPECT_EQ(error.message(), c.text);
        }
    }
}

// Twenty-five not-ready answers time out; an answer on the 25th attempt is taken.
TEST_F(MsoPdTest, NotReadyAnswersArePolledTwentyFiveTimes)
{
    PdUvdmTransfer response;
    Cable().mNotReadyAnswers = 24;
    mInterface->TransferPdUvdmSendAndGetResponse(kPort, 0x0008, 4, &response);
    EXPECT_EQ(response.type, 2);
    EXPECT_EQ(mSleeps.size(), 24U);
    EXPECT_EQ(mSleeps.front(), std::chrono::milliseconds(2));

    mSleeps.clear();
    Cable().mNotReadyAnswers = 25;
    try {
        mInterface->TransferPdUvdmSendAndGetResponse(kPort, 0x0008, 4, &response);
        FAIL() << "no exception";
    } catch (const DeviceError& error) {
        EXPECT_EQ(error.message(), "PdUvdm timed out waiting for response from port 1");
    }
    EXPECT_EQ(mSleeps.size(), 25U);
}

TEST_F(MsoPdTest, FirmwareErrorsOfVendorMessagesAreRaised)
{
    mBoard.QueueReply(213, ErrorReply(kFirmwareNotReadyErrorCode, 0, "busy"));
    bool notReady = false;
    const CmdResponse response = mInterface->TransferPdUvdm(PdUvdmTransfer{}, &notReady);
    EXPECT_TRUE(notReady);
    // Without a flag, and in the parser, the not-ready code is an error too.
    PdUvdmTransfer parsed;
    EXPECT_THROW(MsoDeviceInterface::ParsePdUvdmResponse(response, &parsed), FirmwareError);
    mBoard.QueueReply(213, ErrorReply(kFirmwareNotReadyErrorCode, 0, "busy"));
    EXPECT_THROW(mInterface->TransferPdUvdm(PdUvdmTransfer{}, nullptr), FirmwareError);

    mBoard.QueueReply(213, ErrorReply(6, 1, "port off"));
    EXPECT_THROW(mInterface->TransferPdUvdm(PdUvdmTransfer{}, &notReady), FirmwareError);
    EXPECT_FALSE(notReady);

    // An empty answer to the get-response request does not decode.
    Cable().mNotReadyAnswers = 0;
    mInterface->TransferPdUvdmSendMessage(kPort, 0x0008, true, 100, Bytes(4, 0));
    mBoard.QueueReply(213, MsoTesting::OkReply(Bytes(32, 0)));
    PdUvdmTransfer out;
    try {
        mInterface->TransferPdUvdmGetResponse(kPort, 0x0008, 4, &out);
        FAIL() << "no exception";
    } catch (const MsoSerializationError& error) {
        EXPECT_EQ(error.message(), "SerializePdUvdmTransfer( &bb, transfer )");
    }
}

} // namespace
} // namespace Varnel
