// The simulated signal sources: digital channels and analog waveforms.

#include "kavro_interface/analog_simulation_generator.h"
#include "kavro_interface/simulated_digital_channel.h"

#include <gtest/gtest.h>

#include <vector>

namespace Varnel {
namespace {

// Checks that a digital channel packs its samples into 16-bit words with the earliest sample in
// the top bit, and that waveform levels from 0 to 1 become 12-bit analog codes. Channels keep
// their position between calls, so the order of calls decides which samples a test sees.
// Transition lists and simulators are handed over by address, so the test body must keep them
// alive while they are in use.
TEST(SimulatedDigitalChannelTest, FollowsItsTransitionList)
{
    struct Case {
        std::vector<uint64_t> transitions;
        std::vector<uint32_t> words;
    };
    // The level starts low and toggles at each listed sample index. With {5, 9}, samples 5 to 8
    // are high, which are bits 10 to 7: 0x0780. With {18, 30, 31}, the second word begins at
    // sample 16, so it rises at bit 13, drops for bit 1 alone and ends high: 0x3FFD.
    const Case cases[] = {
        {{2}, {0x3FFF, 0xFFFF}},
        {{5, 9}, {0x0780, 0x0000, 0x0000}},
        {{0, 16}, {0xFFFF, 0x0000}},
        {{18, 30, 31}, {0x0000, 0x3FFD, 0xFFFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.transitions));
        SimulatedDigitalChannel channel(3, 1'000'000);
        channel.SetTransitions(&c.transitions);
        for (uint32_t expected : c.words) {
            EXPECT_EQ(channel.NextWord(), expected);
        }
    }
}

TEST(SimulatedDigitalChannelTest, PicksUpEntriesAppendedAfterTheListRanOut)
{
    std::vector<uint64_t> transitions{5, 9};
    SimulatedDigitalChannel channel(0, 1'000'000);
    channel.SetTransitions(&transitions);
    EXPECT_EQ(channel.NextWord(), 0x0780u);
    EXPECT_EQ(channel.NextWord(), 0x0000u);
    // Samples 0 to 31 are already taken, so 40 lands on bit 7 of the third word: 0x00FF. The
    // append may move the elements, so the channel has to reach them through the vector, not
    // through a saved element pointer.
    transitions.push_back(40);
    EXPECT_EQ(channel.NextWord(), 0x00FFu);
    EXPECT_EQ(channel.NextWord(), 0xFFFFu);
}

TEST(SimulatedDigitalChannelTest, RandomGapsStayBetweenTwoAnd32768Samples)
{
    SimulatedDigitalChannel channel(0, 1'000'000);
    std::vector<uint32_t> levels;
    for (int word = 0; word < 20'000; ++word) {
        const uint32_t bits = channel.NextWord();
        for (int bit = 15; bit >= 0; --bit) {
            levels.push_back((bits >> bit) & 1u);
        }
    }
    uint64_t toggles = 0;
    // Counting from sample 0 holds the first toggle to the same limits as later ones.
    uint64_t lastToggle = 0;
    for (uint64_t i = 1; i < levels.size(); ++i) {
        if (levels[i] != levels[i - 1]) {
            const uint64_t gap = i - lastToggle;
            EXPECT_GE(gap, 2u);
            EXPECT_LE(gap, 32768u);
            lastToggle = i;
            ++toggles;
        }
    }
    // Gaps of at most 32768 put at least nine toggles into 320,000 samples. A level that never
    // changes would pass the loop unchecked and is caught here.
    EXPECT_GT(toggles, 5u);
}

// Words written in runs must be the words NextWord gives one by one, whatever
// the run lengths: transitions inside a run, on word edges, several in one
// word, a list that runs out and grows again, and random gaps.
TEST(SimulatedDigitalChannelTest, WordsInRunsEqualWordsOneByOne)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> transitions;  // empty: random gaps
        // Appended to the list once the words before are taken.
        std::vector<uint64_t> appended;
        std::vector<std::size_t> runs;
    };
    const Case cases[] = {
        {"word edges", {16, 32, 48, 160, 1600}, {}, {1, 2, 3, 50, 200}},
        {"inside words", {2, 5, 9, 17, 18, 300, 301, 302, 4095}, {}, {7, 1, 300, 1}},
        {"first sample", {0, 1, 15}, {}, {2, 2, 2}},
        {"list runs out and grows", {40}, {1000, 1001, 5000}, {10, 1, 500}},
        {"random gaps", {}, {}, {1, 33, 4096, 1, 20'000, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> oneList = c.transitions;
        std::vector<uint64_t> runList = c.transitions;
        // A copy keeps the random generator's state: both draw the same gaps.
        SimulatedDigitalChannel one(2, 1'000'000);
        SimulatedDigitalChannel runs = one;
        // Set after the copy, so that each channel follows its own vector.
        if (!c.transitions.empty()) {
            one.SetTransitions(&oneList);
            runs.SetTransitions(&runList);
        }
        uint64_t wordIndex = 0;
        for (std::size_t r = 0; r < c.runs.size(); ++r) {
            // The comparison below has brought both channels to the same position. In the growing
            // case that is sample 160, so the appended 1000 still lies ahead.
            if (r == 1) {
                oneList.insert(oneList.end(), c.appended.begin(), c.appended.end());
                runList.insert(runList.end(), c.appended.begin(), c.appended.end());
            }
            // The fill pattern exposes a word that NextWords leaves unwritten.
            std::vector<uint16_t> words(c.runs[r], 0x5A5A);
            runs.NextWords(words.data(), words.size());
            for (uint16_t word : words) {
                ASSERT_EQ(word, one.NextWord()) << "word " << wordIndex;
                ++wordIndex;
            }
        }
    }
}

TEST(WaveformTest, PrimitivesAtKnownPoints)
{
    const double f = 50.0;
    EXPECT_DOUBLE_EQ(SineWave(0.0, f), 0.5);
    EXPECT_NEAR(SineWave(1.0 / (4 * f), f), 1.0, 1e-12);
    // The zero crossing gives the midpoint, neither high nor low.
    EXPECT_EQ(SquareWave(0.0, f), 0.5);
    EXPECT_EQ(SquareWave(0.25 / f, f), 1.0);
    EXPECT_EQ(SquareWave(0.75 / f, f), 0.0);
    // The ramp starts at the midpoint and wraps to 0 at half a period.
    EXPECT_DOUBLE_EQ(SawtoothWave(0.0, f), 0.5);
    EXPECT_NEAR(SawtoothWave(0.25 / f, f), 0.75, 1e-12);
    EXPECT_NEAR(SawtoothWave(0.5 / f, f), 0.0, 1e-12);
    EXPECT_NEAR(SawtoothWave(1.25 / f, f), 0.75, 1e-12);
    // TriangleWave takes the frequency first, unlike the other waves; swapped doubles would still
    // compile.
    EXPECT_DOUBLE_EQ(TriangleWave(f, 0.0), 0.5);
    EXPECT_NEAR(TriangleWave(f, 1.0 / (4 * f)), 1.0, 1e-12);
    EXPECT_NEAR(TriangleWave(f, 3.0 / (4 * f)), 0.0, 1e-12);
}

TEST(WaveformTest, FrequencyModulationWithAFlatModulatorAdvancesByElapsedTime)
{
    std::vector<double> carrierTimes;
    FrequencyModulationGenerator fm{[&](double t) {
                                        carrierTimes.push_back(t);
                                        return 0.25;
                                    },
                                    [](double) { return 0.5; }};
    EXPECT_EQ(fm(2.0), 0.25);
    (void)fm(2.5);
    (void)fm(3.0);
    // The first call passes its time through; later ones count elapsed time from zero: 2.5 - 2.0 =
    // 0.5, then 0.5 more.
    EXPECT_EQ(carrierTimes, (std::vector<double>{2.0, 0.5, 1.0}));
}

TEST(WaveformTest, AmplitudeModulationAndHarmonics)
{
    const AmplitudeModulationGenerator am{[](double) { return 0.9; }, [](double) { return 0.5; }};
    EXPECT_DOUBLE_EQ(am(0.0), 0.7);
    const HarmonicGenerator flat{[](double) { return 0.5; }, {3, 5, 7, 9}};
    EXPECT_DOUBLE_EQ(flat(1.0), 0.5);
    // A square-ish wave: near its top at a quarter period of the base.
    const HarmonicGenerator square{[](double t) { return SineWave(t, 1.0); }, {3, 5, 7, 9}};
    // At a quarter period the odd harmonics alternate between +1 and -1, each weighted by 1/n. The
    // sum 0.8349 times pi/4, halved and added to 0.5, gives about 0.828.
    EXPECT_NEAR(square(0.25), 0.5 + 0.5 * (1 - 1.0 / 3 + 1.0 / 5 - 1.0 / 7 + 1.0 / 9) * 0.7853981633974483, 1e-12);
}

TEST(AnalogSimulatorTest, ClampsLevelsToTwelveBitCodes)
{
    struct Case {
        double level;
        uint32_t code;
    };
    // Half scale is 2047.5, which is cut to 2047, not rounded up.
    for (const Case& c : {Case{2.0, 4095}, Case{-1.0, 0}, Case{0.5, 2047}, Case{1.0, 4095}, Case{0.0, 0}}) {
        SCOPED_TRACE(c.level);
        const AnalogSimulator simulator([&](double) { return c.level; }, 0.0, -10.0, 10.0);
        EXPECT_EQ(simulator.Value(0.0), c.code);
    }
}

TEST(AnalogSimulationGeneratorTest, UsesTheSimulatorActiveAtTheSampleTime)
{
    AnalogSimulator late([](double) { return 1.0; }, 2.0, -10.0, 10.0);
    AnalogSimulator early([](double) { return 0.0; }, 0.0, -10.0, 10.0);
    AnalogSimulator delayed([](double) { return 1.0; }, 1.0, -10.0, 10.0);

    AnalogSimulationGenerator empty(1000, 12);
    EXPECT_EQ(empty.GetSample(5), 0u);

    AnalogSimulationGenerator startsLate(1000, 12);
    startsLate.Add(&delayed);
    EXPECT_EQ(startsLate.GetSample(999), 0u);
    // At 1000 samples per second, sample 1000 is exactly 1.0 s, so the start time is inclusive.
    // Full scale reads as the largest signed 12-bit value, 0x7FF; the mask drops the bits above.
    EXPECT_EQ(startsLate.GetSample(1000) & 0xFFFu, 0x7FFu);

    // Added out of order: sorted by start time on first use.
    AnalogSimulationGenerator twoPhases(1000, 12);
    twoPhases.Add(&late);
    twoPhases.Add(&early);
    // Level 0.0 is the most negative code, 0x800, and so differs from the plain 0 returned when no
    // simulator is active.
    EXPECT_EQ(twoPhases.GetSample(1999) & 0xFFFu, 0x800u);
    EXPECT_EQ(twoPhases.GetSample(2000) & 0xFFFu, 0x7FFu);
}

} // namespace
} // namespace Varnel
