/*
 * Moves a SampleReference cursor over small handmade sample bodies and checks where it lands and
 * which level it reads. Wrap turns entry bytes into a Digital, and SampleAt gives a cursor on a
 * chosen sample. The bodies mix run entries, where the level changes only at the entry's end, with
 * packed entries, where it can change at every sample, so moves are checked both across and inside
 * entries. Forward reading serves as the reference for walking backwards.
 */
#include "digital/sample_reference.h"

#include "digital/digital.h"

#include <gtest/gtest.h>

#include <vector>

namespace Varnel::Digital {
namespace {

Digital Wrap(const std::vector<uint8_t>& entries, BitState initial)
{
    // The body gets its own heap copy, so the caller's vector may be a temporary. The deleter
    // passed below frees it, and has to be delete[] to match this new[].
    auto* data = new uint8_t[entries.size()];
    std::copy(entries.begin(), entries.end(), data);
    return MakeDigitalInternals(
        Detail::MakeByteArrayInternals(data, entries.size(),
                                       [](const uint8_t* p, uint64_t) { delete[] p; }),
        initial, 1, 1);
}

// Levels of every sample, read through one cursor that only moves forward.
std::vector<int> ForwardLevels(const Digital& digital)
{
    std::vector<int> levels;
    // Starts on sample 0, so the first AdvanceTo asks for the place where the cursor already is.
    SampleReference reference = digital.SampleAt(0);
    for (int64_t sample = 0; sample < digital.NumSamples(); ++sample) {
        reference.AdvanceTo(sample);
        levels.push_back(reference.GetBitState() == BitState::High ? 1 : 0);
    }
    return levels;
}

TEST(SampleReferenceTest, PackedEntryHoldsSevenSamples)
{
    // Packed 0xC0 (high, then six low), then a run of 2 that starts high.
    const Digital digital = Wrap({0xC0, 0x01}, BitState::Low);
    EXPECT_EQ(digital.NumSamples(), 9);
    // The initial Low has no effect here: the packed entry states its own levels, and the run
    // behind it takes the opposite of the last packed sample.
    EXPECT_EQ(ForwardLevels(digital), std::vector<int>({1, 0, 0, 0, 0, 0, 0, 1, 1}));
    EXPECT_FALSE(digital.SampleAt(0).IsRunEntry());
    EXPECT_TRUE(digital.SampleAt(7).IsRunEntry());
}

TEST(SampleReferenceTest, ReadEntryStopsAtATruncatedEntry)
{
    // A cursor positioned by hand on data whose last entry is cut off.
    const Digital digital = Wrap({0x00, 0x00}, BitState::Low);
    SampleReference reference = digital.SampleAt(1);
    // Sample 1 is the last of two one-sample runs. With nothing left to enter, the cursor stands
    // at the end, sample 2, with an empty entry.
    EXPECT_FALSE(reference.NextEntry());
    EXPECT_TRUE(reference.AtEnd());
    EXPECT_EQ(reference.GetEntrySampleCount(), 0);
    EXPECT_EQ(reference.GetSampleNumber(), 2);
}

TEST(SampleReferenceTest, StepBackWalksEveryEarlierSample)
{
    // Samples 0-2 low, seven alternating from high (0xD5), 65 low, one high: 76 in all. Both bytes
    // of the 65-sample entry are 0x40, so a byte's value alone does not tell where that entry
    // starts.
    const Digital digital = Wrap({0x02, 0xD5, 0x40, 0x40, 0x00}, BitState::Low);
    const std::vector<int> forward = ForwardLevels(digital);
    SampleReference reference = digital.SampleAt(digital.NumSamples() - 1);
    for (int64_t sample = digital.NumSamples() - 1; sample > 0; --sample) {
        ASSERT_EQ(reference.GetSampleNumber(), sample);
        ASSERT_EQ(reference.GetBitState() == BitState::High ? 1 : 0, forward[sample]);
        ASSERT_TRUE(reference.StepBack());
    }
    // At sample 0 a further step is refused and the cursor stays put.
    EXPECT_FALSE(reference.StepBack());
    EXPECT_EQ(reference.GetSampleNumber(), 0);
}

TEST(SampleReferenceTest, AdvanceToNextEdgeFindsTheAskedTransition)
{
    // Runs: low 3 [0,3), high 2 [3,5), low 4 [5,9), high 1 [9,10).
    const Digital digital = Wrap({0x02, 0x01, 0x03, 0x00}, BitState::Low);
    struct Case {
        const char* mName;
        int64_t mStart;
        Edge mEdge;
        int64_t mLanding;  // 10 = end of the data
    };
    // The landing is the first sample with the new level. From sample 4, already high, a rising
    // search passes the fall at 5 and lands on 9. From 6 only the rise at 9 remains, so a falling
    // search runs to the end, 10.
    const Case cases[] = {
        {"rising from a low run", 1, Edge::Rising, 3},
        {"rising from inside a high run", 4, Edge::Rising, 9},
        {"falling from a high run", 3, Edge::Falling, 5},
        {"falling with none left", 6, Edge::Falling, 10},
        {"either goes to the next run", 0, Edge::Either, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        SampleReference reference = digital.SampleAt(c.mStart);
        reference.AdvanceToNextEdge(c.mEdge);
        EXPECT_EQ(reference.GetSampleNumber(), c.mLanding);
    }
}

TEST(SampleReferenceTest, AdvanceToNextEdgeStepsSampleBySampleInPackedEntries)
{
    // Packed 0xA5: 0 1 0 0 1 0 1 (bits 6..0).
    const Digital digital = Wrap({0xA5}, BitState::Low);
    SampleReference reference = digital.SampleAt(0);
    reference.AdvanceToNextEdge(Edge::Rising);
    EXPECT_EQ(reference.GetSampleNumber(), 1);
    // The search begins after the current sample: standing on the rise at 1, it goes on to the one
    // at 4.
    reference.AdvanceToNextEdge(Edge::Rising);
    EXPECT_EQ(reference.GetSampleNumber(), 4);
}

TEST(SampleReferenceTest, RetreatToPreviousEdgeFindsTheStartOfTheStretch)
{
    // Runs: low 3 [0,3), high 2 [3,5), low 4 [5,9), high 1 [9,10).
    const Digital digital = Wrap({0x02, 0x01, 0x03, 0x00}, BitState::Low);
    struct Case {
        const char* mName;
        int64_t mStart;
        Edge mEdge;
        bool mFound;
        int64_t mLanding;
    };
    // From sample 7 the nearest earlier edge is the fall at 5, so a rising search goes on back to
    // 3. Sample 0 does not count as an edge; a failed search returns false and leaves the cursor
    // there, even when it started at 2.
    const Case cases[] = {
        {"rising before a low run", 7, Edge::Rising, true, 3},
        {"falling before the last run", 9, Edge::Falling, true, 5},
        {"either from inside a run", 8, Edge::Either, true, 5},
        {"no rising edge before", 2, Edge::Rising, false, 0},
        {"at sample 0", 0, Edge::Either, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // A fresh cursor for each case, because the search moves it even when it finds nothing.
        SampleReference reference = digital.SampleAt(c.mStart);
        EXPECT_EQ(reference.RetreatToPreviousEdge(c.mEdge), c.mFound);
        EXPECT_EQ(reference.GetSampleNumber(), c.mLanding);
    }
}

} // namespace
} // namespace Varnel::Digital
