/*
 * Exercises the ADC driver and its register lists: configuring the chip, polling for lock and
 * calibration, decoding link status, editing the built-in sequences and reading an override list
 * from a text file. AdcTest wires the driver to a fake chip through the fake board's FPGA, and the
 * chip's recorded reads and writes show what was sent and in what order. Waits run on a test clock
 * that records its pauses, so timeouts are checked as pause counts. The list and file tests need
 * no chip.
 */
#include "mso_device/board/component/adc_12qj1600.h"

#include "board/component/mso_fpga_fixture.h"

#include "test_support/log_capture.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Values = std::vector<AdcRegisterValue>;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The ADC behind the fake board's FPGA SPI master: writes carry
// (address << 8) | value, reads use 15-bit addresses; clock edge and wire
// configuration 0.
class AdcTest : public MsoFpgaTest {
protected:
    AdcTest()
        : mAdc([this](uint16_t address) {
                   return Fpga().ReadSpi_15BitAddress(address, SpiClockEdge::Edge0, SpiWireConfiguration::Wire0);
               },
               [this](uint16_t address, uint8_t value) {
                   Fpga().WriteSpi((static_cast<uint32_t>(address) << 8) | value, SpiClockEdge::Edge0,
                                   SpiWireConfiguration::Wire0);
               })
    {
        mAdc.SetPollClock(mClock.Clock());
    }

    MsoTesting::FakeAdc12qj1600& Chip() { return mBoard.Adc(); }

    // A driver reaching the fake chip directly, for waits that poll
    // thousands of times.
    Adc_12qj1600 DirectAdc()
    {
        // Both callbacks capture the fixture and not the local driver, so they stay valid when the
        // driver is returned by value. The fake chip is the one mAdc uses, so its registers and
        // recorded writes carry over.
        Adc_12qj1600 adc([this](uint16_t address) { return Chip().Read(address); },
                         [this](uint16_t address, uint8_t value) { Chip().Write(address, value); });
        adc.SetPollClock(mClock.Clock());
        return adc;
    }

    // The DeviceError text of `action`, or "" when it returns.
    template <typename Action>
    static std::string ErrorOf(Action action)
    {
        try {
            action();
        } catch (const DeviceError& error) {
            return error.message();
        }
        return "";
    }

    // Clears the variable for the length of a test, so a setting in the surrounding environment
    // can't switch on 1 V mode and change the values written. The variable is looked up after
    // construction: the test for that mode sets it when mAdc already exists.
    Testing::ScopedEnv mNo1V{"VARNEL_MSO_ADC_1V", std::nullopt};
    Adc_12qj1600 mAdc;
};

TEST_F(AdcTest, ConfigureChecksTheVendorWritesTheListAndWaitsForTheLock)
{
    Testing::LogCapture log;
    mAdc.Configure(AdcRegisterSequence_1GSps(), 0);
    EXPECT_EQ(Chip().mWrites, AdcRegisterSequence_1GSps());
    EXPECT_THAT(Chip().mReads, ElementsAre(0x00C, 0x00D, 0x208));
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("ADC Vendor ID: 0451"));
    EXPECT_THAT(text, HasSubstr("ADC JesdStatus(link_up=true, sync_status=de-asserted, realigned=true, aligned=true, "
                                "spll_locked=true, cpll_locked=true)"));
    EXPECT_THAT(text, HasSubstr("ADC Locked"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Force ADC 1V mode enabled")));
}

TEST_F(AdcTest, OnlyTheExpectedVendorIdIsAccepted)
{
    // The ID is the high byte times 256 plus the low byte: 0x04 and 0x51 give 0x0451, or 1105, the
    // value accepted. A low byte of 0x52 gives 1106, and a high byte of 0 leaves 81. Errors print
    // the ID in decimal.
    const struct {
        uint8_t low;
        uint8_t high;
        std::string error;
    } cases[] = {
        {0x51, 0x04, ""},
        {0x00, 0x00, "Invalid ADC vendor id: 0. Likely a general failure in reading from ADC MISO."},
        {0x52, 0x04, "Invalid ADC vendor id: 1106"},
        {0x51, 0x00, "Invalid ADC vendor id: 81"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Chip().mWrites.clear();
        Chip().mRegisters[0x00C] = c.low;
        Chip().mRegisters[0x00D] = c.high;
        EXPECT_EQ(ErrorOf([&] { mAdc.Configure({{0x000, 0x30}}, 0); }), c.error);
        EXPECT_EQ(Chip().mWrites.size(), c.error.empty() ? 1U : 0U) << "a refused chip is left unwritten";
    }
}

TEST_F(AdcTest, OneVoltModeAndTheCallersValueReplaceTheirEntries)
{
    Testing::LogCapture log;
    Testing::ScopedEnv oneVolt("VARNEL_MSO_ADC_1V", "yes");
    Values list = AdcRegisterSequence_1GSps();
    // The appended entry gives the caller's 0x2A something to replace. Configure swaps values in
    // entries that are present and adds none, so the number of writes stays that of the list.
    list.push_back({0x205, 0x07});
    mAdc.Configure(list, 0x2A);

    Values expected = list;
    for (AdcRegisterValue& entry : expected) {
        if (entry.mAddress == 0x030 || entry.mAddress == 0x031) {
            entry.mValue = 0xFF;
        }
        if (entry.mAddress == 0x205) {
            entry.mValue = 0x2A;
        }
    }
    EXPECT_EQ(Chip().mWrites, expected);
    EXPECT_THAT(log.Text(), HasSubstr("Force ADC 1V mode enabled"));
}

// Both PLL bits lock the link whatever the link-up bit says.
TEST_F(AdcTest, TheLockNeedsBothPllsAndTimesOutAfterFiveSeconds)
{
    // 0x44 sets bits 6 and 2, link up and one PLL; 0x05 sets bits 2 and 0, both PLLs without link
    // up. The two queued reads therefore cost two pauses of 1 ms, and the third read ends the
    // wait.
    Chip().mQueuedReads[0x208] = {0x44, 0x44};
    Chip().mRegisters[0x208] = 0x05;
    mAdc.Configure({}, 0);
    EXPECT_EQ(std::count(Chip().mReads.begin(), Chip().mReads.end(), 0x208), 3);
    EXPECT_THAT(mClock.mSleeps, ElementsAre(milliseconds(1), milliseconds(1)));

    Chip().mRegisters[0x208] = 0x44;
    mClock.mSleeps.clear();
    Adc_12qj1600 direct = DirectAdc();
    EXPECT_EQ(ErrorOf([&] { direct.Configure({}, 0); }), "Failed to lock ADC");
    // Fails once more than 5 s have passed: after the 5001st pause.
    EXPECT_EQ(mClock.mSleeps.size(), 5001U);
}

TEST_F(AdcTest, ForegroundCalibrationIsWaitedFor)
{
    mAdc.StartForegroundCalibration();
    // Writing 0 before 1 makes the register change from 0 to 1 even if it already held 1. The
    // built-in sequences end with the same pair.
    EXPECT_THAT(Chip().mWrites, ElementsAre(AdcRegisterValue{0x06C, 0x00}, AdcRegisterValue{0x06C, 0x01}));
    mAdc.WaitForForegroundCalibration();
    EXPECT_TRUE(mClock.mSleeps.empty());

    Chip().mCalibrationCompletes = false;
    Adc_12qj1600 direct = DirectAdc();
    direct.StartForegroundCalibration();
    EXPECT_EQ(ErrorOf([&] { direct.WaitForForegroundCalibration(); }), "ADC failed to finish foreground calibration");
    // 10 s holds 20000 pauses of 0.5 ms. The limit has to be exceeded and not just reached, so one
    // more pause is needed.
    EXPECT_EQ(mClock.mSleeps.size(), 20001U) << "more than 10 s in pauses of 0.5 ms";
    EXPECT_EQ(mClock.mSleeps.back(), std::chrono::microseconds(500));
}

TEST_F(AdcTest, SmallOperationsWriteTheirRegisters)
{
    mAdc.SetTimestampEnabled(true);
    mAdc.SetTimestampEnabled(false);
    mAdc.WriteRegister205(9);
    mAdc.WriteRegister(0x123, 0x45);
    // Switching the timestamp takes two writes, 0x160 first and then 0x03B, whose lowest bit
    // follows the flag while bit 1 stays set: 3 for on, 2 for off.
    EXPECT_EQ(Chip().mWrites, (Values{{0x160, 1}, {0x03B, 3}, {0x160, 0}, {0x03B, 2}, {0x205, 9}, {0x123, 0x45}}));
    Chip().mRegisters[0x777] = 0x99;
    EXPECT_EQ(mAdc.ReadRegister(0x777), 0x99);
}

TEST_F(AdcTest, JesdStatusDecodesRegister208)
{
    // Taken together, 0x44 and 0x05 place link_up at bit 6, spll_locked at bit 2 and cpll_locked
    // at bit 0. 0x7D sets all six flags. A true sync flag prints as de-asserted.
    const struct {
        uint8_t value;
        JesdStatus status;
        std::string text;
    } cases[] = {
        {0x7D, {true, true, true, true, true, true},
         "JesdStatus(link_up=true, sync_status=de-asserted, realigned=true, aligned=true, spll_locked=true, "
         "cpll_locked=true)"},
        {0x05, {false, false, false, false, true, true},
         "JesdStatus(link_up=false, sync_status=asserted, realigned=false, aligned=false, spll_locked=true, "
         "cpll_locked=true)"},
        {0x44, {true, false, false, false, true, false},
         "JesdStatus(link_up=true, sync_status=asserted, realigned=false, aligned=false, spll_locked=true, "
         "cpll_locked=false)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Chip().mRegisters[0x208] = c.value;
        const JesdStatus status = mAdc.GetJesdStatus();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(FormatJesdStatus(status), c.text);
    }
}

TEST(AdcRegisterListTest, BuiltInSequencesAndTheirEdits)
{
    const Values& a = AdcRegisterSequence_1GSps();
    const Values& b = AdcRegisterSequence_1_6GSps();
    ASSERT_EQ(a.size(), 82U);
    ASSERT_EQ(b.size(), 82U);
    EXPECT_EQ(a.front(), (AdcRegisterValue{0x000, 0x30}));
    EXPECT_EQ(a[14], (AdcRegisterValue{0x03D, 0x05}));
    EXPECT_EQ(a[15], (AdcRegisterValue{0x03E, 0x0A}));
    EXPECT_EQ(b[14], (AdcRegisterValue{0x03D, 0x00}));
    EXPECT_EQ(b[15], (AdcRegisterValue{0x03E, 0x10}));
    // Positions 14 and 15, registers 0x03D and 0x03E, are the sole difference between the two
    // lists, so a change to another entry has to be made in both.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i != 14 && i != 15) {
            EXPECT_EQ(a[i], b[i]) << "entry " << i;
        }
    }
    EXPECT_THAT(Values(a.end() - 4, a.end()), ElementsAre(AdcRegisterValue{0x061, 0x01}, AdcRegisterValue{0x200, 0x01},
                                                          AdcRegisterValue{0x06C, 0x00}, AdcRegisterValue{0x06C, 0x01}));

    Values unchanged = a;
    // The built-in list already holds 0xA000, so setting it changes nothing. The low byte goes to
    // 0x030 and the high byte to 0x031, so 0x1234 is split into 0x34 and 0x12.
    SetAdcFullScaleRange(unchanged, 0xA000);
    EXPECT_EQ(unchanged, a);
    Values ranged = a;
    SetAdcFullScaleRange(ranged, 0x1234);
    EXPECT_EQ(ranged[9], (AdcRegisterValue{0x030, 0x34}));
    EXPECT_EQ(ranged[10], (AdcRegisterValue{0x031, 0x12}));

    Values trimmed = a;
    EXPECT_EQ(RemoveExcludedAdcRegisters(trimmed), 33U);
    EXPECT_EQ(trimmed.size(), 49U);
    EXPECT_TRUE(std::none_of(trimmed.begin(), trimmed.end(), IsExcludedAdcRegister));
    EXPECT_EQ(trimmed.back(), (AdcRegisterValue{0x06C, 0x01}));
}

TEST(AdcRegisterListTest, TheExclusionSetHasExactBounds)
{
    // Addresses here are decimal and sit on both sides of the bounds: 816 and 831 go while 815 and
    // 832 stay, and 157 goes alone between 156 and 158. Survivors keep their order and values.
    const Values list{{97, 1}, {98, 2}, {99, 3}, {101, 0}, {104, 0}, {122, 0}, {124, 0}, {125, 4}, {126, 0},
                      {129, 0}, {130, 5}, {156, 6}, {157, 0}, {158, 7}, {815, 8}, {816, 0}, {831, 0}, {832, 9},
                      {863, 10}, {864, 0}, {871, 0}, {872, 11}};
    Values kept = list;
    RemoveExcludedAdcRegisters(kept);
    EXPECT_EQ(kept, (Values{{97, 1}, {99, 3}, {125, 4}, {130, 5}, {156, 6}, {158, 7}, {815, 8}, {832, 9}, {863, 10},
                            {872, 11}}));
}

class AdcConfigFileTest : public ::testing::Test {
protected:
    std::filesystem::path Write(const std::string& name, const std::string& text)
    {
        const std::filesystem::path path = mDir.Path() / name;
        // Binary mode keeps line ends exactly as the test wrote them. The temporary stream closes
        // at the end of the statement, so the file is complete before it is parsed.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    Testing::TempDir mDir;
};

TEST_F(AdcConfigFileTest, LinesGiveAddressValuePairsInFileOrder)
{
    Testing::LogCapture log;
    // Numbers are hexadecimal with or without 0x, the empty line is skipped, and text after the
    // second number is ignored. A value wider than a byte is cut to its low eight bits, so 0x1ff
    // becomes 0xFF.
    const std::filesystem::path path = Write("adc.txt", "30 ff\n\n0x31 0x1ff trailing words\r\n");
    EXPECT_EQ(Adc_12qj1600::ParseConfigFile(path), (Values{{0x030, 0xFF}, {0x031, 0xFF}}));
    EXPECT_THAT(log.Text(), HasSubstr("Loaded 2 ADC register values from " + path.string()));
    EXPECT_TRUE(Adc_12qj1600::ParseConfigFile(Write("empty.txt", "")).empty());
}

// The file comes from the environment: its faults are refused, never asserted.
TEST_F(AdcConfigFileTest, MissingFilesAndMalformedLinesAreRefused)
{
    const std::filesystem::path missing = mDir.Path() / "absent.txt";
    try {
        (void)Adc_12qj1600::ParseConfigFile(missing);
        FAIL() << "no error";
    } catch (const DeviceError& error) {
        EXPECT_EQ(error.message(), "Failed to open ADC config file: " + missing.string());
    }

    // A directory fails at the reading step and not at opening, hence the different message.
    try {
        (void)Adc_12qj1600::ParseConfigFile(mDir.Path());
        FAIL() << "no error";
    } catch (const DeviceError& error) {
        EXPECT_EQ(error.message(), "Failed to read ADC config file: " + mDir.Path().string());
    }

    // 10000 needs more than 16 bits, and 8000 more than the 15 bits of an address. A value of
    // 10000 is refused too, although 0x1ff is merely cut to a byte. A line of blanks doesn't count
    // as empty and is refused.
    const struct {
        std::string line;
    } lines[] = {{"hello"}, {"30"}, {"30 zz"}, {"10000 1"}, {"8000 1"}, {"30 10000"}, {" \t"}};
    for (const auto& l : lines) {
        SCOPED_TRACE(l.line);
        const std::filesystem::path path = Write("bad.txt", "30 ff\n" + l.line + "\n31 00\n");
        try {
            (void)Adc_12qj1600::ParseConfigFile(path);
            ADD_FAILURE() << "no error";
        } catch (const DeviceError& error) {
            EXPECT_EQ(error.message(),
                      "Invalid line in ADC config file: " + l.line + " (" + path.string() + ", line 2)");
        }
    }
}

// The variable is outside input: a file it names that is missing or
// malformed is refused with an error when the ADC's list is read.
TEST_F(AdcConfigFileTest, TheEnvironmentVariableNamesTheOverrideFile)
{
    {
        Testing::ScopedEnv unset("VARNEL_MSO_ADC_CONFIG", std::nullopt);
        EXPECT_FALSE(GetAdcConfigurationOverride().has_value());
    }

    Testing::LogCapture log;
    const std::filesystem::path path = Write("override.txt", "0x65 0x01\n");
    {
        Testing::ScopedEnv set("VARNEL_MSO_ADC_CONFIG", path.string());
        EXPECT_EQ(GetAdcConfigurationOverride(), (Values{{0x065, 0x01}}));
        EXPECT_THAT(log.Text(), HasSubstr("Using custom ADC configuration from " + path.string()));
    }

    const std::filesystem::path malformed = Write("malformed.txt", "0x65 0x01\n\n65 hello\n");
    const struct {
        std::filesystem::path path;
        std::string error;
    } cases[] = {
        {mDir.Path() / "absent.txt", "Failed to open ADC config file: " + (mDir.Path() / "absent.txt").string()},
        {malformed, "Invalid line in ADC config file: 65 hello (" + malformed.string() + ", line 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Testing::ScopedEnv set("VARNEL_MSO_ADC_CONFIG", c.path.string());
        try {
            (void)GetAdcConfigurationOverride();
            ADD_FAILURE() << "no error";
        } catch (const DeviceError& error) {
            EXPECT_EQ(error.message(), c.error);
        }
    }
}

} // namespace
} // namespace Varnel
