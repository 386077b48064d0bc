/*
 * Builds a small collection of waveforms through its writer and checks what a reader gives back:
 * waveforms found by id or time, chunk and sample iteration, statistics and copied values. The
 * fixture pushes chunks into the collection and keeps the same codes in a flat vector per
 * waveform, so expected results come from a plain scan or slice instead of from the code under
 * test. Tests then take a reader and compare. The voltage test fills a collection of its own,
 * because it needs chunks with different transforms.
 */
#include "waveform_data/waveform_data_collection.h"

#include "waveform_data_testing/waveform_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::MakeChunk;
using WaveformIterator = WaveformDataCollection::WaveformIterator;

// One waveform to build: its id, the time of sample 0 and the chunk lengths in samples, in order.
struct WaveformLayout {
    uint64_t mId;
    GraphTime mZero;
    std::vector<size_t> mChunkSizes;
};

// Three waveforms of random codes at 1 MS/s; waveform 10 has chunks of 300,
// 200 and 700 samples (no summary in the 200), 11 two chunks, 12 one chunk.
class WaveformReaderTest : public ::testing::Test {
protected:
    WaveformReaderTest()
    {
        const WaveformLayout layouts[] = {{10, GraphTime(1000, 0), {300, 200, 700}},
                                      {11, GraphTime(2000, 0), {512, 513}},
                                      {12, GraphTime(3000, 0), {100}}};
        // A constant seed repeats the same codes from run to run, so a failing range can be
        // reproduced.
        std::mt19937 random(17);
        std::uniform_int_distribution<int> code(-3000, 3000);
        auto writer = mCollection.GetWriter();
        for (const auto& layout : layouts) {
            // Restarts at 0 for each waveform and runs on across its chunks, so waveform 10 gets
            // chunks 0 to 300, 300 to 500 and 500 to 1200, each end exclusive.
            int64_t first = 0;
            auto& codes = mCodes[layout.mId];
            for (size_t c = 0; c < layout.mChunkSizes.size(); ++c) {
                std::vector<int16_t> chunk(layout.mChunkSizes[c]);
                for (auto& value : chunk) {
                    value = static_cast<int16_t>(code(random));
                }
                // Appended in chunk order from sample 0, so an index into this vector equals the
                // sample number within the waveform.
                codes.insert(codes.end(), chunk.begin(), chunk.end());
                writer.PushBack(MakeChunk(layout.mId, c, layout.mChunkSizes.size(), first, chunk,
                                          layout.mZero));
                first += static_cast<int64_t>(chunk.size());
            }
        }
    }

    // The expected statistics of samples begin to end, end exclusive, from a scan that ignores
    // chunks and summaries. Bounds outside the waveform are cut to it, and an empty range returns
    // a default AnalogStats.
    AnalogStats Brute(uint64_t id, int64_t begin, int64_t end) const
    {
        AnalogStats stats;
        const auto& codes = mCodes.at(id);
        for (int64_t i = std::max<int64_t>(begin, 0); i < std::min<int64_t>(end, codes.size()); ++i) {
            stats.Add(codes[i]);
        }
        return stats;
    }

    WaveformDataCollection mCollection;
    std::map<uint64_t, std::vector<int16_t>> mCodes;
};

TEST_F(WaveformReaderTest, WaveformsAreWalkedInOrderBothWays)
{
    auto reader = mCollection.GetReader();
    std::vector<std::pair<uint64_t, int64_t>> forward;
    for (auto it = reader.WaveformBegin(); it != reader.WaveformEnd(); ++it) {
        forward.emplace_back(it.GetWaveformId(), it.ChunksEnd() - it.ChunksBegin());
    }
    EXPECT_EQ(forward, (std::vector<std::pair<uint64_t, int64_t>>{{10, 3}, {11, 2}, {12, 1}}));
    // Three steps back from the end pass 12 and 11 and must land on 10, the first waveform.
    auto it = reader.WaveformEnd();
    --it;
    EXPECT_EQ(it.GetWaveformId(), 12u);
    --it;
    --it;
    EXPECT_EQ(it, reader.WaveformBegin());
    EXPECT_EQ(it.GetSampleInterval(), (SampleInterval{0, 1200}));
    EXPECT_EQ(it.GetSamplingConfiguration().mSampleZeroTime, GraphTime(1000, 0));
}

TEST_F(WaveformReaderTest, FindsWaveformsById)
{
    auto reader = mCollection.GetReader();
    const struct {
        const char* name;
        uint64_t id;
        int64_t chunks;  // 0: not found
    } cases[] = {{"first", 10, 3}, {"middle", 11, 2}, {"last", 12, 1},
                 {"below all", 3, 0}, {"absent between", 13, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto it = reader.FindWaveformById(c.id);
        // For an id that is not found, the iterator is only compared with the end and not read.
        if (c.chunks == 0) {
            EXPECT_EQ(it, reader.WaveformEnd());
        } else {
            EXPECT_EQ(it.GetWaveformId(), c.id);
            EXPECT_EQ(it.ChunksEnd() - it.ChunksBegin(), c.chunks);
        }
    }
}

TEST_F(WaveformReaderTest, WaveformWhoseFirstChunksWereTrimmedKeepsTheRest)
{
    // Chunk 0 of waveform 10 ends at 1000.3 ms; chunk 1 contains 1000.4 ms.
    mCollection.ReleaseBeforeThisTime(GraphTime(1000, 0.4));
    auto reader = mCollection.GetReader();
    const auto it = reader.FindWaveformById(10);
    // An assertion that stops the test, since the lines below read through the iterator.
    ASSERT_NE(it, reader.WaveformEnd());
    EXPECT_EQ(it.ChunksEnd() - it.ChunksBegin(), 2);
    // Trimming does not renumber: the remaining 200 and 700 samples keep their numbers, so the
    // interval starts at 300 instead of 0.
    EXPECT_EQ(it.GetSampleInterval(), (SampleInterval{300, 1200}));
    EXPECT_EQ(reader.WaveformBegin(), it);
}

TEST_F(WaveformReaderTest, FindsWaveformsByTime)
{
    auto reader = mCollection.GetReader();
    // Waveform 10 covers 1000 to 1001.2 ms and waveform 11 starts at 2000 ms. So 1500 to 1600 ms
    // touches neither, while 1001.1 to 2000.1 ms overlaps the tail of one and the head of the
    // other.
    const struct {
        const char* name;
        GraphInterval interval;
        std::vector<uint64_t> ids;
    } cases[] = {
        {"gap between waveforms", {GraphTime(1500, 0), GraphTime(1600, 0)}, {}},
        {"inside one", {GraphTime(2000, 0.1), GraphTime(2000, 0.2)}, {11}},
        {"end of one and start of the next",
         {GraphTime(1001, 0.1), GraphTime(2000, 0.1)},
         {10, 11}},
        {"everything", {GraphTime(0, 0), GraphTime(5000, 0)}, {10, 11, 12}},
        {"after everything", {GraphTime(4000, 0), GraphTime(5000, 0)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is a half-open range of waveform iterators; when nothing overlaps, first
        // equals last and the id list stays empty.
        auto [first, last] = reader.FindWaveform(c.interval);
        std::vector<uint64_t> ids;
        for (auto it = first; it != last; ++it) {
            ids.push_back(it.GetWaveformId());
        }
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(WaveformReaderTest, StatisticsMatchAScan)
{
    auto reader = mCollection.GetReader();
    std::mt19937 random(23);
    for (uint64_t id : {10, 11, 12}) {
        SCOPED_TRACE(id);
        const auto waveform = reader.FindWaveformById(id);
        const int64_t size = static_cast<int64_t>(mCodes[id].size());
        // Both bounds can be drawn, so size itself occurs as an exclusive end and ranges reaching
        // the last sample are covered.
        std::uniform_int_distribution<int64_t> position(0, size);
        for (int trial = 0; trial < 500; ++trial) {
            int64_t a = position(random);
            int64_t b = position(random);
            // Equal positions would form an empty range; this test compares only ranges with at
            // least one sample.
            if (a == b) {
                continue;
            }
            if (a > b) {
                std::swap(a, b);
            }
            // Stops at the first mismatch and prints its range, instead of reporting up to 500
            // failures per waveform.
            ASSERT_EQ(waveform.GetStats(SampleInterval{a, b}), Brute(id, a, b)) << a << ".." << b;
        }
    }
    // Aligned to whole groups, and inside one 8-sample block.
    const auto waveform = reader.FindWaveformById(11);
    EXPECT_EQ(waveform.GetStats({0, 512}), Brute(11, 0, 512));
    EXPECT_EQ(waveform.GetStats({3, 6}), Brute(11, 3, 6));
    // A chunk without summary (200 samples) reads raw samples.
    const auto chunk = reader.FindWaveformById(10).FindChunk(350);
    EXPECT_TRUE(chunk->mAnalogStats.empty());
    // The chunk iterator takes sample numbers of the waveform, not offsets into the chunk: 310 to
    // 480 lies inside the chunk of samples 300 to 500.
    EXPECT_EQ(chunk.GetStats({310, 480}), Brute(10, 310, 480));
}

TEST_F(WaveformReaderTest, MovingChunkIteratorEndsOnTheNextChunkAtAChunkEnd)
{
    auto reader = mCollection.GetReader();
    const auto waveform = reader.FindWaveformById(10);
    // GetStats moves this iterator along, and the next call starts from where it was left, so the
    // intervals below are asked in ascending order.
    auto chunk = waveform.ChunksBegin();
    EXPECT_EQ(waveform.GetStats(SampleInterval{100, 300}, chunk), Brute(10, 100, 300));
    EXPECT_EQ(chunk->mSampleInterval.mBegin, 300) << "the interval ended exactly at the chunk end";
    EXPECT_EQ(waveform.GetStats(SampleInterval{300, 900}, chunk), Brute(10, 300, 900));
    // Samples 300 to 900 use up the chunk 300 to 500 and end inside the one that starts at 500, so
    // the iterator stays there.
    EXPECT_EQ(chunk->mSampleInterval.mBegin, 500);
    EXPECT_EQ(waveform.GetStats(SampleInterval{900, 900}, chunk), AnalogStats::MakeEmpty());
}

TEST_F(WaveformReaderTest, StatisticsOverTimeClampToTheWaveform)
{
    auto reader = mCollection.GetReader();
    const auto waveform = reader.FindWaveformById(10);
    // 30 columns of 50 us from 999.5 ms: the first 10 lie before the waveform.
    const auto stats = waveform.GetStatsOverTime(GraphTime(999, 0.5), 30, 50e-6);
    // The loop indexes the columns, so a wrong count must end the test here.
    ASSERT_EQ(stats.size(), 30u);
    for (uint64_t j = 0; j < 30; ++j) {
        SCOPED_TRACE(j);
        const auto clampSample = [](int64_t s) { return std::clamp<int64_t>(s, 0, 1200); };
        // At 1 MS/s a column of 50 us holds 50 samples, and the start 0.5 ms early is sample -500.
        // Column 9 covers -50 to 0, which clamps to an empty range; column 10 covers 0 to 50, and
        // column 29 covers 950 to 1000.
        const int64_t lo = clampSample(-500 + static_cast<int64_t>(j) * 50);
        const int64_t hi = clampSample(-500 + static_cast<int64_t>(j + 1) * 50);
        EXPECT_EQ(stats[j], lo < hi ? Brute(10, lo, hi) : AnalogStats::MakeEmpty());
    }
}

TEST_F(WaveformReaderTest, ValueSetsCopyAcrossChunks)
{
    auto reader = mCollection.GetReader();
    const auto waveform = reader.FindWaveformById(10);
    // Takes the last 50 samples of the first chunk, all 200 of the second and the first 60 of the
    // third.
    const auto set = waveform.GetValueSet(SampleInterval{250, 560});
    EXPECT_EQ(set.mValues,
              std::vector<int16_t>(mCodes[10].begin() + 250, mCodes[10].begin() + 560));
    EXPECT_EQ(set.mFirstValueTime, GraphTime(1000, 0.25));
    EXPECT_EQ(set.mSampleRate, 1e6);

    // The times map to samples 100 and 200; widening by 3 on each side gives 97 to 203, end
    // exclusive, or 106 values.
    const auto widened =
        waveform.GetValueSet(GraphInterval{GraphTime(1000, 0.1), GraphTime(1000, 0.2)}, 3);
    EXPECT_EQ(widened.mValues,
              std::vector<int16_t>(mCodes[10].begin() + 97, mCodes[10].begin() + 203));
    // An interval past the end at 1200 throws here; it is not clamped as the statistics over time
    // are.
    EXPECT_THROW((void)waveform.GetValueSet(SampleInterval{1100, 1300}), std::range_error);
}

TEST_F(WaveformReaderTest, SampleIteratorsCrossChunksOfOneWaveform)
{
    auto reader = mCollection.GetReader();
    const auto waveform = reader.FindWaveformById(10);
    std::vector<int16_t> walked;
    for (auto it = waveform.SamplesBegin(); !it.AtEnd(); ++it) {
        walked.push_back(*it);
    }
    EXPECT_EQ(walked, mCodes[10]);

    // From the last sample, the step must reach the end and not run into the first chunk of
    // waveform 11. A further step leaves the iterator at the end.
    auto last = waveform.SampleAt(1199);
    ++last;
    EXPECT_TRUE(last.AtEnd()) << "the next chunk belongs to another waveform";
    ++last;
    EXPECT_TRUE(last.AtEnd());

    // Sample 500 opens the third chunk, so one step back has to cross into the second.
    auto it = waveform.SampleAt(500);
    --it;
    EXPECT_EQ(it.GetSampleNumber(), 499);
    EXPECT_EQ(*it, mCodes[10][499]);
    EXPECT_THROW((void)waveform.SampleAt(1200), std::range_error);
}

TEST_F(WaveformReaderTest, SampleIteratorsKnowTheWaveformsFirstCode)
{
    auto reader = mCollection.GetReader();
    struct Case {
        // Samples 300 and 512 open a later chunk of their waveform and must not count as its
        // begin; sample 0 of 11 and 12 must, although other waveforms' chunks precede it.
        uint64_t id;
        int64_t sample;
        bool begin;
    } cases[] = {{10, 0, true},  {10, 1, false},  {10, 300, false},
                 {11, 0, true},  {11, 512, false}, {12, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " " << c.sample);
        EXPECT_EQ(reader.FindWaveformById(c.id).SampleAt(c.sample).AtWaveformBegin(), c.begin);
    }
    // A default-constructed iterator belongs to no waveform, and asking it must give false.
    EXPECT_FALSE(WaveformDataCollection::SampleIterator().AtWaveformBegin());
}

TEST(WaveformSampleIteratorTest, VoltagesUseTheirOwnChunksTransform)
{
    WaveformDataCollection collection;
    {
        auto writer = collection.GetWriter();
        auto first = MakeChunk(1, 0, 2, 0, {4, -2}, GraphTime(1000, 0));
        // The transform is a scale and an offset: codes 4 and -2 give 4 * 0.5 + 1 = 3 and -2 * 0.5
        // + 1 = 0. In the second chunk the same code 4 gives 4 * -2 + 0.25 = -7.75, so a transform
        // carried over from the first chunk would show.
        first.mTransform = {0.5, 1.0};
        auto second = MakeChunk(1, 1, 2, 2, {4}, GraphTime(1000, 0));
        second.mTransform = {-2.0, 0.25};
        writer.PushBack(first);
        writer.PushBack(second);
    }
    auto reader = collection.GetReader();
    std::vector<double> voltages;
    for (auto it = reader.FindWaveformById(1).SamplesBegin(); !it.AtEnd(); ++it) {
        voltages.push_back(it.GetVoltage());
    }
    EXPECT_EQ(voltages, (std::vector<double>{3.0, 0.0, -7.75}));
}

// Chunks 0-2 are waveform 10 (from 1000 ms: ends 1000.3, 1000.5, 1001.2 ms),
// 3-4 waveform 11 (2000 to 2000.512 to 2001.025 ms), 5 waveform 12 (3000 to
// 3000.1 ms). The cut range stops before chunk 5, as a range cut at a
// trigger does; nothing past it may be found.
TEST_F(WaveformReaderTest, ChunkRangeSearchesStayInsideACutRange)
{
    auto reader = mCollection.GetReader();
    const auto begin = reader.ChunkBegin();
    const auto whole = reader.ChunkEnd();
    const auto cut = begin + 5;
    ASSERT_EQ(whole - begin, 6);
    // Turns a search result into a chunk index, with -1 for nothing found, so it can be compared
    // with the tables below.
    const auto indexOf = [&](const std::optional<WaveformDataCollection::ChunkIterator>& found) {
        return found ? *found - begin : -1;
    };
    struct TimeCase {
        double mMilliseconds;
        bool mCut;
        int64_t mLastStarting;
        int64_t mFirstEndingAfter;
    };
    // A start equal to the time counts, an end equal to it does not: at 1000.3 ms chunk 0 has just
    // ended and chunk 1 starts, so both answers are 1. At 3000.1 ms the last chunk has ended and
    // none ends after. At 2500 ms the whole range finds chunk 5 ending later, the cut one nothing.
    const TimeCase timeCases[] = {
        {999.0, false, -1, 0},  {1000.0, false, 0, 0}, {1000.3, false, 1, 1},
        {1500.0, false, 2, 3},  {2500.0, false, 4, 5}, {2500.0, true, 4, -1},
        {3000.05, false, 5, 5}, {3000.05, true, 4, -1}, {3000.1, false, 5, -1},
        {4000.0, false, 5, -1},
    };
    for (const auto& c : timeCases) {
        SCOPED_TRACE(testing::Message() << c.mMilliseconds << " ms, cut " << c.mCut);
        const auto end = c.mCut ? cut : whole;
        const GraphTime time = GraphTime().AddMilliseconds(c.mMilliseconds);
        EXPECT_EQ(indexOf(FindLastChunkStartingAtOrBefore(begin, end, time)), c.mLastStarting);
        EXPECT_EQ(indexOf(FindFirstChunkEndingAfter(begin, end, time)), c.mFirstEndingAfter);
    }
    // Over an empty range both searches find nothing, even for times that would match in the whole
    // range.
    EXPECT_FALSE(FindLastChunkStartingAtOrBefore(begin, begin, GraphTime(5000, 0)));
    EXPECT_FALSE(FindFirstChunkEndingAfter(begin, begin, GraphTime(0, 0)));

    struct IdCase {
        uint64_t mId;
        bool mCut;
        int64_t mFirst;
        int64_t mLast;
    };
    // An id without chunks gives an empty range at the place where it would be inserted: 0 for id
    // 9, 6 for id 13, and the cut's own end, 5, for id 12 behind the cut.
    const IdCase idCases[] = {{9, false, 0, 0},  {10, false, 0, 3}, {11, false, 3, 5},
                              {12, false, 5, 6}, {12, true, 5, 5},  {13, false, 6, 6}};
    for (const auto& c : idCases) {
        SCOPED_TRACE(testing::Message() << "waveform " << c.mId << ", cut " << c.mCut);
        const auto [first, last] = FindWaveformChunkRange(begin, c.mCut ? cut : whole, c.mId);
        EXPECT_EQ(first - begin, c.mFirst);
        EXPECT_EQ(last - begin, c.mLast);
    }
}

} // namespace
} // namespace Varnel::Graph
