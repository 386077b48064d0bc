/*
 * Checks how readers of a digital collection find and walk runs. Tests push records of run lengths
 * through a writer, take a reader, and compare its edge iterators with hand-worked tables or with
 * a plain list of levels. Both storage states are covered: chunks already filed and the last,
 * still open chunk, of which a reader holds a copy. Data pushed or trimmed after a reader was made
 * must not show in it, and the last test checks this with two reading threads beside a writer.
 */
#include "digital_data/digital_data_collection2.h"

#include "digital_data_testing/digital_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <vector>

namespace Varnel::Graph {
namespace {

using Digital::BitState;
using Testing::Edge;
using Testing::Edges;
using Testing::Levels;
using Testing::MakeDigitalData;

constexpr BitState L = BitState::Low;
constexpr BitState H = BitState::High;

class DigitalReaderTest : public ::testing::Test {
protected:
    // Uses a temporary writer that is gone when the statement ends, so a test can take a reader or
    // trim right after it. Nonzero flags make the record a gap chunk. A record that starts on the
    // level of the open run lengthens that run.
    void Push(const std::vector<int64_t>& runs, BitState initial, uint8_t flags = 0)
    {
        mCollection->GetWriter().PushBack(MakeDigitalData(runs, initial, flags));
    }

    std::shared_ptr<DigitalDataCollection2> mCollection = Testing::MakeCollection();
};

TEST_F(DigitalReaderTest, EmptyCollectionReaderIsEmpty)
{
    const auto reader = mCollection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 0}));
    EXPECT_EQ(reader.EdgeBegin(), reader.EdgeEnd());
    // With no samples there is no run to find, and a lookup gives the end iterator instead of
    // throwing.
    EXPECT_EQ(reader.FindEdge(0), reader.EdgeEnd());
}

TEST_F(DigitalReaderTest, FindEdgeReturnsTheRunHoldingTheSample)
{
    Push({10, 20}, L);   // chunk [0, 10) filed, open high run
    Push({5, 7, 3}, H);  // high 25 [10, 35), low 7 [35, 42), open high 3
    const auto reader = mCollection->GetReader();
    struct Case {
        const char* mName;
        int64_t mSample;
        Edge mEdge;
    };
    const Case cases[] = {
        {"first sample", 0, {0, L, 10}},
        {"exactly on a run start", 10, {10, H, 25}},
        {"inside a run across the push boundary", 31, {10, H, 25}},
        {"inside the pending copy", 40, {35, L, 7}},
        {"inside the open run", 43, {42, H, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        const auto edge = reader.FindEdge(c.mSample);
        EXPECT_EQ((Edge{edge.GetSampleNumber(), edge.Bit(), edge.GetRunLength()}), c.mEdge);
    }
    // The data covers [0, 45), so -1 and 45 are the nearest samples outside it.
    EXPECT_EQ(reader.FindEdge(-1), reader.EdgeEnd());
    EXPECT_EQ(reader.FindEdge(45), reader.EdgeEnd());
    auto open = reader.FindEdge(44);
    // On the last run Next() returns false and yet moves: the iterator then stands at 45, the end
    // of the data.
    EXPECT_FALSE(open.Next());
    EXPECT_EQ(open.GetSampleNumber(), 45);
}

TEST_F(DigitalReaderTest, TrimmedReaderStartsInsideARun)
{
    Push({10, 20}, L);
    Push({5}, L);
    mCollection->ReleaseBeforeThisSampleNumber(4);
    mCollection->ReleaseAtAndAfterThisSampleNumber(20);
    // The left trim shortens the first run to [4, 10), but the run at 10 still reports its full 20
    // samples [10, 30), although the reader ends at 20. Code that adds up run lengths has to cap
    // the last one itself; Next() does stop at 20.
    const auto reader = mCollection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{4, 20}));
    // The first run is cut at the reader's start, the last at its end.
    EXPECT_EQ(Edges(reader), std::vector<Edge>({{4, L, 6}, {10, H, 20}}));
    auto last = reader.FindEdge(15);
    EXPECT_FALSE(last.Next());
    EXPECT_EQ(last.GetSampleNumber(), 20);
}

TEST_F(DigitalReaderTest, NextWalksFiledChunksIntoThePendingCopy)
{
    Push({2, 2}, L);  // the open high run closes with the next push
    Push({3, 3}, L);
    Push({4}, H);     // lengthens the open high run of the pending chunk
    const auto reader = mCollection->GetReader();
    // Low [4, 7) and high [7, 10) come from the second push, and the third adds four samples to
    // the open run, giving high [7, 14).
    EXPECT_EQ(Edges(reader), std::vector<Edge>({{0, L, 2}, {2, H, 2}, {4, L, 3}, {7, H, 7}}));
    EXPECT_EQ(Levels(reader).size(), 14u);
}

TEST_F(DigitalReaderTest, NextStopsAtALimit)
{
    Push({2, 3, 4, 5}, L);  // edges at 0, 2, 5, 9
    const auto reader = mCollection->GetReader();
    const auto exact = reader.FindEdge(5);
    auto it = reader.EdgeBegin();
    EXPECT_TRUE(it.Next(&exact));  // lands on 2
    EXPECT_TRUE(it.Next(&exact));  // lands exactly on the limit: continues
    EXPECT_EQ(it.GetSampleNumber(), 5);

    auto from = reader.EdgeBegin();
    // A lookup inside a run returns an iterator on the run's first sample, so the limit is 2 and
    // not 3.
    const auto limit = reader.FindEdge(3);  // the edge at 2
    EXPECT_TRUE(from.Next(&limit));
    EXPECT_EQ(from.GetSampleNumber(), 2);
    // A stop at a limit leaves the iterator where it was, unlike a stop at the end of the data,
    // which moves it to the end.
    EXPECT_FALSE(from.Next(&limit));  // the edge at 5 would pass the limit
    EXPECT_EQ(from.GetSampleNumber(), 2);
}

TEST_F(DigitalReaderTest, AdvanceToStopsOnTheRunHoldingTheSample)
{
    Push({2, 3}, L);  // low [0, 2), high [2, 5)
    Push({4}, L, 1);  // a gap chunk [5, 9)
    Push({1, 6}, H);  // high [9, 10), open low [10, 16)
    const auto reader = mCollection->GetReader();
    struct Case {
        const char* mName;
        int64_t mFrom;
        int64_t mTarget;
        Edge mEdge;
        uint8_t mGapKind;
    };
    // AdvanceTo() goes forward or stays: from the run at 5, the earlier target 3 leaves it at 5
    // and still returns true. Gap chunks are ordinary stops on the way and report their kind, here
    // 1.
    const Case cases[] = {
        {"inside the current run: no step", 0, 1, {0, L, 2}, 0},
        {"before the current run: no step", 6, 3, {5, L, 4}, 1},
        {"onto the first sample of the next chunk", 3, 5, {5, L, 4}, 1},
        {"out of a gap chunk", 5, 9, {9, H, 1}, 0},
        {"into the open run of the pending copy", 1, 15, {10, L, 6}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        auto it = reader.FindEdge(c.mFrom);
        EXPECT_TRUE(it.AdvanceTo(c.mTarget));
        EXPECT_EQ((Edge{it.GetSampleNumber(), it.Bit(), it.GetRunLength()}), c.mEdge);
        EXPECT_EQ(it.GetGapKind(), c.mGapKind);
        EXPECT_EQ(it.IsGap(), c.mGapKind != 0);
    }
    auto beyond = reader.EdgeBegin();
    // Sample 16 is one past the data, so the call fails and the iterator is left at the end.
    EXPECT_FALSE(beyond.AdvanceTo(16));
    EXPECT_EQ(beyond.GetSampleNumber(), 16);
}

// Batches of steps inside a chunk land where single steps land, and stop at
// the chunk's last run, at the end sample, at the reader's end and when the
// room is used up.
TEST_F(DigitalReaderTest, NextInChunkTakesTheStepsOfNextInsideAChunk)
{
    Push({2, 3, 1, 4}, L);  // chunk [0, 10) once the next push closes its run
    Push({5, 1, 2}, L);     // low [10, 15), high [15, 16), low [16, 18)
    mCollection->ReleaseAtAndAfterThisSampleNumber(17);
    const auto reader = mCollection->GetReader();
    struct Case {
        const char* mName;
        int64_t mFrom;
        size_t mCapacity;
        int64_t mEndSample;
        std::vector<int64_t> mEdges;
        Edge mLandsOn;
    };
    // Edges are reported strictly before the end sample: with 6 as the end, the edge at 6 is left
    // out and the iterator stays on the run at 5. In the last case the run at 16 keeps its length
    // of 2, though the reader ends at 17.
    const Case cases[] = {
        {"to the chunk's last run", 0, 10, 100, {2, 5, 6}, {6, H, 4}},
        {"limited by the room", 0, 2, 100, {2, 5}, {5, L, 1}},
        {"stops before the end sample", 0, 10, 6, {2, 5}, {5, L, 1}},
        {"from the last run of a chunk", 7, 10, 100, {}, {6, H, 4}},
        {"up to the reader's end", 10, 10, 100, {15, 16}, {16, L, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        auto it = reader.FindEdge(c.mFrom);
        std::vector<int64_t> edges(c.mCapacity);
        // The call returns how many edges it wrote, which may be fewer than the room given, so the
        // vector is cut to that count.
        edges.resize(it.NextInChunk(edges.data(), c.mCapacity, c.mEndSample));
        EXPECT_EQ(edges, c.mEdges);
        EXPECT_EQ((Edge{it.GetSampleNumber(), it.Bit(), it.GetRunLength()}), c.mLandsOn);
    }
    // Long stretches of one-byte entries, taken eight at a time: every room,
    // end sample and start against single steps of Next.
    auto longRuns = Testing::MakeCollection();
    std::vector<int64_t> lengths;
    for (int64_t i = 0; i < 40; ++i) {
        // Lengths run from 1 to 64, the range of one-byte entries. The 40 runs together cover
        // 1,252 samples, so the 500-sample run is [1252, 1752) and the chunk ends at 1755.
        lengths.push_back(i * 5 % 64 + 1);
    }
    lengths.push_back(500);  // a two-byte entry
    lengths.push_back(3);
    longRuns->GetWriter().PushBack(MakeDigitalData(lengths, H));
    longRuns->GetWriter().PushBack(MakeDigitalData({7}, H));  // closes the open run
    const auto longReader = longRuns->GetReader();
    int64_t chunkEnd = 0;  // where the first chunk ends
    for (int64_t length : lengths) {
        chunkEnd += length;
    }
    for (int64_t from : {0, 1, 37, 400}) {
        for (size_t capacity : {size_t{1}, size_t{8}, size_t{9}, size_t{17}, size_t{64}}) {
            // The first eight lengths, 1, 6, 11, 16, 21, 26, 31 and 36, add up to 148, so this end
            // sample falls exactly on an edge that closes a group of eight and must be left out.
            // 1300 lies inside the two-byte entry, and 5000 is past the chunk, whose end then sets
            // the limit.
            for (int64_t endSample : {int64_t{50}, int64_t{148}, int64_t{600}, int64_t{1300}, int64_t{5000}}) {
                SCOPED_TRACE(testing::Message() << "from " << from << ", room " << capacity << ", end " << endSample);
                auto single = longReader.FindEdge(from);
                std::vector<int64_t> expected;
                // Rebuilds the batch rule from single steps: go on while there is room and the
                // next edge lies before both the end sample and the chunk's end. The chunk's end
                // itself is the first edge of the next chunk and does not count.
                while (expected.size() < capacity &&
                       single.GetSampleNumber() + single.GetRunLength() < std::min(endSample, chunkEnd)) {
                    ASSERT_TRUE(single.Next());
                    expected.push_back(single.GetSampleNumber());
                }
                auto batch = longReader.FindEdge(from);
                std::vector<int64_t> edges(capacity);
                edges.resize(batch.NextInChunk(edges.data(), capacity, endSample));
                EXPECT_EQ(edges, expected);
                EXPECT_EQ(batch.GetSampleNumber(), single.GetSampleNumber());
                EXPECT_EQ(batch.GetRunLength(), single.GetRunLength());
                EXPECT_EQ(batch.Bit(), single.Bit());
            }
        }
    }

    // Single steps go on from where a batch stopped.
    auto it = reader.EdgeBegin();
    std::vector<int64_t> edges(10);
    EXPECT_EQ(it.NextInChunk(edges.data(), edges.size(), 100), 3u);
    // The batch stopped on the chunk's last run, at 6, and a single step is what crosses into the
    // chunk at 10.
    EXPECT_TRUE(it.Next());
    EXPECT_EQ((Edge{it.GetSampleNumber(), it.Bit(), it.GetRunLength()}), (Edge{10, L, 5}));
}

TEST_F(DigitalReaderTest, GapChunkBoundaryMayKeepTheLevel)
{
    Push({3}, L);
    Push({4}, L, 1);  // a low gap after a low run: a boundary without a change
    Push({2}, H);
    // The two low stretches are not joined, so code that walks edges cannot take it that the level
    // changes at each one.
    const auto edges = Edges(mCollection->GetReader());
    EXPECT_EQ(edges, std::vector<Edge>({{0, L, 3}, {3, L, 4}, {7, H, 2}}));
}

TEST_F(DigitalReaderTest, ReaderIsASnapshot)
{
    Push({5, 5}, L);
    const auto before = mCollection->GetReader();
    // Lengthens the open high run to [5, 15) in the collection, while the earlier reader must go
    // on showing it as [5, 10).
    Push({5, 5}, H);
    mCollection->ReleaseBeforeThisSampleNumber(12);
    EXPECT_EQ(before.GetSampleInterval(), (SampleInterval{0, 10}));
    EXPECT_EQ(Edges(before), std::vector<Edge>({{0, L, 5}, {5, H, 5}}));
    const auto after = mCollection->GetReader();
    EXPECT_EQ(after.GetSampleInterval(), (SampleInterval{12, 20}));
}

TEST_F(DigitalReaderTest, MovedReaderKeepsItsRange)
{
    Push({5, 5}, L);
    auto reader = mCollection->GetReader();
    auto moved = std::move(reader);
    EXPECT_EQ(moved.GetSampleInterval(), (SampleInterval{0, 10}));
    EXPECT_EQ(Edges(moved).size(), 2u);
}

TEST_F(DigitalReaderTest, TimesFollowTheSamplingConfiguration)
{
    Push({1000, 500}, L);
    const auto reader = mCollection->GetReader();
    const SamplingConfiguration configuration = Testing::TestConfiguration();  // 1 kHz
    EXPECT_EQ(reader.EdgeBegin().GetGraphTime(), configuration.mSampleZeroTime);
    // The time belongs to the start of the run, not to the sample asked for: 1200 lies in the run
    // that starts at 1000, which is 1.0 s at 1 kHz.
    EXPECT_EQ(reader.FindEdge(1200).GetGraphTime(), configuration.mSampleZeroTime + 1.0);
    const GraphInterval interval = reader.GetGraphInterval();
    EXPECT_EQ(interval.mEnd, configuration.mSampleZeroTime + 1.5);
}

TEST_F(DigitalReaderTest, RandomLookupsMatchAWalk)
{
    // A fixed seed makes the sequence repeat from run to run.
    std::mt19937 random(3);
    std::vector<int> expected;
    BitState level = L;
    for (int push = 0; push < 200; ++push) {
        std::vector<int64_t> runs;
        const int count = std::uniform_int_distribution<int>(1, 40)(random);
        // Every third push starts on the level the last one ended with, so its first run merges
        // into the open run. The other pushes start with a change of level.
        BitState runLevel = push % 3 == 0 ? level : Digital::Opposite(level);
        const BitState first = runLevel;
        for (int i = 0; i < count; ++i) {
            const int64_t length = std::uniform_int_distribution<int64_t>(1, 150)(random);
            runs.push_back(length);
            expected.insert(expected.end(), static_cast<size_t>(length), runLevel == H ? 1 : 0);
            runLevel = Digital::Opposite(runLevel);
        }
        // The loop flips runLevel once more after the last run, so this turns it back to the level
        // that run had.
        level = Digital::Opposite(runLevel);
        Push(runs, first);
    }
    const auto reader = mCollection->GetReader();
    ASSERT_EQ(Levels(reader), expected);
    for (int i = 0; i < 2000; ++i) {
        // The distribution includes both of its bounds, so the upper one is the last sample and
        // not the count.
        const auto sample = std::uniform_int_distribution<int64_t>(0, static_cast<int64_t>(expected.size()) - 1)(random);
        const auto edge = reader.FindEdge(sample);
        ASSERT_LE(edge.GetSampleNumber(), sample);
        ASSERT_GT(edge.GetSampleNumber() + edge.GetRunLength(), sample);
        ASSERT_EQ(edge.Bit() == H ? 1 : 0, expected[static_cast<size_t>(sample)]) << sample;
    }
}

// A reader made while a producer pushes sees the state before or after each
// push, never a half-updated pending chunk; checked under ThreadSanitizer.
TEST_F(DigitalReaderTest, ReadersRunBesideAWriter)
{
    constexpr int kPushes = 3000;
    std::atomic<bool> done{false};
    // Reports a bad state through its return value, which the main thread checks after the pushes.
    // The level test also holds for a round caught half done, since it starts from a multiple of 4
    // and checks just the samples present.
    auto readerTask = [&] {
        int64_t checked = 0;
        while (!done.load(std::memory_order_acquire)) {
            const auto reader = mCollection->GetReader();
            const std::vector<int> levels = Levels(reader);
            // Each round adds low 1, high 3; trims keep whole rounds.
            if (reader.GetSampleInterval().mBegin % 4 != 0) {
                return false;
            }
            for (size_t i = 0; i < levels.size(); ++i) {
                if (levels[i] != (i % 4 == 0 ? 0 : 1)) {
                    return false;
                }
            }
            checked += static_cast<int64_t>(levels.size());
        }
        return checked >= 0;
    };
    // std::launch::async forces real threads. A deferred task would first run inside get(), when
    // done is already set, and would check nothing.
    auto first = std::async(std::launch::async, readerTask);
    auto second = std::async(std::launch::async, readerTask);
    for (int i = 0; i < kPushes; ++i) {
        {
            auto writer = mCollection->GetWriter();
            writer.PushBack(MakeDigitalData({1, 1}, L));  // low 1, high 1 (open)
            writer.PushBack(MakeDigitalData({2}, H));     // lengthens the open run
        }
        // The trim point is a multiple of 4: at i = 499 it is 4 * 399 = 1596, which leaves the
        // last 101 rounds of the 2,000 samples pushed so far.
        if (i % 500 == 499) {
            mCollection->ReleaseBeforeThisSampleNumber(4 * (i - 100));
        }
    }
    // Has to come before get(), because the tasks loop until they see it.
    done.store(true, std::memory_order_release);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // Trims move the beginning of the interval and not its end, which stays at 4 samples for each
    // of the 3,000 rounds.
    EXPECT_EQ(mCollection->GetReader().GetSampleInterval().mEnd, 4 * kPushes);
}

} // namespace
} // namespace Varnel::Graph
