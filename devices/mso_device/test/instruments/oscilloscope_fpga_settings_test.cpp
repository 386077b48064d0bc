/*
 * Checks how user-level oscilloscope settings turn into FPGA settings: downsample ratio, samples
 * per chunk, trigger masks and timeouts, hysteresis levels and pulse limits. Constants, Sampling
 * and TriggeredConfiguration build the inputs, and most tests run a table of inputs against
 * literal results. The tests share no state, and the trigger conversion receives the current time
 * as an argument, which makes settling times exact. The last two tests cover a setting that is
 * logged but kept and settings that end in an assertion.
 */
#include "mso_device/instruments/oscilloscope_fpga_settings.h"

#include "mso_device/board/mso_device_constants.h"
#include "test_support/log_capture.h"
#include "usb_device_testing/expect_assertion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace Varnel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Mode = TriggerConfiguration::TriggerMode;
using Clock = std::chrono::steady_clock;

// 1e9 samples per second, 256 to 7680 samples per packet, codes -2048 to 2047.
MsoDeviceConstants Constants()
{
    return GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_4ch_100Mhz_12b_1000Ms);
}

// An empty chunk rate sets no target and leads to the largest chunk. The trigger window stays at
// its defaults, so a test that needs one sets both indices afterwards.
AnalogSamplingConfiguration Sampling(uint32_t ratio, std::optional<uint32_t> chunksPerSecond)
{
    AnalogSamplingConfiguration sampling;
    sampling.mDownsampleRatio = ratio;
    sampling.mMinimumAnalogChunksPerSecond = chunksPerSecond;
    return sampling;
}

// Ratios are rounded down to an even number below 8 and to a multiple of 8 from there on, except
// that 1 is allowed for Drop: 7 becomes 6, 15 becomes 8 and 999 becomes 992. The mode's minimum
// can raise the result above the request: 1 for Drop, 2 for Average, 4 for MinMax. The upper limit
// is 1300000 in the modes tried here.
TEST(OscilloscopeFpgaSettingsTest, DownsampleRatioFloor)
{
    const struct {
        DownsampleMode mode;
        uint32_t ratio;
        uint32_t floor;
    } cases[] = {
        {DownsampleMode::Drop, 0, 1},        {DownsampleMode::Drop, 1, 1},
        {DownsampleMode::Average, 0, 2},     {DownsampleMode::Average, 1, 2},
        {DownsampleMode::MinMax, 1, 4},      {DownsampleMode::Drop, 2, 2},
        {DownsampleMode::Average, 3, 2},     {DownsampleMode::MinMax, 3, 4},
        {DownsampleMode::Drop, 4, 4},        {DownsampleMode::Drop, 5, 4},
        {DownsampleMode::MinMax, 5, 4},      {DownsampleMode::Drop, 6, 6},
        {DownsampleMode::Average, 7, 6},     {DownsampleMode::MinMax, 7, 6},
        {DownsampleMode::Drop, 8, 8},        {DownsampleMode::Drop, 15, 8},
        {DownsampleMode::MinMax, 16, 16},    {DownsampleMode::Average, 999, 992},
        {DownsampleMode::Drop, 1300000, 1300000}, {DownsampleMode::Drop, 1300007, 1300000},
        {DownsampleMode::Drop, 1300008, 1300000}, {DownsampleMode::Average, 4000000, 1300000},
        {DownsampleMode::MinMax, 4294967295u, 1300000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.ratio);
        EXPECT_EQ(DownsampleRatioFloor(c.mode, c.ratio), c.floor);
    }
    // 999 is the last ratio with statistics. This switch decides which chunk size and window rules
    // apply in ToFpgaSamplingConfig.
    EXPECT_TRUE(IsAnalogStatsEnabled(999));
    EXPECT_FALSE(IsAnalogStatsEnabled(1000));
}

// The wanted count is sample rate / ratio / chunks per second, then limited to what a packet
// holds. At ratio 1000 and 60 per second it is 16666, so the cap applies: 7680 samples, or 6400
// with statistics. Statistics also need whole blocks of 256 samples, which turns 1250 into 4 x 256
// = 1024.
TEST(OscilloscopeFpgaSettingsTest, ChunkSizeFollowsTheChunkRateWithinThePacketLimits)
{
    const MsoDeviceConstants constants = Constants();
    MsoDeviceConstants narrow = constants;
    // 300 is not a multiple of 256, so this minimum shows that the rounding comes after the raise
    // to the minimum.
    narrow.mMinAnalogSamplesPerPacket = 300;
    MsoDeviceConstants tiny = constants;
    // A minimum of 100 would round down to 0 with statistics; the result must be one block of 256
    // instead.
    tiny.mMinAnalogSamplesPerPacket = 100;
    const struct {
        const char* name;
        // Held by reference, so the constants, narrow and tiny objects have to outlive the table.
        const MsoDeviceConstants& constants;
        AnalogSamplingConfiguration sampling;
        uint32_t withoutStats;
        uint32_t withStats;
    } cases[] = {
        {"no chunk rate", constants, Sampling(1, std::nullopt), 7680, 6400},
        {"no chunk rate, other packet limits", tiny, Sampling(8, std::nullopt), 7680, 6400},
        {"60 per second at ratio 1", constants, Sampling(1, 60), 7680, 6400},
        {"60 per second at ratio 1000", constants, Sampling(1000, 60), 7680, 6400},
        {"0 per second is unbounded", constants, Sampling(1, 0), 7680, 6400},
        // 1e9 / 8 / 100000 = 1250 wanted.
        {"a wanted count within the limits", constants, Sampling(8, 100000), 1250, 1024},
        // Wanted 0: the minimum per packet, rounded down to the granule.
        {"a chunk rate so high that nothing is wanted", narrow, Sampling(1, 4000000000u), 300, 256},
        {"never below one granule", tiny, Sampling(1, 4000000000u), 100, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CalculateAnalogChunkSize(c.constants, false, c.sampling), c.withoutStats);
        EXPECT_EQ(CalculateAnalogChunkSize(c.constants, true, c.sampling), c.withStats);
    }
    // Without statistics the count is still rounded down to an even number.
    EXPECT_EQ(ClampAnalogChunkSize(constants, 7679, false), 7678u);
    EXPECT_EQ(ClampAnalogChunkSize(constants, 200, false), 256u) << "raised to the minimum per packet";
    // With statistics, 1000 holds three whole blocks: 3 x 256 = 768.
    EXPECT_EQ(ClampAnalogChunkSize(constants, 1000, true), 768u);

    AnalogSamplingConfiguration waveform = Sampling(1, std::nullopt);
    waveform.mPreTriggerIndex = -10000;
    waveform.mPostTriggerIndex = 10000;
    // The window runs from -10000 up to 10000, which is 20000 samples. A partial chunk counts as
    // one: 20000 / 7680 = 2.6 gives 3, and 20000 / 6400 = 3.1 gives 4.
    EXPECT_EQ(CalculateChunksInWaveform(constants, waveform, false), 3);
    EXPECT_EQ(CalculateChunksInWaveform(constants, waveform, true), 4);
    waveform.mPostTriggerIndex = 5360;  // exactly two chunks of 7680
    EXPECT_EQ(CalculateChunksInWaveform(constants, waveform, false), 2);
}

// The window is given as indices around the trigger but sent as two lengths, so a pre-trigger
// index of -1000 becomes a length of 1000.
TEST(OscilloscopeFpgaSettingsTest, SamplingRecordCarriesTheWindowAndStatistics)
{
    const MsoDeviceConstants constants = Constants();
    // A ratio of 992 is below 1000 and turns statistics on. The window must then be a multiple of
    // 256, and 1000 + 24 = 1024 is four blocks.
    AnalogSamplingConfiguration sampling = Sampling(992, 60);
    sampling.mDownsampleMode = DownsampleMode::Average;
    sampling.mPreTriggerIndex = -1000;
    sampling.mPostTriggerIndex = 24;
    const MsoFpga::AnalogChannelConfiguration withStats =
        ToFpgaSamplingConfig(sampling, constants, DdrOverflowBehavior::AbortWaveform);
    EXPECT_TRUE(withStats.mAnalogStatsEnabled);
    EXPECT_EQ(withStats.mDownsampleRatio, 992u);
    EXPECT_EQ(withStats.mDownsampleMode, DownsampleMode::Average);
    EXPECT_EQ(withStats.mPreTriggerLength, 1000);
    EXPECT_EQ(withStats.mPostTriggerLength, 24);
    EXPECT_EQ(withStats.mSamplesPerChunk, 6400u) << "1e9 / 992 / 60 = 16801 is capped";
    EXPECT_EQ(withStats.mDdrOverflowBehavior, DdrOverflowBehavior::AbortWaveform);

    sampling.mDownsampleRatio = 1000;
    // Only 8 samples, which would be refused with statistics. Ratio 1000 turns them off, so the
    // window is accepted.
    sampling.mPreTriggerIndex = -3;
    sampling.mPostTriggerIndex = 5;
    const MsoFpga::AnalogChannelConfiguration withoutStats =
        ToFpgaSamplingConfig(sampling, constants, DdrOverflowBehavior::FinishWaveform);
    EXPECT_FALSE(withoutStats.mAnalogStatsEnabled) << "any window passes without statistics";
    EXPECT_EQ(withoutStats.mPreTriggerLength, 3);
    EXPECT_EQ(withoutStats.mSamplesPerChunk, 7680u);
}

// The indices count decimated samples, while the timeouts and the holdoff reach the FPGA unscaled.
// Their values differ from each other, so swapped fields would make a test fail.
OscilloscopeConfiguration TriggeredConfiguration(Mode mode, int64_t pre, int64_t post, uint32_t ratio)
{
    OscilloscopeConfiguration configuration;
    configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = pre;
    configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = post;
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = ratio;
    TriggerConfiguration& trigger = configuration.mTriggerConfiguration;
    trigger.mEnabled = true;
    trigger.mChannelSource = 2;
    trigger.mMode = mode;
    trigger.mRealTriggerTimeoutSamples = 4000;
    trigger.mAutoTriggerTimeoutSamples = 5000;
    trigger.mTriggerHoldoffSamples = 600;
    return configuration;
}

// The initial mask keeps the trigger off until the pre-trigger part is filled: 500 x 4 = 2000
// samples. The second mask covers the whole window: (500 + 1500) x 4 = 8000. Both are scaled by
// the ratio because they count samples at the ADC rate.
TEST(OscilloscopeFpgaSettingsTest, TriggerMasksCountAnalogSamples)
{
    const MsoDeviceConstants constants = Constants();
    const Clock::time_point now = Clock::now();
    const SettleTimes settled{};  // all in the past
    const TriggerParameters parameters{100, 150, 60, 0.1};

    const auto normal = ToFpgaTriggerConfig(TriggeredConfiguration(Mode::Normal, -500, 1500, 4), parameters,
                                            constants, settled, now);
    EXPECT_TRUE(normal.mTriggerEnabled);
    EXPECT_EQ(normal.mTriggerChannel, 2);
    EXPECT_EQ(normal.mTriggerMode, MsoFpga::TriggerMode::Normal);
    EXPECT_EQ(normal.mTriggerInitialMaskCountSamples, 2000u) << "the pre-trigger buffer, no settling";
    EXPECT_EQ(normal.mTriggerMaskCountSamples, 8000u);
    EXPECT_EQ(normal.mTriggerHoldoffSamples, 600u);
    EXPECT_EQ(normal.mTriggerNormal_TimeoutSamples, 4000u);
    EXPECT_EQ(normal.mTriggerAuto_TimeoutSamples, 5000u);
    EXPECT_EQ(normal.mTriggerThreshold, 100);
    EXPECT_EQ(normal.mTriggerHysteresisFalling, 150);
    EXPECT_EQ(normal.mTriggerHysteresisRising, 60);

    const auto positivePre = ToFpgaTriggerConfig(TriggeredConfiguration(Mode::OneShot, 16, 1500, 4), parameters,
                                                 constants, settled, now);
    // A window that starts after the trigger needs no pre-trigger samples, so the mask is 0 rather
    // than negative. The second mask still counts from the trigger itself: 1500 x 4 = 6000, not
    // 1484 x 4.
    EXPECT_EQ(positivePre.mTriggerInitialMaskCountSamples, 0u);
    EXPECT_EQ(positivePre.mTriggerMaskCountSamples, 6000u);
    EXPECT_EQ(positivePre.mTriggerMode, MsoFpga::TriggerMode::OneShot);
    EXPECT_EQ(GetTriggerMaskCountSamples(-500, 1500, 4), 8000);
    // A window that ends before the trigger is counted up to the trigger: 500 x 4 = 2000, not 400
    // x 4 = 1600.
    EXPECT_EQ(GetTriggerMaskCountSamples(-500, -100, 4), 2000);

    // A front end that settles 2000 ns from now adds 2000 samples at 1e9/s.
    SettleTimes settling{};
    // Entry 3 is not the trigger channel, which is 2. One front end that is still settling is
    // enough to delay the trigger.
    settling[3] = now + std::chrono::nanoseconds(2000);
    const auto unsettled = ToFpgaTriggerConfig(TriggeredConfiguration(Mode::Auto, -500, 1500, 4), parameters,
                                               constants, settling, now);
    // Settling and pre-trigger filling are added, 2000 + 2000, instead of taking the longer of the
    // two.
    EXPECT_EQ(unsettled.mTriggerInitialMaskCountSamples, 4000u);

    // Continuous mode waits for no trigger, so the pre-trigger fill, holdoff and timeouts are
    // dropped even though the configuration sets them. Settling still counts, because samples
    // taken before it ends are not usable.
    const auto continuous = ToFpgaTriggerConfig(TriggeredConfiguration(Mode::Continuous, -500, 1500, 4), parameters,
                                                constants, settling, now);
    EXPECT_EQ(continuous.mTriggerMode, MsoFpga::TriggerMode::FreeRun);
    EXPECT_EQ(continuous.mTriggerInitialMaskCountSamples, 2000u) << "settling only";
    EXPECT_EQ(continuous.mTriggerMaskCountSamples, 0u);
    EXPECT_EQ(continuous.mTriggerHoldoffSamples, 0u);
    EXPECT_EQ(continuous.mTriggerNormal_TimeoutSamples, 0u);
    EXPECT_EQ(continuous.mTriggerAuto_TimeoutSamples, 0u);

    // The duration is in nanoseconds, so at 1e9 samples per second the number stays the same.
    EXPECT_EQ(DurationToSamples(constants, 1500), 1500);
    MsoDeviceConstants faster = constants;
    faster.mAnalogSampleRate = 1.6e9;
    EXPECT_EQ(DurationToSamples(faster, 1), 1) << "1.6 truncated";
    // Rounding down would give -2 for -1.6.
    EXPECT_EQ(DurationToSamples(faster, -1), -1) << "toward zero";
}

// The falling level lies at least one code above the threshold and the rising level at least one
// below, so 100 gives 101 and 99 where the settings leave no band. The code range takes
// precedence: at 2047 there is no higher code, so the falling level stays equal to the threshold,
// and -2048 does the same for the rising level.
TEST(OscilloscopeFpgaSettingsTest, HysteresisLevelsStayOneCodeBesideTheThreshold)
{
    const MsoDeviceConstants constants = Constants();
    const struct {
        const char* name;
        TriggerParameters parameters;
        int16_t falling;
        int16_t rising;
    } cases[] = {
        {"rising edge: no upper band", {100, 100, 60, 0.0}, 101, 60},
        {"falling edge: no lower band", {100, 140, 100, 0.0}, 140, 99},
        {"threshold at the maximum code", {2047, 2047, 2000, 0.0}, 2047, 2000},
        {"threshold at the minimum code", {-2048, -2000, -2048, 0.0}, -2000, -2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = ToFpgaTriggerConfig(TriggeredConfiguration(Mode::Auto, -8, 8, 1), c.parameters,
                                                constants, SettleTimes{}, Clock::now());
        EXPECT_EQ(result.mTriggerThreshold, c.parameters.mThresholdCode);
        EXPECT_EQ(result.mTriggerHysteresisFalling, c.falling);
        EXPECT_EQ(result.mTriggerHysteresisRising, c.rising);
    }
}

// Continuous is not in this list; the trigger mask test covers it, where it comes out as FreeRun.
TEST(OscilloscopeFpgaSettingsTest, ModesTypesAndPulseConditionsMapToTheFpga)
{
    EXPECT_EQ(ToFpgaTriggerMode(Mode::Normal), MsoFpga::TriggerMode::Normal);
    EXPECT_EQ(ToFpgaTriggerMode(Mode::Auto), MsoFpga::TriggerMode::Auto);
    EXPECT_EQ(ToFpgaTriggerMode(Mode::OneShot), MsoFpga::TriggerMode::OneShot);
    EXPECT_EQ(ToFpgaTriggerMode(Mode::FreeRun), MsoFpga::TriggerMode::FreeRun);
    const struct {
        TriggerType type;
        MsoFpga::TriggerType fpga;
    } types[] = {
        {TriggerType_Edge{ScopeEdgeType::Rising}, MsoFpga::TriggerType::RisingEdge},
        {TriggerType_Edge{ScopeEdgeType::Falling}, MsoFpga::TriggerType::FallingEdge},
        {TriggerType_Edge{ScopeEdgeType::Either}, MsoFpga::TriggerType::EitherEdge},
        {TriggerType_Pulse{ScopePulseType::PositivePulse, {}}, MsoFpga::TriggerType::PositivePulse},
        {TriggerType_Pulse{ScopePulseType::NegativePulse, {}}, MsoFpga::TriggerType::NegativePulse},
        {TriggerType_Pulse{ScopePulseType::EitherPulse, {}}, MsoFpga::TriggerType::EitherPulse},
    };
    for (const auto& c : types) {
        SCOPED_TRACE(TriggerText(c.type));
        EXPECT_EQ(ToFpgaTriggerType(c.type), c.fpga);
    }

    using Pulse = MsoFpga::Trigger_PulseType;
    // Fixes the polarity, so that the rows below differ only in the condition.
    const auto pulse = [](PulseTriggerCondition condition) {
        return TriggerType{TriggerType_Pulse{ScopePulseType::PositivePulse, condition}};
    };
    // Pulse lengths are rounded down to a multiple of 8 and are at least 8: 17 gives 16, while 0
    // and 3 give 8. A limit the condition does not use also holds 8, as do both limits for an edge
    // trigger. The value 4294967294 shows that rounding near the 32-bit maximum does not wrap
    // around.
    const struct {
        TriggerType type;
        FpgaPulseData expected;
    } pulses[] = {
        {TriggerType_Edge{}, {Pulse::MinPulse, 8, 8}},
        {pulse(PulseTriggerCondition_Min{3}), {Pulse::MinPulse, 8, 8}},
        {pulse(PulseTriggerCondition_Min{17}), {Pulse::MinPulse, 16, 8}},
        {pulse(PulseTriggerCondition_Min{0}), {Pulse::MinPulse, 8, 8}},
        {pulse(PulseTriggerCondition_Min{4294967294}), {Pulse::MinPulse, 4294967288u, 8}},
        {pulse(PulseTriggerCondition_Max{1025}), {Pulse::MaxPulse, 8, 1024}},
        {pulse(PulseTriggerCondition_MinMax{100, 50}), {Pulse::MinMaxPulse, 96, 48}},
        {pulse(PulseTriggerCondition_MinHold{1000}), {Pulse::Interval, 1000, 8}},
    };
    for (const auto& c : pulses) {
        SCOPED_TRACE(TriggerText(c.type));
        EXPECT_EQ(Detail::CalculateFpgaPulseData(c.type), c.expected);
    }
}

TEST(OscilloscopeFpgaSettingsTest, MaximumBelowMinimumIsWarnedAndKept)
{
    Testing::LogCapture log;
    // Minimum 100 and maximum 50. No pulse can satisfy both, yet the limits are neither swapped
    // nor raised: the maximum is only rounded, from 50 to 48.
    const TriggerType inverted = TriggerType_Pulse{ScopePulseType::EitherPulse, PulseTriggerCondition_MinMax{100, 50}};
    EXPECT_EQ(Detail::CalculateFpgaPulseData(inverted).mPulseMax, 48u);
    EXPECT_THAT(log.Text(),
                HasSubstr("MinMax Pulse Trigger user settings assign max < min, no triggers can be generated."));

    // A second capture is needed because the first already holds the warning, which would hide
    // whether this call logs it again.
    Testing::LogCapture ordered;
    (void)Detail::CalculateFpgaPulseData(
        TriggerType_Pulse{ScopePulseType::EitherPulse, PulseTriggerCondition_MinMax{50, 100}});
    EXPECT_THAT(ordered.Text(), Not(HasSubstr("MinMax Pulse Trigger")));
}

// Each input breaks one rule and keeps the others, so that the expected message can be traced to
// that rule.
TEST(OscilloscopeFpgaSettingsDeathTest, BrokenPreconditionsAreAssertions)
{
    AnalogSamplingConfiguration minMax = Sampling(4, 60);
    // Ratio 4 is a valid MinMax ratio and the window is exactly one block of 256, which leaves the
    // mode as the reason for the assertion.
    minMax.mDownsampleMode = DownsampleMode::MinMax;
    minMax.mPreTriggerIndex = 0;
    minMax.mPostTriggerIndex = 256;
    EXPECT_ASSERTION((void)ToFpgaSamplingConfig(minMax, Constants(), DdrOverflowBehavior::FinishWaveform),
                     "MinMax mode not supported");

    AnalogSamplingConfiguration unpadded = Sampling(8, 60);
    unpadded.mPreTriggerIndex = 0;
    // 300 samples are not a multiple of 256, and ratio 8 has statistics on. The window itself is
    // what fails here.
    unpadded.mPostTriggerIndex = 300;
    EXPECT_ASSERTION((void)ToFpgaSamplingConfig(unpadded, Constants(), DdrOverflowBehavior::FinishWaveform),
                     "Invalid sample count for enabling analog stats. sample_count=300");

    // The condition accepts 0, so -1 is the nearest hold time that breaks it. The message is
    // matched as a pattern, hence the leading wildcard.
    EXPECT_ASSERTION((void)Detail::CalculateFpgaPulseData(
                         TriggerType_Pulse{ScopePulseType::EitherPulse, PulseTriggerCondition_MinHold{-1}}),
                     ".*minhold.mMinHoldSamples >= 0");
}

} // namespace
} // namespace Varnel
