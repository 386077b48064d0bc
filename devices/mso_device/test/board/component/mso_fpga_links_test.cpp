/*
 * Exercises the bring-up of the links and memory behind MsoFpga: register initialization, the wait
 * for DDR, the JESD transceiver reset with its retries, GPIF and the bit error test. The fake bank
 * answers status reads from a queue first and then from the standing register value, which lets a
 * test script how a status develops. Pauses go to a fake clock that records them, so time-outs of
 * many seconds run at once and their exact pauses can be compared.
 */
#include "mso_device/board/component/mso_fpga.h"

#include "board/component/mso_fpga_fixture.h"

#include "test_support/log_capture.h"
#include "test_support/scoped_env.h"
#include "usb_device_testing/expect_assertion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace Varnel {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// How a ResetJesdPhyTransceivers call went.
struct JesdReset {
    // Counts the calls of the function passed to the reset. It runs once for each failed attempt,
    // the last one included, and not at all when the first attempt succeeds.
    int callbacks = 0;
    std::string error;  // empty when it returned
};

// Adds a JESD reset that turns a DeviceError into a result, so a test can check the number of
// callbacks after a failure as well. Other exceptions pass through and fail the test.
class MsoFpgaLinksTest : public MsoFpgaTest {
protected:
    JesdReset ResetJesd(int32_t channels, MsoFpga::AdcResolution resolution)
    {
        JesdReset result;
        try {
            Fpga().ResetJesdPhyTransceivers(channels, resolution, [&] { ++result.callbacks; });
        } catch (const DeviceError& error) {
            result.error = error.message();
        }
        return result;
    }

    // Keeps a setting in the developer's environment from changing the outcome; the one test that
    // wants the variable sets it for its own scope.
    Testing::ScopedEnv mNoIgnore{"VARNEL_IGNORE_JESD_SYNC_ERRORS", std::nullopt};
};

TEST_F(MsoFpgaLinksTest, InitializationAlignsTheImagesWithTheFpga)
{
    // Leaves bits in the image of register 448 that initialization has to clear.
    Fpga().SetAnalogChannelEnabled({true, true, true, true});
    Bank().ClearTrace();
    Fpga().InitializeRegisters(MsoFpga::DdrSize::Ddr3000MB, 4);
    // The second call shows that nothing lingers: bit 8 of register 64 is set for four channels
    // and cleared for two. Register 516 follows the memory size, 30 for 3000 MB and 60 for 6000
    // MB.
    Fpga().InitializeRegisters(MsoFpga::DdrSize::Ddr6000MB, 2);
    EXPECT_EQ(Bank().Writes(), (Writes{{448, 0}, {64, 0x100}, {516, 30}, {192, 0x34},
                                       {448, 0}, {64, 0}, {516, 60}, {192, 0x34}}));

    Bank().mTimestamp = 5000;
    Fpga().ResetTimestamp();
    EXPECT_THAT(Bank().WritesTo(260), ElementsAre(1U));
    EXPECT_EQ(Fpga().GetTimestamp(), 0U);
}

TEST_F(MsoFpgaLinksTest, DdrIsPolledEveryMillisecondUntilLockedAndCalibrated)
{
    Testing::LogCapture log;
    // Neither lock (0x10) nor calibration (0x08) is enough alone; both must be set in the same
    // read, as in the standing value 0x18. That makes four reads with a pause of 1 ms between
    // them.
    Bank().mQueuedReads[512] = {0x00, 0x10, 0x08};
    Bank().mRegisters[512] = 0x18;
    Fpga().WaitForDdrReady();
    EXPECT_EQ(Bank().ReadCount(512), 4U);
    EXPECT_THAT(mClock.mSleeps, ElementsAre(milliseconds(1), milliseconds(1), milliseconds(1)));
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("Waiting for DDR locked and calibrated"));
    EXPECT_THAT(text, HasSubstr("DDR status: pll_lock=true, cal_pass=false, complete_reg=16"));
    EXPECT_THAT(text, HasSubstr("DDR status: pll_lock=true, cal_pass=true, complete_reg=24"));
    EXPECT_THAT(text, HasSubstr("Locked and calibrated DDR after 3 ms"));
}

TEST_F(MsoFpgaLinksTest, DdrThatNeverLocksFailsAfterTwoSeconds)
{
    Bank().mRegisters[512] = 0x10;
    try {
        Fpga().WaitForDdrReady();
        FAIL() << "no time-out";
    } catch (const DeviceError& error) {
        EXPECT_EQ(error.message(), "Failed to lock and calibrate DDR");
    }
    // The deadline is tested before each read: reads at 0 to 1999 ms.
    EXPECT_EQ(Bank().ReadCount(512), 2000U);
    EXPECT_EQ(mClock.Elapsed(), std::chrono::seconds(2));
}

TEST_F(MsoFpgaLinksTest, JesdLocksWhenEveryUsedLaneIsSynchronised)
{
    const struct {
        std::string name;
        int32_t channels;
        MsoFpga::AdcResolution resolution;
        uint32_t status;
        std::vector<uint32_t> control;  // the writes to register 8
    } cases[] = {
        {"two channels, 12 bits", 2, MsoFpga::AdcResolution::Bits12, 0x00005A3B, {0x10002, 0x00000}},
        {"four channels, 9 bits", 4, MsoFpga::AdcResolution::Bits9, 0x0000FF3B, {0x10032, 0x00030}},
        {"a sync error already set still counts as locked", 2, MsoFpga::AdcResolution::Bits12, 0x12345A3B,
         {0x10002, 0x00000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one object, so the third also shows that the four-channel and 9-bit
        // settings of the second, 0x30 in register 8, do not carry over.
        Bank().ClearTrace();
        mClock.mSleeps.clear();
        Bank().mRegisters[12] = c.status;
        const JesdReset result = ResetJesd(c.channels, c.resolution);
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(result.callbacks, 0);
        // The first write starts the reset and the second drops bits 16 and 1 again, leaving just
        // the channel and resolution bits.
        EXPECT_EQ(Bank().WritesTo(8), c.control);
        EXPECT_EQ(Bank().ReadCount(12), 2U) << "the lock on the first poll, then the sync check";
        EXPECT_THAT(mClock.mSleeps, ElementsAre(milliseconds(10)));
    }
}

// A sync error after the settling pause clears it (bit 2) and starts over.
TEST_F(MsoFpgaLinksTest, ASyncErrorAfterTheLockIsClearedAndRetried)
{
    Testing::LogCapture log;
    // The first read satisfies the lock poll, since all lanes are up, and the second is the check
    // after the pause, which finds bit 2 set. The second attempt then reads the standing value
    // without that bit.
    Bank().mQueuedReads[12] = {0x00005A3F, 0x00005A3F};
    Bank().mRegisters[12] = 0x00005A3B;
    const JesdReset result = ResetJesd(2, MsoFpga::AdcResolution::Bits12);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.callbacks, 1);
    EXPECT_THAT(Bank().WritesTo(8), ElementsAre(0x10002U, 0x10004U, 0x10002U, 0x00000U));
    // 10 ms to settle, 100 ms before the next attempt, then 10 ms again.
    EXPECT_THAT(mClock.mSleeps, ElementsAre(milliseconds(10), milliseconds(100), milliseconds(10)));
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("JESD sync error detected after initial sync. Clearing and retrying."));
    EXPECT_THAT(text, HasSubstr("Failed to reset JESD transceivers, JESD status: synced=5a, locked=0, error=0"));
    // The pauses have moved the clock, yet the log says 0 ms: the time covers the polling of the
    // successful attempt and not the retries before it.
    EXPECT_THAT(text, HasSubstr("Locked JESD after 0 ms, 1 retries"));
}

TEST_F(MsoFpgaLinksTest, IgnoredSyncErrorsLeaveTheResetWordInPlace)
{
    Testing::ScopedEnv ignore("VARNEL_IGNORE_JESD_SYNC_ERRORS", "1");
    Bank().mRegisters[12] = 0x00005A3B;
    EXPECT_EQ(ResetJesd(2, MsoFpga::AdcResolution::Bits12).error, "");
    // Without the override a second write would follow and release the reset bits.
    EXPECT_THAT(Bank().WritesTo(8), ElementsAre(0x10002U)) << "written once: the reset word";
}

// 11 attempts of 2 s each and 10 pauses of 100 ms: a little over 23 s of
// the fake clock.
TEST_F(MsoFpgaLinksTest, AJesdLinkThatNeverLocksFailsAfterElevenAttempts)
{
    Testing::LogCapture log;
    Bank().mRegisters[12] = 0xAB125A3B;  // two-channel lanes on a four-channel device
    const JesdReset result = ResetJesd(4, MsoFpga::AdcResolution::Bits12);
    EXPECT_EQ(result.error, "Failed to reset JESD trasceivers");
    EXPECT_EQ(result.callbacks, 11);
    // The lanes never come up, so no attempt gets as far as the sync check, and neither the
    // clearing word nor the release is written.
    EXPECT_EQ(Bank().WritesTo(8), std::vector<uint32_t>(11, 0x10012));
    EXPECT_GT(mClock.Elapsed(), std::chrono::milliseconds(23000));
    EXPECT_LT(mClock.Elapsed(), std::chrono::milliseconds(23100));
    const std::string text = log.Text();
    const std::string warning = "Failed to reset JESD transceivers, JESD status: synced=5a, locked=ab, error=12";
    std::size_t warnings = 0;
    // Each search resumes one character after the last hit, which counts repeated warnings in the
    // one captured text.
    for (std::size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 11U);
}

TEST_F(MsoFpgaLinksTest, GpifAndBitErrorTestWriteTheirControls)
{
    Fpga().EnableGpif(5000000);
    // The time-out is stored in tens below an enable in bit 31: 5000000 becomes 500000, or
    // 0x7A120. It is written before the control register 32.
    EXPECT_EQ(Bank().Writes(), (Writes{{36, 0x8007A120}, {32, 0x00010000}}));
    EXPECT_EQ(Fpga().GetGpifFlushTimeout(), 5000000U);

    Bank().ClearTrace();
    // Set directly in the bank: the test start has to add 0xFF00 to what the register holds and
    // keep the 0x30.
    Bank().mRegisters[8] = 0x00000030;
    Fpga().StartJesdBerTest(true);
    Fpga().StartJesdBerTest(false);
    Fpga().StopJesdBerTest();
    // The argument selects bit 1 or bit 2 of register 252 beside the common bit 0. Stopping clears
    // that register alone and leaves register 8 as it is.
    EXPECT_EQ(Bank().Writes(), (Writes{{8, 0x0000FF30}, {252, 3}, {8, 0x0000FF30}, {252, 5}, {252, 0}}));
}

TEST_F(MsoFpgaLinksTest, LinkArgumentsOutsideTheirRangesAreProgrammingErrors)
{
    EXPECT_ASSERTION(Fpga().ResetJesdPhyTransceivers(3, MsoFpga::AdcResolution::Bits12, {}),
                     "channel_count == 2 \\|\\| channel_count == 4");
    // Divided by ten this is 2^31, the first value that would reach the enable bit.
    EXPECT_ASSERTION(Fpga().EnableGpif(uint64_t{10} << 31),
                     "Trying to set a value that is outside the range of the bits being set");
}

} // namespace
} // namespace Varnel
