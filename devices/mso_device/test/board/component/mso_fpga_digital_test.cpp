/*
 * Checks the digital side of MsoFpga: glitch filters, holdoffs, enables, test patterns and test
 * data. Ports, channels and derived channels map to slots, four per port and then the derived ones
 * from slot 20, and the slot decides the register address or the enable bit. The table test
 * compares each case's writes in order on a newly built MsoFpga, and the formula test checks the
 * same arithmetic without a board. Bad input is refused in two ways: the table-indexed setters
 * throw std::out_of_range, while other broken limits raise assertions.
 */
#include "mso_device/board/component/mso_fpga.h"

#include "board/component/mso_fpga_fixture.h"

#include "test_support/log_capture.h"
#include "usb_device_testing/expect_assertion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace Varnel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Durations are multiples of 10 because the registers count in tens of samples: 100, 50 and 20
// become 10, 5 and 2, and the last two become 3 and 4. The two counts share one register, where 3
// and 1023 together fill twelve bits as 0xFFF. The six registers of a slot lie 96 bytes apart,
// room for 24 slots of four bytes.
MsoFpga::DigitalTestPatternConfiguration Pattern()
{
    MsoFpga::DigitalTestPatternConfiguration config;
    config.mSamplesOn = 100;
    config.mSamplesOff = 50;
    config.mStartDelaySamples = 20;
    config.mFirstCount = 3;
    config.mSecondCount = 1023;
    config.mAllHighSamples = 30;
    config.mAllLowSamples = 40;
    return config;
}

// Every setter's register writes, in order, from a freshly built FPGA.
TEST_F(MsoFpgaTest, DigitalSettersWriteTheirRegisters)
{
    const struct {
        std::string name;
        std::function<void(MsoFpga&)> apply;
        Writes writes;
    } cases[] = {
        {"port 4 channel 3 filter at register 364",
         [](MsoFpga& fpga) { fpga.SetSmartCableDigitalConfiguration(4, 3, {true, 20}); },
         {{364, 0x00100014}}},
        {"port 0 channel 0 filter at 288, derived channel 2 at 376",
         [](MsoFpga& fpga) {
             // A filter register lies at 288 + 4 * slot. Derived channel 2 is slot 22, which gives
             // 376.
             fpga.SetSmartCableDigitalConfiguration(0, 0, {false, 5});
             // The flag is bit 20, above the length: 250000 is 0x3D090 and becomes 0x13D090.
             fpga.SetDigitalDerivedConfiguration(2, {true, 250000});
         },
         {{288, 5}, {376, 0x0013D090}}},
        {"glitch lengths 7, 19 and 300000 after quantizing",
         [](MsoFpga& fpga) {
             // The setter itself accepts only 5 or a multiple of 10, so arbitrary lengths have to
             // go through QuantizeGlitchFilterLength first.
             for (const uint32_t length : {7U, 19U, 300000U}) {
                 fpga.SetSmartCableDigitalConfiguration(1, 2, {false, QuantizeGlitchFilterLength(length)});
             }
         },
         {{312, 5}, {312, 10}, {312, 250000}}},
        {"smart-cable holdoffs of 0.67108863 s and 1e-9 s, derived holdoff of 12 samples",
         [](MsoFpga& fpga) {
             // The register counts units of 10 ns, so this is 67108863, or 2^26 - 1.
             fpga.SetDigitalSmartCableInitialHoldoffSeconds(0.67108863);
             // A tenth of a unit still gives 1; only a holdoff of zero, as in the next call, gives
             // 0.
             fpga.SetDigitalSmartCableInitialHoldoffSeconds(1e-9);
             fpga.SetDigitalSmartCableInitialHoldoffSeconds(0.0);
             // Unlike the calls above, this one takes samples and rounds up to ticks of eight: 12
             // becomes 2.
             fpga.SetDigitalDerivedInitialHoldoffSamples(12);
         },
         {{208, 67108863}, {208, 1}, {208, 0}, {148, 2}}},
        {"configuration ids: port 2 at 392, derived at 404; instrument id of port 3",
         [](MsoFpga& fpga) {
             fpga.SetSmartCableConfigurationId(2, 0xDEADBEEF);
             fpga.SetDigitalDerivedConfigurationId(77);
             fpga.SetSmartCableInstrumentId(3, 0xA5);
         },
         {{392, 0xDEADBEEF}, {404, 77}, {420, 0xA5}}},
        {"derived thresholds of channel 1",
         [](MsoFpga& fpga) { fpga.SetDigitalDerivedThresholds(1, -5, 300); },
         {{436, 0x012CFFFB}}},
        {"digital enables keep the analog enables of register 448",
         [](MsoFpga& fpga) {
             fpga.SetAnalogChannelEnabled({false, true, false, false});
             fpga.SetEnabledSmartCableDigitalChannels(4, {true, true, true, true});
             fpga.SetEnabledSmartCableDigitalChannels(0, {false, true, false, false});
             fpga.SetEnabledDigitalDerivedChannels({false, false, false, true});
             // Replaces all four bits of port 4: 0x000F0000 shrinks to 0x00040000, while port 0,
             // the derived channel and the analog channel keep theirs.
             fpga.SetEnabledSmartCableDigitalChannels(4, {false, false, true, false});
         },
         {{448, 0x02000000}, {448, 0x020F0000}, {448, 0x020F0002}, {448, 0x028F0002}, {448, 0x02840002}}},
        {"pattern generator of port 4 channel 3 is slot 19; all enables",
         [](MsoFpga& fpga) {
             // Slot 4 * 4 + 3 = 19 is bit 19 of register 452. The enables accumulate in a stored
             // image, so the third call clears this bit and leaves that of slot 1 standing.
             fpga.SetPatternGeneratorEnabled(4, 3, true);
             fpga.SetPatternGeneratorEnabled(0, 1, true);
             fpga.SetPatternGeneratorEnabled(4, 3, false);
             std::array<bool, 20> smartCable{};
             smartCable[0] = true;
             // Replaces the whole image: the bit of slot 1 disappears, slot 0 becomes bit 0 and
             // derived channel 3 becomes bit 23.
             fpga.SetPatternGeneratorEnables(smartCable, {false, false, false, true});
         },
         {{452, 0x00080000}, {452, 0x00080002}, {452, 0x00000002}, {452, 0x00800001}}},
        {"test pattern of slot 19",
         [](MsoFpga& fpga) { fpga.SetSmartCableDigitalTestPattern(4, 3, Pattern()); },
         {{604, 10}, {700, 5}, {796, 2}, {892, 0xFFF}, {988, 3}, {1084, 4}}},
        {"test pattern of derived channel 1 (slot 21)",
         [](MsoFpga& fpga) { fpga.SetDerivedDigitalTestPattern(1, Pattern()); },
         {{612, 10}, {708, 5}, {804, 2}, {900, 0xFFF}, {996, 3}, {1092, 4}}},
        {"test data: size, then the generator and frequency",
         [](MsoFpga& fpga) {
             // The frequency fills the low 20 bits of register 52. The first flag is bit 21 and
             // the second bit 20, so 1000 with the first flag gives 0x002003E8.
             fpga.SetTestDataConfiguration({true, false, 1000, 4096});
             fpga.SetTestDataConfiguration({false, true, 0xFFFFF, 16384});
         },
         {{48, 4096}, {52, 0x002003E8}, {48, 16384}, {52, 0x001FFFFF}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MsoFpga fpga(TransferI2cFn(mInterface.get(), MsoI2cAddress::kFpga));
        Bank().ClearTrace();
        c.apply(fpga);
        EXPECT_EQ(Bank().Writes(), c.writes);
        // Stricter than comparing writes: a read of any register would make the trace longer than
        // the expected list.
        EXPECT_EQ(Bank().mAccesses.size(), c.writes.size()) << "no setter reads";
    }
}

TEST(MsoFpgaDigitalTest, AddressesSlotsAndGlitchLengthsFollowTheirFormulas)
{
    EXPECT_EQ(FpgaRegisters::CalculateDigitalConfigurationAddress_SmartCable(4, 3), 364);
    EXPECT_EQ(FpgaRegisters::CalculateDigitalConfigurationAddress_SmartCable(0, 0), 288);
    // Derived channels continue after the last port: slot 20 + 3 gives 288 + 4 * 23 = 380.
    EXPECT_EQ(FpgaRegisters::CalculateDigitalConfigurationAddress_DigitalDerived(3), 380);
    EXPECT_EQ(PatternGenerator_SmartCableOffset(4, 3), 19);
    EXPECT_EQ(PatternGenerator_SmartCableOffset(2, 1), 9);

    // Lengths below 10 become 5, even 0; longer ones drop to the multiple of 10 below, so 19 gives
    // 10 and 255 gives 250. The result stops at 250000, however long the request.
    const struct {
        uint32_t length;
        uint32_t quantized;
    } lengths[] = {{0, 5}, {7, 5}, {10, 10}, {19, 10}, {255, 250}, {250000, 250000}, {250009, 250000},
                   {300000, 250000}};
    for (const auto& l : lengths) {
        SCOPED_TRACE(l.length);
        EXPECT_EQ(QuantizeGlitchFilterLength(l.length), l.quantized);
    }
}

// The table-indexed setters refuse an index beyond their table before any
// register is touched.
TEST_F(MsoFpgaTest, IndexesBeyondTheirTablesThrowAndWriteNothing)
{
    const struct {
        std::string name;
        std::function<void()> apply;
    } cases[] = {
        {"configuration id of port 5", [&] { Fpga().SetSmartCableConfigurationId(5, 1); }},
        {"instrument id of port 5", [&] { Fpga().SetSmartCableInstrumentId(5, 1); }},
        {"thresholds of channel 4", [&] { Fpga().SetDigitalDerivedThresholds(4, 0, 0); }},
        {"pattern generator of slot 20", [&] { Fpga().SetPatternGeneratorEnabled(5, 0, true); }},
        {"pattern generator of a negative slot", [&] { Fpga().SetPatternGeneratorEnabled(0, -1, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.apply();
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& error) {
            // This is the wording of std::array::at in Microsoft's standard library. It is
            // compared in full, so a different bounds check would have to throw the same text.
            EXPECT_STREQ(error.what(), "invalid array<T, N> subscript");
        }
    }
    // The trace is not cleared beforehand, so building the fixture must not touch a register
    // either.
    EXPECT_TRUE(Bank().mAccesses.empty());
    // A refused slot leaves the stored enables as they were.
    Fpga().WritePatternGeneratorEnables();
    // One write of 0: neither refused call left a bit behind in the image.
    EXPECT_THAT(Bank().WritesTo(452), ElementsAre(0U));
}

TEST_F(MsoFpgaTest, TestDataConfigurationReadsBack)
{
    Testing::LogCapture log;
    LogDebugLines();
    Fpga().SetTestDataConfiguration({false, true, 0x12345, 0x4000});
    EXPECT_EQ(Fpga().GetTestDataConfiguration(), (MsoFpga::TestDataConfiguration{false, true, 0x12345, 0x4000}));
    // Changes the bank behind the object's back, with stray bits set above the 20-bit size. The
    // getter must read the registers and mask them, because a remembered configuration would
    // return the old values.
    Bank().mRegisters[48] = 0xFFF01000;
    // Bit 20 is the only one clear, so just the first generator reads as enabled, and the
    // frequency is its full 20 bits.
    Bank().mRegisters[52] = 0xFFEFFFFF;
    EXPECT_EQ(Fpga().GetTestDataConfiguration(), (MsoFpga::TestDataConfiguration{true, false, 0xFFFFF, 0x01000}));
    const std::string text = log.Text();
    // The log prints decimal numbers: 0x4000 is 16384 and 0x12345 is 74565.
    EXPECT_THAT(text, HasSubstr("Setting test data configuration: testpattern=false, dataobject=true, size=16384, "
                                "freq=74565"));
    EXPECT_THAT(text, HasSubstr("Getting test data configuration"));
}

TEST_F(MsoFpgaTest, DigitalLimitsAreProgrammingErrors)
{
    EXPECT_ASSERTION(Fpga().SetSmartCableDigitalConfiguration(0, 0, {false, 15}),
                     "Pulse width must be 5 or a multiple of 10");
    EXPECT_ASSERTION((void)PatternGenerator_SmartCableOffset(5, 0),
                     "smart_cable_port < FpgaConstants::SmartCableCount");
    // The bits of a port 5 would start at bit 20, where the enables of the derived channels are.
    EXPECT_ASSERTION(Fpga().SetEnabledSmartCableDigitalChannels(5, {}), "msb < 20");
    EXPECT_ASSERTION(Fpga().SetDigitalSmartCableInitialHoldoffSeconds(-1e-9), "seconds >= MinHoldoffSeconds");
    EXPECT_ASSERTION(Fpga().SetTestDataConfiguration({true, true, 1, 1}),
                     "Only one generator should be enabled at a time");
    MsoFpga::DigitalTestPatternConfiguration uneven = Pattern();
    // An uneven pattern duration is refused outright, whereas trigger times are rounded up with a
    // warning.
    uneven.mStartDelaySamples = 25;
    EXPECT_ASSERTION(Fpga().SetSmartCableDigitalTestPattern(0, 0, uneven), "mStartDelaySamples must be a multiple of 10");
    // Channel 4 of a port would reach the next port's filter, derived channel
    // 4 the pattern words of slot 0.
    EXPECT_ASSERTION(Fpga().SetSmartCableDigitalConfiguration(0, 4, {false, 5}),
                     "channel >= 0 && channel < FpgaConstants::SmartCableDigitalChannelCount");
    EXPECT_ASSERTION(Fpga().SetDerivedDigitalTestPattern(4, Pattern()), "channel < kDerivedSlotCount");
}

} // namespace
} // namespace Varnel
