// The small chips' drivers against the fake board: IO expander register
// cache, fan controller, EEPROM, power-management IC, clock generator.

#include "mso_device/board/component/clockgen_5p49v6975.h"
#include "mso_device/board/component/eeprom_at24c64d.h"
#include "mso_device/board/component/ioexpander_tca6416a.h"
#include "mso_device/board/component/pmic_tps650864.h"

#include "board/mso_chip_fixture.h"

#include "test_support/log_capture.h"
#include "usb_device_testing/expect_assertion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace Varnel {
namespace {

using Direction = IoExpander_TCA6416A::Direction;
using Buck = Pmic_Tps650864::Buck;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using std::chrono::milliseconds;

// --- IO expander ---------------------------------------------------------------

class IoExpanderTest : public MsoChipTest {
protected:
    IoExpander_TCA6416A& Expander() { return mInterface->GetAfeAttenuationIoExpander(); }
    MsoTesting::FakeTca6416a& Chip() { return mBoard.AttenuationExpander(); }
};

TEST_F(IoExpanderTest, LoadReadsTheChipOnceAndMapsPortBitsToPins)
{
    // Registers 6 and 7 hold directions, where a 1 bit means input, and 2 and 3 hold output
    // levels; the lower register of each pair serves pins 0 to 7. So 0x0F and 0xF0 make pins 0 to
    // 3 and 12 to 15 inputs, and 0x01 and 0x80 raise pins 0 and 15.
    Chip().mRegisters[6] = 0x0F;
    Chip().mRegisters[7] = 0xF0;
    Chip().mRegisters[2] = 0x01;
    Chip().mRegisters[3] = 0x80;
    Expander().LoadRegisters();
    Expander().LoadRegisters();
    EXPECT_THAT(Chip().mReads, ElementsAre(6, 7, 2, 3));
    ASSERT_TRUE(Expander().IsLoaded());

    for (uint8_t pin = 0; pin < 16; ++pin) {
        SCOPED_TRACE(static_cast<int>(pin));
        const bool input = pin < 4 || pin >= 12;
        EXPECT_EQ(Expander().GetDirections()[pin], input ? Direction::Input : Direction::Output);
        EXPECT_EQ(Expander().GetValues()[pin], pin == 0 || pin == 15);
    }
}

TEST_F(IoExpanderTest, SettersLoadOnceAndWriteWholeRegisterPairs)
{
    IoExpander_TCA6416A::Directions directions{};
    directions.fill(Direction::Input);
    // Clearing bits 0 and 15 of 0xFFFF gives 0x7FFE, sent low byte first as 0xFE, 0x7F. Pin 9
    // below is bit 1 of the second byte, 0x02.
    directions[0] = Direction::Output;
    directions[15] = Direction::Output;
    Expander().SetDirections(directions);
    IoExpander_TCA6416A::Values values{};
    values[9] = true;
    Expander().SetValues(values);

    EXPECT_THAT(Chip().mReads, ElementsAre(6, 7, 2, 3)) << "only the first setter reads";
    EXPECT_THAT(Chip().mWrites, ElementsAre(Bytes{6, 0xFE, 0x7F}, Bytes{2, 0x00, 0x02}));

    // A single pin rewrites the whole pair from the cache, without a read.
    Chip().mReads.clear();
    Expander().SetValue(0, true);
    Expander().SetDirection(1, Direction::Output);
    EXPECT_TRUE(Chip().mReads.empty());
    EXPECT_THAT(Chip().mWrites, ElementsAre(Bytes{6, 0xFE, 0x7F}, Bytes{2, 0x00, 0x02}, Bytes{2, 0x01, 0x02},
                                            Bytes{6, 0xFC, 0x7F}));
    EXPECT_EQ(Chip().Outputs(), 0x0201);
    EXPECT_EQ(Chip().Configuration(), 0x7FFC);
}

// A read that fails part way leaves the cache unloaded and untouched; the
// next setter loads again.
TEST_F(IoExpanderTest, AFailedLoadLeavesTheCacheUnloaded)
{
    // Register 2 is the third of the four reads, so both direction bytes have already arrived when
    // the load fails.
    Chip().mFailingReads = {2};
    EXPECT_THROW(Expander().SetValue(3, true), FirmwareError);
    EXPECT_FALSE(Expander().IsLoaded());
    EXPECT_TRUE(Chip().mWrites.empty());

    Chip().mFailingReads.clear();
    Chip().mReads.clear();
    // Pin 3 adds 0x08 to the 0x10 held by the chip, giving 0x18. The 0x10 is set after the failed
    // load, so finding it in the write proves a fresh read.
    Chip().mRegisters[2] = 0x10;
    Expander().SetValue(3, true);
    EXPECT_THAT(Chip().mReads, ElementsAre(6, 7, 2, 3));
    EXPECT_THAT(Chip().mWrites, ElementsAre(Bytes{2, 0x18, 0xFF}));
}

// A failed write is not rolled back: the cache keeps the new level.
TEST_F(IoExpanderTest, AFailedWriteKeepsTheNewValueInTheCache)
{
    Expander().LoadRegisters();
    Chip().mFailingWrites = {2};
    EXPECT_THROW(Expander().SetValue(0, false), FirmwareError);
    EXPECT_FALSE(Expander().GetValues()[0]);
    Chip().mFailingWrites.clear();
    // Clearing pin 1 rewrites the pair and carries along pin 0, whose own write failed: 0xFF
    // without bits 0 and 1 is 0xFC. A rolled-back cache would have given 0xFD.
    Expander().SetValue(1, false);
    EXPECT_THAT(Chip().mWrites, ElementsAre(Bytes{2, 0xFC, 0xFF}));
}

TEST_F(IoExpanderTest, ReadAllRegistersReadsZeroToSevenWithoutLoading)
{
    Chip().mRegisters = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_THAT(Expander().ReadAllRegisters(), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
    EXPECT_THAT(Chip().mReads, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
    // The dump doesn't fill the cache, so a later setter still has to load.
    EXPECT_FALSE(Expander().IsLoaded());
}

TEST_F(IoExpanderTest, APinOutOfRangeIsAnAssertion)
{
    EXPECT_ASSERTION(Expander().SetValue(16, true), "Pin out of range : pin < IoExpander_TCA6416A_Constants::PinCount");
    EXPECT_ASSERTION(Expander().SetDirection(16, Direction::Output), "Pin out of range");
}

// --- Fan controller ----------------------------------------------------------------

TEST_F(MsoChipTest, FanControllerCriticalSetpointIsFourWrites)
{
    Testing::LogCapture log;
    mInterface->GetFanController1().SetRemoteTemperatureCriticalSetpoint({70, 5});
    // The order is part of the check: the hysteresis in 0x21 and the temperature in 0x19 go
    // between two writes to 0x03, first 0x06 and finally 0x04.
    EXPECT_THAT(WritesTo(2, 0x4C), ElementsAre(Bytes{0x03, 0x06}, Bytes{0x21, 5}, Bytes{0x19, 70}, Bytes{0x03, 0x04}));
    EXPECT_EQ(TransferCount(1, 0x4C), 0U);
    EXPECT_THAT(log.Text(), HasSubstr("Setting critical temperature setpoint to 70 degrees C, hysteresis=5 degrees C"));
}

// --- EEPROM ----------------------------------------------------------------------------

TEST_F(MsoChipTest, EepromWritesNeverCrossAPageAndWaitFiveMillisecondsEach)
{
    using PageWrite = MsoTesting::FakeEepromAt24c64d::PageWrite;
    Bytes data(40);
    std::iota(data.begin(), data.end(), 0);
    // Pages are 32 bytes and 0x1F0 lies 16 bytes before the page at 0x200, so 40 bytes split into
    // 16 and 24. On this kind of EEPROM a write running over a page end wraps round to the start
    // of that page and overwrites it.
    mInterface->GetEeprom().Write(0x1F0, data);
    EXPECT_THAT(mBoard.Eeprom().mPageWrites, ElementsAre(PageWrite{0x1F0, 16}, PageWrite{0x200, 24}));
    EXPECT_THAT(mClock.mSleeps, ElementsAre(milliseconds(5), milliseconds(5)));
    EXPECT_EQ(WritesTo(3, 0x50).at(0).at(0), 0x01) << "address high byte first";

    Bytes back(40);
    mInterface->GetEeprom().Read(0x1F0, back);
    EXPECT_EQ(back, data);
    EXPECT_THAT(mBoard.Eeprom().mReadSizes, ElementsAre(16, 16, 8));

    mBoard.Eeprom().mPageWrites.clear();
    // 8096 / 32 is 253 full pages. The empty write that follows adds none.
    mInterface->GetEeprom().Write(0, Bytes(8096, 0xFF));
    EXPECT_EQ(mBoard.Eeprom().mPageWrites.size(), 253U);
    mInterface->GetEeprom().Write(0, Bytes{});
    EXPECT_EQ(mBoard.Eeprom().mPageWrites.size(), 253U);
}

TEST_F(MsoChipTest, EepromWritePastTheEndIsAnAssertion)
{
    // 8190 + 3 is 8193, one byte past the 8192 the chip holds.
    EXPECT_ASSERTION(mInterface->GetEeprom().Write(8190, Bytes(3)), "begin_address \\+ data.size\\(\\) <= EepromSize");
}

// --- Power-management IC -------------------------------------------------------------------

TEST_F(MsoChipTest, PmicRailSwitchesReadTheEnablesOnceAndWriteOnlyChanges)
{
    Testing::LogCapture log;
    ApplyLoggerSettings({{"mso", LogLevels::Debug}});
    // 0x03 means BUCK1 and BUCK2 are on, so adding BUCK3, bit 2, gives 0x07. In the trace below,
    // the one-byte writes of 0xA0 and 0xA1 select the registers for reading.
    mBoard.Pmic().mRegisters[0xA0] = 0x03;
    Pmic_Tps650864& pmic = mInterface->GetPmic();
    pmic.SetBucksEnabled(Buck::BUCK3, true);
    EXPECT_THAT(WritesTo(3, 0x5E, true), ElementsAre(Bytes{0xA0}, Bytes{0xA1}, Bytes{0xA0, 0x07}));
    EXPECT_THAT(log.Text(), HasSubstr("Enabling PMIC Buck: BUCK3"));

    mBoard.ClearTrace();
    pmic.SetBucksEnabled(Buck::BUCK3, true);
    EXPECT_EQ(TransferCount(3, 0x5E), 0U) << "a rail already on costs nothing";

    // VTT is bit 3 of the second enable register, 0xA1. Dropping BUCK2, bit 1 of 0xA0, takes 0x07
    // to 0x05.
    pmic.SetBucksEnabled(Buck::VTT, true);
    pmic.SetBucksEnabled(Buck::BUCK2, false);
    EXPECT_THAT(WritesTo(3, 0x5E, true), ElementsAre(Bytes{0xA1, 0x08}, Bytes{0xA0, 0x05}));
    EXPECT_THAT(log.Text(), HasSubstr("Disabling PMIC Buck: BUCK2"));

    mBoard.ClearTrace();
    // Switching everything on fills the six low bits of 0xA0, 0x3F. 0xA1 already has its value and
    // isn't sent again.
    pmic.SetBucksEnabled(Buck::ALL, true);
    EXPECT_THAT(WritesTo(3, 0x5E), ElementsAre(Bytes{0xA0, 0x3F}));
    ApplyLoggerSettings({{"mso", LogLevels::Info}});
}

TEST_F(MsoChipTest, PmicClearsOnlyTheOvercurrentFlagsThatAreSet)
{
    // The low three bits are the flags handled here. 0xF5 has bits 0 and 2 set, so 0x05 is
    // written; writing 1 clears a flag, which leaves 0xF0. In 0xF8 none of the three is set, so
    // nothing is written.
    mBoard.Pmic().mRegisters[0xB6] = 0xF5;
    mInterface->GetPmic().ClearOvercurrent();
    EXPECT_THAT(WritesTo(3, 0x5E), ElementsAre(Bytes{0xB6, 0x05}));
    EXPECT_EQ(mBoard.Pmic().mRegisters[0xB6], 0xF0);

    mBoard.ClearTrace();
    mBoard.Pmic().mRegisters[0xB6] = 0xF8;
    mInterface->GetPmic().ClearOvercurrent();
    EXPECT_TRUE(WritesTo(3, 0x5E).empty());
}

TEST_F(MsoChipTest, PmicInitializationLeavesTheRailImagesToBeLoaded)
{
    Pmic_Tps650864& pmic = mInterface->GetPmic();
    pmic.Initialize();
    const std::vector<Bytes> writes = WritesTo(3, 0x5E);
    ASSERT_EQ(writes.size(), 34U);
    EXPECT_EQ(writes.front(), (Bytes{0xA0, 0x00}));
    EXPECT_EQ(writes[1], (Bytes{0xA1, 0x00}));
    EXPECT_EQ(writes.back(), (Bytes{0x29, 0x0C}));
    // As many transfers as writes means Initialize read nothing. It doesn't fill the driver's copy
    // of the enables either, which is why the first rail switch below loads 0xA0 and 0xA1.
    EXPECT_EQ(TransferCount(3, 0x5E), 34U) << "no read-back";

    mBoard.ClearTrace();
    pmic.SetBucksEnabled(Buck::BUCK1, true);
    EXPECT_THAT(WritesTo(3, 0x5E, true), ElementsAre(Bytes{0xA0}, Bytes{0xA1}, Bytes{0xA0, 0x01}));
}

// --- Clock generator --------------------------------------------------------------------

TEST_F(MsoChipTest, ClockGeneratorMasksTableAByTheDeviceId)
{
    const struct {
        uint8_t deviceId;
        Bytes first;
        Bytes second;
    } cases[] = {{0x00, {0x12, 0x01}, {0x13, 0x02}}, {0x80, {0x12, 0x95}, {0x13, 0x9E}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.deviceId));
        mBoard.ClearTrace();
        // A fresh fake drops the reads and overrides of the previous pass, which would otherwise
        // upset the read count below.
        mBoard.ClockGenerator() = MsoTesting::FakeClockGen5p49v6975{};
        mBoard.ClockGenerator().mRegisters[0] = c.deviceId;
        // Only the masked bits are compared.
        if (c.deviceId == 0x00) {
            // The written 0x01 and the 0xFD read back agree in bits 0 and 1. The same two bits are
            // what remains of 0x95 and 0x9E for device ID 0x00: 0x01 and 0x02.
            mBoard.ClockGenerator().mReadOverrides[0x12] = 0xFD;
        }
        mInterface->GetClockGenerator().Initialize();
        const std::vector<Bytes> writes = WritesTo(2, 0x6A);
        ASSERT_EQ(writes.size(), 108U);
        EXPECT_EQ(writes[0], c.first);
        EXPECT_EQ(writes[1], c.second);
        EXPECT_EQ(writes[105], (Bytes{0x1C, 0x9F})) << "the calibration starts with the last write of table C";
        EXPECT_EQ(writes[107], (Bytes{0x69, 0x64}));
        // Register 0, 105 read-backs and one calibration poll.
        EXPECT_EQ(mBoard.ClockGenerator().mReads.size(), 107U);
    }
    EXPECT_TRUE(mClock.mSleeps.empty()) << "a finished calibration ends the wait at its first read";
}

TEST_F(MsoChipTest, ClockGeneratorStopsAtTheFirstMismatch)
{
    // Register 0x0D reads back 0x00 against the 0xB6 written, so Initialize throws. Its being the
    // last write shows that no later register was touched.
    mBoard.ClockGenerator().mReadOverrides[0x0D] = 0x00;
    try {
        mInterface->GetClockGenerator().Initialize();
        FAIL() << "no exception";
    } catch (const DeviceError& error) {
        EXPECT_EQ(error.message(),
                  "Versaclock WriteRegister verification failed: reg=0xd, expected=0xb6, actual=0x0 (unmasked=0x0)");
    }
    EXPECT_EQ(mBoard.ClockGenerator().mWrites.back(), std::make_pair(uint8_t{0x0D}, uint8_t{0xB6}));
}

TEST_F(MsoChipTest, ClockGeneratorCalibrationTimesOutAfter300Milliseconds)
{
    // Three unfinished polls cost three pauses of 5 ms, and the next read ends the wait.
    mBoard.ClockGenerator().mCalibrationPendingReads = 3;
    mInterface->GetClockGenerator().Initialize();
    EXPECT_THAT(mClock.mSleeps, ElementsAre(milliseconds(5), milliseconds(5), milliseconds(5)));

    mBoard.ClockGenerator() = MsoTesting::FakeClockGen5p49v6975{};
    mBoard.ClockGenerator().mCalibrationNeverDone = true;
    mClock.mSleeps.clear();
    // The inner handler checks the text and rethrows, so the macro still sees the exception and
    // its type.
    EXPECT_THROW(
        {
            try {
                mInterface->GetClockGenerator().Initialize();
            } catch (const DeviceError& error) {
                EXPECT_EQ(error.message(), "Versaclock failed to finish calibration");
                throw;
            }
        },
        DeviceError);
    // 300 ms / 5 ms is 60 pauses, so the wait gives up as soon as the limit is reached.
    EXPECT_EQ(mClock.mSleeps.size(), 60U);
    EXPECT_NE(mBoard.ClockGenerator().mWrites.back().first, 0x68) << "table D is not written";
}

} // namespace
} // namespace Varnel
