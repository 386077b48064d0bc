#include "mso_device/simulation/oscilloscope_simulator.h"

#include "digital/rle.h"
#include "mso_device/board/mso_calibration_profile.h"
#include "mso_device/instruments/mso_oscilloscope_instrument.h"
#include "mso_device/simulation/sim_signal/simulator_signal_csv_repeating.h"
#include "mso_device/simulation/simulated_digital_data.h"

#include "test_support/log_capture.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <fstream>
#include <functional>
#include <tuple>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Varnel {
namespace {

using Graph::GraphTime;
using Graph::SampleInterval;
using ::testing::HasSubstr;
using Mode = TriggerConfiguration::TriggerMode;

// A whole second since the epoch: the CSV signals start their period here.
const GraphTime kT0(1'700'000'000'000, 0.0);

// Checks that `data` holds the pattern from sample number `first` on: sample
// k is high exactly when floor(k / 1024) is odd. Runs never cross a multiple
// of 1024, and every run has the level of its 1024-sample period.
void ExpectTestPattern(const Graph::DigitalData& data, int64_t first, int64_t count)
{
    ASSERT_EQ(data.GetSampleCount(), count);
    const auto rle = data.GetRleData();
    uint64_t offset = 0;
    int64_t k = first;
    bool high = data.GetInitialBitState() == Digital::BitState::High;
    while (offset < rle.size()) {
        const int64_t length = Digital::ReadRle(rle, offset);
        const int64_t period = k >= 0 ? k / 1024 : (k - 1023) / 1024;
        const int64_t lastPeriod = (k + length - 1) >= 0 ? (k + length - 1) / 1024 : (k + length - 1 - 1023) / 1024;
        ASSERT_EQ(period, lastPeriod) << "run at " << k << " of " << length << " crosses a period";
        ASSERT_EQ(high, period % 2 != 0) << "level of the run at " << k;
        k += length;
        high = !high;
    }
    EXPECT_EQ(k, first + count);
}

TEST(SimulatedDigitalDataTest, HighExactlyInOddPeriods)
{
    const double rate = 1e6;
    const GraphTime zero = kT0;
    struct Case {
        const char* mName;
        double mReferenceOffset;  // reference - zero, seconds
        double mEndOffset;        // end - zero, seconds
        int64_t mCount;
    };
    const Case cases[] = {
        {"phase at zero, one sample", 0.0, 0.000001, 1},
        {"mid-period start", 0.0, 0.005, 3333},
        {"exact period edge", 0.0, 0.002048, 2048},
        {"reference after zero: negative k", 0.01, 0.005, 4000},
        {"reference before zero", -0.0123, 0.1, 100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        const GraphTime reference = zero + c.mReferenceOffset;
        const GraphTime end = zero + c.mEndOffset;
        const auto data = GenerateSimulatedDigitalData(reference, end, {rate, zero}, c.mCount);
        const int64_t first = std::llround(c.mEndOffset * rate) - std::llround(c.mReferenceOffset * rate) - c.mCount;
        ExpectTestPattern(*data, first, c.mCount);
    }
}

class OscilloscopeSimulatorTest : public ::testing::Test {
protected:
    OscilloscopeSimulatorTest()
        : mEnv("VARNEL_MSO_SIMULATOR_SIGNALS", mDir.Path().string())
    {
        Write("triangle.csv", "0,0\n0.25,1\n0.5,0\n1,0\n");
        Write("flat.csv", "0,0\n1,0\n");
        Write("bad.csv", "zero,0\n");
        mSimulator = MakeSimulator(mConstants);
    }

    std::unique_ptr<OscilloscopeSimulator> MakeSimulator(const MsoDeviceConstants& constants)
    {
        return std::make_unique<OscilloscopeSimulator>(
            constants, mTimestampZero,
            [this](std::shared_ptr<Graph::VectorRawWaveformData> data) {
                ASSERT_FALSE(data->mWaveforms.empty());
                mWaveformBatches.push_back(data->mWaveforms.size());
                mWaveforms.insert(mWaveforms.end(), data->mWaveforms.begin(), data->mWaveforms.end());
            },
            [this](std::shared_ptr<Graph::VectorMsoDigitalMessage> data) {
                ASSERT_FALSE(data->mMessages.empty());
                mDigitalBatches.push_back(data->mMessages.size());
                mDigital.insert(mDigital.end(), data->mMessages.begin(), data->mMessages.end());
            });
    }

    void Write(const std::string& name, const std::string& text) { std::ofstream(mDir.Path() / name) << text; }

    // The last step before a stop at `stop`, under the simulator's hold, as
    // a stop makes it: where it ended.
    std::optional<GraphTime> LastStep(GraphTime stop,
                                      MsoSimulation::SteadyDuration budget = std::chrono::seconds(30))
    {
        const auto held = mSimulator->Hold();
        return mSimulator->SimulateLastStep(stop, budget, held);
    }

    void SetSignal(int channel, const char* name)
    {
        OscilloscopeSimulatorChannelConfiguration settings;
        if (name != nullptr) {
            settings.mCsvPath = name;
        }
        mSimulator->SetChannelSimulatorConfiguration(channel, settings);
    }

    // Channel 0 on at -5 to 5 V, its trigger rising at 0.5 V.
    static OscilloscopeConfiguration TriggeredConfiguration(Mode mode)
    {
        OscilloscopeConfiguration configuration;
        configuration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
        configuration.mTriggerConfiguration.mEnabled = true;
        configuration.mTriggerConfiguration.mThreshold = 0.5;
        configuration.mTriggerConfiguration.mMode = mode;
        return configuration;
    }

    // Preprocessed as the instrument does, then handed over at `now`.
    void Configure(const OscilloscopeConfiguration& configuration, GraphTime now,
                   OscilloscopeSimulator* simulator = nullptr)
    {
        auto [processed, hardware, trigger] = MsoOscilloscopeInstrument::PreprocessConfiguration(
            mConstants, mCalibration, configuration, std::nullopt);
        (simulator != nullptr ? simulator : mSimulator.get())
            ->UpdateConfiguration(processed, hardware, ++mConfigurationId, 77, now);
    }

    // Simulate every `step` seconds after `from`, through `from + seconds`.
    void Run(GraphTime from, double seconds, double step = 0.1)
    {
        const int calls = static_cast<int>(std::llround(seconds / step));
        for (int i = 1; i <= calls; ++i) {
            mSimulator->Simulate(from + i * step);
        }
    }

    // The digital samples handed out since the last call, of every channel;
    // each batch holds at most `mostPerMessage` of a channel.
    int64_t TakeDigitalSamples(int64_t mostPerMessage = std::numeric_limits<int64_t>::max())
    {
        int64_t samples = 0;
        for (const auto& message : mDigital) {
            EXPECT_LE(message.mDigitalData->GetSampleCount(), mostPerMessage);
            samples += message.mDigitalData->GetSampleCount();
        }
        mDigital.clear();
        return samples;
    }
    int64_t DigitalSamples(double seconds) const
    {
        return std::llround(seconds * mConstants.mScopeDigitalSampleRate);
    }

    static GraphTime TriggerTime(const Graph::RawWaveformData& waveform)
    {
        // The window starts pre samples after the trigger.
        return waveform.mSamplingConfiguration.mSampleZeroTime +
               static_cast<double>(waveform.mTriggerSample) / waveform.mSamplingConfiguration.mSampleRate;
    }

    Testing::TempDir mDir;
    Testing::ScopedEnv mEnv;
    MsoDeviceConstants mConstants = GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms);
    MsoCalibrationProfile mCalibration = GetReferenceCalibrationProfile();
    GraphTime mTimestampZero = kT0 - 0.0123;
    uint32_t mConfigurationId = 0;
    std::vector<Graph::RawWaveformData> mWaveforms;
    std::vector<MsoDigitalMessage> mDigital;
    // The size of each batch the callbacks received: one a step per stream
    // kind, every channel in it.
    std::vector<std::size_t> mWaveformBatches;
    std::vector<std::size_t> mDigitalBatches;
    std::unique_ptr<OscilloscopeSimulator> mSimulator;
};

TEST_F(OscilloscopeSimulatorTest, NormalTriggerGivesOneWaveformPerSecond)
{
    SetSignal(0, "triangle.csv");
    Configure(TriggeredConfiguration(Mode::Normal), kT0);
    Run(kT0, 3.0);

    ASSERT_EQ(mWaveforms.size(), 3U);
    for (std::size_t i = 0; i < mWaveforms.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& w = mWaveforms[i];
        EXPECT_EQ(w.mChannelIndex, 0);
        EXPECT_EQ(w.mWaveformId, i);
        EXPECT_EQ(w.mWaveformChunkIndex, 0U);
        EXPECT_EQ(w.mTotalChunksInWaveform, 1U);
        EXPECT_EQ(w.mSampleInterval, (SampleInterval{0, 5120}));
        EXPECT_EQ(w.mTriggerSample, -128);
        EXPECT_EQ(w.mSamplingConfiguration.mSampleRate, 1.6e9);
        EXPECT_EQ(w.mProducerValue, (std::array<int16_t, 2>{-2048, 2047}));
        EXPECT_TRUE(w.mTriggerFlag);
        EXPECT_EQ(w.mProducerTag, 1U);
        EXPECT_EQ(w.mConfigurationCallId, 77U);
        EXPECT_EQ(w.mSampleBuffers.Size(), 5120U * 2);
        // The rising 0.5 V crossing of the triangle lies 0.125 s into each
        // second.
        EXPECT_NEAR(TriggerTime(w) - kT0, 0.125 + static_cast<double>(i), 1e-9);
        int16_t first = 0;
        w.mSampleBuffers.Copy(&first, 0, sizeof(first));
        EXPECT_NEAR(w.mTransform.Apply(first), 0.5, 0.01) << "the samples go through the channel's transform";
    }
}

TEST_F(OscilloscopeSimulatorTest, AutoTriggersOncePerCallAndFlagsRealCrossings)
{
    SetSignal(0, "triangle.csv");
    Configure(TriggeredConfiguration(Mode::Auto), kT0);
    Run(kT0, 3.0);

    ASSERT_EQ(mWaveforms.size(), 30U);
    const auto real = std::count_if(mWaveforms.begin(), mWaveforms.end(), [](const auto& w) { return w.mTriggerFlag; });
    EXPECT_EQ(real, 3);
}

// A first Simulate long after the configuration searches the whole span
// since it: the first auto trigger lies at the time-out after the
// configuration (1000 samples at 1.6 GHz), as with steps keeping the clock.
TEST_F(OscilloscopeSimulatorTest, LateFirstCallSearchesTheWholeSpanAndAutoTriggersAtTheTimeOut)
{
    SetSignal(0, "flat.csv");
    Configure(TriggeredConfiguration(Mode::Auto), kT0);
    mSimulator->Simulate(kT0 + 5.0);

    ASSERT_EQ(mWaveforms.size(), 1U);
    EXPECT_FALSE(mWaveforms[0].mTriggerFlag);
    EXPECT_NEAR(TriggerTime(mWaveforms[0]) - kT0, 1000 / 1.6e9, 1e-9);
}

TEST_F(OscilloscopeSimulatorTest, EarlierTimeProducesNothingAndChangesNothing)
{
    SetSignal(0, "flat.csv");
    auto configuration = TriggeredConfiguration(Mode::Auto);
    configuration.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
    Configure(configuration, kT0);
    mSimulator->Simulate(kT0 + 0.2);
    ASSERT_EQ(mWaveforms.size(), 1U);
    ASSERT_EQ(TakeDigitalSamples(), DigitalSamples(0.2));

    mSimulator->Simulate(kT0 + 0.1);
    EXPECT_EQ(mWaveforms.size(), 1U);
    EXPECT_EQ(TakeDigitalSamples(), 0);

    mSimulator->Simulate(kT0 + 0.3);
    EXPECT_EQ(TakeDigitalSamples(), DigitalSamples(0.1)) << "the stream goes on from 0.2 s";
    ASSERT_EQ(mWaveforms.size(), 2U);
    EXPECT_EQ(mWaveforms[1].mWaveformId, 1U);
}

TEST_F(OscilloscopeSimulatorTest, OneShotTriggersOnceUntilTriggerSettingsChange)
{
    SetSignal(0, "triangle.csv");
    Configure(TriggeredConfiguration(Mode::OneShot), kT0);
    Run(kT0, 3.0);
    EXPECT_EQ(mWaveforms.size(), 1U);

    auto changed = TriggeredConfiguration(Mode::OneShot);
    changed.mTriggerConfiguration.mThreshold = 0.6;
    Configure(changed, kT0 + 3.0);
    Run(kT0 + 3.0, 3.0);
    ASSERT_EQ(mWaveforms.size(), 2U);
    EXPECT_NEAR(TriggerTime(mWaveforms[1]) - kT0, 3.15, 1e-8);
}

// Between two captures the capture source applies the default
// configuration, which enables no channel; the next capture's configuration
// may follow it before the next step. Either way the second capture with the
// same one-shot settings must trigger again.
TEST_F(OscilloscopeSimulatorTest, EveryAppliedConfigurationReArmsTheOneShotTrigger)
{
    SetSignal(0, "triangle.csv");
    const struct {
        const char* mName;
        bool mStepsAfterReset;
    } cases[] = {{"steps between the reset and the next capture", true},
                 {"no step between the reset and the next capture", false}};
    GraphTime at = kT0;
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        for (int capture = 0; capture < 2; ++capture) {
            SCOPED_TRACE(capture);
            Configure(TriggeredConfiguration(Mode::OneShot), at);
            Run(at, 2.0);
            ASSERT_EQ(mWaveforms.size(), ++expected);
            EXPECT_NEAR(TriggerTime(mWaveforms.back()) - at, 0.125, 1e-8);
            Configure(OscilloscopeConfiguration{}, at + 2.05);
            if (c.mStepsAfterReset) {
                Run(at + 2.0, 1.0);
            }
            at += 3.0;
        }
    }
}

// A step covers the time since the step before, which may begin before the
// configuration in force was applied. The scope was not armed then: a
// crossing in that part of the step is no trigger (once, a capture's
// trigger lay up to a step before the capture began, outside its data).
TEST_F(OscilloscopeSimulatorTest, TheSearchNeverReachesBeforeTheConfiguration)
{
    SetSignal(0, "triangle.csv");
    const double timeout = 1000 / 1.6e9;
    const struct {
        const char* mName;
        Mode mMode;
        double mConfiguredAt;  // s after the step before, which begins at 0
        double mFirstTrigger;  // s; the triangle rises through 0.5 V at 0.125 s of every second
    } cases[] = {
        {"one-shot configured after the crossing", Mode::OneShot, 0.15, 1.125},
        {"normal configured after the crossing", Mode::Normal, 0.15, 1.125},
        {"one-shot configured before the crossing", Mode::OneShot, 0.1, 0.125},
        {"auto configured after the crossing", Mode::Auto, 0.15, 0.15 + timeout},
    };
    double at = 0.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        Configure(OscilloscopeConfiguration{}, kT0 + at);
        mSimulator->Simulate(kT0 + at);
        mWaveforms.clear();
        Configure(TriggeredConfiguration(c.mMode), kT0 + at + c.mConfiguredAt);
        // One step from the step before through the crossing, then more.
        mSimulator->Simulate(kT0 + at + 0.2);
        Run(kT0 + at + 0.2, 1.0);
        ASSERT_FALSE(mWaveforms.empty());
        EXPECT_NEAR(TriggerTime(mWaveforms[0]) - (kT0 + at), c.mFirstTrigger, 1e-8);
        for (const auto& waveform : mWaveforms) {
            EXPECT_GE(TriggerTime(waveform) - (kT0 + at), c.mConfiguredAt);
        }
        at += 2.0;
    }
}

// A hold-off that reaches past a call's end suppresses both the search and
// the auto trigger in that call.
TEST_F(OscilloscopeSimulatorTest, HoldoffSuppressesSearchAndAutoTrigger)
{
    SetSignal(0, "flat.csv");
    auto configuration = TriggeredConfiguration(Mode::Auto);
    configuration.mTriggerConfiguration.mTriggerHoldoffSamples = 400'000'000;  // 0.25 s
    Configure(configuration, kT0);
    Run(kT0, 1.0);

    const double timeout = 1000 / 1.6e9;
    const std::vector<double> expected = {timeout, timeout + 0.25, timeout + 0.5, timeout + 0.75};
    ASSERT_EQ(mWaveforms.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(TriggerTime(mWaveforms[i]) - kT0, expected[i], 1e-9) << i;
    }

    // The same in Normal mode on the triangle: the crossing at 1.125 s falls
    // into the hold-off of the one at 0.125 s.
    mWaveforms.clear();
    SetSignal(0, "triangle.csv");
    configuration = TriggeredConfiguration(Mode::Normal);
    configuration.mTriggerConfiguration.mTriggerHoldoffSamples = 2'400'000'000;  // 1.5 s
    Configure(configuration, kT0 + 1.0);
    Run(kT0 + 1.0, 3.0);
    ASSERT_EQ(mWaveforms.size(), 2U);
    EXPECT_NEAR(TriggerTime(mWaveforms[0]) - kT0, 1.125, 1e-9);
    EXPECT_NEAR(TriggerTime(mWaveforms[1]) - kT0, 3.125, 1e-9);
}

// Both channels of a trigger share id, start and length; waveforms that
// would overlap earlier ones are dropped, their id used up.
TEST_F(OscilloscopeSimulatorTest, ChannelsShareTriggerAndOverlapsAreDropped)
{
    SetSignal(0, "flat.csv");
    SetSignal(1, "triangle.csv");
    auto configuration = TriggeredConfiguration(Mode::Auto);
    configuration.mChannelConfigurations[1].mAnalogSettings.mEnabled = true;
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 8000;  // 200,000 samples/s
    configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = 0;
    configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = 50'000;  // 0.25 s
    Configure(configuration, kT0);
    Run(kT0, 0.4);

    // The first window comes with the clock in chunks of 0.1 s, each to
    // both channels; the next one's first chunk ends at 0.4 s.
    const std::vector<SampleInterval> chunks = {{0, 20'000}, {20'000, 40'000}, {40'000, 50'000}};
    ASSERT_EQ(mWaveforms.size(), 2 * chunks.size() + 2);
    for (std::size_t i = 0; i < 2 * chunks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mWaveforms[i].mChannelIndex, i % 2);
        EXPECT_EQ(mWaveforms[i].mWaveformId, 0U);
        EXPECT_EQ(mWaveforms[i].mSamplingConfiguration, mWaveforms[0].mSamplingConfiguration);
        EXPECT_EQ(mWaveforms[i].mSampleInterval, chunks[i / 2]);
    }
    // The triggers of 0.1 s and 0.2 s fall inside the first waveform.
    EXPECT_EQ(mWaveforms[2 * chunks.size()].mWaveformId, 3U);
    EXPECT_EQ(mWaveforms[2 * chunks.size() + 1].mWaveformId, 3U);
}

// A long waveform at a low rate ends long after its trigger (5,000,000
// samples at 200,000 samples/s: 25 s). The captures after it, at any rate,
// still get their waveforms: the overlap check ends with its configuration.
TEST_F(OscilloscopeSimulatorTest, ANewConfigurationOverlapsNoEarlierWaveform)
{
    SetSignal(0, "triangle.csv");
    const auto windowOf = [](uint32_t ratio, int64_t samples) {
        auto configuration = TriggeredConfiguration(Mode::Normal);
        configuration.mAnalogSamplingConfiguration.mDownsampleRatio = ratio;
        configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = 0;
        configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = samples;
        return configuration;
    };
    Configure(windowOf(8000, MsoConstants::MaxSimulatedWaveformSamples), kT0);
    // The window comes with the clock, 0.1 s (20,000 samples) a chunk: two
    // of them by 0.4 s.
    Run(kT0, 0.4);
    constexpr int64_t kChunk = 20'000;
    ASSERT_EQ(mWaveforms.size(), 2U);
    EXPECT_EQ(mWaveforms.back().mSampleInterval, (SampleInterval{kChunk, 2 * kChunk}));
    EXPECT_EQ(mWaveforms.back().mTotalChunksInWaveform, MsoConstants::MaxSimulatedWaveformSamples / kChunk);

    struct Case {
        const char* mName;
        uint32_t mRatio;
    };
    const Case cases[] = {{"the same rate again", 8000}, {"a high rate", 64}, {"a high rate again", 64}};
    double at = 1.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        // Between two captures the instrument is switched off.
        Configure(OscilloscopeConfiguration{}, kT0 + at - 0.5);
        mSimulator->Simulate(kT0 + at);
        Configure(windowOf(c.mRatio, 10'000), kT0 + at);
        mWaveforms.clear();
        Run(kT0 + at, 0.2);
        ASSERT_EQ(mWaveforms.size(), 1U);
        EXPECT_NEAR(TriggerTime(mWaveforms[0]) - kT0, at + 0.125, 1e-8);
        at += 1.0;
    }
}

// Continuous mode free-runs: every enabled channel with a signal gets its
// samples from the configuration on, call after call, joined without a gap
// or an overlap, none after the time of the call that hands them out, in
// waveforms of at most 0.1 s that no crossing placed. A late call catches
// up, two seconds of samples at a time; a new configuration starts again at
// its own time.
TEST_F(OscilloscopeSimulatorTest, ContinuousModeFreeRunsWithoutGapsAndNothingAhead)
{
    SetSignal(0, "triangle.csv");
    SetSignal(1, "flat.csv");
    auto configuration = TriggeredConfiguration(Mode::Continuous);
    configuration.mChannelConfigurations[1].mAnalogSettings.mEnabled = true;
    configuration.mChannelConfigurations[2].mAnalogSettings.mEnabled = true;  // no signal: nothing
    configuration.mChannelConfigurations[3].mDigitalSettings.mEnabled = true;
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 1600;  // 1,000,000 samples/s
    const double rate = 1e6;

    struct Call {
        double mAt;         // s after kT0
        int64_t mExpected;  // samples handed out per channel
    };
    const struct {
        const char* mName;
        double mConfiguredAt;
        std::vector<Call> mCalls;
    } cases[] = {
        {"the simulation's own pace, and a longer step", 0.03,
         {{0.1, 70'000}, {0.2, 100'000}, {0.45, 250'000}, {0.40, 0}, {0.5500004, 100'000}}},
        // The call at 3.0 s finds 2.4 s due; the rest comes with the next.
        {"a late call", 0.6, {{3.0, 2'000'000}, {3.1, 500'000}}},
        {"a configuration a sample's fraction after a call", 3.1000003, {{3.2, 99'999}}},
    };
    uint64_t nextId = 0;
    const double digitalRate = mConstants.mScopeDigitalSampleRate;
    int64_t digitalSamples = 0;  // of the digital stream so far
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        Configure(configuration, kT0 + c.mConfiguredAt);
        GraphTime end = kT0 + c.mConfiguredAt;  // of the samples so far
        double latest = 0.0;                     // the latest call so far
        for (const Call& call : c.mCalls) {
            latest = std::max(latest, call.mAt);
            SCOPED_TRACE(call.mAt);
            mWaveforms.clear();
            mDigital.clear();
            mSimulator->Simulate(kT0 + call.mAt);
            ASSERT_EQ(mWaveforms.size() % 2, 0U);
            int64_t delivered = 0;
            for (std::size_t i = 0; i < mWaveforms.size(); i += 2) {
                const auto& first = mWaveforms[i];
                const auto& second = mWaveforms[i + 1];
                EXPECT_EQ(first.mChannelIndex, 0);
                EXPECT_EQ(second.mChannelIndex, 1);
                for (const auto* w : {&first, &second}) {
                    EXPECT_EQ(w->mWaveformId, nextId);
                    EXPECT_EQ(w->mWaveformChunkIndex, 0U);
                    EXPECT_EQ(w->mTotalChunksInWaveform, 1U);
                    EXPECT_EQ(w->mTriggerSample, 0);
                    EXPECT_FALSE(w->mTriggerFlag);
                    EXPECT_EQ(w->mSamplingConfiguration.mSampleRate, rate);
                    EXPECT_EQ(w->mSampleInterval, first.mSampleInterval);
                    EXPECT_EQ(w->mSampleBuffers.Size(), static_cast<std::size_t>(first.mSampleInterval.mEnd) * 2);
                    EXPECT_EQ(w->mProducerTag, mConfigurationId);
                }
                const GraphTime start = first.mSamplingConfiguration.mSampleZeroTime;
                EXPECT_NEAR(start - end, 0.0, 1e-9) << "joined to the samples before";
                EXPECT_EQ(second.mSamplingConfiguration.mSampleZeroTime, start);
                const int64_t count = first.mSampleInterval.mEnd;
                EXPECT_GE(count, 1);
                EXPECT_LE(count, 100'000) << "at most 0.1 s";
                // The triangle's 0 to 1 V rise over the first quarter of
                // every second, then its fall, then 0 V.
                const double phase = std::fmod(start - kT0, 1.0);
                const double volts = phase < 0.25 ? 4 * phase : phase < 0.5 ? 2 - 4 * phase : 0.0;
                int16_t code = 0;
                first.mSampleBuffers.Copy(&code, 0, sizeof(code));
                EXPECT_NEAR(first.mTransform.Apply(code), volts, 0.01);
                end = start + static_cast<double>(count) / rate;
                delivered += count;
                ++nextId;
            }
            EXPECT_EQ(delivered, call.mExpected);
            EXPECT_LE(end - (kT0 + latest), 1e-12) << "nothing after the latest call's time";
            if (call.mExpected > 0) {
                EXPECT_FALSE(mDigital.empty()) << "the digital stream runs beside";
            }
            for (const auto& message : mDigital) {
                digitalSamples = (message.mStreamStart ? 0 : digitalSamples) + message.mDigitalData->GetSampleCount();
                const GraphTime digitalEnd =
                    message.mStreamStartTime + static_cast<double>(digitalSamples) / digitalRate;
                EXPECT_LE(digitalEnd - end, 0.5 / digitalRate) << "never ahead of the waveforms";
            }
        }
    }
}

// Free-running waveforms over minutes of steps of 50 to 150 ms, at rates
// from 25 MHz to the lowest, configured at random times: each begins with
// exactly the bits of the end a waveform collection computes for the one
// before (two sums that round apart crashed a server once past 4 s), and
// they stay on the configuration's sample grid.
TEST_F(OscilloscopeSimulatorTest, FreeRunningWaveformsJoinExactlyAtEveryRate)
{
    // The codes are not looked at: zeros, one buffer per length.
    class Zeros : public SimulatorSignal {
    public:
        using SimulatorSignal::SimulatorSignal;
        std::shared_ptr<const std::vector<int16_t>> MakeGridCodes(const LinearTransform&, GraphTime, int64_t,
                                                                  int64_t count, double,
                                                                  CodeBufferPool*) const override
        {
            auto& codes = mCodes[count];
            if (!codes) {
                codes = std::make_shared<const std::vector<int16_t>>(static_cast<std::size_t>(count));
            }
            return codes;
        }
        std::optional<GraphTime> FindTrigger(const TriggerConfiguration&, const AnalogChannelConfiguration&,
                                             Graph::GraphInterval, SimulatorSignalTriggerState&) const override
        {
            return std::nullopt;
        }

    private:
        mutable std::map<int64_t, std::shared_ptr<const std::vector<int16_t>>> mCodes;
    };

    std::mt19937_64 random(20261228);
    std::uniform_real_distribution<double> step(0.05, 0.15);
    std::uniform_real_distribution<double> moment(0.0, 1000.0);
    GraphTime now = kT0 + 86'400.0 * 365;
    for (const uint32_t ratio : {64U, 128U, 192U, 1000U, 1280U, 1600U, 16000U, 128000U, 1280000U}) {
        const double rate = mConstants.mAnalogSampleRate / ratio;
        SCOPED_TRACE(::testing::Message() << rate << " samples/s");
        mWaveforms.clear();
        mSimulator->SetChannelSignal(0, std::make_unique<Zeros>(mConstants));
        auto configuration = TriggeredConfiguration(Mode::Continuous);
        configuration.mAnalogSamplingConfiguration.mDownsampleRatio = ratio;
        const GraphTime configured = now + moment(random);
        Configure(configuration, configured);
        now = configured;
        const int steps = rate > 1e6 ? 800 : 2000;
        for (int i = 0; i < steps; ++i) {
            now += step(random);
            mSimulator->Simulate(now);
        }
        ASSERT_GT(mWaveforms.size(), static_cast<std::size_t>(steps));
        int64_t samples = 0;
        for (std::size_t i = 0; i < mWaveforms.size(); ++i) {
            const Graph::GraphInterval interval = mWaveforms[i].GetGraphInterval();
            if (i == 0) {
                EXPECT_EQ(interval.mBegin, configured);
            } else {
                const GraphTime end = mWaveforms[i - 1].GetGraphInterval().mEnd;
                ASSERT_EQ(interval.mBegin.mUnixTimeMilliseconds, end.mUnixTimeMilliseconds) << "waveform " << i;
                ASSERT_EQ(interval.mBegin.mFractionalMilliseconds, end.mFractionalMilliseconds) << "waveform " << i;
            }
            ASSERT_NEAR(interval.mBegin - (configured + static_cast<double>(samples) / rate), 0.0, 1e-9)
                << "waveform " << i;
            samples += mWaveforms[i].mSampleInterval.Length();
        }
        EXPECT_LE(mWaveforms.back().GetGraphInterval().mEnd - now, 1e-9) << "nothing after the latest call";
        EXPECT_GE(mWaveforms.back().GetGraphInterval().mEnd - now, -1.0 / rate - 1e-9) << "all that is due";
    }
}

// The last step before a capture stops catches up at most a second of a
// free-running analog and a digital stream that lag; the next regular step
// works off the rest.
TEST_F(OscilloscopeSimulatorTest, ALastStepCatchesUpASecondAtMost)
{
    SetSignal(0, "triangle.csv");
    auto configuration = TriggeredConfiguration(Mode::Continuous);
    configuration.mChannelConfigurations[1].mDigitalSettings.mEnabled = true;
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 1600;  // 1,000,000 samples/s
    Configure(configuration, kT0);
    const auto delivered = [this] {
        int64_t analog = 0;
        for (const auto& waveform : mWaveforms) {
            analog += waveform.mSampleInterval.Length();
        }
        int64_t digital = 0;
        for (const auto& message : mDigital) {
            digital += message.mDigitalData->GetSampleCount();
        }
        mWaveforms.clear();
        mDigital.clear();
        return std::pair{analog, digital};
    };
    const auto samples = [this](double seconds) {
        return static_cast<int64_t>(std::llround(seconds * mConstants.mScopeDigitalSampleRate));
    };
    mSimulator->Simulate(kT0 + 0.05);
    EXPECT_EQ(delivered(), (std::pair{int64_t{50'000}, samples(0.05)})) << "on time";
    mSimulator->Simulate(kT0 + 0.08, MsoSimulation::kLongestLastStepSeconds);
    EXPECT_EQ(delivered(), (std::pair{int64_t{30'000}, samples(0.03)})) << "a last step on time";
    mSimulator->Simulate(kT0 + 1.58, MsoSimulation::kLongestLastStepSeconds);
    EXPECT_EQ(delivered(), (std::pair{int64_t{1'000'000}, samples(1.0)})) << "a lagging last step";
    mSimulator->Simulate(kT0 + 1.6);
    EXPECT_EQ(delivered(), (std::pair{int64_t{520'000}, samples(0.52)})) << "the rest";
}

// The free-running waveforms of many steps hold, code for code, the one
// long waveform the signal gives over their span, from the configuration on.
TEST_F(OscilloscopeSimulatorTest, FreeRunningWaveformsAreOneLongWaveformCodeForCode)
{
    std::string sine;
    for (int i = 1; i <= 200; ++i) {
        sine += std::to_string(1e-3 * i / 200) + "," + std::to_string(std::sin(6.283185307179586 * i / 200)) + "\n";
    }
    Write("sine.csv", sine);
    SetSignal(0, "sine.csv");
    auto configuration = TriggeredConfiguration(Mode::Continuous);
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 128;  // 12.5 MHz
    const double rate = mConstants.mAnalogSampleRate / 128;
    const GraphTime configured = kT0 + 4.123456789;
    Configure(configuration, configured);
    for (int i = 1; i <= 70; ++i) {
        mSimulator->Simulate(configured + 0.1 * i + 0.0003 * (i % 7));
    }
    std::vector<int16_t> joined;
    for (const auto& waveform : mWaveforms) {
        const std::size_t at = joined.size();
        joined.resize(at + static_cast<std::size_t>(waveform.mSampleInterval.Length()));
        waveform.mSampleBuffers.Copy(joined.data() + at, 0, waveform.mSampleBuffers.Size());
    }
    ASSERT_GT(joined.size(), static_cast<std::size_t>(6.9 * rate));

    SimulatorSignalCsvRepeating signal(mConstants);
    ASSERT_TRUE(signal.LoadFile(mDir.Path() / "sine.csv"));
    const auto whole = signal.GenerateGridCodes(mWaveforms[0].mTransform, configured, 0,
                                                static_cast<int64_t>(joined.size()), rate);
    ASSERT_EQ(whole->size(), joined.size());
    for (std::size_t i = 0; i < joined.size(); ++i) {
        ASSERT_EQ(joined[i], (*whole)[i]) << "sample " << i;
    }
}

// A trigger comes no earlier than the window's pre-trigger span after the
// configuration, so no sample of its window precedes it; an auto trigger
// alike.
TEST_F(OscilloscopeSimulatorTest, TriggerWindowsBeginNoEarlierThanTheConfiguration)
{
    SetSignal(0, "triangle.csv");
    const struct {
        const char* mName;
        Mode mMode;
        int64_t mPre;          // samples at 1 MHz
        double mConfiguredAt;  // s after the step before, which begins at 0
        double mFirstTrigger;  // s; the triangle rises through 0.5 V at 0.125 s of every second
    } cases[] = {
        {"pre 0.2 s: the crossing 25 ms after the configuration is too early", Mode::Normal, -200'000, 0.1, 1.125},
        {"pre 0.05 s: the same crossing is", Mode::OneShot, -50'000, 0.1, 1.125},
        {"pre 0.05 s configured 75 ms before the crossing", Mode::OneShot, -50'000, 0.05, 0.125},
        {"pre 0.2 s, auto", Mode::Auto, -200'000, 0.15, 0.35},
        {"a window after its trigger", Mode::Normal, 1000, 0.1, 0.125},
    };
    double at = 0.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        Configure(OscilloscopeConfiguration{}, kT0 + at);
        mSimulator->Simulate(kT0 + at);
        mWaveforms.clear();
        auto configuration = TriggeredConfiguration(c.mMode);
        configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 1600;
        configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = c.mPre;
        configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = c.mPre + 100'000;
        configuration.mTriggerConfiguration.mRealTriggerTimeoutSamples = 0;
        Configure(configuration, kT0 + at + c.mConfiguredAt);
        Run(kT0 + at, 1.9);
        ASSERT_FALSE(mWaveforms.empty());
        EXPECT_NEAR(TriggerTime(mWaveforms[0]) - (kT0 + at), c.mFirstTrigger, 1e-8);
        EXPECT_EQ(mWaveforms[0].mTriggerSample, -c.mPre);
        for (const auto& waveform : mWaveforms) {
            EXPECT_GE(waveform.GetGraphInterval().mBegin - (kT0 + at + c.mConfiguredAt), -1e-12);
        }
        at += 2.0;
    }
}

TEST_F(OscilloscopeSimulatorTest, WindowWithoutSamples)
{
    struct Case {
        const char* mName;
        int64_t mPre;
        int64_t mPost;
    };
    const Case cases[] = {{"post equal to pre", 100, 100}, {"post below pre", 100, 50}};
    SetSignal(0, "flat.csv");
    double at = 0.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        mWaveforms.clear();
        auto configuration = TriggeredConfiguration(Mode::Auto);
        configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 1000;  // no padding
        configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = c.mPre;
        configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = c.mPost;
        configuration.mTriggerConfiguration.mHysteresis = at;  // a new trigger each case
        Configure(configuration, kT0 + at);
        at += 1.0;
        mSimulator->Simulate(kT0 + at);
        ASSERT_EQ(mWaveforms.size(), 1U);
        EXPECT_EQ(mWaveforms[0].mSampleInterval, (SampleInterval{0, 0}));
        EXPECT_EQ(mWaveforms[0].mSampleBuffers.Size(), 0U);
    }
}

TEST_F(OscilloscopeSimulatorTest, DigitalStreamCarriesTestPatternWithoutAnalogOrTrigger)
{
    OscilloscopeConfiguration configuration;
    configuration.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
    Configure(configuration, kT0);
    mSimulator->Simulate(kT0 + 0.1);
    mSimulator->Simulate(kT0 + 0.2);

    EXPECT_TRUE(mWaveforms.empty());
    ASSERT_EQ(mDigital.size(), 2U);
    const double rate = mConstants.mScopeDigitalSampleRate;
    for (std::size_t i = 0; i < mDigital.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& m = mDigital[i];
        EXPECT_EQ(m.mChannel, 0U);
        EXPECT_EQ(m.mConfigurationId, 1U);
        EXPECT_EQ(m.mStreamStart, i == 0);
        EXPECT_FALSE(m.mStartPacketFlag);
        EXPECT_EQ(m.mSampleRate, rate);
        EXPECT_EQ(m.mStreamStartTime, kT0);
        const int64_t count = std::llround(0.1 * rate);
        // Counted from the device's time of timestamp zero.
        const int64_t first = std::llround(0.0123 * rate) + static_cast<int64_t>(i) * count;
        ExpectTestPattern(*m.mDigitalData, first, count);
    }
}

TEST_F(OscilloscopeSimulatorTest, FrontEndChangeRestartsDigitalStreamThresholdsDoNot)
{
    OscilloscopeConfiguration configuration;
    configuration.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
    Configure(configuration, kT0);
    mSimulator->Simulate(kT0 + 0.1);

    struct Step {
        const char* mName;
        void (*mChange)(OscilloscopeChannelConfiguration&);
        bool mRestarts;
    };
    const Step steps[] = {
        {"coupling", [](auto& ch) { ch.mAnalogSettings.mCoupling = ScopeCoupling::AcCoupling; }, true},
        {"front end", [](auto& ch) { ch.mAnalogSettings.mAfeConfig = AfeConfig_VoltageScale{-1.0, 1.0}; }, true},
        {"thresholds", [](auto& ch) { ch.mDigitalSettings.mVinHigh = 1.5; }, false},
        {"probe attenuation", [](auto& ch) { ch.mAnalogSettings.mProbeAttenuation = 10.0; }, false},
    };
    GraphTime streamStart = kT0;
    double at = 0.1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.mName);
        step.mChange(configuration.mChannelConfigurations[0]);
        Configure(configuration, kT0 + at + 0.05);
        if (step.mRestarts) {
            streamStart = kT0 + at + 0.05;
        }
        at += 0.1;
        mSimulator->Simulate(kT0 + at);
        EXPECT_EQ(mDigital.back().mStreamStart, step.mRestarts);
        EXPECT_EQ(mDigital.back().mStreamStartTime, streamStart);
    }
}

TEST_F(OscilloscopeSimulatorTest, DisablingDigitalStopsStreamEnablingStartsNewOne)
{
    OscilloscopeConfiguration configuration;
    configuration.mChannelConfigurations[1].mDigitalSettings.mEnabled = true;
    Configure(configuration, kT0);
    mSimulator->Simulate(kT0 + 0.1);
    ASSERT_EQ(mDigital.size(), 1U);

    configuration.mChannelConfigurations[1].mDigitalSettings.mEnabled = false;
    Configure(configuration, kT0 + 0.1);
    mSimulator->Simulate(kT0 + 0.2);
    EXPECT_EQ(mDigital.size(), 1U);

    configuration.mChannelConfigurations[1].mDigitalSettings.mEnabled = true;
    Configure(configuration, kT0 + 0.25);
    mSimulator->Simulate(kT0 + 0.3);
    ASSERT_EQ(mDigital.size(), 2U);
    EXPECT_TRUE(mDigital[1].mStreamStart);
    EXPECT_EQ(mDigital[1].mStreamStartTime, kT0 + 0.25);
    EXPECT_EQ(mDigital[1].mDigitalData->GetSampleCount(), std::llround(0.05 * mConstants.mScopeDigitalSampleRate));
}

TEST_F(OscilloscopeSimulatorTest, DigitalBacklogIsWorkedOffTwoSecondsPerCall)
{
    MsoDeviceConstants slow = mConstants;
    slow.mScopeDigitalSampleRate = 1e5;
    mSimulator = MakeSimulator(slow);
    OscilloscopeConfiguration configuration;
    configuration.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
    Configure(configuration, kT0);

    // Each call in slices of 0.1 s.
    mSimulator->Simulate(kT0 + 5.0);
    EXPECT_EQ(TakeDigitalSamples(10'000), 200'000);
    mSimulator->Simulate(kT0 + 5.1);
    EXPECT_EQ(TakeDigitalSamples(10'000), 200'000);
    mSimulator->Simulate(kT0 + 5.2);
    EXPECT_EQ(TakeDigitalSamples(10'000), 520'000 - 400'000);
}

TEST_F(OscilloscopeSimulatorTest, SignalRefusalsKeepTheOldSignal)
{
    SetSignal(0, "triangle.csv");
    const std::filesystem::path outside = mDir.Path().parent_path() / "outside.csv";
    struct Case {
        const char* mName;
        int mChannel;
        std::optional<std::filesystem::path> mPath;
        const char* mText;
    };
    const Case cases[] = {
        {"a file that does not load", 0, "bad.csv", "failed to load init csv"},
        {"a missing file", 0, "missing.csv", "failed to load init csv"},
        {"a relative path leaving the folder", 0, "../outside.csv", "lies outside the signal folder"},
        {"an absolute path outside", 0, outside, "lies outside the signal folder"},
        {"the folder itself", 0, ".", "lies outside the signal folder"},
        {"channel below 0", -1, "flat.csv", "simulator channel -1 is outside 0 to 3"},
        {"channel above 3", 4, "flat.csv", "simulator channel 4 is outside 0 to 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        OscilloscopeSimulatorChannelConfiguration settings{c.mPath};
        try {
            mSimulator->SetChannelSimulatorConfiguration(c.mChannel, settings);
            ADD_FAILURE() << "not refused";
        } catch (const std::exception& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.mText));
        }
    }
    // Channel 0 still triggers on the triangle.
    Configure(TriggeredConfiguration(Mode::Normal), kT0);
    Run(kT0, 1.0);
    EXPECT_EQ(mWaveforms.size(), 1U);
}

TEST_F(OscilloscopeSimulatorTest, AbsentPathRemovesTheSignal)
{
    SetSignal(0, "triangle.csv");
    SetSignal(0, nullptr);
    Configure(TriggeredConfiguration(Mode::Auto), kT0);
    Run(kT0, 1.0);
    EXPECT_TRUE(mWaveforms.empty());
}

TEST(SimulatorSignalFolderTest, PathsResolveInsideTheFolderOnly)
{
    const Testing::TempDir dir;
    std::filesystem::create_directory(dir.Path() / "signals");
    std::filesystem::create_directory(dir.Path() / "signals" / "sub");
    std::ofstream(dir.Path() / "secret.csv") << "0,0\n1,0\n";
    std::filesystem::create_symlink(dir.Path() / "secret.csv", dir.Path() / "signals" / "link.csv");
    const auto folder = dir.Path() / "signals";

    const auto inside = ResolveSimulatorSignalPath(folder, "sub/../sub/a.csv");
    ASSERT_TRUE(inside.HasValue()) << inside.Error();
    EXPECT_EQ(inside.Value(), std::filesystem::canonical(folder) / "sub" / "a.csv");
    const auto absoluteInside = ResolveSimulatorSignalPath(folder, folder / "b.csv");
    EXPECT_TRUE(absoluteInside.HasValue());

    EXPECT_FALSE(ResolveSimulatorSignalPath(folder, "link.csv").HasValue()) << "a link leading out";
    EXPECT_FALSE(ResolveSimulatorSignalPath(folder, "").HasValue());
    EXPECT_FALSE(ResolveSimulatorSignalPath(dir.Path() / "none", "a.csv").HasValue());
}

TEST(SimulatorSignalFolderTest, VariableElseBesideTheProgram)
{
    {
        const Testing::ScopedEnv env("VARNEL_MSO_SIMULATOR_SIGNALS", "/some/where");
        EXPECT_EQ(GetSimulatorSignalFolder(), std::filesystem::path("/some/where"));
    }
    const Testing::ScopedEnv env("VARNEL_MSO_SIMULATOR_SIGNALS", "");
    EXPECT_EQ(GetSimulatorSignalFolder(), std::filesystem::read_symlink("/proc/self/exe").parent_path() / "MsoSignals");
}

// The default signal the build ships: a 1 kHz sine of 1 V amplitude.
TEST(SimulatorSignalFolderTest, DefaultSignalIsOneKilohertzOneVoltSine)
{
    const Testing::ScopedEnv env("VARNEL_MSO_SIMULATOR_SIGNALS", VARNEL_MSO_SIGNALS_SOURCE_DIR);
    const auto constants = GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms);
    const auto signal = OscilloscopeSimulator::LoadSignal(constants, {std::filesystem::path("default.csv")});
    ASSERT_NE(signal, nullptr);
    const LinearTransform transform{0.001, 0.0};
    // 1e6 samples/s over 1 ms from a whole second.
    const auto samples = signal->GenerateSamples(transform, kT0, 1000, 1e6);
    const std::span<const int16_t> codes = samples->GetSamples();
    for (int i = 0; i < 1000; i += 50) {
        EXPECT_NEAR(codes[static_cast<std::size_t>(i)] * 0.001, std::sin(6.283185307179586 * i / 1000.0), 0.003) << i;
    }
}

// A long window comes as chunks of one waveform, at most 500,000 samples
// each, with the clock, every chunk to every channel at once: the chunks
// join exactly around the trigger at -pre, and their codes are those of one
// long waveform.
TEST_F(OscilloscopeSimulatorTest, ALongWindowComesInChunksJoinedExactly)
{
    SetSignal(0, "triangle.csv");
    SetSignal(2, "triangle.csv");
    auto configuration = TriggeredConfiguration(Mode::OneShot);
    configuration.mChannelConfigurations[2].mAnalogSettings.mEnabled = true;
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 64;  // 25,000,000 samples/s
    // Whole steps of the window's 256 samples.
    constexpr int64_t kPre = -7'500'032;  // 0.3 s
    constexpr int64_t kPost = 20'000'000;  // 0.8 s
    configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = kPre;
    configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = kPost;
    Configure(configuration, kT0);
    // The triangle rises through 0.5 V at 1.125 s, the first crossing 0.3 s
    // after the configuration. The window comes with the clock: in the
    // trigger's step the chunks of its 0.375 s up to the step, then those
    // the clock reaches, the last at 1.925 s.
    Run(kT0, 1.2);
    ASSERT_EQ(mWaveformBatches, (std::vector<std::size_t>(18, 2))) << "9,375,032 samples by the trigger's step";
    mSimulator->Simulate(kT0 + 1.3);
    ASSERT_EQ(mWaveformBatches, (std::vector<std::size_t>(23, 2)));
    Run(kT0 + 1.3, 0.7);
    ASSERT_EQ(mWaveformBatches, (std::vector<std::size_t>(56, 2)));

    constexpr int64_t kCount = kPost - kPre;
    const auto most = MsoConstants::SimulatedWindowChunkSamples;
    for (const uint8_t channel : {0, 2}) {
        SCOPED_TRACE(static_cast<int>(channel));
        std::vector<Graph::RawWaveformData> chunks;
        for (const auto& waveform : mWaveforms) {
            if (waveform.mChannelIndex == channel) {
                chunks.push_back(waveform);
            }
        }
        ASSERT_EQ(chunks.size(), 56U);
        for (std::size_t c = 0; c < chunks.size(); ++c) {
            const auto& chunk = chunks[c];
            EXPECT_EQ(chunk.mWaveformId, chunks[0].mWaveformId);
            EXPECT_EQ(chunk.mWaveformChunkIndex, c);
            EXPECT_EQ(chunk.mTotalChunksInWaveform, 56U);
            EXPECT_EQ(chunk.mTriggerSample, -kPre);
            EXPECT_EQ(chunk.mSamplingConfiguration, chunks[0].mSamplingConfiguration);
            EXPECT_EQ(chunk.mSampleInterval,
                      (SampleInterval{static_cast<int64_t>(c) * most, std::min(kCount, static_cast<int64_t>(c + 1) * most)}));
            EXPECT_EQ(chunk.mSampleBuffers.Size(), 2 * static_cast<uint64_t>(chunk.mSampleInterval.Length()));
            if (c > 0) {
                EXPECT_EQ(chunk.GetGraphInterval().mBegin, chunks[c - 1].GetGraphInterval().mEnd);
            }
        }
        // The trigger lies 0.3 s after the window's start, on the rise.
        EXPECT_NEAR(TriggerTime(chunks[0]) - chunks[0].GetGraphInterval().mBegin, -kPre / 25e6, 1e-9);
        EXPECT_NEAR(chunks.back().GetGraphInterval().mEnd - TriggerTime(chunks[0]), kPost / 25e6, 1e-9);
        // The chunks' codes are those of one long waveform.
        std::vector<int16_t> joined;
        for (const auto& chunk : chunks) {
            const std::size_t at = joined.size();
            joined.resize(at + static_cast<std::size_t>(chunk.mSampleInterval.Length()));
            chunk.mSampleBuffers.Copy(joined.data() + at, 0, chunk.mSampleBuffers.Size());
        }
        SimulatorSignalCsvRepeating signal(mConstants);
        ASSERT_TRUE(signal.LoadFile(mDir.Path() / "triangle.csv"));
        const auto whole = signal.GenerateGridCodes(chunks[0].mTransform, chunks[0].GetGraphInterval().mBegin, 0,
                                                    kCount, 25e6);
        ASSERT_EQ(whole->size(), joined.size());
        EXPECT_EQ(std::memcmp(whole->data(), joined.data(), joined.size() * sizeof(int16_t)), 0);
    }
}

// A trigger window comes with the clock, as free-running waveforms do: no
// chunk reaches past the time of the step that hands it out, each step
// hands out the chunks that have ended by its time (the pre-trigger ones at
// once), so the window ends post samples after its trigger by the clock; a
// stop inside the window ends it, and every stream, at the stop. Analog 0
// alone and analog 0 to 3 with scope digital 0 to 3, from 25 MHz down to
// 100 kHz.
TEST_F(OscilloscopeSimulatorTest, AWindowComesWithTheClockAndNeverPassesIt)
{
    for (int channel = 0; channel < 4; ++channel) {
        SetSignal(channel, "triangle.csv");
    }
    const struct {
        const char* mName;
        uint32_t mRatio;
        double mRate;
        double mPre;   // s
        double mPost;  // s
        bool mFourWithDigital;
        std::optional<double> mStopAfterTrigger;  // s
    } cases[] = {
        {"analog 0 alone at 25 MHz, pre 0.01 s, post 2 s", 64, 25e6, 0.01, 2.0, false, std::nullopt},
        {"analog 0 alone at 1 MHz, post 5 s", 1600, 1e6, 0.01, 5.0, false, std::nullopt},
        {"analog and digital 0 to 3 at 6.25 MHz, post 8 s, stopped 0.5 s after the trigger", 256, 6.25e6, 0.01,
         8.0, true, 0.5},
        {"analog 0 alone at 100 kHz, pre 0.1 s, stopped 0.33 s after the trigger", 16000, 1e5, 0.1, 1.0, false,
         0.33},
    };
    GraphTime at = kT0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        auto configuration = TriggeredConfiguration(Mode::OneShot);
        for (std::size_t k = 0; k < 4; ++k) {
            configuration.mChannelConfigurations[k].mAnalogSettings.mEnabled = k == 0 || c.mFourWithDigital;
            configuration.mChannelConfigurations[k].mDigitalSettings.mEnabled = c.mFourWithDigital;
        }
        configuration.mAnalogSamplingConfiguration.mDownsampleRatio = c.mRatio;
        configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = -std::llround(c.mPre * c.mRate);
        configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = std::llround(c.mPost * c.mRate);
        Configure(configuration, at);
        mWaveforms.clear();
        mDigital.clear();
        // The triangle rises through 0.5 V at 0.125 s; the window's bounds
        // are whole steps of 256 samples.
        const GraphTime trigger = at + 0.125;
        const std::optional<GraphTime> stop =
            c.mStopAfterTrigger ? std::optional<GraphTime>(trigger + *c.mStopAfterTrigger) : std::nullopt;
        const auto complete = [&] {
            return !mWaveforms.empty() &&
                   mWaveforms.back().mWaveformChunkIndex + 1 == mWaveforms.back().mTotalChunksInWaveform;
        };
        GraphTime step = at;
        while (!complete() && step - trigger < c.mPost + 1.0 && !(stop && *stop < step + 0.1)) {
            step += 0.1;
            const std::size_t before = mWaveforms.size();
            mSimulator->Simulate(step);
            for (std::size_t i = before; i < mWaveforms.size(); ++i) {
                ASSERT_LE(mWaveforms[i].GetGraphInterval().mEnd - step, 1e-9)
                    << "chunk " << mWaveforms[i].mWaveformChunkIndex << " passes the step at " << (step - at)
                    << " s";
            }
            if (trigger < step && !complete()) {
                // Behind the clock by less than a chunk (0.1 s at most).
                const GraphTime reached = mWaveforms.empty() ? trigger - c.mPre
                                                             : mWaveforms.back().GetGraphInterval().mEnd;
                EXPECT_LT(step - reached, 0.1 + 1e-9) << "at " << (step - at) << " s";
            }
        }
        ASSERT_FALSE(mWaveforms.empty());
        const std::size_t channels = c.mFourWithDigital ? 4 : 1;
        EXPECT_NEAR(TriggerTime(mWaveforms[0]) - trigger, 0.0, 1e-6);
        if (!stop) {
            // The whole window, in the first step at or after its end: post
            // after the trigger by the clock.
            ASSERT_TRUE(complete());
            const GraphTime windowEnd = mWaveforms.back().GetGraphInterval().mEnd;
            EXPECT_NEAR(windowEnd - trigger, c.mPost, 256 / c.mRate);
            EXPECT_GE(step - windowEnd, -1e-9);
            EXPECT_LT(step - windowEnd, 0.1 + 1e-9);
        } else {
            const GraphTime last = *stop;
            ASSERT_FALSE(complete());
            const std::optional<GraphTime> end = LastStep(last);
            mSimulator->Simulate(last + 1.0);
            ASSERT_TRUE(end.has_value());
            // Up to the sample whose period holds the stop, on every channel.
            EXPECT_NEAR(*end - last, 0.0, 1.0 / c.mRate);
            for (std::size_t k = mWaveforms.size() - channels; k < mWaveforms.size(); ++k) {
                EXPECT_EQ(mWaveforms[k].GetGraphInterval().mEnd, mWaveforms.back().GetGraphInterval().mEnd);
            }
            EXPECT_GE(mWaveforms.back().GetGraphInterval().mEnd - last, -1e-9);
            EXPECT_LE(mWaveforms.back().GetGraphInterval().mEnd - last, 1.0 / c.mRate + 1e-9);
            if (c.mFourWithDigital) {
                // Every digital stream ends at the stop as well.
                EXPECT_NEAR(static_cast<double>(TakeDigitalSamples()),
                            4.0 * (last - at) * mConstants.mScopeDigitalSampleRate, 4.0);
            }
        }
        Configure(OscilloscopeConfiguration{}, step + 0.05);
        at += std::ceil(c.mPost) + 2.0;
    }
}

// A window that lags the clock (the step after its trigger's comes 3.8 s
// late) catches up two seconds a step, as the digital streams beside it do:
// analog 0 at 12.5 MHz with scope digital 0, 3 s after the trigger.
TEST_F(OscilloscopeSimulatorTest, ALaggingWindowCatchesUpAsTheDigitalStreamsDo)
{
    SetSignal(0, "triangle.csv");
    auto configuration = TriggeredConfiguration(Mode::OneShot);
    configuration.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 128;  // 12,500,000 samples/s
    configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = -125'000;  // 0.01 s
    configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = 37'500'000;  // 3 s
    Configure(configuration, kT0);
    Run(kT0, 0.2);
    ASSERT_FALSE(mWaveforms.empty()) << "the triangle rises through 0.5 V at 0.125 s";
    int64_t digital = TakeDigitalSamples();
    ASSERT_EQ(digital, DigitalSamples(0.2));
    const GraphTime before = mWaveforms.back().GetGraphInterval().mEnd;
    mSimulator->Simulate(kT0 + 4.0);
    digital += TakeDigitalSamples();
    EXPECT_EQ(digital, DigitalSamples(2.2));
    const GraphTime analog = mWaveforms.back().GetGraphInterval().mEnd;
    EXPECT_NEAR(analog - before, 2.0, 0.04) << "two seconds in whole chunks of 0.04 s";
    EXPECT_LE(analog - kT0, 2.2);
    // The next step hands out the rest of the window, up to 3 s after the
    // trigger.
    mSimulator->Simulate(kT0 + 4.1);
    EXPECT_EQ(mWaveforms.back().mWaveformChunkIndex + 1, mWaveforms.back().mTotalChunksInWaveform);
    EXPECT_NEAR(mWaveforms.back().GetGraphInterval().mEnd - TriggerTime(mWaveforms.back()), 3.0, 256 / 12.5e6);
}

// Windows that begin after their trigger (0.1 s after it, 0.1 s long, at
// 200,000 samples/s) on auto triggers: a trigger that comes while the window
// before is still coming with the clock is dropped where its window would
// overlap that one, and otherwise its window follows it, each whole in the
// step its end has come by.
TEST_F(OscilloscopeSimulatorTest, AWindowAfterOneStillComingFollowsIt)
{
    SetSignal(0, "flat.csv");
    auto configuration = TriggeredConfiguration(Mode::Auto);
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 8000;
    configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = 20'000;
    configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = 40'000;
    Configure(configuration, kT0);
    std::vector<std::pair<double, double>> handedOut;  // (step, window start), s after kT0
    for (int i = 1; i <= 10; ++i) {
        const std::size_t before = mWaveforms.size();
        mSimulator->Simulate(kT0 + 0.1 * i);
        for (std::size_t k = before; k < mWaveforms.size(); ++k) {
            ASSERT_LE(mWaveforms[k].GetGraphInterval().mEnd - (kT0 + 0.1 * i), 1e-9);
            handedOut.emplace_back(0.1 * i, mWaveforms[k].GetGraphInterval().mBegin - kT0);
        }
    }
    // The first auto trigger lies 1000 samples at 1.6 GHz after the
    // configuration; the one of the second step (at 0.1 s) would overlap
    // its window; every later one's window follows the one before.
    const double timeout = 1000 / 1.6e9;
    ASSERT_EQ(handedOut.size(), 8U);
    EXPECT_NEAR(handedOut[0].first, 0.3, 1e-9);
    EXPECT_NEAR(handedOut[0].second, 0.1 + timeout, 1e-9);
    EXPECT_EQ(mWaveforms[0].mWaveformId, 0U);
    for (std::size_t k = 1; k < handedOut.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(handedOut[k].first, 0.3 + 0.1 * static_cast<double>(k), 1e-9);
        EXPECT_NEAR(handedOut[k].second, 0.2 + 0.1 * static_cast<double>(k), 1e-9);
        EXPECT_EQ(mWaveforms[k].mWaveformId, k + 1);
        EXPECT_EQ(mWaveforms[k].mSampleInterval, (SampleInterval{0, 20'000}));
    }
}

// A step hands out each free-running waveform to every channel in one batch,
// and gives way after a waveform to a thread that waits for the simulator:
// a stop in the middle of a two-second catch-up waits for one waveform, not
// for the catch-up, and the rest comes with the next step.
TEST_F(OscilloscopeSimulatorTest, AStepHandsOutEveryChannelAtOnceAndGivesWayToAHold)
{
    for (int channel = 0; channel < 4; ++channel) {
        SetSignal(channel, "triangle.csv");
    }
    auto configuration = TriggeredConfiguration(Mode::Continuous);
    for (auto& channel : configuration.mChannelConfigurations) {
        channel.mAnalogSettings.mEnabled = true;
    }
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 64;  // 25,000,000 samples/s
    std::thread holder;
    std::atomic<bool> held{false};
    std::unique_ptr<OscilloscopeSimulator> simulator;
    simulator = std::make_unique<OscilloscopeSimulator>(
        mConstants, mTimestampZero,
        [&](std::shared_ptr<Graph::VectorRawWaveformData> data) {
            mWaveformBatches.push_back(data->mWaveforms.size());
            mWaveforms.insert(mWaveforms.end(), data->mWaveforms.begin(), data->mWaveforms.end());
            if (mWaveformBatches.size() == 2) {
                holder = std::thread([&] {
                    const auto lock = simulator->Hold();
                    held = true;
                });
                ASSERT_TRUE(Testing::WaitUntil([&] { return simulator->IsAwaited(); }));
            }
        },
        [](std::shared_ptr<Graph::VectorMsoDigitalMessage>) {});
    for (int channel = 0; channel < 4; ++channel) {
        OscilloscopeSimulatorChannelConfiguration settings;
        settings.mCsvPath = "triangle.csv";
        simulator->SetChannelSimulatorConfiguration(channel, settings);
    }
    Configure(configuration, kT0, simulator.get());
    simulator->Simulate(kT0 + 5.0);
    holder.join();
    EXPECT_TRUE(held);
    ASSERT_EQ(mWaveformBatches, (std::vector<std::size_t>{4, 4})) << "the step gave way after its second waveform";
    for (std::size_t k = 0; k < mWaveforms.size(); ++k) {
        EXPECT_EQ(mWaveforms[k].mChannelIndex, k % 4);
        EXPECT_EQ(mWaveforms[k].mWaveformId, mWaveforms[k - k % 4].mWaveformId);
        EXPECT_EQ(mWaveforms[k].GetGraphInterval().mEnd, mWaveforms[k - k % 4].GetGraphInterval().mEnd);
    }

    // The next step goes on where this one stopped, two seconds at most, in
    // waveforms of 500,000 samples (0.02 s).
    simulator->Simulate(kT0 + 5.1);
    ASSERT_EQ(mWaveformBatches.size(), 102U);
    EXPECT_EQ(mWaveforms.back().GetGraphInterval().mEnd, mWaveforms[4 * 101].GetGraphInterval().mEnd);
    EXPECT_NEAR(mWaveforms.back().GetGraphInterval().mEnd - kT0, 2.04, 1e-6);
}

// A hold announced while a step runs (a stop that waits for the probes'
// holds first) makes the step give way at its next waveform, as a thread
// waiting in Hold does; once the notice goes, the next step goes on.
TEST_F(OscilloscopeSimulatorTest, AStepGivesWayToAnAnnouncedHold)
{
    SetSignal(0, "triangle.csv");
    auto configuration = TriggeredConfiguration(Mode::Continuous);
    configuration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 64;  // 25,000,000 samples/s
    std::optional<SteppedSimulationMutex::Notice> notice;
    std::unique_ptr<OscilloscopeSimulator> simulator;
    simulator = std::make_unique<OscilloscopeSimulator>(
        mConstants, mTimestampZero,
        [&](std::shared_ptr<Graph::VectorRawWaveformData> data) {
            mWaveformBatches.push_back(data->mWaveforms.size());
            if (mWaveformBatches.size() == 2) {
                notice.emplace(simulator->AnnounceHold());
            }
        },
        [](std::shared_ptr<Graph::VectorMsoDigitalMessage>) {});
    OscilloscopeSimulatorChannelConfiguration settings;
    settings.mCsvPath = "triangle.csv";
    simulator->SetChannelSimulatorConfiguration(0, settings);
    Configure(configuration, kT0, simulator.get());
    simulator->Simulate(kT0 + 5.0);
    EXPECT_TRUE(simulator->IsAwaited());
    EXPECT_EQ(mWaveformBatches.size(), 2U) << "the step gave way after its second waveform";
    notice.reset();
    EXPECT_FALSE(simulator->IsAwaited());
    simulator->Simulate(kT0 + 5.1);
    EXPECT_GT(mWaveformBatches.size(), 2U) << "the next step goes on";
}

// A step that left a backlog behind (here its two seconds' bound) has moved
// the simulation's time past a stop that comes later in wall time but
// names an earlier end (a timed capture's): the last step still hands out
// every stream up to that end.
TEST_F(OscilloscopeSimulatorTest, ALastStepHandsOutTheBacklogUpToAnEarlierEnd)
{
    SetSignal(0, "triangle.csv");
    auto configuration = TriggeredConfiguration(Mode::Continuous);
    configuration.mChannelConfigurations[1].mDigitalSettings.mEnabled = true;
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 1600;  // 1 MHz
    Configure(configuration, kT0);
    mSimulator->Simulate(kT0 + 5.0);
    ASSERT_FALSE(mWaveforms.empty());
    ASSERT_NEAR(mWaveforms.back().GetGraphInterval().mEnd - kT0, 2.0, 1e-6);

    const std::optional<GraphTime> end = LastStep(kT0 + 2.5);
    ASSERT_TRUE(end.has_value());
    EXPECT_NEAR(*end - kT0, 2.5, 1e-6);
    EXPECT_NEAR(mWaveforms.back().GetGraphInterval().mEnd - kT0, 2.5, 1e-6);
    // The digital stream reached its two seconds' bound in the first step
    // (at its rate of 1.6 GHz) and goes on to the end as well.
    int64_t digital = 0;
    for (const auto& message : mDigital) {
        digital += message.mDigitalData->GetSampleCount();
    }
    EXPECT_NEAR(static_cast<double>(digital) / mConstants.mScopeDigitalSampleRate, 2.5, 1e-6);
}

// A simulation that cannot keep the clock: its last step starts no slice
// that would end after its time (a clock that moves 0.1 s at every look),
// leaves every channel at the same end, and reports that end, far before
// the stop.
TEST_F(OscilloscopeSimulatorTest, ALaggingLastStepEndsWithinItsTimeAndReportsItsEnd)
{
    for (int channel = 0; channel < 4; ++channel) {
        SetSignal(channel, "triangle.csv");
    }
    auto configuration = TriggeredConfiguration(Mode::Continuous);
    for (auto& channel : configuration.mChannelConfigurations) {
        channel.mAnalogSettings.mEnabled = true;
    }
    configuration.mChannelConfigurations[1].mDigitalSettings.mEnabled = true;
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 64;
    Configure(configuration, kT0);
    auto clock = std::chrono::steady_clock::time_point{};
    mSimulator->SetSteadyClock([&clock] { return clock += std::chrono::milliseconds(100); });

    const std::optional<GraphTime> end = LastStep(kT0 + 30.0, std::chrono::milliseconds(250));
    // Every look takes 0.1 s of the 0.25 s: after the first waveform of
    // 50,000 samples (a tenth of a periodic step's) a second would end after
    // the time, so the step ends within it.
    EXPECT_EQ(mWaveformBatches, (std::vector<std::size_t>{4}));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, mWaveforms.back().GetGraphInterval().mEnd) << "the analog lags most";
    EXPECT_NEAR(*end - kT0, 0.002, 1e-6);
    // Nothing more until the next configuration.
    mSimulator->Simulate(kT0 + 31.0);
    EXPECT_EQ(mWaveformBatches.size(), 1U);
    for (const Graph::RawWaveformData& waveform : mWaveforms) {
        EXPECT_LE(waveform.GetGraphInterval().mEnd, *end);
    }
    // The digital stream goes with the waveform, in its slice: it ends
    // there too, rather than a second on after the step's time was up.
    ASSERT_EQ(mDigital.size(), 1U);
    EXPECT_EQ(mDigital[0].mDigitalData->GetSampleCount(), DigitalSamples(0.002));
}

// The scope's digital streams, alone and beside free-running analog at
// 1 MHz, with a two-second backlog: a step hands them out in slices (0.1 s
// alone; beside a waveform, in pieces of 0.01 s up to its end, the waveform
// after them), each every digital channel's up to one time, and gives way
// to a hold between two. A lagging last step (a clock that moves 0.1 s at
// every look, 0.25 s for the step) then starts one slice of a tenth as long
// only, where it handed out a second of every stream at once: the digital
// streams alone, or the waveform up to where the digital ones had reached
// (the step gave way inside the waveform's slice, which the last step cuts
// to 0.01 s).
TEST_F(OscilloscopeSimulatorTest, AScopeDigitalStepGivesWayToAHoldAndEndsWithinTheLastStepsTime)
{
    using Batch = std::pair<char, double>;  // kind, end of every channel in it (s after kT0)
    const struct {
        const char* mName;
        bool mAnalog;
        std::vector<Batch> mPeriodic;
        std::vector<Batch> mLast;
        double mEnd;
    } cases[] = {
        {"digital channels alone", false, {{'d', 0.1}, {'d', 0.2}}, {{'d', 0.21}}, 0.21},
        {"beside analog at 1 MHz", true, {{'d', 0.01}, {'d', 0.02}}, {{'a', 0.01}}, 0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        std::thread holder;
        std::atomic<bool> held{false};
        // Each batch of either kind as {kind, end of every channel in it}.
        std::vector<std::pair<char, std::vector<GraphTime>>> batches;
        std::map<uint64_t, int64_t> digitalSamples;
        std::unique_ptr<OscilloscopeSimulator> simulator;
        const double digitalRate = mConstants.mScopeDigitalSampleRate;
        simulator = std::make_unique<OscilloscopeSimulator>(
            mConstants, mTimestampZero,
            [&](std::shared_ptr<Graph::VectorRawWaveformData> data) {
                std::vector<GraphTime> ends;
                for (const auto& waveform : data->mWaveforms) {
                    ends.push_back(waveform.GetGraphInterval().mEnd);
                }
                batches.emplace_back('a', ends);
            },
            [&](std::shared_ptr<Graph::VectorMsoDigitalMessage> data) {
                std::vector<GraphTime> ends;
                for (const auto& message : data->mMessages) {
                    digitalSamples[message.mChannel] += message.mDigitalData->GetSampleCount();
                    ends.push_back(message.mStreamStartTime +
                                   static_cast<double>(digitalSamples[message.mChannel]) / digitalRate);
                }
                batches.emplace_back('d', ends);
                if (std::count_if(batches.begin(), batches.end(), [](const auto& b) { return b.first == 'd'; }) == 2) {
                    holder = std::thread([&] {
                        const auto lock = simulator->Hold();
                        held = true;
                    });
                    ASSERT_TRUE(Testing::WaitUntil([&] { return simulator->IsAwaited(); }));
                }
            });
        OscilloscopeConfiguration configuration = TriggeredConfiguration(Mode::Continuous);
        for (std::size_t k = 0; k < 4; ++k) {
            configuration.mChannelConfigurations[k].mAnalogSettings.mEnabled = c.mAnalog;
            configuration.mChannelConfigurations[k].mDigitalSettings.mEnabled = true;
            OscilloscopeSimulatorChannelConfiguration settings;
            settings.mCsvPath = "triangle.csv";
            simulator->SetChannelSimulatorConfiguration(static_cast<int>(k), settings);
        }
        configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 1600;
        Configure(configuration, kT0, simulator.get());
        // The periodic step's slices then take 0.1 s each, as the last
        // step's looks do.
        auto clock = std::chrono::steady_clock::time_point{};
        simulator->SetSteadyClock([&clock] { return clock += std::chrono::milliseconds(100); });

        simulator->Simulate(kT0 + 5.0);
        holder.join();
        EXPECT_TRUE(held);
        // Every batch holds all four channels at one end.
        const auto expectBatches = [&](const std::vector<Batch>& expected) {
            ASSERT_EQ(batches.size(), expected.size());
            for (std::size_t i = 0; i < batches.size(); ++i) {
                SCOPED_TRACE(i);
                const auto& [kind, ends] = batches[i];
                EXPECT_EQ(kind, expected[i].first);
                ASSERT_EQ(ends.size(), 4U);
                for (const GraphTime end : ends) {
                    EXPECT_NEAR(end - kT0, expected[i].second, 1e-6);
                }
            }
        };
        expectBatches(c.mPeriodic);
        batches.clear();

        const std::optional<GraphTime> end = [&] {
            const auto lock = simulator->Hold();
            return simulator->SimulateLastStep(kT0 + 5.0, std::chrono::milliseconds(250), lock);
        }();
        expectBatches(c.mLast);
        ASSERT_TRUE(end.has_value());
        EXPECT_NEAR(*end - kT0, c.mEnd, 1e-6) << "every stream ends where the slowest did";
    }
}

// A step that gives way inside its digital slices (a stop comes) has placed
// the trigger of its span first: the stop's last step hands out the window
// around it, where the span would otherwise never have been searched.
TEST_F(OscilloscopeSimulatorTest, AStepThatGivesWayKeepsTheTriggerOfItsSpan)
{
    std::thread stopper;
    std::vector<Graph::RawWaveformData> waveforms;
    int digitalBatches = 0;
    std::unique_ptr<OscilloscopeSimulator> simulator;
    simulator = std::make_unique<OscilloscopeSimulator>(
        mConstants, mTimestampZero,
        [&](std::shared_ptr<Graph::VectorRawWaveformData> data) {
            waveforms.insert(waveforms.end(), data->mWaveforms.begin(), data->mWaveforms.end());
        },
        [&](std::shared_ptr<Graph::VectorMsoDigitalMessage>) {
            if (++digitalBatches == 1) {
                stopper = std::thread([&] {
                    const auto held = simulator->Hold();
                    (void)simulator->SimulateLastStep(kT0 + 0.3, std::chrono::seconds(30), held);
                });
                ASSERT_TRUE(Testing::WaitUntil([&] { return simulator->IsAwaited(); }));
            }
        });
    OscilloscopeSimulatorChannelConfiguration settings;
    settings.mCsvPath = "triangle.csv";
    simulator->SetChannelSimulatorConfiguration(0, settings);
    auto configuration = TriggeredConfiguration(Mode::OneShot);
    configuration.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 1600;  // 1 MHz
    configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = -10'000;
    configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = 1'000'000;  // eleven chunks
    Configure(configuration, kT0, simulator.get());
    // Three digital slices are due; the step gives way after the first.
    simulator->Simulate(kT0 + 0.3);
    stopper.join();
    EXPECT_EQ(digitalBatches, 1 + 20) << "the last step's slices of 0.01 s up to the stop";
    ASSERT_FALSE(waveforms.empty());
    // The triangle rises through 0.5 V at 0.125 s; the window reaches the
    // stop, 0.175 s past it, in the eleven chunks it has.
    EXPECT_NEAR(TriggerTime(waveforms.front()) - kT0, 0.125, 1e-6);
    EXPECT_EQ(waveforms.size(), 11U);
    EXPECT_NEAR(waveforms.back().GetGraphInterval().mEnd - kT0, 0.3, 1e-6);
}

// A stop just after a window's trigger or just after its end, with scope
// digital channels beside the window: the last step first brings the
// window to where the digital streams are (the last periodic step, before
// the trigger or the end) and then to the stop, and the chunks the window
// has left cover both parts. Every channel ends at the stop, or the window
// whole, and its trigger with it; no lag is logged.
TEST_F(OscilloscopeSimulatorTest, AStopJustAfterATriggerOrAWindowsEndKeepsTheWindowBesideScopeDigital)
{
    SetSignal(0, "triangle.csv");
    SetSignal(1, "triangle.csv");
    const struct {
        const char* mName;
        uint32_t mRatio;
        double mRate;
        double mPre;    // s
        double mPost;   // s
        bool mTwoAnalog;
        double mStop;   // s after the trigger
        uint32_t mChunks;
    } cases[] = {
        {"1 MHz, pre 0.3 s, post 1 s, 5 ms after the trigger", 1600, 1e6, 0.3, 1.0, false, 0.005, 13},
        {"1 MHz, pre 0.3 s, post 1 s, 40 ms after the trigger", 1600, 1e6, 0.3, 1.0, false, 0.04, 13},
        {"6.25 MHz, pre 0.1 s, post 0.5 s, 5 ms before the window's end", 256, 6.25e6, 0.1, 0.5, true, 0.495, 8},
        {"6.25 MHz, pre 0.1 s, post 0.5 s, 4 ms after the window's end", 256, 6.25e6, 0.1, 0.5, true, 0.504, 8},
        {"6.25 MHz, pre 0.1 s, post 0.5 s, 60 ms after the window's end", 256, 6.25e6, 0.1, 0.5, true, 0.56, 8},
    };
    GraphTime at = kT0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        auto configuration = TriggeredConfiguration(Mode::OneShot);
        configuration.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
        configuration.mChannelConfigurations[1].mAnalogSettings.mEnabled = c.mTwoAnalog;
        configuration.mAnalogSamplingConfiguration.mDownsampleRatio = c.mRatio;
        configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = -std::llround(c.mPre * c.mRate);
        configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = std::llround(c.mPost * c.mRate);
        // Armed 0.025 s before the triangle rises through 0.5 V, 1.125 s
        // into the second; the periodic steps come every 0.1 s from the
        // configuration, the stop before the next one.
        const GraphTime configured = at + 1.1 - c.mPre;
        const GraphTime trigger = at + 1.125;
        const GraphTime stop = trigger + c.mStop;
        Configure(configuration, configured);
        mWaveforms.clear();
        mDigital.clear();
        Testing::LogCapture log;
        GraphTime step = configured + 0.1;
        for (; step < stop; step += 0.1) {
            mSimulator->Simulate(step);
        }
        const std::optional<GraphTime> end = LastStep(stop);
        mSimulator->Simulate(step + 1.0);

        ASSERT_TRUE(end.has_value());
        EXPECT_NEAR(*end - stop, 0.0, 1.0 / c.mRate);
        const std::size_t channels = c.mTwoAnalog ? 2 : 1;
        for (std::size_t channel = 0; channel < channels; ++channel) {
            SCOPED_TRACE(channel);
            std::vector<Graph::RawWaveformData> chunks;
            std::copy_if(mWaveforms.begin(), mWaveforms.end(), std::back_inserter(chunks),
                         [&](const auto& waveform) { return waveform.mChannelIndex == channel; });
            ASSERT_FALSE(chunks.empty());
            EXPECT_NEAR(TriggerTime(chunks[0]) - trigger, 0.0, 1e-6);
            EXPECT_NEAR(chunks[0].GetGraphInterval().mBegin - (trigger - c.mPre), 0.0, 1e-9);
            // One chunk an index, joined exactly, none past the chunks the
            // window has, the last at the stop or the window's end.
            for (std::size_t k = 0; k < chunks.size(); ++k) {
                EXPECT_EQ(chunks[k].mWaveformChunkIndex, k);
                EXPECT_EQ(chunks[k].mTotalChunksInWaveform, c.mChunks);
                if (k > 0) {
                    EXPECT_EQ(chunks[k].mSampleInterval.mBegin, chunks[k - 1].mSampleInterval.mEnd);
                }
            }
            EXPECT_LE(chunks.size(), c.mChunks);
            const GraphTime reached = chunks.back().GetGraphInterval().mEnd;
            if (stop < trigger + c.mPost) {
                // To the sample whose period holds the stop.
                EXPECT_GE(reached - stop, -1e-9);
                EXPECT_LE(reached - stop, 1.0 / c.mRate + 1e-9);
            } else {
                // Whole: post after the trigger (the window's bounds are
                // whole steps of 256 samples).
                EXPECT_EQ(chunks.size(), c.mChunks);
                EXPECT_NEAR(reached - trigger, c.mPost, 256 / c.mRate);
            }
        }
        // The digital stream to the stop.
        EXPECT_EQ(TakeDigitalSamples(), std::llround((stop - configured) * mConstants.mScopeDigitalSampleRate));
        const std::string text = log.Text();
        EXPECT_EQ(text.find("behind the clock"), std::string::npos) << text;
        Configure(OscilloscopeConfiguration{}, step + 1.0);
        mSimulator->Simulate(step + 1.0);
        at += 4.0;
    }
}

// Steps 0.5 s and 2 s apart (a machine too slow for the simulation's
// period) search the whole span since the step before: the trigger is the
// first crossing after the scope was armed, the window around it whole.
TEST_F(OscilloscopeSimulatorTest, StepsFarApartTriggerOnTheFirstCrossingAfterArming)
{
    SetSignal(0, "triangle.csv");
    GraphTime at = kT0;
    for (const double spacing : {0.5, 2.0}) {
        SCOPED_TRACE(spacing);
        auto configuration = TriggeredConfiguration(Mode::Normal);
        configuration.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
        configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 1600;  // 1 MHz
        configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = -100'000;  // 0.1 s
        configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = 300'000;  // 0.3 s
        // Armed at 0.15 s: the rise through 0.5 V at 0.125 s is too early,
        // the one at 1.125 s the first.
        Configure(configuration, at + 0.05);
        mWaveforms.clear();
        for (GraphTime step = at + 0.05 + spacing; step < at + 4.0; step += spacing) {
            mSimulator->Simulate(step);
        }
        ASSERT_FALSE(mWaveforms.empty());
        EXPECT_NEAR(TriggerTime(mWaveforms[0]) - at, 1.125, 1e-6);
        EXPECT_EQ(mWaveforms[0].mTotalChunksInWaveform, 4U);
        const auto first = std::count_if(mWaveforms.begin(), mWaveforms.end(),
                                         [&](const auto& w) { return w.mWaveformId == mWaveforms[0].mWaveformId; });
        EXPECT_EQ(first, 4);
        Configure(OscilloscopeConfiguration{}, at + 4.0);
        mSimulator->Simulate(at + 4.0);
        at += 5.0;
    }
}

// After a stop's last step the simulation stands still: a step after it
// logs no lag, where a step of a lagging simulation does.
TEST_F(OscilloscopeSimulatorTest, AStoppedSimulationLogsNoLag)
{
    SetSignal(0, "triangle.csv");
    auto configuration = TriggeredConfiguration(Mode::Continuous);
    configuration.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 1600;
    const std::string lag = "The simulated oscilloscope is behind the clock by";
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "running");
        Configure(configuration, kT0);
        Testing::LogCapture log;
        if (stopped) {
            const auto lock = mSimulator->Hold();
            (void)mSimulator->SimulateLastStep(kT0 + 0.1, std::chrono::seconds(30), lock);
        }
        mSimulator->Simulate(kT0 + 5.0);
        EXPECT_EQ(log.Text().find(lag) != std::string::npos, !stopped);
    }
}

// A capture whose whole slices took 0.5 s (a clock that moves 0.5 s at
// every look) is closed; a stop 0.03 s into the next capture still hands
// out every channel's data up to it: what a slice takes is measured in the
// capture it serves, and before the first the last step always starts one
// (a tenth of a periodic slice), also where the stop's time is all spent
// (the probe's after a slow scope).
TEST_F(OscilloscopeSimulatorTest, AnEarlyStopAfterASlowCaptureStillHandsOutItsData)
{
    for (int channel = 0; channel < 4; ++channel) {
        SetSignal(channel, "triangle.csv");
    }
    OscilloscopeConfiguration slow = TriggeredConfiguration(Mode::Continuous);
    slow.mChannelConfigurations[0].mAnalogSettings.mEnabled = false;
    for (auto& channel : slow.mChannelConfigurations) {
        channel.mDigitalSettings.mEnabled = true;
    }
    slow.mAnalogSamplingConfiguration.mDownsampleRatio = 1600;  // 1 MHz
    OscilloscopeConfiguration digitalOne = slow;
    for (auto& channel : digitalOne.mChannelConfigurations) {
        channel.mDigitalSettings.mEnabled = false;
    }
    digitalOne.mChannelConfigurations[1].mDigitalSettings.mEnabled = true;
    OscilloscopeConfiguration analogAndDigital = slow;
    for (auto& channel : analogAndDigital.mChannelConfigurations) {
        channel.mAnalogSettings.mEnabled = true;
    }
    const struct {
        const char* mName;
        const OscilloscopeConfiguration& mEarly;
        std::size_t mDigitalChannels;
        bool mAnalog;
    } cases[] = {
        {"scope digital 1 alone", digitalOne, 1, false},
        {"analog and digital 0 to 3", analogAndDigital, 4, true},
    };
    auto clock = std::chrono::steady_clock::time_point{};
    auto perLook = std::chrono::milliseconds(0);
    mSimulator->SetSteadyClock([&] { return clock += perLook; });
    GraphTime at = kT0;
    for (const auto& c : cases) {
        for (const auto budget : {std::chrono::milliseconds(400), std::chrono::milliseconds(0)}) {
            SCOPED_TRACE(::testing::Message() << c.mName << ", " << budget.count() << " ms");
            Configure(slow, at);
            perLook = std::chrono::milliseconds(500);
            mSimulator->Simulate(at + 1.5);
            perLook = std::chrono::milliseconds(0);
            ASSERT_EQ(TakeDigitalSamples(), 4 * DigitalSamples(1.5));
            Configure(OscilloscopeConfiguration{}, at + 1.6);
            mWaveforms.clear();

            Configure(c.mEarly, at + 2.0);
            const GraphTime stop = at + 2.03;
            const std::optional<GraphTime> end = LastStep(stop, budget);
            // With its time all spent, the first slice alone: a tenth of a
            // periodic one, 0.01 s of every stream.
            const double reached = budget.count() == 0 ? 0.01 : 0.03;
            ASSERT_TRUE(end.has_value());
            EXPECT_NEAR(*end - (at + 2.0 + reached), 0.0, 1e-6);
            EXPECT_EQ(TakeDigitalSamples(), static_cast<int64_t>(c.mDigitalChannels) * DigitalSamples(reached));
            if (c.mAnalog) {
                // Waveforms of 0.01 s in the last step, each to all four
                // channels.
                ASSERT_EQ(mWaveforms.size(), 4U * static_cast<std::size_t>(std::llround(reached / 0.01)));
                for (std::size_t k = mWaveforms.size() - 4; k < mWaveforms.size(); ++k) {
                    EXPECT_EQ(mWaveforms[k].GetGraphInterval().mEnd, *end);
                }
            } else {
                EXPECT_TRUE(mWaveforms.empty());
            }
            mWaveforms.clear();
            Configure(OscilloscopeConfiguration{}, at + 2.1);
            at += 10.0;
        }
    }
}

// A simulation whose slices each take 2 s of a replaced steady clock: every
// batch moves the clock on in proportion to its samples, 2 s for a whole
// periodic slice (a free-running waveform or a window's chunk of 500,000
// samples a channel, 0.1 s of the scope's digital streams). Collects what
// it hands out: the end of each analog channel and of each digital stream.
class SlowSlices {
public:
    explicit SlowSlices(const MsoDeviceConstants& constants, GraphTime timestampZero)
        : mDigitalRate(constants.mScopeDigitalSampleRate)
        , mSimulator(
              constants, timestampZero,
              [this](std::shared_ptr<Graph::VectorRawWaveformData> data) {
                  const double samples = static_cast<double>(data->mWaveforms.front().mSampleInterval.Length());
                  Charge(samples / static_cast<double>(MsoConstants::SimulatedWindowChunkSamples));
                  for (const auto& waveform : data->mWaveforms) {
                      mAnalogBegins.emplace(waveform.mChannelIndex, waveform.GetGraphInterval().mBegin);
                      mAnalogEnds[waveform.mChannelIndex] = waveform.GetGraphInterval().mEnd;
                  }
                  mWaveformCount += 1;
                  if (mWaveformCount == mHoldAtWaveform && mOnHold) {
                      mOnHold();
                  }
              },
              [this](std::shared_ptr<Graph::VectorMsoDigitalMessage> data) {
                  const double samples = static_cast<double>(data->mMessages.front().mDigitalData->GetSampleCount());
                  Charge(samples / (MsoSimulation::kScopeDigitalSliceSeconds * mDigitalRate));
                  for (const auto& message : data->mMessages) {
                      auto& [start, count] = mDigital[message.mChannel];
                      start = message.mStreamStartTime;
                      count += message.mDigitalData->GetSampleCount();
                  }
              })
    {
        mSimulator.SetSteadyClock([this] { return mClock; });
    }

    void Charge(double slices)
    {
        mClock += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
            2.0 * slices));
    }
    [[nodiscard]] GraphTime DigitalEnd(uint64_t channel) const
    {
        const auto& [start, count] = mDigital.at(channel);
        return start + static_cast<double>(count) / mDigitalRate;
    }

    // The last step up to `until` with `budget`: its end, and the steady
    // time it took.
    std::pair<std::optional<GraphTime>, std::chrono::steady_clock::duration> Stop(
        GraphTime until, std::chrono::milliseconds budget, const std::unique_lock<std::mutex>& held)
    {
        const auto began = mClock;
        const std::optional<GraphTime> end = mSimulator.SimulateLastStep(until, budget, held);
        return {end, mClock - began};
    }

    const double mDigitalRate;
    std::chrono::steady_clock::time_point mClock{};
    std::map<uint8_t, GraphTime> mAnalogBegins;
    std::map<uint8_t, GraphTime> mAnalogEnds;
    std::map<uint64_t, std::pair<GraphTime, int64_t>> mDigital;
    int mWaveformCount = 0;
    int mHoldAtWaveform = -1;
    std::function<void()> mOnHold;
    OscilloscopeSimulator mSimulator;
};

// A stop 0 to 50 ms into a capture whose slices take 2 s each (before any
// periodic step timed one): the last step cuts its first slice to a tenth
// of a periodic one, answers within its 0.4 s and ends every stream at one
// time with data in each; free-running analog 0 to 3 at 25 MHz with scope
// digital 0 to 3, and the scope digital channels alone beside a trigger
// that has not come.
TEST_F(OscilloscopeSimulatorTest, AnEarlyStopInACaptureOfSlowSlicesAnswersWithinItsTime)
{
    const auto budget = std::chrono::milliseconds(400);
    for (const bool freeRunning : {true, false}) {
        for (const double into : {0.0005, 0.05}) {
            SCOPED_TRACE(::testing::Message() << (freeRunning ? "free-running" : "digital beside a trigger") << ", "
                                              << into << " s in");
            SlowSlices slow(mConstants, mTimestampZero);
            OscilloscopeConfiguration configuration =
                TriggeredConfiguration(freeRunning ? Mode::Continuous : Mode::OneShot);
            configuration.mTriggerConfiguration.mThreshold = 5.0;  // never crossed
            for (std::size_t k = 0; k < 4; ++k) {
                configuration.mChannelConfigurations[k].mAnalogSettings.mEnabled = freeRunning;
                configuration.mChannelConfigurations[k].mDigitalSettings.mEnabled = true;
                OscilloscopeSimulatorChannelConfiguration settings;
                settings.mCsvPath = "triangle.csv";
                slow.mSimulator.SetChannelSimulatorConfiguration(static_cast<int>(k), settings);
            }
            configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 64;  // 25 MHz
            Configure(configuration, kT0, &slow.mSimulator);
            const auto [end, took] = [&] {
                const auto held = slow.mSimulator.Hold();
                return slow.Stop(kT0 + into, budget, held);
            }();
            EXPECT_LE(took, budget);
            ASSERT_TRUE(end.has_value());
            EXPECT_GT(*end, kT0);
            EXPECT_EQ(slow.mAnalogEnds.size(), freeRunning ? 4U : 0U);
            for (const auto& [channel, analogEnd] : slow.mAnalogEnds) {
                EXPECT_EQ(analogEnd, *end) << static_cast<int>(channel);
            }
            ASSERT_EQ(slow.mDigital.size(), 4U);
            for (const auto& [channel, stream] : slow.mDigital) {
                EXPECT_NEAR(slow.DigitalEnd(channel) - *end, 0.0, 1e-9) << channel;
            }
        }
    }
}

// A stop that comes while a periodic step hands out a long trigger window
// whose chunks take 2 s each (analog 0 and 2 at 25 MHz with scope digital 0
// to 3): the step gives way after the chunk in progress, and the last step,
// its time below one chunk, catches the window up towards the digital
// streams in chunks a tenth as long for as long as its time allows, then
// ends every stream where the window got to, logging that it ended behind
// the stop.
TEST_F(OscilloscopeSimulatorTest, AStopInsideASlowWindowChunkAnswersWithinItsTimeAndEndsEveryStreamTogether)
{
    const auto budget = std::chrono::milliseconds(400);
    SlowSlices slow(mConstants, mTimestampZero);
    auto configuration = TriggeredConfiguration(Mode::OneShot);
    configuration.mChannelConfigurations[2].mAnalogSettings.mEnabled = true;
    for (auto& channel : configuration.mChannelConfigurations) {
        channel.mDigitalSettings.mEnabled = true;
    }
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 64;  // 25,000,000 samples/s
    configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = -250'000;  // 0.01 s
    configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = 37'500'000;  // 1.5 s
    for (const int channel : {0, 2}) {
        OscilloscopeSimulatorChannelConfiguration settings;
        settings.mCsvPath = "triangle.csv";
        slow.mSimulator.SetChannelSimulatorConfiguration(channel, settings);
    }
    Configure(configuration, kT0, &slow.mSimulator);
    slow.mSimulator.Simulate(kT0 + 0.1);
    ASSERT_TRUE(slow.mAnalogEnds.empty()) << "the triangle rises through 0.5 V at 0.125 s";

    // The stop comes during the third chunk of the trigger's step.
    std::thread stopper;
    std::optional<GraphTime> end;
    std::chrono::steady_clock::duration took{};
    Testing::LogCapture log;
    slow.mHoldAtWaveform = 3;
    slow.mOnHold = [&] {
        stopper = std::thread([&] {
            const auto held = slow.mSimulator.Hold();
            std::tie(end, took) = slow.Stop(kT0 + 0.25, budget, held);
        });
        ASSERT_TRUE(Testing::WaitUntil([&] { return slow.mSimulator.IsAwaited(); }));
    };
    slow.mSimulator.Simulate(kT0 + 0.2);
    stopper.join();

    EXPECT_LE(took, budget);
    ASSERT_TRUE(end.has_value());
    // Three whole chunks of the periodic step, then one a tenth as long.
    EXPECT_EQ(slow.mWaveformCount, 4);
    ASSERT_EQ(slow.mAnalogEnds.size(), 2U);
    for (const auto& [channel, analogEnd] : slow.mAnalogEnds) {
        EXPECT_EQ(analogEnd, *end) << static_cast<int>(channel);
    }
    for (const auto& [channel, begin] : slow.mAnalogBegins) {
        EXPECT_NEAR(*end - begin, (3 * 500'000 + 50'000) / 25e6, 1e-9) << static_cast<int>(channel);
    }
    // Every digital stream holds data as far as the window at least; the
    // capture ends all of them there.
    ASSERT_EQ(slow.mDigital.size(), 4U);
    for (const auto& [channel, stream] : slow.mDigital) {
        EXPECT_GE(slow.DigitalEnd(channel), *end) << channel;
    }
    EXPECT_THAT(log.Text(), HasSubstr("last step before a stop ended behind the clock by"));
}

// A step that hands out everything due when it began but works longer than
// the clock allows (each batch it hands out taking 0.4 s of the steady
// clock) ends behind the clock by what it took: that is logged while the
// capture runs, once a configuration; a step that keeps up logs nothing.
TEST_F(OscilloscopeSimulatorTest, AStepSlowerThanTheClockLogsItsLagOnceAConfiguration)
{
    auto clock = std::chrono::steady_clock::time_point{};
    auto perBatch = std::chrono::milliseconds(0);
    OscilloscopeSimulator simulator(
        mConstants, mTimestampZero, [](std::shared_ptr<Graph::VectorRawWaveformData>) {},
        [&](std::shared_ptr<Graph::VectorMsoDigitalMessage>) { clock += perBatch; });
    simulator.SetSteadyClock([&] { return clock; });
    OscilloscopeConfiguration configuration;
    configuration.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
    const std::string lag = "The simulated oscilloscope is behind the clock by";
    GraphTime at = kT0;
    for (const auto& [batchMs, logged] : {std::pair{0, false}, std::pair{400, true}}) {
        SCOPED_TRACE(batchMs);
        perBatch = std::chrono::milliseconds(batchMs);
        Configure(configuration, at, &simulator);
        {
            Testing::LogCapture log;
            simulator.Simulate(at + 0.3);  // three slices
            const std::string text = log.Text();
            EXPECT_EQ(text.find(lag) != std::string::npos, logged) << text;
            if (logged) {
                EXPECT_THAT(text, HasSubstr(lag + " 1.200 s"));
            }
        }
        Testing::LogCapture again;
        simulator.Simulate(at + 0.6);
        EXPECT_EQ(again.Text().find(lag), std::string::npos) << "once a configuration";
        Configure(OscilloscopeConfiguration{}, at + 0.7, &simulator);
        at += 10.0;
    }
}

} // namespace
} // namespace Varnel
