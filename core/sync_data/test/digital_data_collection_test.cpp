/*
 * Checks a collection of bit-packed records against a plain list with one level per sample. Fill
 * puts the same patterns into both, so a sample number is also an index into the list, and the
 * edge tests compare iterator moves with a linear scan of it. Other tests push small records of
 * their own for numbering, graph times and gap flags, and the last one runs pushes, trims and
 * readers in parallel. Sample intervals are half-open, while a trim names a sample that is still
 * kept.
 */
#include "sync_data/digital_data_collection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Collection = DigitalDataCollection;
using Iterator = Collection::Reader::Iterator;

// A record from a string of '0' and '1' (spaces ignored; a multiple of 8).
std::shared_ptr<const DigitalData> Record(const std::string& pattern, uint8_t flags = 0)
{
    std::vector<uint8_t> packed;
    int bit = 0;
    for (char c : pattern) {
        if (c == ' ') {
            continue;
        }
        // Bits fill each byte from the top down, so "00011100" becomes 0x10 | 0x08 | 0x04 = 0x1C.
        // A fresh zero byte is opened at every eighth bit, which leaves just the ones to be
        // written.
        if (bit % 8 == 0) {
            packed.push_back(0);
        }
        if (c == '1') {
            packed.back() |= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
        ++bit;
    }
    auto data = std::make_shared<DigitalData>(packed, 1, 1);
    data->SetFlags(flags);
    return data;
}

class DigitalDataCollectionTest : public ::testing::Test {
protected:
    // Records whose boundaries both continue and change the level.
    void Fill()
    {
        // These make 56 samples. The runs 6 to 15, 20 to 27 and 28 to 40 cross record boundaries,
        // so finding where they start or end takes more than one record.
        const std::vector<std::string> records = {
            "00011100", "00000000 11110000", "00001111", "11111111", "10101010 01000000"};
        for (const auto& record : records) {
            ASSERT_TRUE(mCollection.PushBack(Record(record)));
            // Spaces are skipped as in Record, so entry i stays sample i. That holds as long as
            // Fill runs once, on an empty collection.
            for (char c : record) {
                if (c != ' ') {
                    mLevels.push_back(c == '1' ? 1 : 0);
                }
            }
        }
    }

    int64_t Size() const { return static_cast<int64_t>(mLevels.size()); }

    // The first sample after `from` whose level differs from the one at `from`.
    int64_t ExpectedNextEdge(int64_t from) const
    {
        // A run that lasts to the end of the data, as from sample 50, gives -1, which the callers
        // read as no edge.
        for (int64_t i = from + 1; i < Size(); ++i) {
            if (mLevels[i] != mLevels[from]) {
                return i;
            }
        }
        return -1;
    }

    Collection mCollection;
    std::vector<int> mLevels;
};

// The first record takes samples 0 to 7 and the second 8 to 23, so the next number is 24. A record
// without samples is refused and uses up no number.
TEST_F(DigitalDataCollectionTest, RecordsAreNumberedInPushOrder)
{
    ASSERT_TRUE(mCollection.PushBack(Record("00001111")));
    ASSERT_TRUE(mCollection.PushBack(Record("00000000 11111111")));
    EXPECT_FALSE(mCollection.PushBack(std::make_shared<const DigitalData>()));
    EXPECT_EQ(mCollection.GetNextSampleNumber(), 24);
    auto reader = mCollection.GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 24}));
    EXPECT_EQ(reader.IteratorAt(8).GetBitState(), Digital::BitState::Low);
    EXPECT_EQ(reader.IteratorAt(23).GetBitState(), Digital::BitState::High);
}

// At 1000 samples a second a sample lasts 1 ms, so eight samples from time 100 end at 108, and
// sample 3 lies at 103.
TEST_F(DigitalDataCollectionTest, GraphIntervalsFollowTheSamplingConfiguration)
{
    EXPECT_EQ(mCollection.GetGraphInterval(), GraphInterval{});
    mCollection.SetSamplingConfiguration({1000.0, GraphTime(100, 0)});
    EXPECT_TRUE(mCollection.IsReady());
    ASSERT_TRUE(mCollection.PushBack(Record("00001111")));
    EXPECT_EQ(mCollection.GetGraphInterval(), (GraphInterval{GraphTime(100, 0), GraphTime(108, 0)}));
    auto reader = mCollection.GetReader();
    EXPECT_EQ(reader.GetGraphInterval(), mCollection.GetGraphInterval());
    EXPECT_EQ(reader.IteratorAt(3).GetTime(), GraphTime(103, 0));
}

TEST_F(DigitalDataCollectionTest, IteratorsWalkEverySample)
{
    Fill();
    auto reader = mCollection.GetReader();
    std::vector<int> walked;
    for (auto it = reader.Begin(); it != reader.End(); ++it) {
        walked.push_back(it.GetBitState() == Digital::BitState::High ? 1 : 0);
    }
    EXPECT_EQ(walked, mLevels);
    // The end position is 56, one past the last sample. From 55 a move of -100 stops at 0, and
    // from there a move of 1000 stops at 56 again.
    auto it = reader.End();
    --it;
    EXPECT_EQ(it.Position(), Size() - 1);
    it += -100;
    EXPECT_EQ(it.Position(), 0) << "moves clamp to the first sample";
    it += 1000;
    EXPECT_TRUE(it.IsEnd());
    EXPECT_EQ(reader.IteratorAt(Size()).Position(), Size());
    EXPECT_TRUE(reader.IteratorAt(Size()).IsEnd());
}

TEST_F(DigitalDataCollectionTest, NextEdgeMatchesAScanAcrossRecords)
{
    Fill();
    auto reader = mCollection.GetReader();
    for (int64_t from = 0; from < Size(); ++from) {
        SCOPED_TRACE(from);
        const int64_t expected = ExpectedNextEdge(from);
        auto it = reader.IteratorAt(from);
        EXPECT_EQ(it.NextEdge(), expected >= 0);
        EXPECT_EQ(it.Position(), expected >= 0 ? expected : Size());
        // With a limit just before the edge the iterator stops on the limit.
        if (expected > from + 1) {
            // From 3 the edge is at 6, so the limit is 5. If the edge is the very next sample, the
            // limit would be the start itself, so that case is left out.
            auto limited = reader.IteratorAt(from);
            EXPECT_FALSE(limited.NextEdge(expected - 1));
            EXPECT_EQ(limited.Position(), expected - 1);
        }
    }
}

// PreviousEdge goes to the start of the run holding the sample before the iterator: from 6 it
// looks at sample 5 and lands on 3. When that run begins at sample 0 it still moves there but
// returns false, because the start of the data is no edge.
TEST_F(DigitalDataCollectionTest, PreviousEdgeMatchesAScanAcrossRecords)
{
    Fill();
    auto reader = mCollection.GetReader();
    for (int64_t from = 1; from <= Size(); ++from) {
        SCOPED_TRACE(from);
        int64_t start = from - 1;
        while (start > 0 && mLevels[start - 1] == mLevels[from - 1]) {
            --start;
        }
        auto it = from == Size() ? reader.End() : reader.IteratorAt(from);
        EXPECT_EQ(it.PreviousEdge(), start > 0);
        EXPECT_EQ(it.Position(), start);
    }
    auto first = reader.Begin();
    EXPECT_FALSE(first.PreviousEdge());
}

// The first argument picks the kind of edge: 0 rising, 1 falling, 2 either. From 28 the next
// falling edge is at 41, so the search stops on the limit, 40.
TEST_F(DigitalDataCollectionTest, FindNextEdgeOfAKind)
{
    Fill();  // 0001110000000000 1111000000001111 11111111 ...
    auto reader = mCollection.GetReader();
    const auto limit = reader.IteratorAt(40);
    // From a high level, a rising edge search skips the falling edge.
    EXPECT_EQ(reader.IteratorAt(4).FindNextEdge(0, limit).Position(), 16);
    EXPECT_EQ(reader.IteratorAt(4).FindNextEdge(1, limit).Position(), 6);
    EXPECT_EQ(reader.IteratorAt(4).FindNextEdge(2, limit).Position(), 6);
    // No falling edge before the limit.
    EXPECT_EQ(reader.IteratorAt(28).FindNextEdge(1, limit).Position(), 40);
}

// Result 2 means the level holds through the given sample, 0 that it changes by then, 1 that the
// data ends before it. With 0 the first change is reported: from 6 to 20 that is 16, although 20
// is an edge too. The -1 set before each call shows that the other results leave the variable
// alone.
TEST_F(DigitalDataCollectionTest, ClassifiesTheLevelUpToASample)
{
    Fill();
    auto reader = mCollection.GetReader();
    const struct {
        const char* name;
        int64_t from;
        int64_t sample;
        int result;
        int64_t edge;
    } cases[] = {
        {"inside the run", 3, 5, 2, -1},
        {"edge in the record", 3, 7, 0, 6},
        {"run continues into the next record", 6, 14, 2, -1},
        {"edge in a later record", 6, 20, 0, 16},
        {"data ends first", 50, 100, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t edge = -1;
        EXPECT_EQ(reader.IteratorAt(c.from).Classify(c.sample, edge), c.result);
        EXPECT_EQ(edge, c.edge);
    }
    int64_t edge = -1;
    EXPECT_EQ(reader.End().Classify(5, edge), 1);
}

TEST_F(DigitalDataCollectionTest, EdgeIteratorsVisitEveryRunStart)
{
    Fill();
    auto reader = mCollection.GetReader();
    std::vector<int64_t> expected;
    // Sample 0 starts a run without a level change, and the iterator already stands there before
    // its first Next, so the expected list begins with later samples.
    for (int64_t i = 1; i < Size(); ++i) {
        if (mLevels[i] != mLevels[i - 1]) {
            expected.push_back(i);
        }
    }
    auto edge = reader.FindEdge(0);
    EXPECT_EQ(edge.Position(), 0);
    std::vector<int64_t> visited;
    while (edge.Next(nullptr, false)) {
        visited.push_back(edge.Position());
        EXPECT_EQ(edge.GetBitState() == Digital::BitState::High, mLevels[edge.Position()] == 1);
    }
    EXPECT_EQ(visited, expected);
    EXPECT_TRUE(edge.IsEnd());
    // A run continuing from an earlier record starts there.
    EXPECT_EQ(reader.FindEdge(12).Position(), 6);
    EXPECT_EQ(reader.FindEdge(33).Position(), 28);
    EXPECT_TRUE(reader.FindEdge(Size()).IsEnd());
}

// The level stays low from 0 to 19 across all three records, and flag 1 makes the middle one a
// gap. With true as second argument Next stops at 8, where that record begins; with false it runs
// on to the level change at 20.
TEST_F(DigitalDataCollectionTest, EdgeIteratorStopsAtGapRecordsOnRequest)
{
    ASSERT_TRUE(mCollection.PushBack(Record("00000000")));
    ASSERT_TRUE(mCollection.PushBack(Record("00000000", 1)));
    ASSERT_TRUE(mCollection.PushBack(Record("00001111")));
    auto reader = mCollection.GetReader();
    auto edge = reader.FindEdge(0);
    auto stopping = edge;
    EXPECT_TRUE(stopping.Next(nullptr, true));
    EXPECT_EQ(stopping.Position(), 8);
    EXPECT_TRUE(edge.Next(nullptr, false));
    EXPECT_EQ(edge.Position(), 20);
    EXPECT_TRUE(reader.IteratorAt(9).IsGap());
    // Past a limit the iterator becomes the limit.
    auto limit = reader.FindEdge(3);
    auto limited = reader.FindEdge(0);
    EXPECT_FALSE(limited.Next(&limit, false));
    EXPECT_EQ(limited.Position(), limit.Position());
}

// Both trims name a sample to keep, so 10 and 35 leave [10, 36). The run from 28 changes at 41,
// outside that range. The refused record would have begun at 56, and its numbers are not used up.
TEST_F(DigitalDataCollectionTest, TrimsNarrowReadersAndRefusePushes)
{
    Fill();
    mCollection.ReleaseBeforeThisSampleNumber(10);
    mCollection.ReleaseAfterThisSampleNumber(35);
    auto reader = mCollection.GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{10, 36}));
    EXPECT_EQ(reader.Begin().Position(), 10);
    auto it = reader.IteratorAt(33);
    EXPECT_FALSE(it.NextEdge()) << "no edge before the right trim";
    EXPECT_TRUE(it.IsEnd());
    EXPECT_FALSE(mCollection.PushBack(Record("11111111")));
    EXPECT_EQ(mCollection.GetNextSampleNumber(), Size());
}

// The push rule as for the analog collection: pushes, trims and readers run
// together without a self-deadlock.
TEST_F(DigitalDataCollectionTest, PushesTrimsAndReadersRunTogetherWithoutDeadlock)
{
    std::atomic<bool> done{false};
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i < 2000; ++i) {
            if (!mCollection.PushBack(Record(i % 2 ? "11110000" : "00001111"))) {
                return false;
            }
        }
        return true;
    });
    auto trimmer = std::async(std::launch::async, [&] {
        int64_t edges = 0;
        while (!done.load()) {
            auto reader = mCollection.GetReader();
            const SampleInterval interval = reader.GetSampleInterval();
            if (interval.Length() > 0) {
                auto it = reader.Begin();
                edges += it.NextEdge() ? 1 : 0;
                // The reader is still alive on this thread, so the trim must return without
                // waiting for readers to go. The argument is negative until 80 samples are stored,
                // and such a trim must do no harm.
                mCollection.ReleaseBeforeThisSampleNumber(interval.mEnd - 80);
            }
        }
        return edges;
    });
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "push deadlocked";
    EXPECT_TRUE(writer.get());
    // The trimmer loops until this is set, so it has to come before the wait for its result.
    // Setting it after the writer ends lets trims overlap the pushes.
    done.store(true);
    ASSERT_EQ(trimmer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_GE(trimmer.get(), 0);
    // 2000 records of 8 samples; releasing the front does not change the numbering.
    EXPECT_EQ(mCollection.GetNextSampleNumber(), 16000);
}

} // namespace
} // namespace Varnel::Graph
