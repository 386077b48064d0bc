/*
 * Checks the analog setters of MsoFpga by the register writes that reach a fake register bank.
 * Sampling and Trigger build configurations, and the tests change single fields from there. The
 * table test builds a new MsoFpga for each case, clears the bank's trace and compares address and
 * value pairs in order, so reordering the writes inside a setter fails it just as a wrong value
 * does. The other tests cover the rounding of samples to ticks, the logged text and the assertions
 * that guard the limits.
 */
#include "mso_device/board/component/mso_fpga.h"

#include "board/component/mso_fpga_fixture.h"

#include "test_support/log_capture.h"
#include "usb_device_testing/expect_assertion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace Varnel {
namespace {

using ::testing::HasSubstr;

// Fields not set here keep the defaults of the struct, which the logging test shows as ratio 1,
// mode Drop and statistics off. The pre-trigger length reaches register 88 negated: 1000 becomes
// 0xFFFFFC18, and its sign extension fills the low half of register 100.
MsoFpga::AnalogChannelConfiguration Sampling(int64_t pre, int64_t post, uint32_t samplesPerChunk)
{
    MsoFpga::AnalogChannelConfiguration config;
    config.mPreTriggerLength = pre;
    config.mPostTriggerLength = post;
    config.mSamplesPerChunk = samplesPerChunk;
    return config;
}

MsoFpga::AnalogTriggerConfiguration Trigger()
{
    MsoFpga::AnalogTriggerConfiguration config;
    config.mTriggerEnabled = true;
    // The falling hysteresis may not lie below the threshold. The levels are written as signed
    // 16-bit halves: -90 and -110 together give 0xFFA6FF92 in register 124, and -100 gives the
    // upper half 0xFF9C of register 112.
    config.mTriggerThreshold = -100;
    config.mTriggerHysteresisFalling = -90;
    config.mTriggerHysteresisRising = -110;
    config.mTriggerMode = MsoFpga::TriggerMode::Auto;
    config.mTriggerType = MsoFpga::TriggerType::EitherPulse;
    config.mTriggerPulseType = MsoFpga::Trigger_PulseType::MinMaxPulse;
    config.mTriggerPulseMin = 5;
    config.mTriggerPulseMax = 500;
    config.mTriggerChannel = 3;
    // Mask counts are given in samples and written in ticks of eight: 16 becomes 2 in register
    // 128, and the 8 below becomes 1 in register 120.
    config.mTriggerInitialMaskCountSamples = 16;
    config.mTriggerMaskCountSamples = 8;
    config.mTriggerHoldoffSamples = 12;
    // 2^37 ticks need more than one register: the low word in register 116 is 0, and the remaining
    // 2^5 appears as 0x020 in register 136. A time-out below 2^35 samples would leave that upper
    // part at zero.
    config.mTriggerNormal_TimeoutSamples = uint64_t{1} << 40;
    config.mTriggerAuto_TimeoutSamples = 1000;
    return config;
}

// Every setter's register writes, in order, from a freshly built FPGA.
TEST_F(MsoFpgaTest, AnalogSettersWriteTheirRegisters)
{
    const struct {
        std::string name;
        std::function<void(MsoFpga&)> apply;
        Writes writes;
    } cases[] = {
        {"pre-trigger 1000, post-trigger 9000",
         [](MsoFpga& fpga) { fpga.SetAnalogChannelConfiguration(Sampling(1000, 9000, 1024), false); },
         {{84, 1}, {96, 2147483648}, {88, 0xFFFFFC18}, {92, 9000}, {100, 0x0000FFFF}, {104, 1024}, {64, 0}}},
        {"ratio 3 with statistics keeps the bring-up's bit 8 of register 64",
         [](MsoFpga& fpga) {
             // Bring-up for four channels sets bit 8 of register 64. The setter shares that
             // register, so both configurations below must carry the bit along.
             fpga.InitializeRegisters(MsoFpga::DdrSize::Ddr1500MB, 4);
             MsoFpga::AnalogChannelConfiguration config = Sampling(256, 256, 512);
             // Register 96 holds 2^31 divided by the ratio. For 3 that is 715827882.67, written as
             // 715827883.
             config.mDownsampleRatio = 3;
             config.mDownsampleMode = DownsampleMode::MinMax;
             config.mAnalogStatsEnabled = true;
             config.mDdrOverflowBehavior = DdrOverflowBehavior::AbortWaveform;
             fpga.SetAnalogChannelConfiguration(config, false);
             // The second call must clear the fields that the first one set, not just add to them:
             // register 64 goes from 0x1D0 to 0x120, with only the bring-up's bit and the
             // averaging mode left.
             config.mDownsampleMode = DownsampleMode::Average;
             config.mAnalogStatsEnabled = false;
             config.mDdrOverflowBehavior = DdrOverflowBehavior::FinishWaveform;
             fpga.SetAnalogChannelConfiguration(config, false);
         },
         {{448, 0}, {64, 0x100}, {516, 15}, {192, 0x34},
          {84, 3}, {96, 715827883}, {88, 0xFFFFFF00}, {92, 256}, {100, 0x0000FFFF}, {104, 512}, {64, 0x1D0},
          {84, 3}, {96, 715827883}, {88, 0xFFFFFF00}, {92, 256}, {100, 0x0000FFFF}, {104, 512}, {64, 0x120}}},
        {"a trigger buffer beyond 32 bits with the DDR limit lifted",
         [](MsoFpga& fpga) {
             // The negative pre-trigger length comes out as plain 1000 in register 88. The
             // post-trigger length is split: its low word 7 goes to register 92 and its upper part
             // 5 to the high half of register 100.
             fpga.SetAnalogChannelConfiguration(Sampling(-1000, (int64_t{5} << 32) + 7, 256), true);
         },
         {{84, 1}, {96, 2147483648}, {88, 1000}, {92, 7}, {100, 0x00050000}, {104, 256}, {64, 0}}},
        {"trigger: holdoff 12 samples is 2 ticks, a time-out of 2^40 samples is 2^37 ticks",
         [](MsoFpga& fpga) { fpga.SetAnalogTriggerConfiguration(Trigger()); },
         {{144, 2}, {128, 2}, {120, 1}, {140, 0}, {116, 0}, {132, 125}, {136, 0x020}, {124, 0xFFA6FF92},
          {160, 5}, {164, 500}, {112, 0xFF9C0967}}},
        {"trigger: rising hysteresis equal to the threshold, large mask counts",
         [](MsoFpga& fpga) {
             MsoFpga::AnalogTriggerConfiguration config = Trigger();
             // Equality is accepted on the rising side; both levels then read 0xFF9C in the low
             // half of register 124 and the high half of register 112.
             config.mTriggerHysteresisRising = config.mTriggerThreshold;
             // The largest mask count fills 44 bits of ticks: 0xFFFFFFFF in register 120 and 0xFFF
             // in the low half of register 140.
             config.mTriggerMaskCountSamples = MsoConstants::MaxMaskCountSamples;
             // 2^35 samples are 2^32 ticks, just past one register: register 128 reads 0 and the
             // carry lands in bit 16 of register 140, beside the upper bits of the other mask
             // count.
             config.mTriggerInitialMaskCountSamples = uint64_t{1} << 35;
             config.mTriggerNormal_TimeoutSamples = 8;
             // The upper bits of this time-out share register 136 with those of the normal one,
             // which stay 0 for its single tick; hence 0x0FFF0000.
             config.mTriggerAuto_TimeoutSamples = MsoConstants::MaxTimeoutSamples;
             // Only bit 8 of register 112 changes with this flag, 0x0967 to 0x0867. The remaining
             // registers are still written for a disabled trigger.
             config.mTriggerEnabled = false;
             fpga.SetAnalogTriggerConfiguration(config);
         },
         {{144, 2}, {128, 0}, {120, 0xFFFFFFFF}, {140, 0x00010FFF}, {116, 1}, {132, 0xFFFFFFFF},
          {136, 0x0FFF0000}, {124, 0xFFA6FF9C}, {160, 5}, {164, 500}, {112, 0xFF9C0867}}},
        {"channels 0 and 2 enabled keep the digital enables of register 448",
         [](MsoFpga& fpga) {
             // Each port owns four bits of register 448, counted from bit 0, so channels 0 and 2
             // of port 1 are bits 4 and 6. Derived channels follow at bit 20 and analog channels
             // at bit 24.
             fpga.SetEnabledSmartCableDigitalChannels(1, {true, false, true, false});
             fpga.SetEnabledDigitalDerivedChannels({false, true, false, false});
             fpga.SetAnalogChannelEnabled({true, true, true, true});
             fpga.SetAnalogChannelEnabled({true, false, true, false});
             fpga.DisableAnalogChannels();
         },
         {{448, 0x00000050}, {448, 0x00200050}, {448, 0x0F200050}, {448, 0x05200050}, {448, 0x00200050}}},
        {"disable, force and software triggers, configuration ids",
         [](MsoFpga& fpga) {
             fpga.DisableAnalogTrigger();
             fpga.ForceTrigger();
             // Only 60 bits of the value are kept: the low word goes to register 152, and the
             // upper word 0xF1234567 loses its top four bits on the way to register 156.
             fpga.SetSoftwareTrigger(0xF123456789ABCDEF);
             fpga.SetConfigurationIds(1, 2, 3, 4);
         },
         {{112, 0x8}, {212, 1}, {152, 0x89ABCDEF}, {156, 0x1234567}, {68, 1}, {72, 2}, {76, 3}, {80, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per case starts with fresh register images. With the fixture's own object,
        // bits set by one case would show up in the writes of the next.
        MsoFpga fpga(TransferI2cFn(mInterface.get(), MsoI2cAddress::kFpga));
        // Drops the accesses of earlier cases and of construction, so that the comparison covers
        // the setters alone.
        Bank().ClearTrace();
        c.apply(fpga);
        EXPECT_EQ(Bank().Writes(), c.writes);
        EXPECT_EQ(Bank().ReadCount(64) + Bank().ReadCount(448), 0U) << "the images are never read back";
    }
}

TEST_F(MsoFpgaTest, TriggerTimesThatAreNoMultipleOfEightAreLoggedAndRoundedUp)
{
    Testing::LogCapture log;
    EXPECT_EQ(SamplesToTicks(16), 2);
    EXPECT_EQ(SamplesToTicks(0), 0);
    // Checked before the uneven values are converted, since the capture keeps what was logged and
    // the warning would be found afterwards.
    EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("not a multiple of 8")));
    // 12 / 8 is 1.5 and becomes 2, so a holdoff is lengthened and not cut short. In the same way,
    // 1 sample still gives a whole tick.
    EXPECT_EQ(SamplesToTicks(12), 2);
    EXPECT_EQ(SamplesToTicks(1), 1);
    const std::string text = log.Text();
    // The match ends at the colon after the file name, so the warning may move to another line of
    // that file but not to another file.
    EXPECT_THAT(text, HasSubstr("[warning] [mso_fpga_analog.cpp:"));
    EXPECT_THAT(text, HasSubstr("Setting a trigger holdoff or timeout in samples that is not a multiple of 8: 12"));
    EXPECT_THAT(text, HasSubstr("Setting a trigger holdoff or timeout in samples that is not a multiple of 8: 1"));
}

TEST_F(MsoFpgaTest, TheSettersLogTheirConfigurations)
{
    Testing::LogCapture log;
    LogDebugLines();
    Fpga().SetAnalogChannelConfiguration(Sampling(1000, 9000, 1024), false);
    Fpga().SetAnalogTriggerConfiguration(Trigger());
    Fpga().SetAnalogChannelEnabled({true, false, true, false});
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("\n  Setting analog channel configuration:\n    Downsample ratio:     1\n    Pre-trigger "
                                "length:   1000\n    Post-trigger length:  9000\n    Samples per chunk:    1024\n    "
                                "Downsample mode:      Drop\n    Analog stats enabled: false\n"));
    EXPECT_THAT(text, HasSubstr("    Type:               EitherPulse\n    Mode:               Auto\n"));
    EXPECT_THAT(text, HasSubstr("    Pulse Type:         MinMaxPulse\n"));
    // The log shows samples as the caller gave them, 2^40, and not the 2^37 ticks written to the
    // registers.
    EXPECT_THAT(text, HasSubstr("    Normal Timeout:     1099511627776\n"));
    EXPECT_THAT(text, HasSubstr("Setting analog channel enabled: true false true false"));
}

TEST_F(MsoFpgaTest, AnalogLimitsAreProgrammingErrors)
{
    // The limit applies to the whole buffer, and 3 + 4 samples fall short of it.
    EXPECT_ASSERTION(Fpga().SetAnalogChannelConfiguration(Sampling(3, 4, 1024), false),
                     "sample_length >= MsoConstants::MinTriggerBufferSamples");
    EXPECT_ASSERTION(Fpga().SetAnalogChannelConfiguration(Sampling(0, 1024, 7681), false),
                     "config.mSamplesPerChunk <= FpgaConstants::MaxSamplesPerPacket_Xilinx");
    // 300 samples per chunk break the multiple required with statistics, whereas the 512 used with
    // statistics in the table test pass.
    MsoFpga::AnalogChannelConfiguration withStats = Sampling(0, 1024, 300);
    withStats.mAnalogStatsEnabled = true;
    EXPECT_ASSERTION(Fpga().SetAnalogChannelConfiguration(withStats, false),
                     "config.mSamplesPerChunk % FpgaConstants::SamplesPerPacketMultiple_WithStats == 0");
    MsoFpga::AnalogChannelConfiguration noRatio = Sampling(0, 1024, 1024);
    noRatio.mDownsampleRatio = 0;
    EXPECT_ASSERTION(Fpga().SetAnalogChannelConfiguration(noRatio, false), "config.mDownsampleRatio >= 1");

    MsoFpga::AnalogTriggerConfiguration lowFalling = Trigger();
    // One below the threshold of -100, the nearest value that must be refused.
    lowFalling.mTriggerHysteresisFalling = -101;
    EXPECT_ASSERTION(Fpga().SetAnalogTriggerConfiguration(lowFalling),
                     "config.mTriggerHysteresisFalling >= config.mTriggerThreshold");
    MsoFpga::AnalogTriggerConfiguration badChannel = Trigger();
    // Channel 3 still fits its bit field and 4 does not. The general check on setting bits catches
    // this, so the expected text names no channel.
    badChannel.mTriggerChannel = 4;
    EXPECT_ASSERTION(Fpga().SetAnalogTriggerConfiguration(badChannel),
                     "Trying to set a value that is outside the range of the bits being set");
}

} // namespace
} // namespace Varnel
