/*
 * Checks which time span CollectChannelDataIntervals reports for digital, analog, waveform and
 * analyzer data. The fixture fills collections in a DataCollectionManager at 1000 samples per
 * second from kStart, so one sample lasts one millisecond and sample counts can be compared
 * directly with Millis. Collect turns plain names into DataIds and passes them on with the
 * analyzers the test has registered. The results are maps keyed by id and kind, compared as a
 * whole or entry by entry.
 */
#include "rendering_manager_node/channel_data_intervals.h"

#include "fake_analyzer_api.h"

#include "allocators/allocator_provider.h"
#include "analog_data/analog_data.h"
#include "analog_data/analog_data_collection.h"
#include "digital_data_testing/digital_test_support.h"
#include "session/data_collection_manager.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor_provider.h"
#include "waveform_data/waveform_data_collection.h"
#include "waveform_data_testing/waveform_test_util.h"

#include <gtest/gtest.h>

namespace Varnel::Graph {
namespace {

const GraphTime kStart(1'700'000'000'000, 0.0);

// Offsets added to a GraphTime are in seconds, hence the division: Millis(10, 30) runs from kStart
// + 0.01 to kStart + 0.03.
GraphInterval Millis(double begin, double end)
{
    return GraphInterval{kStart + begin / 1000.0, kStart + end / 1000.0};
}

class ChannelDataIntervalsTest : public ::testing::Test {
protected:
    // The providers are added before the manager is created, since the manager is given the
    // injector in its constructor.
    ChannelDataIntervalsTest()
    {
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mCollections = std::make_shared<DataCollectionManager>(mInjector);
    }

    // `samples` samples at 1 kS/s from kStart.
    void AddDigital(const std::string& id, int64_t samples)
    {
        auto collection = mCollections->FindOrCreate_Digital(DataId(id));
        auto writer = collection->GetWriter();
        // The rate and start time are what place samples on the time axis. With this configuration
        // 100 samples span Millis(0, 100).
        writer.SetSamplingConfiguration({1000.0, kStart});
        writer.PushBack(Testing::MakeDigitalData({samples}, Digital::BitState::Low));
    }

    void AddAnalog(const std::string& id, int64_t samples)
    {
        auto collection = mCollections->FindOrCreate_Analog(DataId(id));
        collection->SetSamplingConfiguration({1000.0, kStart});
        // ASSERT_TRUE returns from this helper alone, so the calling test carries on after a
        // failed push.
        ASSERT_TRUE(collection->PushBack(std::make_shared<AnalogData>(
            std::make_shared<std::vector<int16_t>>(static_cast<std::size_t>(samples), int16_t{0}))));
    }

    // One chunk per entry: {first sample, sample count}, each its own waveform.
    void AddWaveform(const std::string& id, const std::vector<std::pair<int64_t, int64_t>>& chunks)
    {
        auto collection = mCollections->FindOrCreate_Waveform(DataId(id));
        auto writer = collection->GetWriter();
        uint64_t waveform = 1;
        for (const auto& [first, count] : chunks) {
            // Chunk 0 of 1 makes every entry a complete waveform, and the running number gives it
            // an id of its own.
            RawWaveformData data = Testing::MakeChunk(waveform++, 0, 1, first,
                                                      std::vector<int16_t>(static_cast<std::size_t>(count)), kStart);
            data.mSamplingConfiguration = {1000.0, kStart};
            writer.PushBack(data);
        }
    }

    ChannelDataIntervals Collect(const std::vector<std::string>& digital, const std::vector<std::string>& analog,
                                 const std::vector<std::string>& waveform)
    {
        auto ids = [](const std::vector<std::string>& names) {
            std::vector<DataId> result;
            for (const std::string& name : names) {
                result.emplace_back(name);
            }
            return result;
        };
        return CollectChannelDataIntervals(*mCollections, ids(digital), ids(analog), ids(waveform), mAnalyzers);
    }

    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mCollections;
    // The map key is the analyzer id, which reappears in the channel key: 7 becomes "analyzer/7".
    std::map<uint64_t, std::shared_ptr<AnalyzerApi>> mAnalyzers;
};

TEST_F(ChannelDataIntervalsTest, NothingToLookAtGivesAnEmptyMap)
{
    EXPECT_TRUE(Collect({}, {}, {}).empty());
}

// Collections that exist but hold nothing usable, and ids without a
// collection, give no entry.
TEST_F(ChannelDataIntervalsTest, ChannelsWithoutDataHaveNoEntry)
{
    (void)mCollections->FindOrCreate_Digital(DataId("unready"));  // no sampling configuration
    (void)mCollections->FindOrCreate_Analog(DataId("unready-analog"));
    (void)mCollections->FindOrCreate_Waveform(DataId("empty-scope"));
    // Covers two different kinds of nothing: a snapshot with a null collection here, and one with
    // an existing but empty collection on the next line. The first has to be handled without
    // dereferencing the pointer.
    mAnalyzers[1] = std::make_shared<Testing::FakeAnalyzerApi>();  // no collection
    mAnalyzers[2] = std::make_shared<Testing::FakeAnalyzerApi>(std::make_shared<AnalyzerDataCollection>());
    EXPECT_TRUE(Collect({"unready", "missing"}, {"unready-analog", "missing"}, {"empty-scope", "missing"}).empty());
}

TEST_F(ChannelDataIntervalsTest, EachKindIsKeyedByIdAndKind)
{
    AddDigital("ch", 100);
    AddAnalog("ch", 50);
    AddWaveform("scope", {{10, 20}});  // exactly one chunk: [10 ms, 30 ms)
    auto frames = std::make_shared<AnalyzerDataCollection>();
    frames->PushBack(FrameV2Data{"a", Millis(5, 6), {}});
    frames->PushBack(FrameV2Data{"b", Millis(7, 9), {}});
    mAnalyzers[7] = std::make_shared<Testing::FakeAnalyzerApi>(frames);

    const ChannelDataIntervals intervals = Collect({"ch"}, {"ch"}, {"scope"});

    ChannelDataIntervals expected;
    // Digital and analog share the id "ch" and still get separate entries with different ends, so
    // the kind has to be part of the key.
    expected[{"ch", ChannelDataKind::Digital}] = Millis(0, 100);
    expected[{"ch", ChannelDataKind::Analog}] = Millis(0, 50);
    expected[{"scope", ChannelDataKind::Waveform}] = Millis(10, 30);
    // The two frames cover 5 to 6 and 7 to 9 ms. The interval runs from the first begin to the
    // last end and ignores the gap between them.
    expected[{"analyzer/7", ChannelDataKind::Analyzer}] = Millis(5, 9);
    EXPECT_EQ(intervals, expected);
    EXPECT_EQ(AnalyzerChannelKey(7), (ChannelDataKey{"analyzer/7", ChannelDataKind::Analyzer}));
}

TEST_F(ChannelDataIntervalsTest, WaveformIntervalRunsFromFirstToLastChunk)
{
    AddWaveform("scope", {{0, 10}, {40, 5}, {100, 20}});
    // Naming the same id twice yields one entry. Its end is 120 because the last chunk starts at
    // sample 100 and holds 20, and the gaps between the chunks leave no trace.
    const ChannelDataIntervals intervals = Collect({}, {}, {"scope", "scope"});
    ASSERT_EQ(intervals.size(), 1u);
    EXPECT_EQ(intervals.at({"scope", ChannelDataKind::Waveform}), Millis(0, 120));
}

TEST(ChannelDataIntervalsMapTest, EqualityIgnoresInsertionOrder)
{
    ChannelDataIntervals a;
    a[{"x", ChannelDataKind::Digital}] = Millis(0, 1);
    a[{"x", ChannelDataKind::Analog}] = Millis(0, 2);
    a[{"analyzer/1", ChannelDataKind::Analyzer}] = Millis(1, 3);
    ChannelDataIntervals b;
    b[{"analyzer/1", ChannelDataKind::Analyzer}] = Millis(1, 3);
    b[{"x", ChannelDataKind::Analog}] = Millis(0, 2);
    b[{"x", ChannelDataKind::Digital}] = Millis(0, 1);
    EXPECT_EQ(a, b);
    // First a changed value under the same keys has to break equality. The value is then restored
    // before a key is added, so that the second inequality rests on the extra entry alone.
    b[{"x", ChannelDataKind::Analog}] = Millis(0, 2.5);
    EXPECT_NE(a, b);
    b[{"x", ChannelDataKind::Analog}] = Millis(0, 2);
    b[{"x", ChannelDataKind::Waveform}] = Millis(0, 2);
    EXPECT_NE(a, b);
}

} // namespace
} // namespace Varnel::Graph
