/*
 * Runs the FPGA register driver against a fake board and checks both sides of it: the values it
 * returns and the register traffic behind them. The fixture supplies the driver, a register bank
 * that records accesses and a fake clock, so time-outs need no real waiting. A test first prepares
 * bank contents or queued replies, then calls the driver, then compares writes, read counts and
 * sleeps. The trace accumulates until it is cleared, so a second phase that counts accesses clears
 * it first.
 */
#include "mso_device/board/component/mso_fpga.h"

#include "board/component/mso_fpga_fixture.h"

#include "test_support/log_capture.h"
#include "usb_device_testing/expect_assertion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel {
namespace {

using Bytes = std::vector<uint8_t>;
using MsoTesting::FakeI2cTransfer;
using MsoTesting::FakeRegisterAccess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Address big-endian, value little-endian, one I2C transaction each.
TEST_F(MsoFpgaTest, RegistersTravelAsOneI2cTransactionEach)
{
    Testing::LogCapture log;
    LogDebugLines();
    Bank().mQueuedReads[0x0100] = {0x12345678};
    EXPECT_EQ(Fpga().ReadRegister(0x0100), 0x12345678U);
    Fpga().WriteRegister(448, 0x0F000000);

    // A read sends the two address bytes and asks for four back. A write sends address and value
    // together, six bytes, and asks for none; 448 is 0x01C0, hence 0x01, 0xC0.
    EXPECT_THAT(mBoard.I2cTransfers(), ElementsAre(FakeI2cTransfer{1, 0x55, Bytes{0x01, 0x00}, 4},
                                                   FakeI2cTransfer{1, 0x55, Bytes{0x01, 0xC0, 0x00, 0x00, 0x00, 0x0F}, 0}));
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("FPGA ReadRegister 0x0100 = 0x12345678"));
    EXPECT_THAT(text, HasSubstr("FPGA WriteRegister 0x01c0 = 0x0f000000 (251658240)"));
}

TEST_F(MsoFpgaTest, TransferFailuresPropagate)
{
    // Register 12 is the one GetJesdStatus reads, so the failure must surface through the decoding
    // call and not turn into a status value.
    Bank().mFailingRegisters.insert(12);
    EXPECT_THROW((void)Fpga().GetJesdStatus(), FirmwareError);
}

TEST_F(MsoFpgaTest, SpiReadsComposeTheCommandWordAndPollTheBusyBit)
{
    // 15-bit address 0x0C: R/W bit 23 and the address in bits 22..8; the
    // fake ADC answers its vendor-id byte.
    EXPECT_EQ(Fpga().ReadSpi_15BitAddress(0x0C, SpiClockEdge::Edge0, SpiWireConfiguration::Wire0), 0x51);
    // 0x00800C00 is bit 23 (0x00800000) plus 0x0C shifted left by 8 (0x00000C00).
    EXPECT_THAT(Bank().WritesTo(4), ElementsAre(0x00800C00U));
    EXPECT_EQ(Bank().ReadCount(4), 1U) << "a clear busy bit ends the poll at the first read";

    // 7-bit address in bits 22..16 with the format, wire and edge bits.
    Bank().ClearTrace();
    // Bit 16 is the busy bit: set in the first two replies, clear in the third. That gives three
    // reads, and only the low 16 bits, 0xABCD, are returned.
    Bank().mQueuedReads[4] = {0x1ABCD, 0x1ABCD, 0x0ABCD};
    EXPECT_EQ(Fpga().ReadSpi_7BitAddress(0x12, SpiClockEdge::Edge1, SpiWireConfiguration::Wire1), 0xABCD);
    // 0x07920000 is 0x12 << 16, the read bit 23, and bits 24 to 26 for format, wire and edge.
    // Edge1 is bit 26, as the Wire0 write of 0x123456 in the write test shows.
    EXPECT_THAT(Bank().WritesTo(4), ElementsAre(0x07920000U));
    EXPECT_EQ(Bank().ReadCount(4), 3U);
    EXPECT_TRUE(mClock.mSleeps.empty()) << "the SPI poll does not pause";
}

TEST_F(MsoFpgaTest, AnSpiReadThatStaysBusyTimesOutAfter100Ms)
{
    Bank().mSpiStuckBusy = true;
    // Each query of the fake clock moves it on by 1 ms. Without this step, a poll that never
    // sleeps would see no time pass and never reach its limit.
    mClock.mStepPerNow = std::chrono::milliseconds(1);
    try {
        (void)Fpga().ReadSpi_15BitAddress(0x0C, SpiClockEdge::Edge0, SpiWireConfiguration::Wire0);
        FAIL() << "no time-out";
    } catch (const DeviceError& error) {
        EXPECT_EQ(error.message(), "Timed out while waiting for FPGA SPI read transaction to complete");
    }
    // Start at 0 ms, then one reading per poll: the read at 101 ms is the
    // first past the limit.
    EXPECT_EQ(Bank().ReadCount(4), 101U);
}

TEST_F(MsoFpgaTest, SpiWritesCarryThePayloadAndReachTheAdc)
{
    Fpga().WriteSpi(0x123456, SpiClockEdge::Edge1, SpiWireConfiguration::Wire0);
    // The register address sits above the data byte: 0x205 << 8 | 0x07 gives 0x20507.
    Fpga().WriteSpi((0x205U << 8) | 0x07, SpiClockEdge::Edge0, SpiWireConfiguration::Wire0);
    EXPECT_THAT(Bank().WritesTo(4), ElementsAre(0x04123456U, 0x00020507U));
    // Both command words reach register 4, but only the second is recorded as an ADC register
    // write.
    EXPECT_THAT(mBoard.Adc().mWrites, ElementsAre(AdcRegisterValue{0x205, 0x07}));
    EXPECT_EQ(Bank().ReadCount(4), 0U) << "writes are not polled";
}

TEST_F(MsoFpgaTest, SpiArgumentsOutsideTheirBitsAreProgrammingErrors)
{
    // Each argument is the smallest value that breaks its rule: 0x8000 needs a 16th address bit
    // and 0x80 an eighth.
    EXPECT_ASSERTION((void)Fpga().ReadSpi_15BitAddress(0x8000, SpiClockEdge::Edge0, SpiWireConfiguration::Wire0),
                     "Upper bit of address cannot be used : \\( address & 0x8000 \\) == 0");
    EXPECT_ASSERTION((void)Fpga().ReadSpi_7BitAddress(0x80, SpiClockEdge::Edge0, SpiWireConfiguration::Wire0),
                     "Upper bit of address cannot be used : \\( address & 0x80 \\) == 0");
    // Bit 23 marks a read in the command word, so payload data that sets it would change the kind
    // of transaction.
    EXPECT_ASSERTION(Fpga().WriteSpi(0x800000, SpiClockEdge::Edge0, SpiWireConfiguration::Wire0),
                     "R/W cannot be set when writing to SPI");
    // Bits 24 and up belong to the driver's own format, wire and edge flags.
    EXPECT_ASSERTION(Fpga().WriteSpi(0x1000000, SpiClockEdge::Edge0, SpiWireConfiguration::Wire0),
                     "Upper 8 bits of data cannot be used in WriteSpi");
}

TEST_F(MsoFpgaTest, SystemMonitorReadsPollTenMillisecondsApart)
{
    // Two busy answers and then the value make three reads with a pause after each busy one, so
    // two sleeps.
    Bank().mSysmonBusyReads = 2;
    Bank().mSysmonValue = 0x00000ABC;
    // The word comes back unmasked: bit 16 is still set above the 0xABC, unlike the SPI read,
    // which returns only its data bits.
    EXPECT_EQ(Fpga().ReadSysmon(0x03), 0x00010ABCU);
    EXPECT_THAT(Bank().WritesTo(256), ElementsAre(0x00030000U));
    EXPECT_EQ(Bank().ReadCount(256), 3U);
    EXPECT_THAT(mClock.mSleeps, ElementsAre(std::chrono::milliseconds(10), std::chrono::milliseconds(10)));

    Bank().ClearTrace();
    mClock.mSleeps.clear();
    // Far more busy answers than the driver will wait for, so the call has to end by its own
    // limit.
    Bank().mSysmonBusyReads = 1000;
    try {
        (void)Fpga().ReadSysmon(0x03);
        FAIL() << "no time-out";
    } catch (const DeviceError& error) {
        EXPECT_EQ(error.message(), "Timed out while waiting for FPGA SYSMON read transaction to complete");
    }
    // A sleep follows the last unsuccessful read too: 100 reads and 100 sleeps, about one second
    // at 10 ms each.
    EXPECT_EQ(Bank().ReadCount(256), 100U);
    EXPECT_EQ(mClock.mSleeps.size(), 100U);
}

TEST_F(MsoFpgaTest, BitstreamVersionIsReadOnce)
{
    Testing::LogCapture log;
    LogDebugLines();
    // Bits 15..8 hold the first number and bits 7..0 the second, so 0x0312 gives {3, 0x12}. The
    // set upper half must be ignored.
    Bank().mRegisters[0] = 0xFFFF0312;
    EXPECT_EQ(Fpga().GetFpgaBitstreamVersion(), (FpgaBitstreamVersion{3, 0x12}));
    const std::size_t transfers = mBoard.I2cTransfers().size();
    const std::string firstText = log.Text();
    EXPECT_THAT(firstText, HasSubstr("Getting hardware revision"));

    // 0x0405 would decode as {4, 5}, so getting the old answer again proves that the register was
    // not reread.
    Bank().mRegisters[0] = 0x0405;
    EXPECT_EQ(Fpga().GetFpgaBitstreamVersion(), (FpgaBitstreamVersion{3, 0x12}));
    EXPECT_EQ(mBoard.I2cTransfers().size(), transfers) << "the second call does no I/O";
    const std::string secondText = log.Text();
    // The first and last occurrence coincide, so the message was logged exactly once over both
    // calls.
    EXPECT_EQ(secondText.find("Getting hardware revision"), secondText.rfind("Getting hardware revision"));
}

TEST_F(MsoFpgaTest, StatusReadsDecodeTheirRegisters)
{
    Bank().mTimestamp = 0x0000000A0000000BULL;
    EXPECT_EQ(Fpga().GetTimestamp(), 0x0000000A0000000BULL);
    // The low word at 200 is read before the high word at 204, and the two are joined into 64
    // bits.
    EXPECT_THAT(Bank().mAccesses, ElementsAre(FakeRegisterAccess{false, 200, 0xB}, FakeRegisterAccess{false, 204, 0xA}));

    // Bit 2 is the odd one out among bits 0 to 5 in both rows: clear in 0x3B, set in 0x04,
    // matching the third flag. The three numbers come from bits 15..8, 23..16 and 31..24.
    const struct {
        uint32_t value;
        FpgaJesdStatus status;
    } jesd[] = {
        {0x00005A3B, {true, true, false, true, true, true, 0x5A, 0x00, 0x00}},
        {0xAB12FF04, {false, false, true, false, false, false, 0xFF, 0x12, 0xAB}},
    };
    for (const auto& j : jesd) {
        SCOPED_TRACE(j.value);
        Bank().mRegisters[12] = j.value;
        EXPECT_EQ(Fpga().GetJesdStatus(), j.status);
        EXPECT_EQ(Fpga().GetJesdLockAndError(), std::make_pair(j.status.mLocked, j.status.mError));
    }

    // In the second row the 5 in bits 11..8 sets bits 8 and 10, which must appear as the fourth
    // and second flags. The ones in bits 31..12 must have no effect.
    const struct {
        uint32_t value;
        FpgaDdrStatus status;
    } ddr[] = {
        {0x00000FA5, {true, true, true, true, 0xA5}},
        {0xFFFFF500, {false, true, false, true, 0x00}},
    };
    for (const auto& d : ddr) {
        SCOPED_TRACE(d.value);
        Bank().mRegisters[108] = d.value;
        EXPECT_EQ(Fpga().GetDdrStatus(), d.status);
    }

    // Each register packs two offsets, low half first, so 0x22221111 yields 0x1111 and then
    // 0x2222.
    Bank().mRegisters[228] = 0x22221111;
    Bank().mRegisters[232] = 0x44443333;
    EXPECT_THAT(Fpga().GetAdcTimestampOffsets(), ElementsAre(0x1111, 0x2222, 0x3333, 0x4444));
}

// Register 8 bit 3 latches the counters; the other bits of 8 stay.
TEST_F(MsoFpgaTest, BitErrorCountersAreLatchedThenRead)
{
    Bank().mRegisters[8] = 0x30;
    for (uint16_t k = 0; k < 4; ++k) {
        // For k = 0 this stores 0x20001 in register 16, which must come out as 1 and then 2.
        Bank().mRegisters[static_cast<uint16_t>(16 + 4 * k)] = ((2U * k + 2) << 16) | (2U * k + 1);
    }
    EXPECT_THAT(Fpga().GetJesdBerCounters(), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
    // The latch is a read-modify-write: 0x30 becomes 0x38, and it must come before the first
    // counter read.
    EXPECT_THAT(Bank().mAccesses,
                ElementsAre(FakeRegisterAccess{false, 8, 0x30}, FakeRegisterAccess{true, 8, 0x38},
                            FakeRegisterAccess{false, 16, 0x20001}, FakeRegisterAccess{false, 20, 0x40003},
                            FakeRegisterAccess{false, 24, 0x60005}, FakeRegisterAccess{false, 28, 0x80007}));
}

// Every read is logged at debug as it happens, then every register at info.
TEST_F(MsoFpgaTest, TheDumpReadsTheWholeBankThenLogsIt)
{
    Bank().mRegisters[448] = 0x0F000000;
    Bank().mRegisters[1100] = 7;
    // Registers are four bytes apart, so the index is address / 4: 448 lands at 112, and 1100 at
    // 275, the last of 276.
    const std::vector<uint32_t> values = Fpga().ReadAllRegisters();
    ASSERT_EQ(values.size(), 276U);
    EXPECT_EQ(values[112], 0x0F000000U);
    EXPECT_EQ(values[275], 7U);
    ASSERT_EQ(Bank().mAccesses.size(), 276U);
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(Bank().mAccesses[i].mAddress, 4 * i);
    }

    // The capture starts after the first dump, so the text searched below comes from
    // PrintAllRegisters alone.
    Testing::LogCapture log;
    LogDebugLines();
    Fpga().PrintAllRegisters();
    const std::string text = log.Text();
    // If the last read line precedes the first dump line, the whole bank was read before any value
    // was printed. Read lines use upper-case hex digits, dump lines lower-case ones.
    const std::size_t lastRead = text.find("FPGA ReadRegister 0x044C = 0x00000007");
    const std::size_t firstLine = text.find("MSO FPGA Register 00000000 = 0x00000000");
    ASSERT_NE(lastRead, std::string::npos);
    ASSERT_NE(firstLine, std::string::npos);
    EXPECT_LT(lastRead, firstLine);
    EXPECT_THAT(text, HasSubstr("MSO FPGA Register 000001c0 = 0x0f000000"));
    EXPECT_THAT(text, HasSubstr("MSO FPGA Register 0000044c = 0x00000007"));
    // 0x450 is the first address past the bank.
    EXPECT_THAT(text, Not(HasSubstr("MSO FPGA Register 00000450")));
}

} // namespace
} // namespace Varnel
