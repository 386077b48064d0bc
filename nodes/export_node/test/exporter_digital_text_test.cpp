/*
 * Compares the digital CSV table with exact expected text: a row at the start of the range, a row
 * at each time some channel changes, and a row at the end. Add builds a channel through
 * MakeChannel and appends its description, and Write exports the channels added so far. The cancel
 * flag and progress list live in the fixture and carry over between Write calls of one test. A
 * cell is 0, 1, or X where the channel has no level to show.
 */
#include "export_node/exporter.h"

#include "digital_data_testing/digital_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace Varnel::Graph {
namespace {

using Digital::BitState;
constexpr BitState L = BitState::Low;
constexpr BitState H = BitState::High;

// 1 kHz with sample 0 at 1 s after the epoch; sample n is n ms after `kZero`.
const GraphTime kZero(1000, 0.0);
const SamplingConfiguration kConfiguration{1000.0, kZero};

struct Runs {
    std::vector<int64_t> mLengths;
    BitState mInitial;
    uint8_t mGapFlags = 0;  // 1 or 2 files the runs as a gap
};

// Stores the records back to back starting at firstSample: with firstSample 4, runs of 2 and 2
// fill samples 4 to 7 and the channel ends at 8. The writer is gone once this returns, before Add
// takes the reader.
std::shared_ptr<DigitalDataCollection2> MakeChannel(const std::vector<Runs>& records,
                                                    int64_t firstSample = 0,
                                                    const SamplingConfiguration& configuration =
                                                        kConfiguration)
{
    auto collection =
        std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
    auto writer = collection->GetWriter();
    writer.SetSamplingConfiguration(configuration);
    // Comes before the first PushBack, because it decides where the first record lands.
    writer.SetNextSampleNumber(firstSample);
    for (const Runs& record : records) {
        writer.PushBack(Testing::MakeDigitalData(record.mLengths, record.mInitial, record.mGapFlags));
    }
    return collection;
}

GraphInterval Samples(int64_t begin, int64_t end)
{
    return SampleIntervalToGraphInterval(SampleInterval{begin, end}, kConfiguration);
}

class DigitalTextTest : public ::testing::Test {
protected:
    void Add(const std::string& label, std::vector<Runs> records, int64_t firstSample = 0,
             const SamplingConfiguration& configuration = kConfiguration)
    {
        mCollections.push_back(MakeChannel(records, firstSample, configuration));
        // The description repeats the sampling configuration that the collection was given; the
        // two must agree for times to match the stored samples.
        mChannels.push_back({label, label + ".bin", configuration,
                             mCollections.back()->GetReader()});
    }

    std::string Write(const GraphInterval& range, bool wallClock = false,
                      const GraphTime& zeroTime = kZero)
    {
        std::stringstream stream;
        Exporter::WriteDigitalDataText(stream, mChannels, range, mCancel, wallClock, zeroTime,
                                       [this](double fraction) { mProgress.push_back(fraction); });
        return stream.str();
    }

    std::vector<std::shared_ptr<DigitalDataCollection2>> mCollections;
    std::vector<Exporter::DigitalChannelInfo> mChannels;
    std::atomic<bool> mCancel{false};
    std::vector<double> mProgress;
};

TEST_F(DigitalTextTest, SharedTransitionsShareOneRow)
{
    // A changes at 3 and 5 ms, B at 3 ms. The common change at 3 gives one row with both new
    // levels, and the row at 5 repeats B's unchanged level.
    Add("A", {{{3, 2, 5}, L}});
    Add("B", {{{3, 7}, H}});
    EXPECT_EQ(Write(Samples(0, 10)),
              "Time [s],A,B\n"
              "0.000000000,0,1\n"
              "0.003000000,1,0\n"
              "0.005000000,0,0\n"
              "0.010000000,0,0\n");
    // Only the two change rows report progress, as 3 / 10 and 5 / 10 of the range; the first and
    // last rows report none.
    ASSERT_EQ(mProgress.size(), 2u);
    EXPECT_NEAR(mProgress[0], 0.3, 1e-12);
    EXPECT_NEAR(mProgress[1], 0.5, 1e-12);
}

TEST_F(DigitalTextTest, RangeInsideDataOrWithoutTransitions)
{
    Add("A", {{{3, 2, 5}, L}});
    // The first row takes the level of the run already under way at sample 4, and the last row
    // repeats the level at the range's end. A range without a change is left with just these two
    // rows.
    EXPECT_EQ(Write(Samples(4, 8)),
              "Time [s],A\n"
              "0.004000000,1\n"
              "0.005000000,0\n"
              "0.008000000,0\n");
    EXPECT_EQ(Write(Samples(6, 9)),
              "Time [s],A\n"
              "0.006000000,0\n"
              "0.009000000,0\n");
    // Times before the zero time are negative.
    EXPECT_EQ(Write(Samples(6, 9), false, kZero + 0.007),
              "Time [s],A\n"
              "-0.001000000,0\n"
              "0.002000000,0\n");
}

TEST_F(DigitalTextTest, RangeIsClippedToTheChannelsData)
{
    Add("A", {{{3, 2, 5}, L}});
    // The range from -5 to 20 shrinks to the stored samples, so the first and last rows sit at 0
    // and 10 ms.
    EXPECT_EQ(Write(Samples(-5, 20)),
              "Time [s],A\n"
              "0.000000000,0\n"
              "0.003000000,1\n"
              "0.005000000,0\n"
              "0.010000000,0\n");
}

// A range that ends between two samples: a change before its end is a row
// with the channel's level, not "X", however close to the end it lies.
TEST_F(DigitalTextTest, AChangeJustBeforeAnOffGridEndShowsItsLevel)
{
    Add("A", {{{3, 2, 5}, L}});
    // The last row carries the range's own end, 5.3 ms, and not the time of a neighbouring sample.
    EXPECT_EQ(Write({kZero, kZero + 0.0053}),
              "Time [s],A\n"
              "0.000000000,0\n"
              "0.003000000,1\n"
              "0.005000000,0\n"
              "0.005300000,0\n");
    // The change at 5 ms lies after this end, so the table has no row for it and closes with the
    // level still high.
    EXPECT_EQ(Write({kZero, kZero + 0.0047}),
              "Time [s],A\n"
              "0.000000000,0\n"
              "0.003000000,1\n"
              "0.004700000,1\n");
}

TEST_F(DigitalTextTest, NoDataIsShownAsX)
{
    Add("A", {{{10}, L}});
    // Data from sample 4 to 8: "X" before its first transition and after its end.
    Add("B", {{{2, 2}, L}}, 4);
    // A gap from sample 2 to 5.
    Add("C", {{{2}, H}, {{3}, L, 1}, {{5}, H}});
    // B has data from sample 4, but its start makes no row, and the row at 5 still shows X; the
    // change at 6 is its first known level. C turns to X at 2 and back to 1 at 5, so both edges of
    // a gap make a row. The end of B at 8 makes one too.
    EXPECT_EQ(Write(Samples(0, 10)),
              "Time [s],A,B,C\n"
              "0.000000000,0,X,1\n"
              "0.002000000,0,X,X\n"
              "0.005000000,0,X,1\n"
              "0.006000000,0,1,1\n"
              "0.008000000,0,X,1\n"
              "0.010000000,0,X,1\n");
}

TEST_F(DigitalTextTest, WallClockTimes)
{
    // 2024-03-01T12:00:00 UTC, 4 Hz: the transition lies 5.25 s later.
    const GraphTime start(1709294400000, 0.0);
    // 21 samples at 4 Hz last 21 / 4 = 5.25 s, and all 24 last 6 s, so the last row falls on the
    // data's end.
    Add("A", {{{21, 3}, L}}, 0, SamplingConfiguration{4.0, start});
    std::stringstream stream;
    Exporter::WriteDigitalDataText(stream, mChannels, {start, start + 6.0}, mCancel, true, start,
                                   [](double) {});
    EXPECT_EQ(stream.str(),
              "Time [s],A\n"
              "2024-03-01T12:00:00.000000000+00:00,0\n"
              "2024-03-01T12:00:05.250000000+00:00,1\n"
              "2024-03-01T12:00:06.000000000+00:00,1\n");
}

TEST_F(DigitalTextTest, CancelledTableStillEndsWithTheRangeEndRow)
{
    Add("A", {{{3, 2, 5}, L}});
    // The first row is written before the cancel takes effect, and the closing row is written in
    // spite of it; the changes at 3 and 5 are skipped.
    mCancel = true;
    EXPECT_EQ(Write(Samples(0, 10)),
              "Time [s],A\n"
              "0.000000000,0\n"
              "0.010000000,0\n");
    EXPECT_TRUE(mProgress.empty());
}

TEST_F(DigitalTextTest, LargeTableArrivesWhole)
{
    // Enough rows to pass the output buffer several times.
    std::vector<int64_t> runs(300000, 1);
    // Runs of one sample, low first, make even samples low and odd ones high.
    Add("A", {{runs, L}});
    const std::string text = Write(Samples(0, 300000));
    // 300,000 runs have 299,999 changes; with the header, the first row and the last row that
    // makes 300,002 lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 300000 + 2);
    // The last change is at sample 299,999, an odd one, so it and the closing row are high. Rows
    // left behind in a buffer would be missing here.
    EXPECT_TRUE(text.ends_with("\n299.999000000,1\n300.000000000,1\n"))
        << text.substr(text.size() - 40);
    // Progress comes in steps of the range, not with every row, and only grows.
    EXPECT_GE(mProgress.size(), 4000u);
    // With 300,000 rows these bounds mean roughly one call per 73 rows.
    EXPECT_LE(mProgress.size(), 4200u);
    EXPECT_TRUE(std::is_sorted(mProgress.begin(), mProgress.end()));
    EXPECT_GT(mProgress.back(), 0.999);
}

TEST_F(DigitalTextTest, BadRequestsAreRefused)
{
    std::stringstream stream;
    // Each request has one fault and is otherwise valid: first no channel, then no progress
    // callback, then a sample rate of 0. The channel has to be added before the second check, or
    // the missing channel could cause the exception.
    EXPECT_THROW(Exporter::WriteDigitalDataText(stream, mChannels, Samples(0, 1), mCancel, false,
                                                kZero, [](double) {}),
                 std::invalid_argument);
    Add("A", {{{3}, L}});
    EXPECT_THROW(Exporter::WriteDigitalDataText(stream, mChannels, Samples(0, 1), mCancel, false,
                                                kZero, nullptr),
                 std::invalid_argument);
    mChannels[0].mSamplingConfiguration.mSampleRate = 0.0;
    EXPECT_THROW(Exporter::WriteDigitalDataText(stream, mChannels, Samples(0, 1), mCancel, false,
                                                kZero, [](double) {}),
                 std::invalid_argument);
}

} // namespace
} // namespace Varnel::Graph
