#include "mso_device/simulation/sim_signal/simulator_signal.h"
#include "mso_device/simulation/sim_signal/code_buffer_pool.h"
#include "mso_device/simulation/sim_signal/simulator_signal_csv_repeating.h"

#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Graph::GraphInterval;
using Graph::GraphTime;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Codes -2048 to 2047.
MsoDeviceConstants Constants()
{
    return GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_4ch_100Mhz_12b_1000Ms);
}

// One millivolt per code.
constexpr LinearTransform kMillivolts{0.001, 0.0};

// The triangle of the file format's example: 0 V at 0 s, 1 V at 0.25 s, 0 V
// from 0.5 s to 1 s.
constexpr const char* kTriangle = "0,0\n0.25,1\n0.5,0\n1,0\n";

GraphTime Seconds(double seconds)
{
    return GraphTime(0, 0.0) + seconds;
}

std::vector<int16_t> Codes(const std::shared_ptr<Graph::AnalogData>& data)
{
    const std::span<const int16_t> codes = data->GetSamples();
    return {codes.begin(), codes.end()};
}

class SimulatorSignalTest : public ::testing::Test {
protected:
    std::filesystem::path Write(const std::string& name, const std::string& text)
    {
        const std::filesystem::path path = mDir.Path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    SimulatorSignalCsvRepeating Load(const std::string& text)
    {
        SimulatorSignalCsvRepeating signal(Constants());
        EXPECT_TRUE(signal.LoadFile(Write("signal.csv", text)));
        return signal;
    }

    Testing::TempDir mDir;
};

TEST_F(SimulatorSignalTest, RepeatsThePointsWithTheLastTimeAsPeriod)
{
    const SimulatorSignalCsvRepeating signal = Load(kTriangle);
    EXPECT_EQ(signal.Period(), 1.0);
    EXPECT_THAT(Codes(signal.GenerateSamples(kMillivolts, Seconds(0.0), 8, 4.0)),
                ElementsAre(0, 1000, 0, 0, 0, 1000, 0, 0));
    EXPECT_THAT(Codes(signal.GenerateSamples(kMillivolts, Seconds(10.25), 8, 4.0)),
                ElementsAre(1000, 0, 0, 0, 1000, 0, 0, 0));
    // Halfway up and down the ramps.
    EXPECT_THAT(Codes(signal.GenerateSamples(kMillivolts, Seconds(0.125), 4, 4.0)), ElementsAre(500, 500, 0, 0));
    EXPECT_TRUE(Codes(signal.GenerateSamples(kMillivolts, Seconds(0.0), 0, 4.0)).empty());
}

TEST_F(SimulatorSignalTest, BeforeTheFirstPointTheLastVoltageLeadsIn)
{
    const SimulatorSignalCsvRepeating signal = Load("0.5,0\n1,2\n");
    EXPECT_THAT(signal.TickTimes(), ElementsAre(0u, 549755813888u, 1099511627776u));
    EXPECT_THAT(signal.TickVoltages(), ElementsAre(2.0F, 0.0F, 2.0F));
    EXPECT_THAT(Codes(signal.GenerateSamples(kMillivolts, Seconds(0.0), 4, 4.0)), ElementsAre(2000, 1000, 0, 1000));
}

TEST_F(SimulatorSignalTest, CodesAreRoundedAwayFromZeroAndClamped)
{
    // Half a volt per code: 0.75 V is 1.5 codes.
    const LinearTransform halfVolts{0.5, 0.0};
    const SimulatorSignalCsvRepeating signal = Load("0,0.75\n0.25,-0.75\n0.5,5000\n0.75,-5000\n1,0.75\n");
    EXPECT_THAT(Codes(signal.GenerateSamples(halfVolts, Seconds(0.0), 4, 4.0)), ElementsAre(2, -2, 2047, -2048));
    // An offset transform: code = (v - 1) / 0.5, -0.5 and -3.5 here.
    EXPECT_THAT(Codes(signal.GenerateSamples(LinearTransform{0.5, 1.0}, Seconds(0.0), 2, 4.0)), ElementsAre(-1, -4));
}

// The segment search in runs must match the per-sample definition at rates
// that do not divide the period.
TEST_F(SimulatorSignalTest, SamplesFollowThePerSampleInterpolation)
{
    const SimulatorSignalCsvRepeating signal =
        Load("0.01,0.3\n0.013,-1.2\n0.0131,1.9\n0.05,0.05\n0.05,0.7\n0.09,-0.4\n0.1,0.25\n");
    const std::vector<uint64_t>& ticks = signal.TickTimes();
    const std::vector<float>& volts = signal.TickVoltages();
    const double rate = 7777.7;
    const GraphTime first = Seconds(3.21);
    const int64_t count = 5000;
    const std::vector<int16_t> codes = Codes(signal.GenerateSamples(kMillivolts, first, count, rate));
    ASSERT_EQ(codes.size(), static_cast<std::size_t>(count));

    const uint64_t period = ticks.back();
    // Sample i lies i x 2^40 / rate ticks after the first, exactly.
    const long double step = SimulatorSignalCsvRepeating::kTicksPerSecond / static_cast<long double>(rate);
    int differing = 0;
    const uint64_t t0 =
        static_cast<uint64_t>(first.Modulo(signal.Period()) * SimulatorSignalCsvRepeating::kTicksPerSecond) % period;
    for (int64_t i = 0; i < count; ++i) {
        const uint64_t t = (t0 + static_cast<uint64_t>(std::floor(static_cast<long double>(i) * step))) % period;
        std::size_t k = 0;
        while (t > ticks[k + 1]) {
            ++k;
        }
        const double seconds = static_cast<double>(t) / SimulatorSignalCsvRepeating::kTicksPerSecond;
        const double t0 = static_cast<double>(ticks[k]) / SimulatorSignalCsvRepeating::kTicksPerSecond;
        const double t1 = static_cast<double>(ticks[k + 1]) / SimulatorSignalCsvRepeating::kTicksPerSecond;
        const double voltage = t1 == t0 ? volts[k + 1]
                                        : ((seconds - t0) * volts[k + 1] + (t1 - seconds) * volts[k]) / (t1 - t0);
        const double expected = std::clamp(std::round(voltage * 1000.0), -2048.0, 2047.0);
        // The code is evaluated per segment in another order: at most a tie
        // may round the other way.
        ASSERT_NEAR(codes[static_cast<std::size_t>(i)], expected, 1.0) << "sample " << i;
        differing += codes[static_cast<std::size_t>(i)] != expected ? 1 : 0;
    }
    EXPECT_LE(differing, 5);
}

// Sample n lies n / rate after the grid's origin, to the tick however far
// it is: a steep triangle (1 V per half millisecond, 2 codes per
// microsecond) sampled at 25 MHz is where the closed form puts it after
// 0.1 s and 10 s, where a step truncated to whole ticks and summed runs 1 us
// and 100 us ahead.
TEST_F(SimulatorSignalTest, SampleTimesComeFromTheIndexExactly)
{
    const SimulatorSignalCsvRepeating signal = Load("0,0\n0.0005,-1\n0.001,0\n");
    for (const double rate : {25e6, 12.5e6, 1.6e9 / 24.0}) {
        for (const int64_t first : {int64_t{2'500'000}, int64_t{250'000'000}}) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz from sample " << first);
            const GraphTime origin = Seconds(7.0) + 0.2e-3;
            const auto codes = signal.GenerateGridCodes(kMillivolts, origin, first, 1000, rate);
            ASSERT_EQ(codes->size(), 1000U);
            for (int64_t i = 0; i < 1000; i += 37) {
                const double offset = std::fmod(0.2e-3 + static_cast<double>(first + i) / rate, 1e-3);
                const double volts = offset < 0.5e-3 ? -offset / 0.5e-3 : (offset - 1e-3) / 0.5e-3;
                ASSERT_NEAR((*codes)[static_cast<std::size_t>(i)], volts * 1000.0, 1.01) << "sample " << first + i;
            }
        }
    }
}

// A sample's code depends on its place on the grid alone: consecutive calls
// of any lengths give exactly the codes of one call over them all, at rates
// whose step is and is not a whole number of ticks, for signals whose period
// a stretch of samples crosses once or many times. The calls make their codes
// in buffers of a pool, each let go of before the next call, so later calls
// reuse the buffers of earlier ones.
TEST_F(SimulatorSignalTest, ConsecutiveGridCallsGiveTheCodesOfOneCall)
{
    std::string sine;
    for (int i = 1; i <= 200; ++i) {
        sine += std::to_string(1e-3 * i / 200) + "," + std::to_string(std::sin(6.283185307179586 * i / 200)) + "\n";
    }
    const SimulatorSignalCsvRepeating sineSignal = Load(sine);
    const SimulatorSignalCsvRepeating shortSignal = Load("0.000001,1\n0.000002,-1\n0.000003,0\n");
    const struct {
        const char* mName;
        const SimulatorSignalCsvRepeating* mSignal;
        double mRate;
    } cases[] = {
        {"1 kHz sine at 25 MHz", &sineSignal, 25e6},
        {"1 kHz sine at 1.6 GHz / 6", &sineSignal, 1.6e9 / 6.0},
        {"1 kHz sine at 1250 Hz", &sineSignal, 1250.0},
        {"3 us period at 1 MHz / 3", &shortSignal, 1e6 / 3.0},
        {"3 us period at 200 MHz", &shortSignal, 200e6},
    };
    const GraphTime origin = Seconds(1'798'431'170.0) + 0.000123456789;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        const int64_t total = 200'000;
        const auto whole = c.mSignal->GenerateGridCodes(kMillivolts, origin, 1000, total, c.mRate);
        ASSERT_EQ(whole->size(), static_cast<std::size_t>(total));
        std::vector<int16_t> joined;
        int64_t next = 1000;
        const std::shared_ptr<CodeBufferPool> pool = CodeBufferPool::Create();
        const int16_t* previous = nullptr;
        int reused = 0;
        for (const int64_t length : {1, 16383, 16384, 16384, 3, 50'000, 7777, 7000, 100'000}) {
            const int64_t count = std::min(length, 1000 + total - next);
            const auto part = c.mSignal->GenerateGridCodes(kMillivolts, origin, next, count, c.mRate, pool.get());
            reused += part->data() == previous ? 1 : 0;
            previous = part->data();
            joined.insert(joined.end(), part->begin(), part->end());
            next += count;
        }
        EXPECT_EQ(reused, 2);
        const auto rest = c.mSignal->GenerateGridCodes(kMillivolts, origin, next, 1000 + total - next, c.mRate);
        joined.insert(joined.end(), rest->begin(), rest->end());
        ASSERT_EQ(joined.size(), whole->size());
        for (std::size_t i = 0; i < joined.size(); ++i) {
            ASSERT_EQ(joined[i], (*whole)[i]) << "sample " << 1000 + i;
        }
    }
}

TEST_F(SimulatorSignalTest, ParseErrorsNameTheirLine)
{
    const struct {
        const char* name;
        std::string text;
        std::string logged;  // empty: the file loads
    } cases[] = {
        {"space before the comma", "0 ,1\n", ":0: expected comma"},
        {"letter after the second voltage", "0,1\n1,2x\n", ":1: expected EOL"},
        {"CR without LF", "0,1\r2,3\n", ":0: expected newline after CR"},
        {"CR LF line ends", "0,1\r\n1,2\r\n", ""},
        {"blank lines and spaces", "\n  0, 1\n\n 1,\t2", ""},
        {"a lone time at the end is dropped", "0,1\n1,2\n3", ""},
        {"a lone time with a line end", "0,1\n1,2\n3\n", ":2: expected comma"},
        {"text instead of a time", "abc,1\n", ":0: expected floating point time value"},
        {"comma without voltage", "0,1\n1,\n", ":1: expected floating point voltage value"},
        {"no points", "", ": no points"},
        {"only white space", " \n\n", ": no points"},
        {"last time 0", "0,1\n", ": last time is not above 0"},
        {"times going back", "0,1\n0.5,2\n0.25,0\n1,0\n", ": times are not ascending"},
        {"negative time", "-1,0\n1,0\n", ": negative time"},
        {"fewer ticks than points", "0,0\n1e-13,1\n", ": period holds fewer ticks than points"},
        {"period too long", "0,0\n5000000,1\n", ": period is too long"},
        {"equal times", "0,0\n0.5,0\n0.5,1\n1,1\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture log;
        SimulatorSignalCsvRepeating signal(Constants());
        const std::filesystem::path path = Write("case.csv", c.text);
        EXPECT_EQ(signal.LoadFile(path), c.logged.empty());
        if (c.logged.empty()) {
            EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("failed loading CSV file")));
            continue;
        }
        EXPECT_THAT(log.Text(), HasSubstr("failed loading CSV file at " + path.string() + c.logged));
        // A signal that failed to load holds nothing to play.
        EXPECT_TRUE(Codes(signal.GenerateSamples(kMillivolts, Seconds(0.0), 4, 4.0)).empty());
        SimulatorSignalTriggerState state{true};
        EXPECT_FALSE(signal.FindTrigger(TriggerConfiguration{}, AnalogChannelConfiguration{},
                                        GraphInterval{Seconds(0.0), Seconds(10.0)}, state));
    }

    Testing::LogCapture log;
    SimulatorSignalCsvRepeating signal(Constants());
    EXPECT_FALSE(signal.LoadFile(mDir.Path() / "missing.csv"));
    EXPECT_THAT(log.Text(), HasSubstr("missing.csv:0: expected floating point time value"));
}

TEST_F(SimulatorSignalTest, AFailedLoadReplacesEarlierPoints)
{
    SimulatorSignalCsvRepeating signal = Load(kTriangle);
    EXPECT_FALSE(signal.LoadFile(Write("bad.csv", "0,1\n0.5,2\nx\n")));
    EXPECT_TRUE(signal.TickTimes().empty());
    EXPECT_EQ(signal.Period(), 1.0);
    EXPECT_TRUE(Codes(signal.GenerateSamples(kMillivolts, Seconds(0.0), 4, 4.0)).empty());
}

TriggerConfiguration Trigger(TriggerType type, double threshold, double hysteresis)
{
    TriggerConfiguration trigger;
    trigger.mEnabled = true;
    trigger.mType = type;
    trigger.mThreshold = threshold;
    trigger.mHysteresis = hysteresis;
    return trigger;
}

AnalogChannelConfiguration Channel(double min, double max)
{
    AnalogChannelConfiguration channel;
    channel.mAfeConfig = AfeConfig_VoltageScale{min, max};
    return channel;
}

void ExpectTime(const std::optional<GraphTime>& time, double seconds)
{
    ASSERT_TRUE(time.has_value());
    EXPECT_NEAR(*time - Seconds(0.0), seconds, 1e-6);
}

TEST_F(SimulatorSignalTest, TriggersFireOnTheirEdge)
{
    const SimulatorSignalCsvRepeating signal = Load(kTriangle);
    const AnalogChannelConfiguration channel = Channel(-5.0, 5.0);
    const GraphInterval interval{Seconds(0.0), Seconds(0.9)};
    const struct {
        const char* name;
        TriggerType type;
        double expected;  // seconds
    } cases[] = {
        {"rising edge", TriggerType_Edge{ScopeEdgeType::Rising}, 0.125},
        {"falling edge", TriggerType_Edge{ScopeEdgeType::Falling}, 0.375},
        {"either edge", TriggerType_Edge{ScopeEdgeType::Either}, 0.125},
        {"positive pulse ends falling", TriggerType_Pulse{ScopePulseType::PositivePulse, {}}, 0.375},
        {"negative pulse ends rising", TriggerType_Pulse{ScopePulseType::NegativePulse, {}}, 0.125},
        {"either pulse", TriggerType_Pulse{ScopePulseType::EitherPulse, {}}, 0.125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorSignalTriggerState state{true};
        ExpectTime(signal.FindTrigger(Trigger(c.type, 0.5, 0.1), channel, interval, state), c.expected);
    }
}

TEST_F(SimulatorSignalTest, RisingTriggerAboveTheThresholdWaitsForTheNextRise)
{
    const SimulatorSignalCsvRepeating signal = Load(kTriangle);
    SimulatorSignalTriggerState state{true};
    // At 0.2 s the signal is at 0.8 V: the fall through 0.5 V at 0.375 s is
    // skipped, the next rise comes one period after 0.125 s.
    ExpectTime(signal.FindTrigger(Trigger(TriggerType_Edge{}, 0.5, 0.0), Channel(-5, 5),
                                  GraphInterval{Seconds(0.2), Seconds(3.0)}, state),
               1.125);
    // The same for a falling trigger below the threshold, one period later.
    SimulatorSignalTriggerState falling{true};
    ExpectTime(signal.FindTrigger(Trigger(TriggerType_Edge{ScopeEdgeType::Falling}, 0.5, 0.0), Channel(-5, 5),
                                  GraphInterval{Seconds(10.6), Seconds(13.0)}, falling),
               11.375);
}

// A point exactly on the threshold where the signal passes it the other way
// (the shipped sine is 0 V at half its period) is where the search turns,
// not the crossing it looks for: the trigger comes at the next crossing in
// its own direction.
TEST_F(SimulatorSignalTest, APointOnTheThresholdWhereTheSignalTurnsIsNoCrossing)
{
    // 1 V at 0.25 s, 0 V at 0.5 s, -1 V at 0.75 s, 0 V at 1 s (and 0 s).
    const SimulatorSignalCsvRepeating signal = Load("0.25,1\n0.5,0\n0.75,-1\n1,0\n");
    const struct {
        const char* name;
        ScopeEdgeType edge;
        double begin;     // seconds
        double expected;  // seconds
    } cases[] = {
        {"rising, begun above: not the fall through 0 V at 0.5 s", ScopeEdgeType::Rising, 0.3, 1.0},
        {"falling, begun below: not the rise through 0 V at 1 s", ScopeEdgeType::Falling, 0.8, 1.5},
        {"rising, begun below", ScopeEdgeType::Rising, 0.6, 1.0},
        {"falling, begun above", ScopeEdgeType::Falling, 10.1, 10.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorSignalTriggerState state{true};
        ExpectTime(signal.FindTrigger(Trigger(TriggerType_Edge{c.edge}, 0.0, 0.1), Channel(-5, 5),
                                      GraphInterval{Seconds(c.begin), Seconds(c.begin + 3.0)}, state),
                   c.expected);
    }
}

TEST_F(SimulatorSignalTest, CrossingJustAfterTheIntervalGivesNoTrigger)
{
    const SimulatorSignalCsvRepeating signal = Load(kTriangle);
    SimulatorSignalTriggerState state{true};
    EXPECT_FALSE(signal.FindTrigger(Trigger(TriggerType_Edge{}, 0.5, 0.1), Channel(-5, 5),
                                    GraphInterval{Seconds(0.0), Seconds(0.125 - 1e-9)}, state));
    EXPECT_TRUE(state.mArmed);
    ExpectTime(signal.FindTrigger(Trigger(TriggerType_Edge{}, 0.5, 0.1), Channel(-5, 5),
                                  GraphInterval{Seconds(0.0), Seconds(0.125)}, state),
               0.125);
}

TEST_F(SimulatorSignalTest, HysteresisArmsTheNextTrigger)
{
    const SimulatorSignalCsvRepeating signal = Load(kTriangle);
    const TriggerConfiguration rising = Trigger(TriggerType_Edge{}, 0.5, 0.1);
    // After the rise at 0.125 s the signal is back at 0.4 V at 0.4 s.
    SimulatorSignalTriggerState armedLater{true};
    ExpectTime(signal.FindTrigger(rising, Channel(-5, 5), GraphInterval{Seconds(0.0), Seconds(0.45)}, armedLater),
               0.125);
    EXPECT_TRUE(armedLater.mArmed);
    SimulatorSignalTriggerState notYet{true};
    ExpectTime(signal.FindTrigger(rising, Channel(-5, 5), GraphInterval{Seconds(0.0), Seconds(0.3)}, notYet), 0.125);
    EXPECT_FALSE(notYet.mArmed);

    // Not armed at 0.2 s (0.8 V): arming at 0.4 s, then the rise of the next
    // period.
    ExpectTime(signal.FindTrigger(rising, Channel(-5, 5), GraphInterval{Seconds(0.2), Seconds(2.0)}, notYet), 1.125);
    // Never armed within the interval: no trigger, still not armed.
    SimulatorSignalTriggerState never{false};
    EXPECT_FALSE(signal.FindTrigger(rising, Channel(-5, 5), GraphInterval{Seconds(0.2), Seconds(0.3)}, never));
    EXPECT_FALSE(never.mArmed);

    // Hysteresis 0 arms at once; a hysteresis beyond the channel's span is
    // clamped to it (0.2 V here: armed where the fall passes 0.3 V).
    ExpectTime(signal.FindHysteresisArming(Trigger(TriggerType_Edge{}, 0.5, 0.0), Channel(-5, 5),
                                           GraphInterval{Seconds(0.3), Seconds(2.0)}),
               0.3);
    ExpectTime(signal.FindHysteresisArming(Trigger(TriggerType_Edge{}, 0.5, 10.0), Channel(-0.1, 0.1),
                                           GraphInterval{Seconds(0.3), Seconds(2.0)}),
               0.425);
    EXPECT_FALSE(signal.FindHysteresisArming(Trigger(TriggerType_Edge{}, 0.5, 10.0), Channel(-5, 5),
                                             GraphInterval{Seconds(0.3), Seconds(2.0)}));
    // Either: the nearer of the two band edges.
    ExpectTime(signal.FindHysteresisArming(Trigger(TriggerType_Edge{ScopeEdgeType::Either}, 0.5, 0.25),
                                           Channel(-5, 5), GraphInterval{Seconds(0.1), Seconds(2.0)}),
               0.1875);
}

// An analytic test signal: a straight line through (`zero`, 0 V) with a
// slope, checkpoints every 0.1 s, counting them.
class RampSignal : public SimulatorSignalNewton {
public:
    RampSignal(double zero, double slope, bool flatSlope)
        : SimulatorSignalNewton(Constants()), mZero(zero), mSlope(slope), mFlatSlope(flatSlope)
    {
    }

    double VoltageAt(GraphTime time) const override
    {
        if (mFlatSlope) {
            return (time - Seconds(0.0)) < mZero ? -1.0 : 1.0;
        }
        return ((time - Seconds(0.0)) - mZero) * mSlope;
    }
    double SlopeAt(GraphTime) const override { return mFlatSlope ? 0.0 : mSlope; }
    std::optional<GraphTime> NextCheckpoint(GraphInterval interval) const override
    {
        ++mCheckpoints;
        const double next = std::ceil((interval.mBegin - Seconds(0.0)) * 10.0) / 10.0;
        if (Seconds(next) >= interval.mEnd) {
            return std::nullopt;
        }
        return Seconds(next);
    }

    double mZero;
    double mSlope;
    bool mFlatSlope;
    mutable int mCheckpoints = 0;
};

TEST(SimulatorSignalNewtonTest, RefinesACrossingBetweenCheckpoints)
{
    const RampSignal ramp(0.4567, 2.0, false);
    SimulatorSignalTriggerState state{false};
    const auto time = ramp.FindTrigger(Trigger(TriggerType_Edge{}, 0.0, 0.1), AnalogChannelConfiguration{},
                                       GraphInterval{Seconds(0.0), Seconds(5.0)}, state);
    ExpectTime(time, 0.4567);
    EXPECT_LT(std::abs(ramp.VoltageAt(*time)), 1e-4);
    EXPECT_FALSE(state.mArmed) << "the state is not used";

    SimulatorSignalTriggerState unused{true};
    EXPECT_FALSE(ramp.FindTrigger(Trigger(TriggerType_Edge{ScopeEdgeType::Falling}, 0.0, 0.1),
                                  AnalogChannelConfiguration{}, GraphInterval{Seconds(0.0), Seconds(5.0)}, unused))
        << "a rising ramp has no falling crossing";
    EXPECT_THAT(Codes(ramp.GenerateSamples(kMillivolts, Seconds(0.4567), 3, 10.0)), ElementsAre(0, 200, 400));
}

TEST(SimulatorSignalNewtonTest, AFlatSlopeGivesUpAndTheScanGoesOn)
{
    Testing::LogCapture log;
    const RampSignal step(0.45, 0.0, true);
    SimulatorSignalTriggerState state{true};
    EXPECT_FALSE(step.FindTrigger(Trigger(TriggerType_Edge{}, 0.0, 0.1), AnalogChannelConfiguration{},
                                  GraphInterval{Seconds(0.0), Seconds(100.0)}, state));
    EXPECT_THAT(log.Text(), HasSubstr("newton's method failed to converge"));
    // The checkpoint with the failed crossing is not counted: 100 more follow.
    EXPECT_EQ(step.mCheckpoints, 101);
}

TEST(SimulatorSignalNewtonTest, HundredCheckpointsWithoutCrossingEndTheSearch)
{
    const RampSignal far(1000.0, 1.0, false);
    SimulatorSignalTriggerState state{true};
    EXPECT_FALSE(far.FindTrigger(Trigger(TriggerType_Edge{}, 0.0, 0.1), AnalogChannelConfiguration{},
                                 GraphInterval{Seconds(0.0), Seconds(5000.0)}, state));
    EXPECT_EQ(far.mCheckpoints, 100);
}

} // namespace
} // namespace Varnel
