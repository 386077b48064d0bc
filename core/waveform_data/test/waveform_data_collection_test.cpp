#include "waveform_data/waveform_data_collection.h"

#include "waveform_data_testing/waveform_test_util.h"

#include "test_support/wait.h"
#include "varnel_base/assertions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <future>
#include <memory>
#include <numeric>
#include <thread>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::MakeChunk;

void PrintAssertionText(const AssertionInfo& info)
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(info.text.size()), info.text.data());
    std::fflush(stderr);
}

std::vector<int16_t> Ramp(size_t count, int16_t start = 0)
{
    std::vector<int16_t> codes(count);
    std::iota(codes.begin(), codes.end(), start);
    return codes;
}

std::vector<const PackedWaveformData*> Chunks(const WaveformDataCollection::Reader& reader)
{
    std::vector<const PackedWaveformData*> chunks;
    for (auto it = reader.ChunkBegin(); it != reader.ChunkEnd(); ++it) {
        chunks.push_back(&*it);
    }
    return chunks;
}

class WaveformDataCollectionTest : public ::testing::Test {
protected:
    WaveformDataCollectionTest()
    {
        WaveformDataCollection::Configuration configuration;
        configuration.mAllocator = mManager;
        configuration.mSampleMemory = mBlocks;
        configuration.mSegmentBytes = kSegmentBytes;
        mCollection.emplace(configuration);
    }

    // Waveforms 1 to n of one chunk of `samples` codes each, 10 ms apart.
    void PushWaveforms(uint64_t n, size_t samples)
    {
        auto writer = mCollection->GetWriter();
        for (uint64_t id = 1; id <= n; ++id) {
            writer.PushBack(MakeChunk(id, 0, 1, 0, Ramp(samples), GraphTime(int64_t(id) * 10, 0)));
        }
    }

    static constexpr uint64_t kSegmentBytes = 0x10000;
    std::shared_ptr<Slab::Manager> mManager = std::make_shared<Slab::Manager>(0x10000);
    std::shared_ptr<BlockArena> mBlocks = BlockArena::Create(4 * kSegmentBytes, 8 * kSegmentBytes);
    std::optional<WaveformDataCollection> mCollection;
};

TEST_F(WaveformDataCollectionTest, ForbiddenWritesChangeNothing)
{
    {
        auto writer = mCollection->GetWriter();
        writer.SetWriteAllowed(false);
        writer.PushBack(MakeChunk(1, 0, 1, 0, Ramp(300), GraphTime(1, 0)));
    }
    EXPECT_TRUE(Chunks(mCollection->GetReader()).empty());
    const uint64_t usage = mCollection->GetMemoryUsageBytes();
    {
        auto writer = mCollection->GetWriter();
        writer.SetWriteAllowed(true);
        writer.PushBack(MakeChunk(1, 0, 1, 0, Ramp(300), GraphTime(1, 0)));
    }
    EXPECT_EQ(Chunks(mCollection->GetReader()).size(), 1u);
    EXPECT_GT(mCollection->GetMemoryUsageBytes(), usage);
}

TEST_F(WaveformDataCollectionTest, RecordsCopySamplesAndCarryTheChunkFields)
{
    auto chunk = MakeChunk(7, 2, 5, 600, Ramp(300, -100), GraphTime(1, 0.5), 42);
    chunk.mTransform = {0.5, -1.0};
    chunk.mTriggerSample = 650;
    chunk.mTriggerSampleFraction = 0.25F;
    chunk.mTriggerFlag = true;
    chunk.mConfigurationCallId = 9;
    {
        auto writer = mCollection->GetWriter();
        writer.PushBack(chunk);
    }
    auto reader = mCollection->GetReader();
    const auto chunks = Chunks(reader);
    ASSERT_EQ(chunks.size(), 1u);
    const PackedWaveformData& record = *chunks[0];
    EXPECT_EQ(record.mWaveformId, 7u);
    EXPECT_EQ(record.mWaveformChunkIndex, 2u);
    EXPECT_EQ(record.mTotalChunksInWaveform, 5u);
    EXPECT_EQ(record.mSampleInterval, (SampleInterval{600, 900}));
    EXPECT_EQ(record.mTriggerId, 42u);
    EXPECT_EQ(record.mTriggerFlag, 1);
    EXPECT_EQ(record.mConfigurationCallId, 9u);
    EXPECT_EQ(record.mTransform, (LinearTransform{0.5, -1.0}));
    ASSERT_EQ(record.mSamples.size(), 300u);
    EXPECT_EQ(record.mSamples[0], -100);
    EXPECT_EQ(record.mSamples[299], 199);
    EXPECT_EQ(record.GetGraphInterval(), chunk.GetGraphInterval());
    EXPECT_EQ(record.GetTimeOfFractionalSample(),
              GraphTime(1, 0.5) + 650.25 / 1e6);
}

TEST_F(WaveformDataCollectionTest, SummariesCoverWholeGroupsOnly)
{
    const struct {
        const char* name;
        size_t samples;
        size_t summaryCodes;
    } cases[] = {{"255 samples", 255, 0}, {"256 samples", 256, 62}, {"1000 samples", 1000, 186}};
    uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto writer = mCollection->GetWriter();
            writer.PushBack(MakeChunk(id, 0, 1, 0, Ramp(c.samples), GraphTime(int64_t(id), 0)));
        }
        auto reader = mCollection->GetReader();
        const PackedWaveformData& record = *(reader.ChunkEnd() - 1);
        EXPECT_EQ(record.mAnalogStats.size(), c.summaryCodes);
        ++id;
    }
    // 1000 samples of a ramp: level 0 block 1 is {16, 31}; level 4 block 2 is
    // {512, 767} at byte 3 x 120 + 8.
    auto reader = mCollection->GetReader();
    const PackedWaveformData& record = *(reader.ChunkEnd() - 1);
    EXPECT_EQ(record.mAnalogStats[2], 16);
    EXPECT_EQ(record.mAnalogStats[3], 31);
    EXPECT_EQ(record.mAnalogStats[(3 * 120 + 8) / 2], 512);
    EXPECT_EQ(record.mAnalogStats[(3 * 120 + 8) / 2 + 1], 767);
}

// The summary is built piece by piece as the samples are copied: a chunk of
// many pieces, its bytes split over buffers at odd places, gives every level
// of the layout in waveform_data.h and the samples unchanged.
TEST_F(WaveformDataCollectionTest, SummaryOfAChunkInSeveralBuffersMatchesItsDefinition)
{
    constexpr size_t kGroups = 37;
    std::vector<int16_t> codes(kGroups * 256 + 100);
    uint32_t state = 12345;
    for (int16_t& code : codes) {
        state = state * 1664525U + 1013904223U;
        code = static_cast<int16_t>(state >> 16);
    }
    auto chunk = MakeChunk(1, 0, 1, 0, codes, GraphTime(1, 0));
    // The same bytes again in three buffers, after a 6-byte prefix.
    const auto bytes = std::make_shared<std::vector<uint8_t>>(6 + codes.size() * 2);
    std::memcpy(bytes->data() + 6, codes.data(), codes.size() * 2);
    chunk.mSampleBuffers = {};
    for (const auto& [begin, end] : {std::pair<size_t, size_t>{0, 1001}, {1001, 9999}, {9999, bytes->size()}}) {
        chunk.mSampleBuffers.PushBack(SharedSpan{gsl::span<uint8_t>(bytes->data() + begin, end - begin), bytes});
    }
    chunk.mSamplesOffset = 6;
    {
        auto writer = mCollection->GetWriter();
        writer.PushBack(chunk);
    }
    auto reader = mCollection->GetReader();
    const PackedWaveformData& record = *reader.ChunkBegin();
    ASSERT_TRUE(std::equal(record.mSamples.begin(), record.mSamples.end(), codes.begin(), codes.end()));
    ASSERT_EQ(record.mAnalogStats.size(), kGroups * 124 / 2);
    for (int level = 0; level < 5; ++level) {
        SCOPED_TRACE(level);
        const size_t blockSamples = size_t{16} << level;
        const size_t offset = SummaryLevelOffset(level, kGroups) / 2;
        for (size_t b = 0; b < kGroups * 256 / blockSamples; ++b) {
            const auto [low, high] = std::minmax_element(codes.begin() + static_cast<std::ptrdiff_t>(b * blockSamples),
                                                         codes.begin() + static_cast<std::ptrdiff_t>((b + 1) * blockSamples));
            ASSERT_EQ(record.mAnalogStats[offset + 2 * b], *low) << "block " << b;
            ASSERT_EQ(record.mAnalogStats[offset + 2 * b + 1], *high) << "block " << b;
        }
    }
}

TEST_F(WaveformDataCollectionTest, PrecomputedStatisticsAreCopiedUnchanged)
{
    auto chunk = MakeChunk(1, 0, 1, 0, Ramp(256), GraphTime(1, 0));
    std::vector<int16_t> summary(62, 5);
    auto bytes = std::make_shared<std::vector<uint8_t>>(124);
    std::memcpy(bytes->data(), summary.data(), 124);
    chunk.mStatsOffset = static_cast<uint32_t>(chunk.mSampleBuffers.Size());
    chunk.mSampleBuffers.PushBack(SharedSpan{gsl::span<uint8_t>(bytes->data(), 124), bytes});
    chunk.mHasStats = true;
    chunk.mStatsSize = 124;
    {
        auto writer = mCollection->GetWriter();
        writer.PushBack(chunk);
    }
    auto reader = mCollection->GetReader();
    const PackedWaveformData& record = *reader.ChunkBegin();
    ASSERT_EQ(record.mAnalogStats.size(), 62u);
    EXPECT_EQ(record.mAnalogStats[0], 5);
    EXPECT_EQ(record.mAnalogStats[61], 5);
}

TEST_F(WaveformDataCollectionTest, ChunkWithoutTriggerIdIsRefusedBeforeAnythingIsStored)
{
    PushWaveforms(1, 300);
    const uint64_t usage = mCollection->GetMemoryUsageBytes();
    {
        auto writer = mCollection->GetWriter();
        EXPECT_THROW(writer.PushBack(MakeChunk(2, 0, 1, 0, Ramp(300), GraphTime(50, 0),
                                               std::nullopt)),
                     std::bad_optional_access);
    }
    EXPECT_EQ(Chunks(mCollection->GetReader()).size(), 1u);
    EXPECT_EQ(mCollection->GetMemoryUsageBytes(), usage);
}

TEST_F(WaveformDataCollectionTest, ChunkOrderRulesAreAsserted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        auto writer = mCollection->GetWriter();
        // The first chunk of an empty collection may have any index.
        writer.PushBack(MakeChunk(5, 1, 3, 300, Ramp(300), GraphTime(1, 0)));
        // A chunk starting exactly where the previous one ends is accepted.
        writer.PushBack(MakeChunk(5, 2, 3, 600, Ramp(300), GraphTime(1, 0)));
    }
    const struct {
        const char* name;
        RawWaveformData chunk;
        const char* text;
    } cases[] = {
        {"starts before the previous end", MakeChunk(6, 0, 1, 0, Ramp(10), GraphTime(1, 0.8)),
         "Assert: WaveformDataCollection chunks must be inserted in time order: "
         "0.001900000 <= 0.001800000 : end->GetGraphInterval\\(\\).mEnd <= "
         "data.GetGraphInterval\\(\\).mBegin"},
        {"same waveform, index not the next", MakeChunk(5, 1, 3, 900, Ramp(10), GraphTime(1, 0)),
         "data.mWaveformChunkIndex == end->mWaveformChunkIndex \\+ 1"},
        {"smaller waveform id", MakeChunk(4, 0, 1, 0, Ramp(10), GraphTime(3, 0)),
         "data.mWaveformId > end->mWaveformId"},
        {"new waveform not at chunk 0", MakeChunk(6, 1, 2, 0, Ramp(10), GraphTime(3, 0)),
         "data.mWaveformChunkIndex == 0"},
        {"chunk index beyond the total", MakeChunk(6, 2, 2, 0, Ramp(10), GraphTime(3, 0)),
         "data.mWaveformChunkIndex < data.mTotalChunksInWaveform"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                SetAssertionCallback(&PrintAssertionText);
                auto writer = mCollection->GetWriter();
                writer.PushBack(c.chunk);
            },
            c.text);
    }
}

TEST_F(WaveformDataCollectionTest, FrontTrimKeepsTheChunkWithTheTimeAndWaitsForReaders)
{
    PushWaveforms(40, 4000);  // waveform n spans [10n ms, 10n + 4 ms); 8 per slab
    const uint64_t full = mCollection->GetMemoryUsageBytes();
    std::vector<uint64_t> reported;
    auto registration = mCollection->GetMemoryUsageCallbacks().RegisterCallback(
        [&](uint64_t usage) { reported.push_back(usage); });

    auto oldReader = mCollection->GetReader();
    const uint64_t keptSlabs = mBlocks->KeptSlabCount();
    mCollection->ReleaseBeforeThisTime(GraphTime(300, 0.5));
    auto reader = mCollection->GetReader();
    EXPECT_EQ(reader.ChunkBegin()->mWaveformId, 30u) << "the chunk containing the time stays";
    // The chunks released stop counting at once; their memory stays while
    // the old reader covers them.
    const uint64_t counted = mCollection->GetMemoryUsageBytes();
    EXPECT_LT(counted, full / 3);
    EXPECT_EQ(mBlocks->KeptSlabCount(), keptSlabs) << "the old reader still covers them";
    EXPECT_EQ(Chunks(oldReader).size(), 40u);

    oldReader = std::move(reader);
    mCollection->ReleaseBeforeThisTime(GraphTime(300, 0.5));
    EXPECT_GT(mBlocks->KeptSlabCount(), keptSlabs);
    EXPECT_EQ(mCollection->GetMemoryUsageBytes(), counted);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), mCollection->GetMemoryUsageBytes());

    oldReader = mCollection->GetReader();
    mCollection->ReleaseBeforeThisTime(GraphTime(1000, 0));
    EXPECT_EQ(Chunks(oldReader).size(), 11u);
    oldReader = mCollection->GetReader();  // drops the last registration
    mCollection->ReleaseBeforeThisTime(GraphTime(1000, 0));
    EXPECT_TRUE(Chunks(mCollection->GetReader()).empty());
    // At most the records of the one slab that holds the end remain (the
    // committed ring pages do not count); every other slab went back to the
    // manager.
    EXPECT_LT(mCollection->GetMemoryUsageBytes(), mManager->SlabSize());
    EXPECT_GT(mManager->KeptSlabCount(), 0u);
}

// Short chunks share their slabs: a front trim frees the bytes of the
// chunks it releases, and of the samples it cuts off, inside the slab it
// falls in, so the collection counts what it keeps, as one that holds only
// that does. Once, it counted every chunk of that slab until the slab was
// empty: a capture's buffer, held to the count, then kept less than asked.
TEST_F(WaveformDataCollectionTest, FrontTrimsCountOnlyWhatTheyKeepOfASharedSlab)
{
    constexpr size_t kSamples = 2000;  // 4 kB and its summary: 14 to a slab
    const struct {
        const char* mWhat;
        double mAfter;  // the trim, in seconds after waveform 21's first sample
        bool mCut;
    } cases[] = {
        {"a release before waveform 21", 0.0, false},
        {"a cut inside waveform 21", 1000.5e-6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        WaveformDataCollection::Configuration configuration;
        configuration.mAllocator = mManager;
        configuration.mSampleMemory = mBlocks;
        configuration.mSegmentBytes = kSegmentBytes;
        mCollection.emplace(configuration);
        PushWaveforms(40, kSamples);
        const GraphTime trim = GraphTime(210, 0) + c.mAfter;
        if (c.mCut) {
            mCollection->CutBeforeThisTime(trim);
        } else {
            mCollection->ReleaseBeforeThisTime(trim);
        }
        auto reader = mCollection->GetReader();
        ASSERT_EQ(reader.ChunkBegin()->mWaveformId, 21u);
        const int64_t first = reader.ChunkBegin()->mSampleInterval.mBegin;
        EXPECT_EQ(first, c.mCut ? 1001 : 0);

        // The same data pushed into a collection of its own.
        WaveformDataCollection alone(configuration);
        {
            auto writer = alone.GetWriter();
            const std::vector<int16_t> ramp = Ramp(kSamples);
            writer.PushBack(MakeChunk(21, 0, 1, first, std::vector<int16_t>(ramp.begin() + first, ramp.end()),
                                      GraphTime(210, 0)));
            for (uint64_t id = 22; id <= 40; ++id) {
                writer.PushBack(MakeChunk(id, 0, 1, 0, ramp, GraphTime(int64_t(id) * 10, 0)));
            }
        }
        EXPECT_LE(mCollection->GetMemoryUsageBytes(), alone.GetMemoryUsageBytes());
        EXPECT_GE(mCollection->GetMemoryUsageBytes() + 2 * kSamples, alone.GetMemoryUsageBytes());
    }
}

// A thread that held the writer and destroyed a reader waited for the
// allocations lock it held itself.
TEST_F(WaveformDataCollectionTest, ReaderDestroyedUnderTheSameThreadsWriterDefersItsRelease)
{
    WaveformDataCollection::Configuration configuration;
    configuration.mAllocator = mManager;
    configuration.mSampleMemory = mBlocks;
    configuration.mSegmentBytes = kSegmentBytes;
    auto collection = std::make_shared<WaveformDataCollection>(configuration);
    {
        auto writer = collection->GetWriter();
        for (uint64_t id = 1; id <= 40; ++id) {
            writer.PushBack(MakeChunk(id, 0, 1, 0, Ramp(4000), GraphTime(int64_t(id) * 10, 0)));
        }
    }
    const uint64_t keptSlabs = mBlocks->KeptSlabCount();
    auto reader = std::make_shared<WaveformDataCollection::Reader>(collection->GetReader());
    collection->ReleaseBeforeThisTime(GraphTime(300, 0.5));
    ASSERT_EQ(mBlocks->KeptSlabCount(), keptSlabs) << "the reader still covers the front";

    std::promise<void> destroyed;
    std::future<void> result = destroyed.get_future();
    std::thread([collection, reader = std::move(reader), promise = std::move(destroyed)]() mutable {
        auto writer = collection->GetWriter();
        reader.reset();
        writer.PushBack(MakeChunk(41, 0, 1, 0, Ramp(10), GraphTime(410, 0)));
        promise.set_value();
    }).detach();
    ASSERT_EQ(result.wait_for(Varnel::Testing::kDefaultWaitDeadline), std::future_status::ready)
        << "destroying a reader under the writer hung";
    ASSERT_TRUE(Varnel::Testing::WaitUntil([&] { return mBlocks->KeptSlabCount() > keptSlabs; }))
        << "the writer's end runs the release the reader left pending";
    EXPECT_EQ(collection->GetReader().ChunkBegin()->mWaveformId, 30u);
}

TEST_F(WaveformDataCollectionTest, BackTrimRemovesLaterChunksAndEndsWriting)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PushWaveforms(5, 300);
    auto oldReader = mCollection->GetReader();
    mCollection->ReleaseAtAndAfterThisTime(GraphTime(30, 0));
    EXPECT_EQ(Chunks(mCollection->GetReader()).size(), 2u);
    EXPECT_EQ(Chunks(oldReader).size(), 5u) << "old snapshots still see the removed chunks";
    EXPECT_DEATH(
        {
            SetAssertionCallback(&PrintAssertionText);
            auto writer = mCollection->GetWriter();
            writer.PushBack(MakeChunk(9, 0, 1, 0, Ramp(10), GraphTime(500, 0)));
        },
        "Cannot push data on to WDC after it has been trimmed from the end");
    // With writes forbidden the chunk is silently dropped instead.
    auto writer = mCollection->GetWriter();
    writer.SetWriteAllowed(false);
    writer.PushBack(MakeChunk(9, 0, 1, 0, Ramp(10), GraphTime(500, 0)));
}

// The cuts of free-running waveforms: the chunk a time lies in loses the
// samples on one side of it. What is left must be exactly the chunk a push of
// the kept samples would have stored (samples, summary, times), so readers,
// exports and saved files see a whole chunk; a chunk with a slab of its own
// moves into a smaller one, and the memory use drops by what was cut.
class WaveformCutTest : public WaveformDataCollectionTest {
protected:
    static constexpr size_t kSamples = 10000;  // 20 kB: a slab of its own
    static constexpr int64_t kFirst = 1000;    // the chunks' first sample number
    // 1 MS/s from 10 ms: waveform n (1 to 3) holds samples [kFirst, kFirst +
    // kSamples) from (10 + 20 (n - 1)) ms on.
    static GraphTime Zero(uint64_t id) { return GraphTime(10 + 20 * (int64_t(id) - 1), 0); }
    static GraphTime TimeOf(uint64_t id, double sample) { return Zero(id) + sample / 1e6; }

    static std::vector<int16_t> Codes(uint64_t id)
    {
        std::vector<int16_t> codes(kSamples);
        for (size_t i = 0; i < kSamples; ++i) {
            codes[i] = static_cast<int16_t>((i * 37 + id * 11) % 4001) - 2000;
        }
        return codes;
    }

    void PushThree()
    {
        auto writer = mCollection->GetWriter();
        for (uint64_t id = 1; id <= 3; ++id) {
            writer.PushBack(MakeChunk(id, 0, 1, kFirst, Codes(id), Zero(id)));
        }
    }

    // What a collection stores for samples [begin, end) of waveform `id` pushed
    // as a chunk of their own.
    PackedWaveformData Expected(WaveformDataCollection& reference, uint64_t id, int64_t begin, int64_t end)
    {
        const std::vector<int16_t> codes = Codes(id);
        {
            auto writer = reference.GetWriter();
            writer.PushBack(MakeChunk(id, 0, 1, begin,
                                      std::vector<int16_t>(codes.begin() + (begin - kFirst),
                                                           codes.begin() + (end - kFirst)),
                                      Zero(id)));
        }
        auto reader = reference.GetReader();
        return *(reader.ChunkEnd() - 1);
    }

    static void ExpectSameChunk(const PackedWaveformData& cut, const PackedWaveformData& expected)
    {
        EXPECT_EQ(cut.mSampleInterval, expected.mSampleInterval);
        EXPECT_EQ(cut.GetGraphInterval(), expected.GetGraphInterval());
        EXPECT_EQ(cut.GetTimeOfFractionalSample(), expected.GetTimeOfFractionalSample());
        EXPECT_TRUE(std::equal(cut.mSamples.begin(), cut.mSamples.end(), expected.mSamples.begin(),
                               expected.mSamples.end()));
        EXPECT_TRUE(std::equal(cut.mAnalogStats.begin(), cut.mAnalogStats.end(), expected.mAnalogStats.begin(),
                               expected.mAnalogStats.end()))
            << cut.mAnalogStats.size() << " summary codes, expected " << expected.mAnalogStats.size();
    }

    WaveformDataCollection::Configuration Configuration() const
    {
        WaveformDataCollection::Configuration configuration;
        configuration.mAllocator = mManager;
        configuration.mSampleMemory = mBlocks;
        configuration.mSegmentBytes = kSegmentBytes;
        return configuration;
    }

    void Renew()
    {
        mCollection.reset();
        mCollection.emplace(Configuration());
    }
};

TEST_F(WaveformCutTest, BackCutEndsTheChunkAtTheFirstSampleAtOrAfterTheTime)
{
    struct Case {
        const char* mName;
        double mSample;       // the cut time, in samples of waveform 2
        int64_t mKeptEnd;     // the end of waveform 2; 0: waveform 2 is gone
    };
    const Case cases[] = {
        {"between samples", 5000.5, 5001},
        {"on a sample", 5000.0, 5000},
        {"a rounding error after a sample", 5000.0 + 1e-12, 5000},
        {"after the first sample", kFirst + 0.25, kFirst + 1},
        {"on the last sample", kFirst + kSamples - 1, kFirst + kSamples - 1},
        {"at the first sample", kFirst, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        Renew();
        PushThree();
        const uint64_t before = mCollection->GetMemoryUsageBytes();
        mCollection->CutAtAndAfterThisTime(TimeOf(2, c.mSample));
        auto reader = mCollection->GetReader();
        const auto chunks = Chunks(reader);
        if (c.mKeptEnd == 0) {
            ASSERT_EQ(chunks.size(), 1u);
            continue;
        }
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(chunks[0]->mSampleInterval, (SampleInterval{kFirst, kFirst + int64_t{kSamples}}));
        WaveformDataCollection reference(Configuration());
        ExpectSameChunk(*chunks[1], Expected(reference, 2, kFirst, c.mKeptEnd));
        EXPECT_LT(chunks[1]->GetGraphInterval().mEnd - TimeOf(2, c.mSample), 1e-6 + 1e-12);
        EXPECT_FALSE(chunks[1]->GetGraphInterval().mEnd < TimeOf(2, c.mSample));
        EXPECT_LE(mCollection->GetMemoryUsageBytes(),
                  before - 2 * (kSamples + static_cast<uint64_t>(kFirst + kSamples - c.mKeptEnd)))
            << "waveform 3 and the cut samples left memory";
    }
}

// Free-running waveforms short enough to share one slab: a back cut inside
// the last keeps the slab, which holds the waveforms before it, and the
// samples cut off stop counting all the same. Once they went on counting:
// an MSO timed capture whose end lay in such a waveform held more than its
// buffer by them after its end's cut, and ended full holding two thirds of
// it.
TEST_F(WaveformCutTest, ABackCutOfAWaveformSharingItsSlabStopsCountingTheSamplesCutOff)
{
    constexpr int64_t kShort = 1000;  // 2 kB: the three share a slab
    {
        auto writer = mCollection->GetWriter();
        for (uint64_t id = 1; id <= 3; ++id) {
            const std::vector<int16_t> codes = Codes(id);
            writer.PushBack(MakeChunk(id, 0, 1, kFirst, std::vector<int16_t>(codes.begin(), codes.begin() + kShort),
                                      Zero(id)));
        }
    }
    const uint64_t before = mCollection->GetMemoryUsageBytes();
    mCollection->CutAtAndAfterThisTime(TimeOf(3, kFirst + 400.0));
    auto reader = mCollection->GetReader();
    const auto chunks = Chunks(reader);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1]->mSampleInterval, (SampleInterval{kFirst, kFirst + kShort}));
    EXPECT_EQ(chunks[2]->mSampleInterval, (SampleInterval{kFirst, kFirst + 400}));
    const std::vector<int16_t> codes = Codes(3);
    EXPECT_TRUE(std::equal(chunks[2]->mSamples.begin(), chunks[2]->mSamples.end(), codes.begin()));
    EXPECT_LE(mCollection->GetMemoryUsageBytes(), before - 2 * (kShort - 400)) << "the cut samples still count";
}

// A front cut keeps the samples from the cut time on, to the sample, with
// the summary of their own groups (counted from the new first sample) where
// the cut falls inside a group.
TEST_F(WaveformCutTest, FrontCutKeepsTheSamplesFromTheTimeOn)
{
    struct Case {
        const char* mName;
        double mSample;         // the cut time, in samples of waveform 2
        int64_t mKeptBegin;
    };
    const Case cases[] = {
        {"inside the sixth group", kFirst + 5 * 256 + 100.5, kFirst + 5 * 256 + 101},
        {"on a group's first sample", kFirst + 5 * 256, kFirst + 5 * 256},
        {"inside the first group", kFirst + 255, kFirst + 255},
        {"a rounding error after a sample", kFirst + 300 + 1e-12, kFirst + 300},
        {"inside the last part group", kFirst + 39 * 256 + 10, kFirst + 39 * 256 + 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        Renew();
        PushThree();
        const uint64_t before = mCollection->GetMemoryUsageBytes();
        mCollection->CutBeforeThisTime(TimeOf(2, c.mSample));
        auto reader = mCollection->GetReader();
        const auto chunks = Chunks(reader);
        ASSERT_EQ(chunks.size(), 2u);
        WaveformDataCollection reference(Configuration());
        ExpectSameChunk(*chunks[0], Expected(reference, 2, c.mKeptBegin, kFirst + kSamples));
        EXPECT_EQ(reader.FindIntersectingUpperBound(TimeOf(2, c.mKeptBegin))->mWaveformId, 2u)
            << "the chunk is filed under its new start";
        EXPECT_LE(mCollection->GetMemoryUsageBytes(),
                  before - 2 * (kSamples + static_cast<uint64_t>(c.mKeptBegin - kFirst)))
            << "waveform 1 and the cut samples left memory";
        // Writing goes on after a front cut.
        auto writer = mCollection->GetWriter();
        writer.PushBack(MakeChunk(4, 0, 1, 0, Ramp(300), GraphTime(100, 0)));
    }
}

// Short waveforms (as a simulation's catch-up makes them) around a long one:
// the long one gets slabs of its own, so that its cut gives the bytes cut
// off back. Sharing a slab with the short ones, it would keep them in memory,
// and a trim to a budget would then cut too much.
TEST_F(WaveformCutTest, LongChunkBetweenShortOnesGivesItsCutBytesBack)
{
    constexpr size_t kLong = 20000;  // 40 kB: would fit a 64 kB slab's tail
    {
        auto writer = mCollection->GetWriter();
        writer.PushBack(MakeChunk(1, 0, 1, 0, Ramp(10), GraphTime(10, 0)));
        writer.PushBack(MakeChunk(2, 0, 1, 0, Ramp(kLong), GraphTime(20, 0)));
        writer.PushBack(MakeChunk(3, 0, 1, 0, Ramp(10), GraphTime(40, 0)));
        writer.PushBack(MakeChunk(4, 0, 1, 0, Ramp(kLong), GraphTime(50, 0)));
    }
    const uint64_t before = mCollection->GetMemoryUsageBytes();
    mCollection->CutBeforeThisTime(GraphTime(20, 0) + 8192e-6);
    auto reader = mCollection->GetReader();
    const auto chunks = Chunks(reader);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0]->mSampleInterval, (SampleInterval{8192, int64_t{kLong}}));
    EXPECT_LE(mCollection->GetMemoryUsageBytes(), before - 2 * (10 + 8192));
}

// A reader that holds the chunk may be reading it: the chunk stays whole, as
// the plain releases leave it, and a later cut, once no reader holds it,
// shortens it.
TEST_F(WaveformCutTest, ChunkAReaderHoldsStaysWhole)
{
    PushThree();
    std::optional<WaveformDataCollection::Reader> older(mCollection->GetReader());
    mCollection->CutBeforeThisTime(TimeOf(2, 5000.5));
    EXPECT_EQ(mCollection->GetReader().ChunkBegin()->mSampleInterval,
              (SampleInterval{kFirst, kFirst + int64_t{kSamples}}));
    EXPECT_EQ(Chunks(*older).size(), 3u);
    EXPECT_EQ(older->ChunkBegin()->mWaveformId, 1u);
    older.reset();
    mCollection->CutBeforeThisTime(TimeOf(2, 5000.5));
    EXPECT_EQ(mCollection->GetReader().ChunkBegin()->mSampleInterval.mBegin, 5001);
}

} // namespace
} // namespace Varnel::Graph
