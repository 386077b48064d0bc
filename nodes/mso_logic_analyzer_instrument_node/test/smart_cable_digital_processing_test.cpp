#include "mso_logic_analyzer_instrument_node/smart_cable_digital_processing.h"

#include "digital/rle.h"
#include "digital_data_testing/digital_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace Varnel {
namespace {

using Graph::DigitalDataCollection2;
using Graph::GraphTime;
using Graph::Testing::MakeDigitalData;

constexpr double kRate = 1.0e6;  // 1 us per sample

// A message of one data source: `samples` samples, one low run then one high.
MsoDigitalMessage Message(uint64_t channel, int64_t samples, std::optional<int64_t> streamStartSample = std::nullopt,
                          bool flag = false, double rate = kRate)
{
    MsoDigitalMessage message;
    message.mChannel = channel;
    message.mDigitalData = std::make_shared<Graph::DigitalData>(
        MakeDigitalData({samples / 2, samples - samples / 2}, Digital::BitState::Low));
    if (streamStartSample) {
        message.mStreamStart = true;
        message.mStartPacketFlag = flag;
        message.mSampleRate = rate;
        // Sample zero of the collection is at 1000 s.
        message.mStreamStartTime = GraphTime(1'000'000, 0.0) + static_cast<double>(*streamStartSample) / kRate;
    }
    return message;
}

class WriteDigitalBatchTest : public ::testing::Test {
protected:
    void Write(std::vector<MsoDigitalMessage> messages)
    {
        MsoLascDigitalDataInternal batch;
        batch.mMessages = std::move(messages);
        WriteDigitalBatch(mCollection).Write(batch);
    }

    // The run that holds `sample`: its first sample, length and gap kind.
    struct RunAt {
        int64_t mBegin;
        int64_t mLength;
        uint8_t mGapKind;
        bool operator==(const RunAt&) const = default;
    };
    RunAt Run(int64_t sample)
    {
        auto reader = mCollection->GetReader();
        auto edge = reader.FindEdge(sample);
        return {edge.GetSampleNumber(), edge.GetRunLength(), edge.GetGapKind()};
    }
    int64_t End() { return mCollection->GetReader().GetSampleInterval().mEnd; }

    std::shared_ptr<DigitalDataCollection2> mCollection =
        std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
};

TEST_F(WriteDigitalBatchTest, AStreamStartConfiguresAnEmptyCollection)
{
    Write({Message(0, 5000, 0)});
    ASSERT_TRUE(mCollection->IsReady());
    auto reader = mCollection->GetReader();
    EXPECT_EQ(reader.GetSamplingConfiguration()->mSampleRate, kRate);
    EXPECT_EQ(reader.GetSamplingConfiguration()->mSampleZeroTime, GraphTime(1'000'000, 0.0));
    EXPECT_EQ(End(), 5000);
    EXPECT_EQ(Run(0), (RunAt{0, 2500, 0}));
}

// A later stream whose first sample lies after the end gets a low filler of
// exactly the gap, flagged after the start packet's flag.
TEST_F(WriteDigitalBatchTest, FillersCoverTheGapBeforeALaterStream)
{
    struct Case {
        const char* mName;
        int64_t mFirst;
        bool mFlag;
        std::optional<RunAt> mFiller;
    };
    const Case cases[] = {
        {"1,000 samples, flag set", 6000, true, RunAt{5000, 1000, 1}},
        {"1,000 samples, flag clear", 6000, false, RunAt{5000, 1000, 2}},
        {"one sample", 5001, false, RunAt{5000, 1, 2}},
        {"no gap", 5000, false, std::nullopt},
        {"before the end", 4000, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        mCollection = std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
        Write({Message(0, 5000, 0)});
        ASSERT_EQ(End(), 5000);
        Write({Message(0, 100, c.mFirst, c.mFlag)});
        const int64_t filler = c.mFiller ? c.mFiller->mLength : 0;
        EXPECT_EQ(End(), 5000 + filler + 100);
        if (c.mFiller) {
            EXPECT_EQ(Run(5000), *c.mFiller);
        } else {
            EXPECT_EQ(Run(5000).mGapKind, 0);
        }
        EXPECT_EQ(Run(5000 + filler), (RunAt{5000 + filler, 50, 0}));
    }
}

TEST(AppendRleTest, ThousandSamplesTakeTwoBytes)
{
    uint8_t bytes[Digital::kMaxRleEntryBytes] = {};
    int64_t length = 0;
    Digital::AppendRle(bytes, length, 1000);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), (std::vector<uint8_t>{0x47, 0x67}));
    length = 0;
    Digital::AppendRle(bytes, length, 1);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), (std::vector<uint8_t>{0x00}));
}

// A stream start measures its gap from the samples this batch wrote before
// it, not from the end the batch found.
TEST_F(WriteDigitalBatchTest, ASameBatchStreamStartCountsWhatTheBatchWrote)
{
    Write({Message(0, 5000, 0), Message(0, 1000), Message(0, 100, 7000, true)});
    EXPECT_EQ(Run(6000), (RunAt{6000, 1000, 1}));
    EXPECT_EQ(End(), 7100);
}

// Before any stream start an unconfigured collection cannot place samples:
// they are dropped, and the first stream start begins the data.
TEST_F(WriteDigitalBatchTest, MessagesBeforeTheFirstStreamStartAreDropped)
{
    Write({Message(0, 300)});
    EXPECT_FALSE(mCollection->IsReady());
    Write({Message(0, 200), Message(0, 400, 0), Message(0, 600)});
    EXPECT_EQ(End(), 1000);
    EXPECT_EQ(Run(0), (RunAt{0, 200, 0}));
}

// Another rate is not converted: the stream goes on at the collection's.
TEST_F(WriteDigitalBatchTest, ALaterStreamAtAnotherRateKeepsTheCollectionsRate)
{
    Write({Message(0, 1000, 0)});
    Write({Message(0, 100, 2000, false, kRate * 2)});
    EXPECT_EQ(mCollection->GetReader().GetSamplingConfiguration()->mSampleRate, kRate);
    EXPECT_EQ(Run(1000), (RunAt{1000, 1000, 2}));
    EXPECT_EQ(End(), 2100);
}

// A message larger than a slab of the collection (4 MiB) is written whole,
// its runs keeping their levels across the records it is cut into.
TEST_F(WriteDigitalBatchTest, AMessageLargerThanASlabIsWrittenWhole)
{
    constexpr int64_t kRuns = 2'500'001;  // two bytes each: about 5 MB
    std::vector<uint8_t> entries;
    entries.reserve(kRuns * 2);
    for (int64_t i = 0; i < kRuns; ++i) {
        uint8_t bytes[Digital::kMaxRleEntryBytes];
        int64_t length = 0;
        Digital::AppendRle(bytes, length, 100);
        entries.insert(entries.end(), bytes, bytes + length);
    }
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(entries));
    auto array = Digital::Detail::MakeByteArrayInternals(shared->data(), shared->size(),
                                                          [shared](const uint8_t*, uint64_t) {});
    MsoDigitalMessage message = Message(0, 2, 0);
    message.mDigitalData = std::make_shared<Graph::DigitalData>(
        Digital::MakeDigitalInternals(array, Digital::BitState::High, 1, 1));
    Write({message});
    EXPECT_EQ(End(), kRuns * 100);
    auto reader = mCollection->GetReader();
    for (int64_t run : {int64_t{0}, int64_t{1}, kRuns / 2, kRuns / 2 + 1, kRuns - 1}) {
        SCOPED_TRACE(run);
        const auto edge = reader.FindEdge(run * 100 + 50);
        EXPECT_EQ(edge.Bit(), run % 2 == 0 ? Digital::BitState::High : Digital::BitState::Low);
    }
}

TEST(SplitByDataSourceTest, GroupsKeepDeliveryOrderAndShareTheSamples)
{
    Graph::VectorMsoDigitalMessage delivery;
    delivery.mMessages = {Message(2, 10), Message(0, 20), Message(2, 30)};
    const auto parts = SplitByDataSource(delivery);
    ASSERT_EQ(parts[0].mMessages.size(), 1U);
    EXPECT_EQ(parts[0].mMessages[0].mDigitalData, delivery.mMessages[1].mDigitalData);
    EXPECT_TRUE(parts[1].mMessages.empty());
    ASSERT_EQ(parts[2].mMessages.size(), 2U);
    EXPECT_EQ(parts[2].mMessages[0].mDigitalData, delivery.mMessages[0].mDigitalData);
    EXPECT_EQ(parts[2].mMessages[1].mDigitalData, delivery.mMessages[2].mDigitalData);
    EXPECT_TRUE(parts[3].mMessages.empty());
    EXPECT_EQ(GetMemoryBytes(parts[2]), delivery.mMessages[0].mDigitalData->SizeInBytes() +
                                            delivery.mMessages[2].mDigitalData->SizeInBytes());
}

} // namespace
} // namespace Varnel
