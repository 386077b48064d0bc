#include "mso_device/board/mso_device_interface.h"

#include "board/mso_test_fixture.h"

#include "mso_device_testing/fake_mso_chips.h"

#include "test_support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Bytes = std::vector<uint8_t>;
using MsoTesting::ErrorReply;
using MsoTesting::FakeI2cChip;
using MsoTesting::FakeI2cTransfer;
using MsoTesting::FakeRegisterChip;
using MsoTesting::OkReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Answers every read with a fixed byte string, whatever was asked.
class FixedReplyChip : public FakeI2cChip {
public:
    explicit FixedReplyChip(Bytes reply)
        : mReply(std::move(reply))
    {
    }
    Bytes Transfer(const Bytes&, uint16_t) override { return mReply; }

private:
    Bytes mReply;
};

using MsoBusesTest = MsoBoardTest;

// Address word 0x5501 is 0x55 on channel 1: addr 0xAA (8-bit form), ch 1.
TEST_F(MsoBusesTest, I2cTransferEncodesTheAddressWordAndTakesExactReads)
{
    mBoard.AddI2cChip(1, 0x55, std::make_shared<FixedReplyChip>(Bytes{0x78, 0x56, 0x34, 0x12}));
    Bytes read(4, 0);
    mInterface->TransferI2c(0x5501, Bytes{0x01, 0x00}, read, 0);
    EXPECT_EQ(read, (Bytes{0x78, 0x56, 0x34, 0x12}));
    ASSERT_EQ(mBoard.Commands().size(), 1U);
    EXPECT_EQ(mBoard.Commands()[0].command, 217);
    EXPECT_EQ(mBoard.Commands()[0].request, (Bytes{0xAA, 0x01, 0x00, 0x02, 0x00, 0x04, 0x00, 0x01, 0x00}));

    for (const std::size_t asked : {3U, 5U, 0U}) {
        SCOPED_TRACE(asked);
        Bytes other(asked, 0xEE);
        try {
            mInterface->TransferI2c(0x5501, Bytes{0x01}, other, 0);
            FAIL() << "no exception";
        } catch (const DeviceError& error) {
            EXPECT_EQ(error.message(),
                      fmt::format("TransferI2c returned unexpected number of bytes: expected={}, actual=4", asked));
        }
        EXPECT_EQ(other, Bytes(asked, 0xEE)) << "the read span stays untouched";
    }

    mBoard.AddI2cChip(3, 0x30, std::make_shared<FixedReplyChip>(Bytes{}));
    mInterface->TransferI2c(0x3003, Bytes{0x02, 0x10}, {}, 0);
}

TEST_F(MsoBusesTest, OversizedTransfersAreRefusedBeforeSending)
{
    Bytes read(4);
    EXPECT_THROW(mInterface->TransferI2c(0x5501, Bytes(513, 0), read, 0), MsoSerializationError);
    Bytes hugeRead(65536);
    EXPECT_THROW(mInterface->TransferI2c(0x5501, Bytes{0}, hugeRead, 0), MsoSerializationError);
    try {
        mInterface->TransferSpi(WriteProtect::FlashWp, Bytes(1024, 0), 0);
        FAIL() << "no exception";
    } catch (const MsoSerializationError& error) {
        EXPECT_EQ(error.message(), "SerializeSpiTransfer( &bb, &transfer )");
    }
    EXPECT_TRUE(mBoard.Commands().empty());

    mInterface->TransferSpi(WriteProtect::FlashWp, Bytes(1023, 0), 0);
    mBoard.AddI2cChip(1, 0x55, std::make_shared<FixedReplyChip>(Bytes{}));
    mInterface->TransferI2c(0x5501, Bytes(512, 0), {}, 0);
    EXPECT_EQ(mBoard.CommandIds(), (Bytes{221, 217}));
}

TEST_F(MsoBusesTest, SpiTransferSendsWriteProtectZeroAsTargetOne)
{
    const CmdResponse response = mInterface->TransferSpi(WriteProtect::FlashWp, Bytes{0x9F}, 3);
    EXPECT_EQ(response.length, 3);
    EXPECT_EQ(RequestsOf(221).at(0), (Bytes{0x01, 0x01, 0x00, 0x03, 0x00, 0x9F}));
    mInterface->TransferSpi(WriteProtect::FlashWe, Bytes{}, 0);
    EXPECT_EQ(RequestsOf(221).at(1), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00}));

    // A not-ready answer is left to the caller.
    mBoard.QueueReply(221, ErrorReply(kFirmwareNotReadyErrorCode, 0, "busy"));
    EXPECT_NE(mInterface->TransferSpi(WriteProtect::FlashWp, Bytes{0x05}, 1).error, 0);
}

// Every transfer to smart-cable expander B is framed by expander A's output
// write with pin 13 high before it and low after it.
TEST_F(MsoBusesTest, ExpanderBTransfersAreFramedByExpanderAPin13)
{
    auto expanderA = std::make_shared<FakeRegisterChip>();
    auto expanderB = std::make_shared<FakeRegisterChip>();
    mBoard.AddI2cChip(1, 0x27, expanderA);
    mBoard.AddI2cChip(2, 0x27, expanderB);

    mInterface->GetSmartCableIoExpanderB().SetValue(0, true);

    const std::vector<FakeI2cTransfer> transfers = mBoard.I2cTransfers();
    const auto isA = [](const FakeI2cTransfer& t) { return t.channel == 1 && t.address == 0x27; };
    const auto isAOutputWrite = [&](const FakeI2cTransfer& t, bool pin13) {
        return isA(t) && t.write.size() == 3 && t.write[0] == 0x02 && ((t.write[2] & 0x20) != 0) == pin13;
    };
    // Expander A's own first use: its four register reads.
    ASSERT_GE(transfers.size(), 4U);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(isA(transfers[i]) && transfers[i].write.size() == 1);
    }
    int framed = 0;
    for (std::size_t i = 4; i < transfers.size(); ++i) {
        if (transfers[i].channel != 2) {
            continue;
        }
        ++framed;
        ASSERT_GE(i, 1U);
        ASSERT_LT(i + 1, transfers.size());
        EXPECT_TRUE(isAOutputWrite(transfers[i - 1], true)) << "before transfer " << i;
        EXPECT_TRUE(isAOutputWrite(transfers[i + 1], false)) << "after transfer " << i;
    }
    EXPECT_EQ(framed, 5) << "four register reads and the output write of expander B";
    EXPECT_EQ(expanderB->mWrites.back(), (Bytes{0x02, 0x01, 0x00}));
    EXPECT_EQ(expanderA->mRegisters[0x03] & 0x20, 0) << "pin 13 ends low";
}

// A failing transfer leaves the after hook unrun.
TEST_F(MsoBusesTest, AFailedExpanderBTransferKeepsPin13High)
{
    auto expanderA = std::make_shared<FakeRegisterChip>();
    mBoard.AddI2cChip(1, 0x27, expanderA);
    mBoard.SmartCableExpanderB().mFailingReads = {0x06};
    EXPECT_THROW(mInterface->GetSmartCableIoExpanderB().SetValue(0, true), FirmwareError);
    EXPECT_NE(expanderA->mRegisters[0x03] & 0x20, 0);
}

TEST_F(MsoBusesTest, SmartCablePortEnablesAreMasksAndComplements)
{
    const struct {
        std::array<bool, 5> ports;
        Bytes request;
    } cases[] = {
        {{false, false, false, false, false}, {0x00, 0x00, 0xFF, 0xFF}},
        {{false, false, true, false, false}, {0x04, 0x00, 0xFB, 0xFF}},
        {{true, true, true, true, true}, {0x1F, 0x00, 0xE0, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.request));
        mBoard.ClearTrace();
        mInterface->SetEnabledSmartCablePorts(c.ports);
        EXPECT_THAT(RequestsOf(3), ElementsAre(c.request));
    }
}

TEST_F(MsoBusesTest, ControlsSendTheirRecords)
{
    mInterface->SendGpioConfigure(5, 1);
    mInterface->SetHeartbeatDetectionTimer(20000);
    mInterface->SendLpmEnable(2);
    EXPECT_THAT(RequestsOf(193), ElementsAre(Bytes{5, 0, 1, 1, 1, 0}));
    EXPECT_THAT(RequestsOf(5), ElementsAre(Bytes{2, 0x20, 0x4E, 0, 0}));
    EXPECT_THAT(RequestsOf(233), ElementsAre(Bytes{2}));

    // Events answer true for any non-zero byte, VSys only for 1.
    const struct {
        uint8_t answer;
        bool event;
        bool vsys;
    } answers[] = {{0, false, false}, {1, true, true}, {2, true, false}};
    for (const auto& a : answers) {
        SCOPED_TRACE(static_cast<int>(a.answer));
        mBoard.mEventEnableAnswer = a.answer;
        mBoard.mVSysEnableAnswer = a.answer;
        EXPECT_EQ(mInterface->SendEventEnable(1), a.event);
        EXPECT_EQ(mInterface->SendVSysEnable(1), a.vsys);
    }
    mBoard.QueueReply(228, OkReply());
    try {
        mInterface->SendEventEnable(2);
        FAIL() << "no exception";
    } catch (const MsoSerializationError& error) {
        EXPECT_EQ(error.message(), "SerializePredicateResponse( &response_bb, &predicate )");
    }
    // A not-ready answer to a command that is not a vendor message fails.
    mBoard.QueueReply(226, ErrorReply(kFirmwareNotReadyErrorCode, 0, "busy"));
    EXPECT_THROW(mInterface->SendVSysEnable(2), FirmwareError);
}

TEST_F(MsoBusesTest, StatusQueriesDecodeTheirReplies)
{
    for (uint32_t i = 0; i < 5; ++i) {
        mBoard.mScState.ports[i].plugCount = 10 + i;  // A..E on the wire
    }
    const ScState state = mInterface->GetScState();
    std::vector<uint32_t> order;
    for (const ScPortState& port : state.ports) {
        order.push_back(port.plugCount);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{13, 12, 11, 10, 14}));

    mBoard.mPdo = 0x0006412C;
    const std::optional<PdoData> pdo = mInterface->GetPdState();
    ASSERT_TRUE(pdo);
    EXPECT_DOUBLE_EQ(pdo->outputVoltage, 20.0);
    EXPECT_DOUBLE_EQ(pdo->maxCurrentAmps, 3.0);
    EXPECT_EQ(pdo->raw, 0x0006412CU);

    mBoard.mTemperatures.celsius = {40, 41, 42, 43, 44, 85, 100};
    const MsoTemperatures temperatures = mInterface->GetTemperatureState();
    EXPECT_EQ(temperatures, (MsoTemperatures{40, 41, 42, 43, 44, 85, 100}));

    mBoard.mWakeReason = 0xC0FFEE;
    EXPECT_EQ(mInterface->GetWakeReason(), 0xC0FFEEU);

    mBoard.mPmicShutdownSource.masks = {0x04, 0x03};
    EXPECT_THAT(mInterface->GetPmicShutdownSource(),
                ElementsAre(PmicShutdownReason::UnderVoltage, PmicShutdownReason::Unknown));

    mBoard.QueueReply(2, OkReply(Bytes(84, 0)));
    try {
        mInterface->GetScState();
        FAIL() << "no exception";
    } catch (const MsoSerializationError& error) {
        EXPECT_EQ(error.message(), "SerializeScState( &bb, &state )");
    }
}

TEST(MsoPowerDataTest, FixedSuppliesDecodeAndOthersAreRefused)
{
    const std::optional<PdoData> twentyVolts = ParsePdoData(0x0006412C);
    ASSERT_TRUE(twentyVolts);
    EXPECT_DOUBLE_EQ(twentyVolts->outputVoltage, 20.0);
    EXPECT_DOUBLE_EQ(twentyVolts->maxCurrentAmps, 3.0);
    EXPECT_TRUE(IsSufficientWallPower(*twentyVolts));

    Testing::LogCapture log;
    EXPECT_FALSE(ParsePdoData(0xC0000000));
    EXPECT_THAT(log.Text(), HasSubstr("PdPort2 is using unexpected power type: 3"));

    const struct {
        double volts;
        double amps;
        bool sufficient;
    } power[] = {{20.0, 1.5, true}, {20.0, 1.49, false}, {15.0, 3.0, false}, {20.05, 3.0, false}};
    for (const auto& p : power) {
        SCOPED_TRACE(::testing::Message() << p.volts << " V " << p.amps << " A");
        EXPECT_EQ(IsSufficientWallPower(PdoData{0, p.volts, p.amps}), p.sufficient);
    }

    const struct {
        uint8_t mask;
        PmicShutdownReason reason;
    } masks[] = {{0x08, PmicShutdownReason::ColdOff},     {0x04, PmicShutdownReason::UnderVoltage},
                 {0x02, PmicShutdownReason::PowerFault},  {0x01, PmicShutdownReason::CriticalTemp},
                 {0x00, PmicShutdownReason::Unknown},     {0x0C, PmicShutdownReason::Unknown}};
    for (const auto& m : masks) {
        SCOPED_TRACE(static_cast<int>(m.mask));
        EXPECT_EQ(PmicShutdownReasonFromMask(m.mask), m.reason);
    }
}

TEST_F(MsoBusesTest, LedColorReadsRegistersFourThreeTwo)
{
    auto led = std::make_shared<FakeRegisterChip>();
    led->mRegisters[2] = 0x11;
    led->mRegisters[3] = 0x22;
    led->mRegisters[4] = 0x33;
    mBoard.AddI2cChip(3, 0x30, led);
    EXPECT_THAT(mInterface->GetLedColor(), ElementsAre(0x33, 0x22, 0x11));
    std::vector<Bytes> written;
    for (const FakeI2cTransfer& t : mBoard.I2cTransfers()) {
        written.push_back(t.write);
    }
    EXPECT_THAT(written, ElementsAre(Bytes{2}, Bytes{3}, Bytes{4}));
}

TEST_F(MsoBusesTest, DebugWordsPeekPokeAndReset)
{
    const std::string longest(23, 'w');
    mInterface->SetDebugWord(longest, 0x1234);
    EXPECT_EQ(mBoard.mDebugWords.at(longest), 0x1234U);
    EXPECT_EQ(mInterface->GetDebugWord(longest), 0x1234U);
    Bytes expected{0x34, 0x12, 0, 0};
    expected.insert(expected.end(), longest.begin(), longest.end());
    expected.push_back(0);
    EXPECT_EQ(RequestsOf(235).at(0), expected);

    const std::string tooLong(24, 'w');
    mBoard.ClearTrace();
    for (const auto& action : std::initializer_list<std::function<void()>>{
             [&] { mInterface->SetDebugWord(tooLong, 1); }, [&] { (void)mInterface->GetDebugWord(tooLong); },
             [&] { mInterface->ResetDebugWord(tooLong); }}) {
        try {
            action();
            FAIL() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "Debug word '" + tooLong + "' is too long (max 23)");
        }
    }
    EXPECT_TRUE(mBoard.Commands().empty());

    mInterface->ResetDebugWord("TempAfe");
    EXPECT_EQ(mBoard.mDebugWords.at("TempAfe"), 0xFFFFFFFFU);
    mInterface->ResetAllDebugWords();
    EXPECT_TRUE(mBoard.mDebugWords.empty());
    EXPECT_EQ(mBoard.CommandIds(), (Bytes{235, 236}));
}

} // namespace
} // namespace Varnel
