/*
 * Checks DigitalTriggerRunner by recording short waveforms in memory, letting the runner search
 * them and comparing the reported triggers with times worked out by hand. Channels holds the
 * waveforms, Config, PulseOf and WithCondition build the settings, and RunToEnd calls DoWork until
 * no more data is reported, then turns the events into Hits. RunCases does this for table entries,
 * with new channels and a new runner each time. The tests on appends, start times and budgets
 * drive the runner themselves, because there the state it carries from one call to the next
 * matters.
 */
#include "digital_trigger/digital_trigger_runner.h"

#include "digital_data_testing/digital_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Graph::DigitalDataCollection2;
using Graph::GraphTime;
using Graph::Testing::MakeCollection;
using Graph::Testing::MakeDigitalData;
using Graph::Testing::MakeRawDigitalData;
using Graph::Testing::TestConfiguration;
constexpr auto L = Digital::BitState::Low;
constexpr auto H = Digital::BitState::High;
using Edge = DigitalTriggerType_Edge::DigitalEdgeType;
using Pulse = DigitalTriggerType_Pulse::DigitalPulseType;

// Channels at 1000 samples per second: sample n lies n ms after the sample-zero time.
const GraphTime kZero = TestConfiguration().mSampleZeroTime;

// Takes seconds, while Hit counts milliseconds: sample 2 is At(0.002) but a Hit of 2.
GraphTime At(double seconds)
{
    return kZero + seconds;
}

// A trigger as (milliseconds after the sample-zero time, forced), for readable expectations.
struct Hit {
    double mMilliseconds;
    bool mForced;
    // The tolerance absorbs rounding from the conversion to milliseconds in Hits. At 1e-6 ms it is
    // a millionth of the sample spacing, so triggers one sample apart still compare as different.
    // The forced flag must match exactly.
    bool operator==(const Hit& other) const
    {
        return std::fabs(mMilliseconds - other.mMilliseconds) < 1e-6 && mForced == other.mForced;
    }
};

// GoogleTest finds this by argument-dependent lookup when an expectation fails, so it must stay in
// the namespace of Hit.
void PrintTo(const Hit& hit, std::ostream* stream)
{
    *stream << hit.mMilliseconds << (hit.mForced ? "ms forced" : "ms");
}

// The recorded channels of one test, by id ("t" triggers, "c…" are conditions).
class Channels {
public:
    // Appends runs, starting at `level`, as one record (flags != 0: a gap record).
    void Append(const std::string& id, Digital::BitState level, const std::vector<int64_t>& runs, uint8_t flags = 0)
    {
        // Run lengths are in samples and the level flips after each run: low with {10, 5} is low
        // for samples 0 to 9 and high for 10 to 14. Edges therefore lie at the running sums of the
        // lengths. A later Append to the same id goes on at the next sample.
        auto writer = Get(id).GetWriter();
        writer.PushBack(MakeDigitalData(runs, level, flags));
    }

    // Creates the channel on first use, so merely calling this makes an empty channel appear in
    // Readers. The reference stays good until AddChannel replaces the collection of that id or the
    // Channels object ends.
    DigitalDataCollection2& Get(const std::string& id)
    {
        auto& collection = mCollections[id];
        // The map lookup has just inserted a null pointer if the id was new; a collection put
        // there by AddChannel is non-null and keeps its own rate.
        if (!collection) {
            collection = MakeCollection(1 << 20);
        }
        return *collection;
    }

    // A channel sampled at `rate` from the same sample-zero time.
    void AddChannel(const std::string& id, double rate)
    {
        // Replaces whatever the id held, so this has to come before the first Append to that
        // channel or the samples recorded so far are dropped.
        auto collection = std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
        collection->GetWriter().SetSamplingConfiguration({rate, kZero});
        mCollections[id] = collection;
    }

    // Builds new readers on each call, so a runner stepped after a further Append is given readers
    // made after it.
    DigitalTriggerReaders Readers()
    {
        DigitalTriggerReaders readers;
        for (auto& [id, collection] : mCollections) {
            readers.emplace(DataId(id), std::make_shared<DigitalDataCollection2::Reader>(collection->GetReader()));
        }
        return readers;
    }

private:
    std::map<std::string, std::shared_ptr<DigitalDataCollection2>> mCollections;
};

// The defaults, Normal mode and no holdoff, let every matching event through. The time-outs keep
// their own defaults here; tests that depend on them set both afterwards.
DigitalTriggerConfiguration Config(DigitalTriggerType type, DigitalTriggerMode mode = DigitalTriggerMode::Normal,
                                   double holdoff = 0.0)
{
    DigitalTriggerConfiguration config;
    config.mEnabled = true;
    config.mChannelSource = DataId("t");
    config.mType = type;
    config.mMode = mode;
    config.mHoldoffSeconds = holdoff;
    return config;
}

// Bounds are in seconds, and an empty optional leaves that side of the width unbounded.
DigitalTriggerType_Pulse PulseOf(Pulse type, std::optional<double> min, std::optional<double> max)
{
    return DigitalTriggerType_Pulse{type, min, max};
}

// Keeps the order of the events, so comparing the result with an expected list also checks the
// order of the triggers.
std::vector<Hit> Hits(const std::vector<DigitalTriggerEvent>& events)
{
    std::vector<Hit> hits;
    for (const auto& event : events) {
        hits.push_back({(event.mTime - kZero) * 1000.0, event.mFromTimeout});
    }
    return hits;
}

// Runs steps of the full budget until the runner has caught up.
std::vector<Hit> RunToEnd(DigitalTriggerRunner& runner, Channels& channels,
                          std::chrono::milliseconds budget = std::chrono::milliseconds(1000))
{
    std::vector<DigitalTriggerEvent> events;
    // The bound on steps ends the loop even if the runner goes on reporting more data.
    for (int step = 0; step < 100000; ++step) {
        auto result = runner.DoWork(channels.Readers(), budget);
        events.insert(events.end(), result.mTriggers.begin(), result.mTriggers.end());
        if (!result.mMoreDataAvailable) {
            break;
        }
    }
    return Hits(events);
}

struct Case {
    const char* mName;
    DigitalTriggerConfiguration mConfig;
    std::function<void(Channels&)> mRecord;
    std::vector<Hit> mExpected;
};

// The trace carries the case name into a failure message, as the expectation below is shared by
// the whole table.
void RunCases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        Channels channels;
        c.mRecord(channels);
        DigitalTriggerRunner runner(c.mConfig, kZero);
        EXPECT_EQ(RunToEnd(runner, channels), c.mExpected);
    }
}

// Takes the configuration by value and returns the changed copy, so calls can be nested for
// several conditions and a shared base such as `rising` stays as it was. `high` is the level the
// channel must have.
DigitalTriggerConfiguration WithCondition(DigitalTriggerConfiguration config, const char* id, bool high)
{
    config.mChannelConditions.push_back({DataId(id), high});
    return config;
}

// In the holdoff case the rising edges lie at 10, 20 and 30 ms. After the trigger at 10 the
// holdoff of 20 ms swallows the one at 20, while the one at 30 falls exactly on its end and
// counts.
TEST(DigitalTriggerRunnerTest, FindsEdges)
{
    const auto rising = Config(DigitalTriggerType_Edge{Edge::Rising});
    RunCases({
        {"rising edges, holdoff 0", rising, [](Channels& c) { c.Append("t", L, {10, 10, 10, 10}); },
         {{10, false}, {30, false}}},
        {"high from the first sample is no edge", rising, [](Channels& c) { c.Append("t", H, {10, 10, 10}); },
         {{20, false}}},
        {"falling", Config(DigitalTriggerType_Edge{Edge::Falling}),
         [](Channels& c) { c.Append("t", H, {10, 10, 10, 10}); }, {{10, false}, {30, false}}},
        {"either", Config(DigitalTriggerType_Edge{Edge::Either}), [](Channels& c) { c.Append("t", L, {5, 5, 5}); },
         {{5, false}, {10, false}}},
        {"edge exactly at trigger + holdoff counts, edges inside do not",
         Config(DigitalTriggerType_Edge{Edge::Rising}, DigitalTriggerMode::Normal, 0.02),
         [](Channels& c) { c.Append("t", L, {10, 5, 5, 5, 5, 10}); }, {{10, false}, {30, false}}},
        {"condition must hold at the edge", WithCondition(rising, "c1", true),
         [](Channels& c) {
             // Rising edges lie at 10 and 30 ms, and c1 goes high at 15, so the first edge is
             // rejected.
             c.Append("t", L, {10, 10, 10, 10});
             c.Append("c1", L, {15, 25});
         },
         {{30, false}}},
        {"condition changing at the edge sample is judged by its new level", WithCondition(rising, "c1", true),
         [](Channels& c) {
             // c1 goes high at sample 10, the very sample of the first edge, so both edges pass.
             c.Append("t", L, {10, 10, 10, 10});
             c.Append("c1", L, {10, 30});
         },
         {{10, false}, {30, false}}},
        {"condition sampled at another rate", WithCondition(rising, "c1", true),
         [](Channels& c) {
             // At 500 samples per second c1 has a sample every 2 ms, so its change at sample 10
             // lies at 20 ms. Of the edges at 10, 30 and 50 ms the first is rejected; matching by
             // sample number instead of time would accept it.
             c.Append("t", L, {10, 10, 10, 10, 10, 10});
             c.AddChannel("c1", 500.0);
             c.Append("c1", L, {10, 20});
         },
         {{30, false}, {50, false}}},
        {"two conditions", WithCondition(WithCondition(rising, "c1", true), "c2", false),
         [](Channels& c) {
             // c1 holds throughout, but c2 must be low and is high until 40 ms, which leaves only
             // the edge at 50.
             c.Append("t", L, {10, 10, 10, 10, 10, 10});
             c.Append("c1", H, {60});
             c.Append("c2", H, {40, 20});
         },
         {{50, false}}},
        {"conditions failing in turn, one far behind the others when asked again",
         WithCondition(WithCondition(WithCondition(rising, "c1", true), "c2", true), "c3", false),
         [](Channels& c) {
             // Rising edges come every 20 ms from 10 to 190. c1 rejects those before 60, c2 is low
             // at 70, 110, 150 and 190, and c3 is high from 150 on, which also rejects 170. That
             // leaves 90 and 130.
             c.Append("t", L, std::vector<int64_t>(20, 10));
             c.Append("c1", L, {60, 140});
             c.Append("c2", H, std::vector<int64_t>(10, 20));
             c.Append("c3", L, {150, 50});
         },
         {{90, false}, {130, false}}},
        {"leaving a gap is no edge", Config(DigitalTriggerType_Edge{Edge::Either}),
         [](Channels& c) {
             // The level differs on both sides of the gap, at 5 and at 10 ms, yet neither boundary
             // counts. The first real transition is inside the last record, at 15.
             c.Append("t", L, {5});
             c.Append("t", H, {5}, 1);
             c.Append("t", L, {5, 5});
         },
         {{15, false}}},
    });
}

TEST(DigitalTriggerRunnerTest, EdgeAtTheStartCountsOnlyWithAHoldoff)
{
    // With holdoff 0 the start counts as the last trigger; with a holdoff an
    // edge right at the start is found.
    Channels channels;
    // Low for sample 0 alone, so one rising edge falls exactly on the runner's start at 1 ms and
    // the next one at 15 ms.
    channels.Append("t", L, {1, 9, 5, 5});
    for (const auto& [holdoff, expected] :
         {std::pair{0.0, std::vector<Hit>{{15, false}}}, std::pair{0.001, std::vector<Hit>{{1, false}, {15, false}}}}) {
        SCOPED_TRACE(holdoff);
        DigitalTriggerRunner runner(Config(DigitalTriggerType_Edge{Edge::Rising}, DigitalTriggerMode::Normal, holdoff),
                                    At(0.001));
        EXPECT_EQ(RunToEnd(runner, channels), expected);
    }
}

// Adjoining pre-coded chunks may continue a level; that boundary is no edge.
TEST(DigitalTriggerRunnerTest, ChunkBoundaryWithoutChangeIsNoEdge)
{
    Channels channels;
    {
        auto writer = channels.Get("t").GetWriter();
        // Together the chunks are low for 0 to 4, high for 5 to 14 and low from 15. The boundary
        // at sample 10 lies inside the high stretch, so it must neither give an edge nor split the
        // pulse.
        writer.PushBack(MakeRawDigitalData({5, 5}, L, 0, TestConfiguration()));
        writer.PushBack(MakeRawDigitalData({5, 5}, H, 10, TestConfiguration()));
    }
    DigitalTriggerRunner either(Config(DigitalTriggerType_Edge{Edge::Either}), kZero);
    EXPECT_EQ(RunToEnd(either, channels), (std::vector<Hit>{{5, false}, {15, false}}));
    DigitalTriggerRunner pulse(Config(PulseOf(Pulse::PositivePulse, {}, {})), kZero);
    EXPECT_EQ(RunToEnd(pulse, channels), (std::vector<Hit>{{15, false}}));
}

// In the first case the high runs are 4, 5, 8, 7, 6 and 8 samples long; those of 5, 7 and 6 end at
// 29, 64 and 80 ms. In the either-pulse case the first and last runs do not count, as each lacks a
// transition on one side.
TEST(DigitalTriggerRunnerTest, FindsPulses)
{
    RunCases({
        {"widths 5 to 7 samples, both inclusive; the trigger is the pulse end",
         Config(PulseOf(Pulse::PositivePulse, 0.005, 0.007)),
         [](Channels& c) { c.Append("t", L, {10, 4, 10, 5, 10, 8, 10, 7, 10, 6, 10, 8, 5}); },
         {{29, false}, {64, false}, {80, false}}},
        {"negative pulse without bounds", Config(PulseOf(Pulse::NegativePulse, {}, {})),
         [](Channels& c) { c.Append("t", H, {10, 3, 10}); }, {{13, false}}},
        {"either pulse: every stretch between two transitions", Config(PulseOf(Pulse::EitherPulse, 0.003, 0.003)),
         [](Channels& c) { c.Append("t", H, {10, 3, 3, 2, 3, 10}); }, {{13, false}, {16, false}, {21, false}}},
        {"1.5 samples' worth of minimum means one sample", Config(PulseOf(Pulse::PositivePulse, 0.0015, {})),
         [](Channels& c) { c.Append("t", L, {5, 1, 5, 2, 5}); }, {{6, false}, {13, false}}},
        {"a condition toggling inside the pulse blocks it",
         WithCondition(Config(PulseOf(Pulse::PositivePulse, {}, {})), "c1", true),
         [](Channels& c) {
             // c1 is low for sample 7 alone, inside the pulse from 5 to 15, though it is high
             // again at that pulse's end. The second pulse, 20 to 30, sees it high throughout.
             c.Append("t", L, {5, 10, 5, 10, 5});
             c.Append("c1", H, {7, 1, 27});
         },
         {{30, false}}},
        {"a condition changing exactly at the pulse end does not",
         WithCondition(Config(PulseOf(Pulse::PositivePulse, {}, {})), "c1", true),
         [](Channels& c) {
             // The pulse covers samples 5 to 14; c1 drops at 15, the first sample after it.
             c.Append("t", L, {5, 10, 10});
             c.Append("c1", H, {15, 10});
         },
         {{15, false}}},
        {"a pulse closed by a gap is dropped", Config(PulseOf(Pulse::PositivePulse, {}, {})),
         [](Channels& c) {
             // The pulse begun at 5 runs into the gap at 10 and has no known end. The next one,
             // from 20 to 25, is complete.
             c.Append("t", L, {5, 5});
             c.Append("t", L, {5}, 2);
             c.Append("t", L, {5, 5, 5});
         },
         {{25, false}}},
    });
}

TEST(DigitalTriggerRunnerTest, ForcesTriggersInAutoMode)
{
    // Both times are in seconds. With 0.010 and 0.005 the first forced trigger comes at 10 ms and
    // the others 5 ms apart up to 35; the 40 samples end at 40, and no trigger is expected there.
    auto autoConfig = [](double real, double autoTimeout, DigitalTriggerMode mode = DigitalTriggerMode::Auto) {
        auto config = Config(DigitalTriggerType_Edge{Edge::Rising}, mode);
        config.mRealTimeoutSeconds = real;
        config.mAutoTimeoutSeconds = autoTimeout;
        return config;
    };
    RunCases({
        {"no edges: real time-out, then every auto time-out", autoConfig(0.010, 0.005),
         [](Channels& c) { c.Append("t", L, {40}); },
         {{10, true}, {15, true}, {20, true}, {25, true}, {30, true}, {35, true}}},
        {"forced triggers before a found one, the next one after it", autoConfig(0.010, 0.010),
         [](Channels& c) { c.Append("t", L, {25, 20}); }, {{10, true}, {20, true}, {25, false}, {35, true}}},
        {"Normal never forces", autoConfig(0.010, 0.010, DigitalTriggerMode::Normal),
         [](Channels& c) { c.Append("t", L, {40}); }, {}},
        {"OneShot never forces", autoConfig(0.010, 0.010, DigitalTriggerMode::OneShot),
         [](Channels& c) { c.Append("t", L, {40}); }, {}},
        {"a time-out in a gap of kind 2 restarts the clock at its end", autoConfig(0.015, 0.015),
         [](Channels& c) {
             // The time-out at 15 ms falls in the gap from 10 to 20, so nothing is forced there;
             // counting again from 20 gives 35.
             c.Append("t", L, {10});
             c.Append("t", L, {10}, 2);
             c.Append("t", L, {20});
         },
         {{35, true}}},
        {"a time-out in another gap moves to its end", autoConfig(0.015, 0.015),
         [](Channels& c) {
             // The same times with the other gap kind: the time-out at 15 is forced at the gap's
             // end, 20, and the next one follows 15 ms later at 35.
             c.Append("t", L, {10});
             c.Append("t", L, {10}, 1);
             c.Append("t", L, {20});
         },
         {{20, true}, {35, true}}},
    });
}

TEST(DigitalTriggerRunnerTest, ContinuesAcrossAppends)
{
    // One append and the triggers that become known because of it; those of earlier steps are not
    // listed again.
    struct Step {
        std::function<void(Channels&)> mAppend;
        std::vector<Hit> mExpected;
    };
    struct StepCase {
        const char* mName;
        DigitalTriggerConfiguration mConfig;
        std::vector<Step> mSteps;
    };
    const auto condition = WithCondition(Config(PulseOf(Pulse::PositivePulse, {}, {})), "c1", true);
    const StepCase cases[] = {
        {"an edge at the first sample of a new record",
         Config(DigitalTriggerType_Edge{Edge::Rising}),
         {{[](Channels& c) { c.Append("t", L, {10}); }, {}},
          {[](Channels& c) { c.Append("t", H, {10}); }, {{10, false}}}}},
        {"a pulse still open is decided when it ends",
         Config(PulseOf(Pulse::PositivePulse, {}, 0.010)),
         {{[](Channels& c) { c.Append("t", L, {5, 5}); }, {}},
          {[](Channels& c) { c.Append("t", H, {3, 5}); }, {{13, false}}}}},
        {"an open pulse that grows too long is not a trigger",
         Config(PulseOf(Pulse::PositivePulse, {}, 0.010)),
         {{[](Channels& c) { c.Append("t", L, {5, 5}); }, {}},
          {[](Channels& c) { c.Append("t", H, {20, 5}); }, {}}}},
        {"an open pulse whose condition failed early never triggers", condition,
         {{[](Channels& c) {
              // The pulse opens at sample 5 and is still open at 10, where the data ends, while c1
              // has already dropped at 7. The runner has to carry that failure into the next step.
              c.Append("t", L, {5, 5});
              c.Append("c1", H, {7, 3});
          },
           {}},
          {[](Channels& c) {
               c.Append("t", H, {3, 5});
               c.Append("c1", L, {8});
           },
           {}}}},
        {"an open pulse whose condition held triggers", condition,
         {{[](Channels& c) {
              // The pulse runs from 5 to 13 across both appends with c1 high throughout, so it
              // triggers in the second step, when its end arrives.
              c.Append("t", L, {5, 5});
              c.Append("c1", H, {10});
          },
           {}},
          {[](Channels& c) {
               c.Append("t", H, {3, 5});
               c.Append("c1", H, {8});
           },
           {{13, false}}}}},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.mName);
        Channels channels;
        // One runner serves all steps of a case, so an open pulse or the last level has to survive
        // from one RunToEnd to the next.
        DigitalTriggerRunner runner(c.mConfig, kZero);
        for (std::size_t i = 0; i < c.mSteps.size(); ++i) {
            SCOPED_TRACE(i);
            c.mSteps[i].mAppend(channels);
            EXPECT_EQ(RunToEnd(runner, channels), c.mSteps[i].mExpected);
            // The runner moves on to the end of the trigger channel's data even while a pulse is
            // open, so it cannot rely on searching that stretch again.
            EXPECT_EQ(runner.GetCurrentTime(), At(0.001 * static_cast<double>(channels.Readers().at(DataId("t"))->GetSampleInterval().mEnd)));
        }
    }
}

TEST(DigitalTriggerRunnerTest, EmptyCommonDataChangesNothing)
{
    Channels channels;
    channels.Append("t", L, {10, 10});
    (void)channels.Get("c1");  // configured, no samples
    // The edge at 10 ms must not be reported, since c1 has no sample to judge it by. Starting at 2
    // ms rather than at zero shows that the position is kept and not reset.
    DigitalTriggerRunner runner(WithCondition(Config(DigitalTriggerType_Edge{Edge::Rising}), "c1", true), At(0.002));
    const auto result = runner.DoWork(channels.Readers(), std::chrono::milliseconds(15));
    EXPECT_TRUE(result.mTriggers.empty());
    EXPECT_FALSE(result.mMoreDataAvailable);
    EXPECT_EQ(runner.GetCurrentTime(), At(0.002));
}

TEST(DigitalTriggerRunnerTest, RestartsWhereTheDataBegins)
{
    // The search starts before any data: the holdoff and time-out references
    // restart at the first sample.
    Channels channels;
    // Set before the first Append, so the 30 samples take the numbers 100 to 129 and time-outs
    // counted from sample 100 fall at 110 and 120 ms.
    channels.Get("t").GetWriter().SetNextSampleNumber(100);
    channels.Append("t", L, {30});
    auto config = Config(DigitalTriggerType_Edge{Edge::Rising}, DigitalTriggerMode::Auto);
    config.mRealTimeoutSeconds = 0.010;
    config.mAutoTimeoutSeconds = 0.010;
    DigitalTriggerRunner runner(config, kZero);
    EXPECT_EQ(RunToEnd(runner, channels), (std::vector<Hit>{{110, true}, {120, true}}));
}

// Steps that run out of budget resume without losing or repeating a trigger.
TEST(DigitalTriggerRunnerTest, TinyBudgetsFindTheSameTriggers)
{
    for (const DigitalTriggerType type : {DigitalTriggerType{DigitalTriggerType_Edge{Edge::Rising}},
                                          DigitalTriggerType{PulseOf(Pulse::PositivePulse, 0.003, 0.003)}}) {
        SCOPED_TRACE(type.index());
        Channels channels;
        std::vector<int64_t> runs;
        for (int i = 0; i < 20000; ++i) {
            // Run lengths cycle through 2, 3 and 4 and the odd runs are high. That gives 10000
            // rising edges and 3333 closed high pulses of exactly 3 samples, enough for the count
            // check below in both rounds.
            runs.push_back(2 + i % 3);
        }
        channels.Append("t", L, runs);
        // The trigger runs add up to 59999 samples, so these 60000 cover them and the condition
        // holds at each candidate.
        channels.Append("c1", H, {20000 * 3});
        auto config = WithCondition(Config(type, DigitalTriggerMode::Normal, 0.0), "c1", true);

        DigitalTriggerRunner whole(config, kZero);
        const std::vector<Hit> expected = RunToEnd(whole, channels);
        ASSERT_GT(expected.size(), 3000u);

        DigitalTriggerRunner stepped(config, kZero);
        int steps = 0;
        std::vector<DigitalTriggerEvent> events;
        while (true) {
            // With a budget of zero each call must still make some progress, or this loop would
            // not end.
            auto result = stepped.DoWork(channels.Readers(), std::chrono::milliseconds(0));
            events.insert(events.end(), result.mTriggers.begin(), result.mTriggers.end());
            ++steps;
            if (!result.mMoreDataAvailable) {
                break;
            }
        }
        // Guards the test itself: if a few calls did all the work, the comparison below would say
        // little about resuming.
        EXPECT_GT(steps, 3);
        EXPECT_EQ(Hits(events), expected);
    }
}

} // namespace
} // namespace Varnel
