/*
 * Compares the analog CSV table, as exact text, with rows worked out by hand. Add stores a
 * channel's codes in a collection and appends a matching channel description; Write then exports
 * the channels added so far and returns the text. The cancel flag and the progress list belong to
 * the fixture, so progress from several Write calls in one test piles up in the same list.
 */
#include "export_node/exporter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace Varnel::Graph {
namespace {

// 1 kHz with sample 0 at 1 s after the epoch; sample n is n ms after `kZero`.
const GraphTime kZero(1000, 0.0);
const SamplingConfiguration kConfiguration{1000.0, kZero};

GraphInterval Samples(int64_t begin, int64_t end)
{
    return SampleIntervalToGraphInterval(SampleInterval{begin, end}, kConfiguration);
}

class AnalogTextTest : public ::testing::Test {
protected:
    void Add(const std::string& label, std::vector<int16_t> codes, double scale, double offset)
    {
        auto collection = std::make_shared<AnalogDataCollection>();
        collection->SetSamplingConfiguration(kConfiguration);
        // ASSERT needs a function returning void, and a failure leaves only Add: the test body
        // goes on without this channel.
        ASSERT_TRUE(collection->PushBack(std::make_shared<const AnalogData>(
            std::make_shared<const std::vector<int16_t>>(std::move(codes)))));
        mCollections.push_back(collection);
        mChannels.push_back(
            {label, label + ".bin", scale, offset, kConfiguration, collection->GetReader()});
    }

    std::string Write(const GraphInterval& range, int64_t ratio)
    {
        std::stringstream stream;
        Exporter::WriteAnalogDataText(stream, mChannels, range, ratio, mCancel, false, kZero,
                                      [this](double fraction) { mProgress.push_back(fraction); });
        return stream.str();
    }

    std::vector<std::shared_ptr<AnalogDataCollection>> mCollections;
    std::vector<Exporter::AnalogChannelInfo> mChannels;
    std::atomic<bool> mCancel{false};
    std::vector<double> mProgress;
};

TEST_F(AnalogTextTest, RowsEveryRatioSamplesWithVoltsToThreeDecimals)
{
    Add("A", {0, 1, 2, 3, 4}, 0.5, -1.0);
    Add("B", {100, -200, 300, 1234, 5}, 0.001, 0.00056);
    // A cell is code * scale + offset, rounded to three decimals: in B, 1234 * 0.001 + 0.00056 =
    // 1.23456 gives 1.235. The ratio counts from the start of the range, so samples 1 to 4 with
    // ratio 2 give rows 1 and 3. Ratio 0 gives the same rows as taking each sample.
    const struct {
        GraphInterval mRange;
        int64_t mRatio;
        std::string mExpected;
    } cases[] = {
        {Samples(0, 5), 2,
         "Time [s],A,B\n"
         "0.000000000,-1.000,0.101\n"
         "0.002000000,0.000,0.301\n"
         "0.004000000,1.000,0.006\n"},
        {Samples(0, 5), 0,
         "Time [s],A,B\n"
         "0.000000000,-1.000,0.101\n"
         "0.001000000,-0.500,-0.199\n"
         "0.002000000,0.000,0.301\n"
         "0.003000000,0.500,1.235\n"
         "0.004000000,1.000,0.006\n"},
        {Samples(1, 4), 2,
         "Time [s],A,B\n"
         "0.001000000,-0.500,-0.199\n"
         "0.003000000,0.500,1.235\n"},
        {Samples(0, 5), 5, "Time [s],A,B\n0.000000000,-1.000,0.101\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mExpected);
        EXPECT_EQ(Write(c.mRange, c.mRatio), c.mExpected);
    }
}

TEST_F(AnalogTextTest, RatioThreeOverTenSamples)
{
    Add("A", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 1.0, 0.0);
    EXPECT_EQ(Write(Samples(0, 10), 3),
              "Time [s],A\n"
              "0.000000000,0.000\n"
              "0.003000000,3.000\n"
              "0.006000000,6.000\n"
              "0.009000000,9.000\n");
    // One call per row. The last fraction is 0.9, for the row at sample 9 of 10; no call reports
    // 1.
    ASSERT_EQ(mProgress.size(), 4u);
    EXPECT_NEAR(mProgress.back(), 0.9, 1e-12);
}

TEST_F(AnalogTextTest, ShortestChannelEndsTheTable)
{
    Add("A", {0, 1, 2, 3, 4}, 1.0, 0.0);
    // B holds samples 0 to 2, so the row at sample 4 is dropped although A has a value for it.
    Add("B", {7, 8, 9}, 1.0, 0.0);
    EXPECT_EQ(Write(Samples(0, 5), 2),
              "Time [s],A,B\n"
              "0.000000000,0.000,7.000\n"
              "0.002000000,2.000,9.000\n");
}

TEST_F(AnalogTextTest, CancelOrNoChannelLeavesTheHeader)
{
    EXPECT_EQ(Write(Samples(0, 5), 1), "Time [s]\n");
    Add("A", {0, 1, 2}, 1.0, 0.0);
    // Set before the export starts: the header is still written, but no row and no progress call
    // follows.
    mCancel = true;
    EXPECT_EQ(Write(Samples(0, 3), 1), "Time [s],A\n");
    EXPECT_TRUE(mProgress.empty());
}

TEST_F(AnalogTextTest, ChannelWithoutRateIsRefused)
{
    Add("A", {0, 1, 2}, 1.0, 0.0);
    // Only the channel description loses its rate; the collection keeps 1 kHz, so the refusal
    // rests on the description.
    mChannels[0].mSamplingConfiguration.mSampleRate = 0.0;
    EXPECT_THROW(Write(Samples(0, 3), 1), std::invalid_argument);
}

} // namespace
} // namespace Varnel::Graph
