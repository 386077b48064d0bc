// The MSO capture's data road on hand-made batches: which digital messages
// and waveform chunks are written, and the one trigger each waveform gets.

#include "capture_sources/mso_capture_ingest.h"

#include "allocators/allocator_provider.h"
#include "digital_data/digital_data_collection2.h"
#include "mso_device/records/vector_mso_digital_message.h"
#include "mso_device/simulation/simulated_digital_data.h"
#include "session/data_collection_manager.h"
#include "session/trigger_api.h"
#include "task_executor/task_executor_provider.h"
#include "test_support/log_capture.h"
#include "waveform_data/waveform_data_collection.h"
#include "waveform_data_testing/waveform_test_util.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace Varnel::Automation {
namespace {

using Graph::GraphTime;

const GraphTime kZero = GraphTime::Now();

class MsoCaptureIngestTest : public ::testing::Test {
protected:
    static DependencyInjector MakeInjector()
    {
        DependencyInjector injector;
        injector.Add(std::make_shared<AllocatorProvider>());
        injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        return injector;
    }

    static MsoDigitalMessage Message(uint64_t configuration, uint64_t channel, bool start, int64_t samples,
                                     double rate = 1e6, GraphTime zero = kZero)
    {
        MsoDigitalMessage message;
        message.mConfigurationId = configuration;
        message.mChannel = channel;
        message.mStreamStart = start;
        message.mSampleRate = rate;
        message.mStreamStartTime = zero;
        message.mDigitalData = GenerateSquareWave(0, samples, rate);
        return message;
    }

    static Graph::VectorMsoDigitalMessage Batch(std::vector<MsoDigitalMessage> messages)
    {
        Graph::VectorMsoDigitalMessage batch;
        batch.mMessages = std::move(messages);
        return batch;
    }

    static int64_t Samples(Graph::DigitalDataCollection2& collection)
    {
        return collection.GetReader().GetSampleInterval().Length();
    }

    // Chunk `index` of `total` of waveform `id` on `channel`, 256 samples,
    // recorded under call id 3.
    static Graph::RawWaveformData Chunk(uint64_t id, uint8_t channel, uint64_t index, uint64_t total, bool flag,
                                        std::optional<uint64_t> triggerId = std::nullopt)
    {
        Graph::RawWaveformData chunk = Graph::Testing::MakeChunk(id, index, total, static_cast<int64_t>(index) * 256,
                                                                 std::vector<int16_t>(256, 7), kZero, triggerId);
        chunk.mChannelIndex = channel;
        chunk.mTriggerFlag = flag;
        chunk.mConfigurationCallId = 3;
        return chunk;
    }

    static Graph::VectorRawWaveformData Waveforms(std::vector<Graph::RawWaveformData> chunks)
    {
        Graph::VectorRawWaveformData batch;
        batch.mWaveforms = std::move(chunks);
        return batch;
    }

    std::vector<Graph::TriggerData> StoredTriggers()
    {
        std::vector<Graph::TriggerData> stored;
        auto reader = mTriggers->GetTriggerDataCollection()->GetReader();
        for (auto it = reader.Begin(); it != reader.End(); ++it) {
            stored.push_back(**it);
        }
        return stored;
    }

    // Slots 0 and 2 record waveforms, 1 and 3 do not.
    MsoWaveformSink Sink(std::vector<GraphTime>& reported)
    {
        MsoWaveformSink sink;
        sink.mCollections = {mCollections->FindOrCreate_Waveform(DataId("w0")), nullptr,
                             mCollections->FindOrCreate_Waveform(DataId("w2")), nullptr};
        sink.mTriggers = mTriggers;
        sink.mOnTrigger = [&reported](GraphTime time) { reported.push_back(time); };
        return sink;
    }

    DependencyInjector mInjector = MakeInjector();
    std::shared_ptr<DataCollectionManager> mCollections = std::make_shared<DataCollectionManager>(mInjector);
    std::shared_ptr<Graph::TriggerApi> mTriggers = std::make_shared<Graph::TriggerApi>(mCollections);
};

// Only messages of the current configuration reach a recorded channel; a
// batch that writes nothing says so.
TEST_F(MsoCaptureIngestTest, DigitalMessagesOfTheCurrentConfigurationReachRecordedChannels)
{
    auto recorded = mCollections->FindOrCreate_Digital(DataId("d0"));
    std::vector<MsoDigitalStream> streams = {{recorded}, {nullptr}};
    const auto others = Batch({Message(6, 0, true, 50), Message(7, 1, true, 50), Message(7, 5, true, 50)});
    EXPECT_FALSE(IngestMsoDigitalMessages(streams, 7, others));
    EXPECT_FALSE(IngestMsoDigitalMessages(streams, std::nullopt, Batch({Message(7, 0, true, 50)})));
    EXPECT_FALSE(recorded->IsReady());

    EXPECT_TRUE(IngestMsoDigitalMessages(streams, 7, Batch({Message(6, 0, true, 50), Message(7, 0, true, 100)})));
    EXPECT_EQ(recorded->GetReader().GetSamplingConfiguration(), (Graph::SamplingConfiguration{1e6, kZero}));
    EXPECT_EQ(Samples(*recorded), 100);
}

// Samples before a channel's stream start are dropped; the start sets the
// sampling configuration, a second start where the samples end appends
// without changing it; a finished collection takes nothing more.
TEST_F(MsoCaptureIngestTest, StreamStartsDecideWhatIsWritten)
{
    auto collection = mCollections->FindOrCreate_Digital(DataId("d0"));
    std::vector<MsoDigitalStream> streams = {{collection}};
    EXPECT_FALSE(IngestMsoDigitalMessages(streams, 1, Batch({Message(1, 0, false, 40)})));
    EXPECT_FALSE(collection->IsReady());

    EXPECT_TRUE(IngestMsoDigitalMessages(streams, 1,
                                         Batch({Message(1, 0, true, 100), Message(1, 0, false, 20),
                                                Message(1, 0, true, 30, 1e6, kZero + 120e-6)})));
    EXPECT_EQ(collection->GetReader().GetSamplingConfiguration(), (Graph::SamplingConfiguration{1e6, kZero}));
    EXPECT_EQ(Samples(*collection), 150);

    collection->GetWriter().SetDone();
    EXPECT_FALSE(IngestMsoDigitalMessages(streams, 1, Batch({Message(1, 0, false, 10)})));
    EXPECT_EQ(Samples(*collection), 150);
}

// A stream that starts again on a channel that holds samples is placed by
// its start time: where the samples end (or a rounding before), after a gap
// that a filler fills, or, when it begins before the end or runs at another
// rate, dropped with a warning together with its later messages until the
// next start.
TEST_F(MsoCaptureIngestTest, ARestartedStreamIsPlacedByItsStartOrDropped)
{
    struct Case {
        const char* mName;
        double mRate;
        double mStartSeconds;  // after kZero; the channel holds 100 samples at 1 MHz
        int64_t mSamplesAfter;  // what the channel then holds
        bool mDropped;
    };
    const Case cases[] = {
        {"at the end", 1e6, 100e-6, 100 + 30 + 5, false},
        {"half a sample before the end", 1e6, 99.6e-6, 100 + 30 + 5, false},
        {"after a gap", 1e6, 150e-6, 150 + 30 + 5, false},
        {"before the end", 1e6, 50e-6, 100, true},
        {"at another rate", 2e6, 100e-6, 100, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        Testing::LogCapture log;
        auto collection = mCollections->FindOrCreate_Digital(DataId(std::string("restart ") + test.mName));
        std::vector<MsoDigitalStream> streams = {{collection}};
        ASSERT_TRUE(IngestMsoDigitalMessages(streams, 1, Batch({Message(1, 0, true, 100)})));
        EXPECT_EQ(IngestMsoDigitalMessages(streams, 1,
                                           Batch({Message(1, 0, true, 30, test.mRate, kZero + test.mStartSeconds),
                                                  Message(1, 0, false, 5, test.mRate)})),
                  !test.mDropped);
        EXPECT_EQ(collection->GetReader().GetSampleInterval(), (Graph::SampleInterval{0, test.mSamplesAfter}));
        EXPECT_EQ(log.Text().find("Dropping the restarted digital stream of channel 0: ") != std::string::npos,
                  test.mDropped);
        // The next start is placed again.
        const int64_t end = collection->GetReader().GetSampleInterval().mEnd;
        EXPECT_TRUE(IngestMsoDigitalMessages(
            streams, 1, Batch({Message(1, 0, true, 10, 1e6, kZero + static_cast<double>(end) * 1e-6)})));
        EXPECT_EQ(collection->GetReader().GetSampleInterval().mEnd, end + 10);
    }
}

// The instrument may deliver its configuration's stream start before the
// call that handed the configuration over has returned its id (once, a
// capture then dropped every later message of the stream and never ended):
// batches delivered before the id is known are held and replayed in order.
TEST_F(MsoCaptureIngestTest, BatchesBeforeTheConfigurationIdAreHeldThenReplayed)
{
    auto collection = mCollections->FindOrCreate_Digital(DataId("d0"));
    MsoDigitalIntake intake;
    intake.mStreams = {{collection}};
    const auto batch = [](std::vector<MsoDigitalMessage> messages) {
        return std::make_shared<const Graph::VectorMsoDigitalMessage>(Batch(std::move(messages)));
    };
    EXPECT_FALSE(IngestMsoDigitalBatch(intake, batch({Message(4, 0, false, 10)})));  // the configuration before
    EXPECT_FALSE(IngestMsoDigitalBatch(intake, batch({Message(5, 0, true, 100)})));
    EXPECT_FALSE(IngestMsoDigitalBatch(intake, batch({Message(5, 0, false, 20)})));
    EXPECT_FALSE(collection->IsReady());

    EXPECT_TRUE(SetMsoDigitalConfigurationId(intake, 5));
    EXPECT_TRUE(intake.mHeld.empty());
    EXPECT_EQ(collection->GetReader().GetSamplingConfiguration(), (Graph::SamplingConfiguration{1e6, kZero}));
    EXPECT_EQ(Samples(*collection), 120);
    EXPECT_TRUE(IngestMsoDigitalBatch(intake, batch({Message(5, 0, false, 30)})));
    EXPECT_EQ(Samples(*collection), 150);

    // Reset, nothing is held beyond the bound: the oldest batches go first.
    ResetMsoDigitalIntake(intake);
    EXPECT_FALSE(intake.mConfigurationId);
    for (std::size_t i = 0; i < MsoDigitalIntake::kMaxHeldBatches + 2; ++i) {
        EXPECT_FALSE(IngestMsoDigitalBatch(intake, batch({Message(6, 0, false, static_cast<int64_t>(i + 1))})));
    }
    ASSERT_EQ(intake.mHeld.size(), MsoDigitalIntake::kMaxHeldBatches);
    EXPECT_EQ(intake.mHeld.front()->mMessages[0].mDigitalData->GetSampleCount(), 3);
}

// A slowed device can deliver seconds of a channel in one message, more run
// entries than a slab of the collection (4 MiB) holds: it is written whole.
TEST_F(MsoCaptureIngestTest, AMessageLargerThanASlabIsWrittenWhole)
{
    auto collection = mCollections->FindOrCreate_Digital(DataId("d0"));
    std::vector<MsoDigitalStream> streams = {{collection}};
    constexpr int64_t kSamples = int64_t{3'000'000'000};  // 2,929,688 runs of two bytes
    MsoDigitalMessage message = Message(1, 0, true, 1);
    message.mDigitalData = GenerateSquareWave(0, kSamples, 1e9);
    ASSERT_GT(message.mDigitalData->GetRleData().size(), uint64_t{4} << 20);
    EXPECT_TRUE(IngestMsoDigitalMessages(streams, 1, Batch({message, Message(1, 0, false, 100)})));
    const auto reader = collection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval().Length(), kSamples + 100);
    // The square wave toggles every 1024 samples from low, across every cut.
    int64_t runs = 0;
    for (auto edge = reader.EdgeBegin(); edge.GetSampleNumber() < kSamples; edge.Next(), ++runs) {
        ASSERT_EQ(edge.GetSampleNumber(), runs * 1024);
        ASSERT_EQ(edge.Bit(), runs % 2 == 0 ? Digital::BitState::Low : Digital::BitState::High);
    }
    EXPECT_EQ(runs, (kSamples + 1023) / 1024);
}

// A waveform of three chunks on channels 0 and 2, with chunks of the
// unrecorded channel 1 in between: one trigger for all of them, written
// with every chunk, reported once after the last chunk of the channel that
// completes second, and only when the first chunk carried the trigger flag.
TEST_F(MsoCaptureIngestTest, AWaveformOnTwoChannelsHasOneTriggerReportedAfterItsLastChunk)
{
    for (const bool flag : {true, false}) {
        SCOPED_TRACE(flag);
        mCollections = std::make_shared<DataCollectionManager>(mInjector);
        mTriggers = std::make_shared<Graph::TriggerApi>(mCollections);
        std::vector<GraphTime> reported;
        MsoWaveformSink sink = Sink(reported);

        EXPECT_TRUE(IngestMsoWaveforms(sink, 3, Waveforms({Chunk(5, 0, 0, 3, flag), Chunk(5, 2, 0, 3, flag)})));
        EXPECT_TRUE(IngestMsoWaveforms(sink, 3, Waveforms({Chunk(5, 0, 1, 3, flag), Chunk(5, 0, 2, 3, flag)})));
        EXPECT_FALSE(IngestMsoWaveforms(sink, 3, Waveforms({Chunk(5, 1, 0, 1, flag)})));
        EXPECT_TRUE(reported.empty()) << "channel 2 is not complete";
        EXPECT_TRUE(IngestMsoWaveforms(sink, 3, Waveforms({Chunk(5, 2, 1, 3, flag), Chunk(5, 2, 2, 3, flag)})));

        EXPECT_EQ(reported, flag ? std::vector<GraphTime>{kZero} : std::vector<GraphTime>{});
        EXPECT_TRUE(sink.mPending.empty());
        const std::vector<Graph::TriggerData> stored = StoredTriggers();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].mIsReal, flag);
        EXPECT_EQ(stored[0].mSourceType, Graph::TriggerSourceType::Oscilloscope);
        const auto* waveform = std::get_if<Graph::Waveform_DataAvailable>(&stored[0].mWaveform);
        ASSERT_NE(waveform, nullptr);
        EXPECT_EQ(waveform->mWaveformId, 5u);
        for (const char* id : {"w0", "w2"}) {
            auto reader = mCollections->FindOrCreate_Waveform(DataId(id))->GetReader();
            int chunks = 0;
            for (auto chunk = reader.ChunkBegin(); !(chunk == reader.ChunkEnd()); ++chunk) {
                EXPECT_EQ(chunk->mTriggerId, stored[0].mId);
                ++chunks;
            }
            EXPECT_EQ(chunks, 3) << id;
        }
    }
}

// The samples a batch keeps before its buffer: the fewest whole groups of
// 256 that pass the room, the same from each chunk's start (a shorter chunk
// keeping all of its own); none when the batch fits.
TEST_F(MsoCaptureIngestTest, ABatchPastItsRoomKeepsTheFewestGroupsThatPassIt)
{
    EXPECT_EQ(MsoWaveformStoredBytes(256), 512u + 124u);
    EXPECT_EQ(MsoWaveformStoredBytes(255), 510u);
    struct Case {
        const char* mWhat;
        std::vector<int64_t> mLengths;
        uint64_t mRoom;
        std::optional<int64_t> mCut;
    };
    const uint64_t group = MsoWaveformStoredBytes(256);
    const Case cases[] = {
        {"fits", {1000, 1000}, 2 * MsoWaveformStoredBytes(1000), std::nullopt},
        {"one byte short", {1000, 1000}, 2 * MsoWaveformStoredBytes(1000) - 1, 1000},
        {"no room", {1000, 1000}, 0, 256},
        {"exactly three groups", {5'000'000, 5'000'000}, 6 * group, 1024},
        {"a byte past three groups", {5'000'000, 5'000'000}, 6 * group - 1, 768},
        {"a shorter chunk whole", {100, 5'000'000}, MsoWaveformStoredBytes(100) + 2 * group, 768},
        {"no chunk", {}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mWhat);
        EXPECT_EQ(MsoBatchCut(c.mLengths, c.mRoom), c.mCut);
        EXPECT_EQ(MsoBatchCut(c.mLengths, c.mRoom, [](int64_t) { return uint64_t{0}; }), c.mCut)
            << "nothing freed past the cut";
    }
    // What a cut frees past it adds to the room there: with a group's bytes
    // freed for each group the cut stays short of the tenth, the batch keeps
    // six groups (12 groups' bytes pass 6 of room and 4 freed), two more
    // than the room alone leaves it.
    const auto freed = [&](int64_t samples) {
        return static_cast<uint64_t>(std::max<int64_t>(10 - samples / 256, 0)) * group;
    };
    EXPECT_EQ(MsoBatchCut({5'000'000, 5'000'000}, 6 * group, freed), 1536);
    EXPECT_EQ(MsoBatchCut({1000, 1000}, 0, [](int64_t) { return UINT64_MAX; }), std::nullopt)
        << "everything freed: the batch fits";
}

// A chunk that crosses the buffer is cut at it, every channel alike at
// the same sample: the channels hold the chunk's first samples, the batch
// takes the capture past its capacity and writing stops there. The trigger
// is recorded but not reported, as the waveform stays unfinished.
TEST_F(MsoCaptureIngestTest, AChunkThatCrossesTheBufferIsCutAtIt)
{
    std::vector<GraphTime> reported;
    MsoWaveformSink sink = Sink(reported);
    std::vector<int16_t> codes(10'000);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        codes[i] = static_cast<int16_t>(i % 3000);
    }
    const auto chunk = [&](uint8_t channel) {
        Graph::RawWaveformData made = Graph::Testing::MakeChunk(5, 0, 1, 0, codes, kZero, std::nullopt);
        made.mChannelIndex = channel;
        made.mTriggerFlag = true;
        made.mConfigurationCallId = 3;
        return made;
    };
    // Room for 3,000 samples on each channel: 3,072 pass it.
    constexpr uint64_t kLarge = uint64_t{1} << 40;
    mCollections->SetCapacity(kLarge);
    const uint64_t used = kLarge - mCollections->CapacityLeft().value();
    mCollections->SetCapacity(used + 2 * MsoWaveformStoredBytes(3000));
    std::optional<GraphTime> cutAt;
    EXPECT_TRUE(
        IngestMsoWaveforms(sink, 3, Waveforms({chunk(0), chunk(2)}), mCollections->CapacityLeft(), &cutAt));
    ASSERT_TRUE(cutAt.has_value()) << "where the cut chunks end: the fill time";
    EXPECT_NEAR(*cutAt - kZero, 3072 / chunk(0).mSamplingConfiguration.mSampleRate, 1e-12);
    mCollections->CheckCapacity(cutAt);
    EXPECT_TRUE(mCollections->IsPastCapacity());
    EXPECT_TRUE(mCollections->FillTime() == cutAt);
    EXPECT_EQ(mCollections->CapacityLeft(), std::optional<uint64_t>(0));
    for (const char* id : {"w0", "w2"}) {
        SCOPED_TRACE(id);
        auto reader = mCollections->FindOrCreate_Waveform(DataId(id))->GetReader();
        ASSERT_EQ(reader.ChunkEnd() - reader.ChunkBegin(), 1);
        const Graph::PackedWaveformData& held = *reader.ChunkBegin();
        EXPECT_EQ(held.mSampleInterval.mBegin, 0);
        EXPECT_EQ(held.mSampleInterval.mEnd, 3072);
        ASSERT_EQ(held.mSamples.size(), 3072u);
        EXPECT_TRUE(std::equal(held.mSamples.begin(), held.mSamples.end(), codes.begin()));
    }
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(StoredTriggers().size(), 1u);
    EXPECT_EQ(sink.mPending.size(), 1u);

    // Nothing more is written.
    Graph::RawWaveformData next = chunk(0);
    next.mWaveformId = 6;
    next.mSamplingConfiguration.mSampleZeroTime = kZero + 1.0;
    (void)IngestMsoWaveforms(sink, 3, Waveforms({next}), mCollections->CapacityLeft());
    auto reader = mCollections->FindOrCreate_Waveform(DataId("w0"))->GetReader();
    EXPECT_EQ(reader.ChunkEnd() - reader.ChunkBegin(), 1);
    EXPECT_EQ(StoredTriggers().size(), 1u);
}

// Another channel's data ahead of the waveforms (the scope's digital
// streams come a slice before their waveform) is trimmed where the capture
// ends, at the cut: its bytes past the cut leave the batch room. The batch
// keeps the fewest groups with which what the capture holds up to the cut,
// that data's included, passes the buffer, where before it was cut as if
// that data stayed (here at 3,072 samples, the capture then holding 0.8 of
// its buffer once cut there).
TEST_F(MsoCaptureIngestTest, DataAheadOfTheWaveformsPastTheCutLeavesTheBatchItsRoom)
{
    std::vector<GraphTime> reported;
    MsoWaveformSink sink = Sink(reported);
    const auto chunk = [&](uint8_t channel) {
        Graph::RawWaveformData made =
            Graph::Testing::MakeChunk(5, 0, 1, 0, std::vector<int16_t>(10'000, 7), kZero, std::nullopt);
        made.mChannelIndex = channel;
        made.mConfigurationCallId = 3;
        return made;
    };
    const double rate = chunk(0).mSamplingConfiguration.mSampleRate;
    const double span = 10'000 / rate;
    // The other channel: 40 kB spread evenly over the chunk's span, counted
    // in the room as the collections count it.
    constexpr uint64_t kAhead = 40'000;
    const auto aheadUpTo = [&](GraphTime t) {
        const double share = std::clamp((t - kZero) / span, 0.0, 1.0);
        return static_cast<uint64_t>(static_cast<double>(kAhead) * share);
    };
    const uint64_t buffer = kAhead + 2 * MsoWaveformStoredBytes(3000);
    const auto freedPast = [&](GraphTime t) { return kAhead - aheadUpTo(t); };

    std::optional<GraphTime> cutAt;
    EXPECT_TRUE(IngestMsoWaveforms(sink, 3, Waveforms({chunk(0), chunk(2)}), buffer - kAhead, &cutAt, freedPast));
    ASSERT_TRUE(cutAt.has_value());
    const auto samples = static_cast<int64_t>(std::llround((*cutAt - kZero) * rate));
    EXPECT_EQ(samples % 256, 0) << samples;
    const auto kept = [&](int64_t n) {
        return 2 * MsoWaveformStoredBytes(n) + aheadUpTo(kZero + static_cast<double>(n) / rate);
    };
    EXPECT_GT(kept(samples), buffer) << samples;
    EXPECT_LE(kept(samples - 256), buffer) << samples;
    for (const char* id : {"w0", "w2"}) {
        SCOPED_TRACE(id);
        auto reader = mCollections->FindOrCreate_Waveform(DataId(id))->GetReader();
        ASSERT_EQ(reader.ChunkEnd() - reader.ChunkBegin(), 1);
        EXPECT_EQ(reader.ChunkBegin()->mSampleInterval.Length(), samples);
    }
    EXPECT_TRUE(reported.empty()) << "the cut waveform stays unfinished";

    // A batch that fits once that data is freed is written whole.
    Graph::RawWaveformData next = chunk(0);
    next.mWaveformId = 6;
    next.mSamplingConfiguration.mSampleZeroTime = kZero + 1.0;
    cutAt.reset();
    EXPECT_TRUE(IngestMsoWaveforms(sink, 3, Waveforms({next}), 0, &cutAt,
                                   [](GraphTime) { return MsoWaveformStoredBytes(10'000); }));
    EXPECT_FALSE(cutAt.has_value());
}

// A waveform the trigger callback asked for finishes that pending trigger
// and makes no new one.
TEST_F(MsoCaptureIngestTest, ARequestedWaveformFinishesItsPendingTrigger)
{
    mTriggers->SetTriggerCallback([](uint64_t, GraphTime) { return Graph::TriggerCallbackResult::Pending; });
    const auto requested = mTriggers->PushTrigger(Graph::TriggerSourceGeneration{0}, kZero + 1.0,
                                                  Graph::TriggerSourceType::Digital, true, std::nullopt);
    ASSERT_TRUE(requested.has_value());
    EXPECT_TRUE(StoredTriggers().empty()) << "pending until its waveform comes";

    std::vector<GraphTime> reported;
    MsoWaveformSink sink = Sink(reported);
    sink.mCollections[2] = nullptr;
    EXPECT_TRUE(IngestMsoWaveforms(sink, 3, Waveforms({Chunk(9, 0, 0, 1, false, requested)})));
    const std::vector<Graph::TriggerData> stored = StoredTriggers();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].mId, *requested);
    const auto* waveform = std::get_if<Graph::Waveform_DataAvailable>(&stored[0].mWaveform);
    ASSERT_NE(waveform, nullptr);
    EXPECT_EQ(waveform->mWaveformId, 9u);
}

// Chunks of another configuration call, or before a call id is known, are
// skipped; a chunk whose trigger the registry refuses is not written, leaves
// no entry and the next chunk of its waveform tries again.
TEST_F(MsoCaptureIngestTest, SkippedAndRefusedChunksAreNotWritten)
{
    std::vector<GraphTime> reported;
    MsoWaveformSink sink = Sink(reported);
    Graph::RawWaveformData otherCall = Chunk(1, 0, 0, 1, true);
    otherCall.mConfigurationCallId = 2;
    EXPECT_FALSE(IngestMsoWaveforms(sink, 3, Waveforms({otherCall})));
    EXPECT_FALSE(IngestMsoWaveforms(sink, std::nullopt, Waveforms({Chunk(1, 0, 0, 1, true)})));

    // A later trigger is stored first, so the chunk's is out of order.
    ASSERT_TRUE(mTriggers
                    ->PushTrigger(Graph::TriggerSourceGeneration{0}, kZero + 10.0, Graph::TriggerSourceType::Digital,
                                  true, uint64_t{99})
                    .has_value());
    EXPECT_FALSE(IngestMsoWaveforms(sink, 3, Waveforms({Chunk(2, 0, 0, 2, true)})));
    EXPECT_FALSE(IngestMsoWaveforms(sink, 3, Waveforms({Chunk(2, 0, 1, 2, true)})));
    EXPECT_TRUE(sink.mPending.empty());
    EXPECT_EQ(StoredTriggers().size(), 1u);
    auto reader = mCollections->FindOrCreate_Waveform(DataId("w0"))->GetReader();
    EXPECT_TRUE(reader.ChunkBegin() == reader.ChunkEnd());
    EXPECT_TRUE(reported.empty());
}

// A chunk is checked against what its channel holds before anything of it
// is recorded: one that begins a rounding error before the channel's end
// joins it exactly there; one that overlaps, goes back or breaks the id or
// chunk order is dropped with a warning naming it, leaves no trigger, and
// the channel's next chunks are taken. A dropped last chunk no longer holds
// its waveform's trigger report up.
TEST_F(MsoCaptureIngestTest, ChunksOutOfOrderAreJoinedOrDroppedNeverAsserted)
{
    Testing::LogCapture log;
    std::vector<GraphTime> reported;
    MsoWaveformSink sink = Sink(reported);
    sink.mCollections[2] = nullptr;
    // 256 samples at 1 MHz from `start`, one chunk.
    const auto at = [](uint64_t id, GraphTime start) {
        Graph::RawWaveformData chunk = Chunk(id, 0, 0, 1, true);
        chunk.mSamplingConfiguration.mSampleZeroTime = start;
        return chunk;
    };
    const auto ends = [this] {
        std::vector<std::pair<GraphTime, GraphTime>> intervals;
        auto reader = mCollections->FindOrCreate_Waveform(DataId("w0"))->GetReader();
        for (auto chunk = reader.ChunkBegin(); !(chunk == reader.ChunkEnd()); ++chunk) {
            intervals.emplace_back(chunk->GetGraphInterval().mBegin, chunk->GetGraphInterval().mEnd);
        }
        return intervals;
    };

    const GraphTime first = kZero + 5.0;
    ASSERT_TRUE(IngestMsoWaveforms(sink, 3, Waveforms({at(1, first)})));
    const GraphTime end = ends().back().second;
    // Three picoseconds before the end: beyond the comparisons' tolerance,
    // yet only rounding at this rate. Joined exactly there.
    EXPECT_TRUE(IngestMsoWaveforms(sink, 3, Waveforms({at(2, end - 3e-12)})));
    ASSERT_EQ(ends().size(), 2u);
    EXPECT_EQ(ends()[1].first.mUnixTimeMilliseconds, end.mUnixTimeMilliseconds);
    EXPECT_EQ(ends()[1].first.mFractionalMilliseconds, end.mFractionalMilliseconds);
    const GraphTime secondEnd = ends()[1].second;

    // Truly overlapping, back in time, an old id, a chunk index out of
    // sequence: none is written, none asserts, none leaves a trigger.
    const std::size_t triggers = StoredTriggers().size();
    EXPECT_FALSE(IngestMsoWaveforms(sink, 3, Waveforms({at(3, secondEnd - 100e-6)})));
    EXPECT_FALSE(IngestMsoWaveforms(sink, 3, Waveforms({at(4, first)})));
    EXPECT_FALSE(IngestMsoWaveforms(sink, 3, Waveforms({at(1, secondEnd + 1.0)})));
    Graph::RawWaveformData middle = Chunk(5, 0, 1, 2, true);
    middle.mSamplingConfiguration.mSampleZeroTime = secondEnd + 1.0;
    EXPECT_FALSE(IngestMsoWaveforms(sink, 3, Waveforms({middle})));
    EXPECT_EQ(ends().size(), 2u);
    EXPECT_EQ(StoredTriggers().size(), triggers);
    EXPECT_TRUE(sink.mPending.empty());
    const std::string text = log.Text();
    EXPECT_NE(text.find(fmt::format("Dropping waveform 3 chunk 0 of channel 0 ({} to {}): starts at {}, before the "
                                    "end {} of the data held",
                                    secondEnd - 100e-6, secondEnd - 100e-6 + 256e-6, secondEnd - 100e-6, secondEnd)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Dropping waveform 1 chunk 0 of channel 0"), std::string::npos);
    EXPECT_NE(text.find("): waveform out of sequence"), std::string::npos);

    // The next chunk in order is taken, with its trigger.
    EXPECT_TRUE(IngestMsoWaveforms(sink, 3, Waveforms({at(6, secondEnd + 2.0)})));
    EXPECT_EQ(ends().size(), 3u);
    EXPECT_EQ(StoredTriggers().size(), triggers + 1);

    // Waveform 7 on two channels: channel 0's only chunk overlaps and is
    // dropped before any trigger exists, channel 2's is taken; the trigger
    // is reported once channel 2's chunk is in.
    sink.mCollections[2] = mCollections->FindOrCreate_Waveform(DataId("w2"));
    reported.clear();
    Graph::RawWaveformData other = at(7, secondEnd + 3.0);
    other.mChannelIndex = 2;
    EXPECT_TRUE(IngestMsoWaveforms(sink, 3, Waveforms({at(7, secondEnd + 2.0 + 100e-6), other})));
    EXPECT_EQ(reported.size(), 1u);
    EXPECT_TRUE(sink.mPending.empty());
}

// The trigger callback asks the oscilloscope for every trigger's waveform:
// an accepted request leaves the trigger pending for its waveform, a refused
// or failing one finishes it at once without data.
TEST_F(MsoCaptureIngestTest, TriggerWaveformRequestsKeepOnlyAcceptedTriggersPending)
{
    struct Case {
        const char* mName;
        WaveformRequestFailure mAnswer;
        bool mThrows;
        bool mStaysPending;
    };
    const Case cases[] = {
        {"accepted", WaveformRequestFailure::None, false, true},
        {"not enabled", WaveformRequestFailure::NotEnabled, false, false},
        {"cancelled", WaveformRequestFailure::Cancelled, false, false},
        {"data unavailable", WaveformRequestFailure::DataUnavailable, false, false},
        {"device error", WaveformRequestFailure::None, true, false},
    };
    // The cases share the trigger collection, whose times must increase.
    GraphTime time = kZero;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        time = time + 1.0;
        auto triggers = std::make_shared<Graph::TriggerApi>(mCollections);
        std::vector<std::pair<uint64_t, GraphTime>> requests;
        Graph::TriggerApi& api = *triggers;
        triggers->SetTriggerCallback([&](uint64_t id, GraphTime time) {
            return RequestMsoTriggerWaveform(api, id, time, [&](uint64_t requestId, GraphTime at) {
                requests.emplace_back(requestId, at);
                if (c.mThrows) {
                    throw std::runtime_error("device in its error state");
                }
                return c.mAnswer;
            });
        });
        const auto id = triggers->PushTrigger(Graph::TriggerSourceGeneration{0}, time,
                                              Graph::TriggerSourceType::Digital, true, std::nullopt);
        ASSERT_TRUE(id.has_value());
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].first, *id);
        EXPECT_EQ(requests[0].second, time);
        auto reader = triggers->GetTriggerDataCollection()->GetReader();
        const auto found = reader.FindById(*id);
        if (c.mStaysPending) {
            EXPECT_TRUE(found == reader.End());
        } else {
            ASSERT_TRUE(found != reader.End());
            EXPECT_TRUE(std::holds_alternative<Graph::Waveform_DataUnavailable>((*found)->mWaveform));
        }
        triggers->SetTriggerCallback({});
    }
}

} // namespace
} // namespace Varnel::Automation
