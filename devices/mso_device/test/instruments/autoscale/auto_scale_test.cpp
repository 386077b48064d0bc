/*
 * Tests auto-scaling from its arithmetic up to the complete sequence of trials. The helpers build
 * waveforms with known codes, and the first tests check the voltage range, the crossing count and
 * the trial configuration derived from such input. The kernels are then driven by hand:
 * GetInitialState gives a running state holding a trial configuration, and each HandleWaveform
 * call returns the next state until it is done. The last test puts a kernel behind the runner,
 * which applies each trial through a callback and accepts a waveform if it carries the id that the
 * callback returned.
 */
#include "mso_device/instruments/autoscale/auto_scale.h"

#include "waveform_data_testing/waveform_test_util.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace Varnel {
namespace {

// 4000 codes over a 10 V span: 2.5 mV per code, 0 V at code 0.
MsoDeviceConstants Constants()
{
    MsoDeviceConstants constants;
    // These limits must agree with kTransform, which turns code 400 into 1.0 V. At 1e9 samples per
    // second one sample lasts 1 ns, which the frequency cases rely on.
    constants.mMinAdcCode = -2000;
    constants.mMaxAdcCode = 2000;
    constants.mMinInputVoltage = -5.0;
    constants.mMaxInputVoltage = 5.0;
    constants.mAnalogSampleRate = 1e9;
    constants.mAnalogChannelCount = 4;
    return constants;
}
constexpr LinearTransform kTransform{0.0025, 0.0};

// The defaults suit the kernel tests, which call HandleWaveform directly; the runner test sets the
// configuration id and the call id, since the runner compares both.
Graph::RawWaveformData Waveform(uint8_t channel, const std::vector<int16_t>& codes, uint32_t configurationId = 0,
                                uint64_t callId = MsoConstants::AutoScaleCallId)
{
    Graph::RawWaveformData waveform =
        Graph::Testing::MakeChunk(1, 0, 1, 0, codes, Graph::GraphTime(1'000'000, 0), std::nullopt);
    waveform.mChannelIndex = channel;
    waveform.mTransform = kTransform;
    waveform.mProducerTag = configurationId;
    waveform.mConfigurationCallId = callId;
    return waveform;
}

// `count` crossings of code 0, 300 codes either side: crossing k lies at
// sample 2k + 1.
std::vector<int16_t> Crossings(int count)
{
    // The first sample lies on the low side and arms the counter without counting. Each crossing
    // then adds two samples of the opposite sign: a count of 2 gives -300, 300, 300, -300, -300,
    // which is 2 * count + 1 samples.
    std::vector<int16_t> codes{-300};
    int16_t value = -300;
    for (int i = 0; i < count; ++i) {
        value = static_cast<int16_t>(-value);
        codes.push_back(value);
        codes.push_back(value);
    }
    return codes;
}

TEST(AutoScaleTest, VerticalMeasurementsAndThresholds)
{
    struct Case {
        const char* name;
        int16_t lo;
        int16_t hi;
        bool clipped;
        double low;
        double high;
    };
    // The margin goes on both sides: 0 to 1 V gains 0.2 V each way. A flat signal has no height to
    // take a share of, so 10 V / 128 = 0.078125 V is used. Touching either end of the code range
    // counts as clipped, and such a measurement carries no range, so the zeros in those rows are
    // not compared.
    const Case cases[] = {
        {"0 to 1 V: 20 % of the signal", 0, 400, false, -0.2, 1.2},
        {"flat 1 V: 1/128 of the span", 400, 400, false, 1.0 - 0.078125, 1.0 + 0.078125},
        {"lowest code", -2000, 400, true, 0, 0},
        {"highest code", 0, 2000, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VerticalMeasurement measurement = MeasureVertical(c.lo, c.hi, kTransform, Constants());
        EXPECT_EQ(measurement.mClipped, c.clipped);
        EXPECT_EQ(measurement.mRange.has_value(), !c.clipped);
        if (measurement.mRange) {
            EXPECT_NEAR(measurement.mRange->first, c.low, 1e-12);
            EXPECT_NEAR(measurement.mRange->second, c.high, 1e-12);
        }
    }

    MsoDeviceConstants pod = Constants();
    // Here the code range is not symmetric about 0. 204 is a tenth of the highest code and about a
    // twentieth of the 4088-code span.
    pod.mMinAdcCode = -2048;
    pod.mMaxAdcCode = 2040;
    EXPECT_EQ(CrossingThreshold(pod), 204);

    // A frequency needs at least 6 and at most 2599 crossings; the cases sit on both sides of each
    // limit. Six crossings are 5 half periods, or 2.5 periods, over 10 samples of 1 ns, which
    // makes 250 MHz.
    struct CrossingCase {
        int crossings;
        std::optional<double> frequency;
    };
    // n crossings span 2(n - 1) samples at 1 GS/s.
    const CrossingCase crossingCases[] = {
        {2600, std::nullopt}, {2599, 2598 * 0.5 / (2 * 2598 / 1e9)}, {6, 2.5 / (10 / 1e9)}, {5, std::nullopt}, {0, std::nullopt}};
    for (const CrossingCase& c : crossingCases) {
        SCOPED_TRACE(c.crossings);
        ZeroCrossingCounter counter(200);
        for (const int16_t code : Crossings(c.crossings)) {
            counter.Add(code);
        }
        EXPECT_EQ(counter.Result().mCount, c.crossings);
        const auto frequency = FrequencyOfCrossings(counter.Result(), 1e9, 1);
        ASSERT_EQ(frequency.has_value(), c.frequency.has_value());
        if (frequency) {
            EXPECT_DOUBLE_EQ(*frequency, *c.frequency);
        }
    }
    // A signal inside the hysteresis never arms; an arming sample never counts.
    ZeroCrossingCounter quiet(200);
    // The threshold itself arms: -200 at index 3 does, the three samples of magnitude 199 do not.
    // Code 0 at index 4 is then the single crossing.
    for (const int16_t code : {int16_t{-199}, int16_t{199}, int16_t{-199}, int16_t{-200}, int16_t{0}}) {
        quiet.Add(code);
    }
    EXPECT_EQ(quiet.Result().mCount, 1);
    EXPECT_EQ(quiet.Result().mFirst, 4);
}

TEST(AutoScaleTest, TrialConfigurations)
{
    OscilloscopeConfiguration user;
    user.mChannelConfigurations[1].mAnalogSettings.mProbeAttenuation = 10.0;
    user.mChannelConfigurations[1].mAnalogSettings.mCoupling = ScopeCoupling::AcCoupling;
    AutoScaleRanges ranges{};
    ranges[1] = std::pair{-1.0, 2.0};
    // 0.1 * 1e9 / 6400 is 15625, and the expected ratio 15624 is the multiple of 8 just below.
    // Channel 0 has no range and is switched off; channel 1 takes its scale from its range but
    // keeps the probe attenuation and coupling of the user's configuration.
    const OscilloscopeConfiguration trial = MakeAutoScaleConfiguration(Constants(), user, ranges, 0.1);
    EXPECT_EQ(trial.mAnalogSamplingConfiguration.mDownsampleRatio, 15624U);
    EXPECT_EQ(trial.mAnalogSamplingConfiguration.mPostTriggerIndex, 6400);
    EXPECT_FALSE(trial.mChannelConfigurations[0].mAnalogSettings.mEnabled);
    const AnalogChannelConfiguration& channel = trial.mChannelConfigurations[1].mAnalogSettings;
    EXPECT_TRUE(channel.mEnabled);
    EXPECT_EQ(channel.mProbeAttenuation, 10.0);
    EXPECT_EQ(channel.mCoupling, ScopeCoupling::AcCoupling);
    EXPECT_EQ(std::get<AfeConfig_VoltageScale>(channel.mAfeConfig).mMaxVoltageScale, 2.0);
    EXPECT_TRUE(trial.mTriggerConfiguration.mEnabled);
    EXPECT_EQ(trial.mTriggerConfiguration.mRealTriggerTimeoutSamples, 1300000);
}

TEST(AutoScaleTest, VerticalKernelMeasuresFiveTimesAndGivesUpOnClippedChannels)
{
    VerticalScaleKernel kernel(Constants(), OscilloscopeConfiguration(), {true, true, false, false});
    AutoScaleState state = kernel.GetInitialState();
    for (int iteration = 1; iteration <= 5; ++iteration) {
        SCOPED_TRACE(iteration);
        ASSERT_TRUE(std::holds_alternative<AutoScaleState_Running>(state));
        const auto& trial = std::get<AutoScaleState_Running>(state).mConfiguration;
        EXPECT_TRUE(trial.mChannelConfigurations[0].mAnalogSettings.mEnabled);
        // Channel 1 clips in the first trial and is not measured again.
        EXPECT_EQ(trial.mChannelConfigurations[1].mAnalogSettings.mEnabled, iteration == 1);
        // Starts empty each time, so from the second trial on channel 1 has no waveform, in line
        // with its being disabled in the trial.
        AutoScaleWaveforms waveforms{};
        waveforms[0] = Waveform(0, {0, 400});
        if (iteration == 1) {
            waveforms[1] = Waveform(1, {-2000, 0});
        }
        state = kernel.HandleWaveform(state, waveforms);
    }
    EXPECT_TRUE(std::holds_alternative<AutoScaleState_Done>(state));
    EXPECT_EQ(kernel.GetIteration(), 5);
    // The result holds the measured voltage, 400 codes or 1.0 V, without the margin of the trial
    // range. A clipped channel reports its error with both voltages at 0, and a channel that was
    // not requested reports Disabled.
    const VerticalScaleResult result = kernel.GetResult();
    EXPECT_EQ(result.mChannels[0].mError, AutoScaleChannelError::NoError);
    EXPECT_DOUBLE_EQ(result.mChannels[0].mMaxVoltage, 1.0);
    EXPECT_EQ(result.mChannels[1], (VerticalScaleChannelResult{AutoScaleChannelError::SignalOutsideRange, 0.0, 0.0}));
    EXPECT_EQ(result.mChannels[2].mError, AutoScaleChannelError::Disabled);
}

TEST(AutoScaleTest, FullScaleKernelStepsThroughTheTimeScales)
{
    struct Case {
        const char* name;
        std::vector<int> crossingsPerStep;
        std::vector<uint32_t> ratios;  // of the horizontal trials
        bool frequency;
    };
    // The ratio grows by a factor of 24 per step. Five crossings are too few and lead to the next
    // step, until the fifth step ends the search without a frequency. Six are enough and end it at
    // once. With 2600 the signal is too fast for the ratio, and as later steps sample more slowly
    // still, the search stops there.
    const Case cases[] = {
        {"never enough", {5, 5, 5, 5, 5}, {1, 24, 576, 13824, 331776}, false},
        {"found at the third step", {0, 0, 6}, {1, 24, 576}, true},
        {"too many at once", {2600}, {1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FullScaleKernel kernel(Constants(), OscilloscopeConfiguration(), {true, false, false, false}, 0);
        AutoScaleState state = kernel.GetInitialState();
        // The vertical phase takes five waveforms before the first horizontal trial. Codes -400 to
        // 400 give the 1.0 V maximum that must still be in the result at the end.
        for (int i = 0; i < 5; ++i) {
            state = kernel.HandleWaveform(state, {Waveform(0, {-400, 400})});
        }
        std::vector<uint32_t> ratios;
        for (const int crossings : c.crossingsPerStep) {
            ASSERT_TRUE(std::holds_alternative<AutoScaleState_Running>(state));
            ratios.push_back(
                std::get<AutoScaleState_Running>(state).mConfiguration.mAnalogSamplingConfiguration.mDownsampleRatio);
            state = kernel.HandleWaveform(state, {Waveform(0, Crossings(crossings))});
        }
        EXPECT_TRUE(std::holds_alternative<AutoScaleState_Done>(state));
        EXPECT_EQ(ratios, c.ratios);
        EXPECT_EQ(kernel.GetResult().mFrequency.has_value(), c.frequency);
        EXPECT_DOUBLE_EQ(kernel.GetResult().mChannels[0].mMaxVoltage, 1.0);
    }

    // A clipped primary channel ends the run after the vertical phase.
    FullScaleKernel clipped(Constants(), OscilloscopeConfiguration(), {true, false, false, false}, 0);
    AutoScaleState state = clipped.GetInitialState();
    // Code -2000 is the lowest one. No other channel is left to measure, so one waveform ends the
    // run instead of five.
    state = clipped.HandleWaveform(state, {Waveform(0, {-2000, 0})});
    EXPECT_TRUE(std::holds_alternative<AutoScaleState_Done>(state));
    EXPECT_FALSE(clipped.GetResult().mFrequency.has_value());
}

TEST(AutoScaleTest, RunnerWaitsForTheIdItsTrialWasGiven)
{
    auto kernel = std::make_shared<VerticalScaleKernel>(Constants(), OscilloscopeConfiguration(),
                                                        std::array<bool, 4>{true, false, false, false});
    // The kernel is shared with the runner, so the test can read its iteration count afterwards.
    AutoScaleRunner runner(kernel);
    std::vector<std::pair<uint32_t, bool>> applied;  // {id, any channel enabled}
    uint32_t nextId = 10;
    // Hands out ids from 10 upwards, one per applied configuration. The runner must wait for the
    // returned id, since waveforms of an earlier configuration may still arrive.
    const AutoScaleRunner::ApplyConfiguration apply = [&](OscilloscopeConfiguration configuration, uint64_t callId) {
        EXPECT_EQ(callId, MsoConstants::AutoScaleCallId);
        applied.emplace_back(nextId, configuration.mChannelConfigurations[0].mAnalogSettings.mEnabled);
        return nextId++;
    };
    EXPECT_TRUE(runner.OnWaveform(apply, Waveform(0, {0, 400}, 10)));  // not started
    runner.Run(apply);
    ASSERT_EQ(applied.size(), 1U);
    EXPECT_EQ(runner.GetAwaitedConfigurationId(), 10U);

    EXPECT_FALSE(runner.OnWaveform(apply, Waveform(0, {0, 400}, 9)));  // another trial
    EXPECT_FALSE(runner.OnWaveform(apply, Waveform(0, {0, 400}, 10, 5)));  // someone else's call id
    EXPECT_THROW((void)runner.OnWaveform(apply, Waveform(4, {0, 400}, 10)), std::out_of_range);
    // None of the three rejected waveforms caused a new trial to be applied.
    EXPECT_EQ(applied.size(), 1U);
    // Each accepted waveform makes the runner apply the next trial within the same call, so the
    // awaited id moves up by one every time; the waveform with id 14 is the fifth and last.
    for (uint32_t trial = 10; trial < 15; ++trial) {
        const bool done = runner.OnWaveform(apply, Waveform(0, {0, 400}, trial));
        EXPECT_EQ(done, trial == 14);
    }
    // Five trials, then the default configuration (no channel enabled).
    ASSERT_EQ(applied.size(), 6U);
    EXPECT_FALSE(applied.back().second);
    EXPECT_TRUE(runner.IsDone());
    EXPECT_EQ(kernel->GetIteration(), 5);
}

} // namespace
} // namespace Varnel
