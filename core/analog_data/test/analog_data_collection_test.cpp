/*
 * Checks a collection that joins chunks of int16 codes into one run of sample numbers, and the
 * readers and iterators taken from it. A fixture pushes a few fixed codes or 5000 pseudo-random
 * ones cut at irregular places, and results on the random ones are compared with a plain scan.
 * Later tests trim the collection and watch its size, where dropping the last reader of a chunk
 * decides when its memory is given back. The last test pushes, reads and trims from two threads
 * and compares totals after both have finished.
 */
#include "analog_data/analog_data_collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <stdexcept>
#include <vector>

namespace Varnel::Graph {
namespace {

using Collection = AnalogDataCollection;
using Iterator = Collection::Reader::Iterator;

std::shared_ptr<const AnalogData> Chunk(std::vector<int16_t> codes)
{
    return std::make_shared<const AnalogData>(
        std::make_shared<const std::vector<int16_t>>(std::move(codes)));
}

class AnalogDataCollectionTest : public ::testing::Test {
protected:
    // Pushes `codes` split into chunks of the given lengths (the rest in a last chunk).
    void PushSplit(Collection& collection, const std::vector<int16_t>& codes,
                   const std::vector<size_t>& lengths)
    {
        // The lengths must not add up to more than the codes, as the slices are cut by iterator
        // arithmetic without a check. When they match exactly, no empty last chunk is pushed,
        // which the collection would refuse.
        size_t offset = 0;
        for (size_t length : lengths) {
            ASSERT_TRUE(collection.PushBack(
                Chunk({codes.begin() + offset, codes.begin() + offset + length})));
            offset += length;
        }
        if (offset < codes.size()) {
            ASSERT_TRUE(collection.PushBack(Chunk({codes.begin() + offset, codes.end()})));
        }
    }

    // 5000 random codes in chunks of irregular sizes, pushed into mCollection.
    void FillRandom()
    {
        std::mt19937 random(99);
        std::uniform_int_distribution<int> band(-200, 200);
        std::uniform_int_distribution<int> rare(0, 299);
        mCodes.resize(5000);
        for (auto& code : mCodes) {
            // About one code in 300 is scaled by 100. The largest spike is 200 * 100 = 20000,
            // which still fits int16_t, so the cast loses nothing.
            code = static_cast<int16_t>(rare(random) == 0 ? band(random) * 100 : band(random));
        }
        // The lengths add up to 3372, which leaves 1628 codes for the last chunk. Chunks start at
        // 0, 1, 16, 32, 332, 339, 1339, 1372 and 3372.
        PushSplit(mCollection, mCodes, {1, 15, 16, 300, 7, 1000, 33, 2000});
    }

    // Must be declared before mCollection, which is bound to the object it owns; members are
    // initialized in declaration order.
    std::shared_ptr<Collection> mOwner = std::make_shared<Collection>();
    Collection& mCollection = *mOwner;
    std::vector<int16_t> mCodes;
};

TEST_F(AnalogDataCollectionTest, ChunksGetConsecutiveSampleNumbers)
{
    ASSERT_TRUE(mCollection.PushBack(Chunk(std::vector<int16_t>(100, 1))));
    ASSERT_TRUE(mCollection.PushBack(Chunk(std::vector<int16_t>(50, 2))));
    auto reader = mCollection.GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 150}));
    EXPECT_EQ(*reader.IteratorAt(99), 1);
    EXPECT_EQ(*reader.IteratorAt(100), 2);
}

TEST_F(AnalogDataCollectionTest, RefusedChunksConsumeNoSampleNumbers)
{
    mCollection.SetWriteAllowed(false);
    EXPECT_FALSE(mCollection.PushBack(Chunk({1, 2, 3})));
    mCollection.SetWriteAllowed(true);
    EXPECT_FALSE(mCollection.PushBack(Chunk({})));
    EXPECT_FALSE(mCollection.PushBack(nullptr));
    EXPECT_EQ(mCollection.GetNextSampleNumber(), 0);
    ASSERT_TRUE(mCollection.PushBack(Chunk({1, 2, 3})));
    EXPECT_EQ(mCollection.GetReader().GetSampleInterval(), (SampleInterval{0, 3}));
}

TEST_F(AnalogDataCollectionTest, SamplingConfigurationAndTimes)
{
    EXPECT_FALSE(mCollection.IsReady());
    const SamplingConfiguration configuration{1000.0, GraphTime(5000, 0.0)};
    mCollection.SetSamplingConfiguration(configuration);
    EXPECT_TRUE(mCollection.IsReady());
    ASSERT_TRUE(mCollection.PushBack(Chunk({10, 20, 30})));
    auto reader = mCollection.GetReader();
    EXPECT_EQ(reader.GetGraphInterval(), (GraphInterval{GraphTime(5000, 0), GraphTime(5003, 0)}));
    EXPECT_EQ(reader.IteratorAt(2).GetTime(), GraphTime(5002, 0));
    reader.SetTransform(LinearTransform{0.5, 1.0});
    EXPECT_DOUBLE_EQ(reader.IteratorAt(2).GetValue(), 16.0);
}

TEST_F(AnalogDataCollectionTest, IteratorsWalkAcrossChunks)
{
    FillRandom();
    auto reader = mCollection.GetReader();
    std::vector<int16_t> walked;
    for (auto it = reader.Begin(); it != reader.End(); ++it) {
        walked.push_back(*it);
    }
    EXPECT_EQ(walked, mCodes);

    auto it = reader.End();
    --it;
    EXPECT_EQ(*it, mCodes.back());
    it -= 4000;
    EXPECT_EQ(*it, mCodes[999]);
    it += 1;
    EXPECT_EQ(*it, mCodes[1000]);
    EXPECT_EQ(reader.End() - it, 4000);
    EXPECT_TRUE(reader.IteratorAt(5000).AtEnd());
    EXPECT_EQ(reader.IteratorAt(-1), reader.End());
    EXPECT_THROW(--reader.Begin(), std::range_error);

    // The span runs from the iterator to the end of its chunk, not from the chunk's start: 32 - 20
    // = 12 codes, the first of them sample 20.
    const auto span = reader.IteratorAt(20).GetChunkSpan();  // chunk [16, 32)
    EXPECT_EQ(span.mCount, 12u);
    EXPECT_EQ(span.mData[0], mCodes[20]);
}

TEST_F(AnalogDataCollectionTest, ChunkLookupsByIndexAndSample)
{
    auto owner = std::make_shared<Collection>();
    PushSplit(*owner, std::vector<int16_t>(100, 3), {10, 30});  // [0,10) [10,40) [40,100)
    // Sample 12 lies inside the second chunk, so the reader starts mid-chunk. Chunk indices are
    // not renumbered: the first one visible is still 1.
    owner->ReleaseBefore(12);  // a reader then starts in the second chunk
    auto reader = owner->GetReader();
    ASSERT_EQ(reader.GetSampleInterval(), (SampleInterval{12, 100}));
    struct Case {
        int64_t sample;
        uint64_t index;
    } cases[] = {{12, 1}, {39, 1}, {40, 2}, {99, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        const uint64_t index = reader.ChunkIndexForSample(c.sample);
        EXPECT_EQ(index, c.index);
        EXPECT_TRUE(reader.ChunkAt(index).mSampleInterval.Contains(c.sample));
    }
    // Sample 11 lies in chunk 1 but before the reader's start, so the bound checked is the
    // reader's interval and not the chunk's. Sample 100 is the exclusive end.
    for (int64_t outside : {11, 100}) {
        SCOPED_TRACE(outside);
        try {
            (void)reader.ChunkIndexForSample(outside);
            ADD_FAILURE() << "no error";
        } catch (const std::range_error& error) {
            EXPECT_STREQ(error.what(), "Provided SampleNumber is out of range for this Reader");
        }
    }
    EXPECT_THROW((void)reader.ChunkAt(0), std::range_error);
    EXPECT_THROW((void)reader.ChunkAt(3), std::range_error);
    EXPECT_EQ(reader.ChunkAt(2).mData->GetSampleCount(), 60);

    // The reader does not keep the collection alive. std::range_error derives from
    // std::runtime_error, so the catch below would also accept an index error; comparing the text
    // is what proves that the missing collection was noticed.
    owner.reset();
    try {
        (void)reader.ChunkAt(2);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Attempted to use Reader when its data collection has been destroyed.");
    }
}

TEST_F(AnalogDataCollectionTest, ForwardValueSearchesMatchAScan)
{
    FillRandom();
    auto reader = mCollection.GetReader();
    const struct {
        const char* name;
        void (Iterator::*search)(int16_t);
        bool (*test)(int16_t, int16_t);
    } searches[] = {
        {"GE", &Iterator::AdvanceToNextValueGE, [](int16_t c, int16_t v) { return c >= v; }},
        {"GT", &Iterator::AdvanceToNextValueGT, [](int16_t c, int16_t v) { return c > v; }},
        {"LE", &Iterator::AdvanceToNextValueLE, [](int16_t c, int16_t v) { return c <= v; }},
        {"LT", &Iterator::AdvanceToNextValueLT, [](int16_t c, int16_t v) { return c < v; }},
    };
    std::mt19937 random(3);
    std::uniform_int_distribution<int64_t> start(0, 4999);
    // Levels reach 21000 while no code goes beyond 20000 either way, so some searches find nothing
    // and must end at 5000.
    std::uniform_int_distribution<int> level(-21000, 21000);
    for (const auto& s : searches) {
        SCOPED_TRACE(s.name);
        for (int trial = 0; trial < 400; ++trial) {
            const int64_t from = start(random);
            const auto value = static_cast<int16_t>(level(random));
            int64_t expected = 5000;
            for (int64_t i = from; i < 5000; ++i) {
                if (s.test(mCodes[i], value)) {
                    expected = i;
                    break;
                }
            }
            auto it = reader.IteratorAt(from);
            (it.*s.search)(value);
            ASSERT_EQ(it.GetSampleNumber(), expected) << "from " << from << " value " << value;
            EXPECT_EQ(it.AtEnd(), expected == 5000);
        }
    }
}

TEST_F(AnalogDataCollectionTest, BackwardValueSearchesMatchAScan)
{
    FillRandom();
    auto reader = mCollection.GetReader();
    std::mt19937 random(5);
    std::uniform_int_distribution<int64_t> start(0, 4999);
    std::uniform_int_distribution<int> level(-21000, 21000);
    for (int trial = 0; trial < 300; ++trial) {
        const int64_t from = start(random);
        const auto value = static_cast<int16_t>(level(random));
        int64_t expected = -1;
        for (int64_t i = from; i >= 0; --i) {
            if (mCodes[i] > value) {
                expected = i;
                break;
            }
        }
        auto it = reader.IteratorAt(from);
        // Success is told by the return value, since the position alone is ambiguous: an iterator
        // on sample 0 can mean a match there or a search that found nothing.
        const bool found = it.RetreatToPreviousValueGT(value);
        ASSERT_EQ(found, expected >= 0);
        ASSERT_EQ(it.GetSampleNumber(), expected >= 0 ? expected : 0);
    }
    // On the first sample, that sample alone is tested.
    auto first = reader.Begin();
    // The first code is below itself plus one but not below itself, so the strict comparison gives
    // true and then false. The iterator is on sample 0 in both calls. Codes stay within 20000, so
    // adding one cannot overflow int16_t.
    EXPECT_EQ(first.RetreatToPreviousValueLT(static_cast<int16_t>(mCodes[0] + 1)), true);
    EXPECT_EQ(first.RetreatToPreviousValueLT(mCodes[0]), false);
}

TEST_F(AnalogDataCollectionTest, SearchesStayPutOnAQualifyingSampleAndStopAtTheReadersEnd)
{
    ASSERT_TRUE(mCollection.PushBack(Chunk({0, 5, 0, 0, 9, 0})));
    mCollection.ReleaseAtAndAfter(2);  // readers end at sample 3
    auto reader = mCollection.GetReader();
    auto it = reader.IteratorAt(1);
    it.AdvanceToNextValueGE(5);
    EXPECT_EQ(it.GetSampleNumber(), 1);
    // The 9 is sample 4 of the same chunk, so a search bounded by the chunk alone would find it.
    // The reader ends at 3, and there the search must stop.
    it.AdvanceToNextValueGE(9);
    EXPECT_EQ(it, reader.End()) << "the 9 lies beyond the reader's end";
    EXPECT_EQ(it.GetSampleNumber(), 3);
}

TEST_F(AnalogDataCollectionTest, FindsThresholdCrossings)
{
    // samples:                 0  1   2   3   4  5   6  7   8
    ASSERT_TRUE(mCollection.PushBack(Chunk({5, 3, -2, -4, 1, 6, -1, 2, 0})));
    auto reader = mCollection.GetReader();
    // Kind 0 asks for a rising crossing, 1 for a falling one and 2 for either. A maximum distance
    // of 0 sets no limit. Status 0 means found, 1 that the limit was reached first, and 2 that the
    // data ran out, with the iterator then at the end, sample 9.
    const struct {
        const char* name;
        int64_t from;
        int kind;
        int64_t maxDistance;
        int32_t status;
        int64_t sample;
    } cases[] = {
        {"rising from above: first below, then above", 0, 0, 0, 0, 4},
        {"rising from below", 3, 0, 0, 0, 4},
        {"falling from above", 0, 1, 0, 0, 2},
        {"either from below", 2, 2, 0, 0, 4},
        {"either from above", 4, 2, 0, 0, 6},
        {"limit comes first", 0, 0, 2, 1, 2},
        {"no rising crossing left", 7, 0, 0, 2, 9},
        {"limit beyond the data", 7, 0, 50, 2, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A rising crossing needs a code below the threshold first: from sample 0 (code 5) the
        // search passes 3, meets -2 at sample 2 and then 1 at sample 4. With a limit of 2 it stops
        // at 0 + 2 = 2 instead.
        const auto result = reader.IteratorAt(c.from).FindNextCrossing(0, c.kind, c.maxDistance);
        EXPECT_EQ(result.mStatus, c.status);
        EXPECT_EQ(result.mIterator.GetSampleNumber(), c.sample);
    }
}

TEST_F(AnalogDataCollectionTest, MinMaxOverIntervalsMatchesAScan)
{
    FillRandom();
    auto reader = mCollection.GetReader();
    std::mt19937 random(11);
    std::uniform_int_distribution<int64_t> position(0, 5000);
    for (int trial = 0; trial < 1000; ++trial) {
        int64_t a = position(random);
        int64_t b = position(random);
        if (a == b) {
            continue;
        }
        if (a > b) {
            std::swap(a, b);
        }
        AcquisitionInfo expected = AcquisitionInfo::MakeEmpty();
        for (int64_t i = a; i < b; ++i) {
            expected.Extend(AcquisitionInfo(mCodes[i], mCodes[i]));
        }
        ASSERT_EQ(reader.GetMinMax({a, b}), expected) << a << ".." << b;
    }
    try {
        (void)reader.GetMinMax({5, 5});
        ADD_FAILURE() << "expected an exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "first sample can not be greater than last sample");
    }
    EXPECT_EQ(reader.GetMinMax({5, 6}), AcquisitionInfo(mCodes[5], mCodes[5]));
    EXPECT_THROW((void)reader.GetMinMax({4990, 5001}), std::range_error);
}

TEST_F(AnalogDataCollectionTest, MinMaxBucketsMatchAScan)
{
    mCollection.SetSamplingConfiguration({1000.0, GraphTime(0, 0.0)});
    FillRandom();
    auto reader = mCollection.GetReader();
    const struct {
        const char* name;
        GraphTime start;
        uint64_t count;
        double secondsPerBucket;
    } cases[] = {
        {"whole samples per bucket", GraphTime(0, 0), 50, 0.1},
        {"uneven buckets", GraphTime(3, 0.4), 97, 0.0517},
        {"buckets past the end", GraphTime(4900, 0), 10, 0.03},
        {"narrower than a sample", GraphTime(10, 0), 8, 0.0002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto buckets = reader.GetMinMaxBuckets(c.start, c.count, c.secondsPerBucket);
        ASSERT_EQ(buckets.size(), c.count);
        for (uint64_t k = 0; k < c.count; ++k) {
            // Bucket edges are rounded to the nearest sample, and each bucket ends where the next
            // begins, so no sample between them is counted twice or left out. With 0.2 samples per
            // bucket from sample 10, the edges are 10, 10, 10, 11, 11, 11, 11, 11, 12: only
            // buckets 2 and 7 hold a sample, the others are empty.
            const auto lo = std::llround((c.start + k * c.secondsPerBucket - GraphTime()) * 1000.0);
            const auto hi =
                std::llround((c.start + (k + 1) * c.secondsPerBucket - GraphTime()) * 1000.0);
            AcquisitionInfo expected = AcquisitionInfo::MakeEmpty();
            // Buckets reaching past the data cover only what exists. From 4900 with 30 samples
            // each, bucket 3 gets samples 4990 to 4999 and later ones stay empty.
            for (int64_t i = lo; i < std::min<int64_t>(hi, 5000); ++i) {
                expected.Extend(AcquisitionInfo(mCodes[i], mCodes[i]));
            }
            ASSERT_EQ(buckets[k], expected) << "bucket " << k;
        }
    }
    EXPECT_THROW((void)reader.GetMinMaxBuckets(GraphTime(6000, 0), 2, 0.001), std::range_error);
}

TEST_F(AnalogDataCollectionTest, CopiesSamplesAcrossChunks)
{
    mCollection.SetSamplingConfiguration({100.0, GraphTime(1000, 0.0)});
    FillRandom();
    auto reader = mCollection.GetReader();
    const auto copy = reader.CopySamples(SampleInterval{10, 400});
    EXPECT_EQ(copy.mValues, std::vector<int16_t>(mCodes.begin() + 10, mCodes.begin() + 400));
    EXPECT_EQ(copy.mFirstSampleTime, GraphTime(1100, 0));
    EXPECT_EQ(copy.mSampleRate, 100.0);

    // At 100 Hz the interval from 1100 to 1200 covers samples 10 to 19. The second argument adds 2
    // samples on each side, which gives 8 up to but not including 22.
    const auto widened =
        reader.CopySamples(GraphInterval{GraphTime(1100, 0), GraphTime(1200, 0)}, 2);
    EXPECT_EQ(widened.mValues, std::vector<int16_t>(mCodes.begin() + 8, mCodes.begin() + 22));

    try {
        (void)reader.CopySamples(SampleInterval{3, 3});
        ADD_FAILURE() << "expected an exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "invalid SampleInterval");
    }
    EXPECT_THROW((void)reader.CopySamples(SampleInterval{4990, 5010}), std::out_of_range);
    EXPECT_THROW((void)reader.CopySamples(SampleInterval{-5, 10}), std::range_error);
}

TEST_F(AnalogDataCollectionTest, TrimsNarrowNewReadersAndGiveMemoryBack)
{
    Collection::Configuration configuration;
    configuration.mGetSize = [](const Collection::Chunk& chunk) {
        return static_cast<int64_t>(chunk.mData->SizeInBytes());
    };
    Collection collection(configuration);
    for (int i = 0; i < 10; ++i) {
        // Each chunk is filled with its own index, so a code read back tells which chunk it came
        // from: sample 250 gives 2 and sample 649 gives 6.
        ASSERT_TRUE(collection.PushBack(Chunk(std::vector<int16_t>(100, static_cast<int16_t>(i)))));
    }
    const int64_t full = collection.GetSizeInBytes();
    auto oldReader = collection.GetReader();
    collection.ReleaseBefore(250);
    collection.ReleaseAtAndAfter(649);
    auto reader = collection.GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{250, 650}));
    EXPECT_EQ(*reader.Begin(), 2);
    EXPECT_EQ(oldReader.GetSampleInterval(), (SampleInterval{0, 1000})) << "snapshots stay";
    EXPECT_EQ(collection.GetSizeInBytes(), full);

    // Overwriting the old reader ends the last use of chunks 0, 1 and 7 to 9. Chunks are freed
    // whole: 2 and 6 stay complete, although the trims fell in their middle.
    oldReader = std::move(reader);
    EXPECT_EQ(collection.GetSizeInBytes(), full / 10 * 5) << "chunks 2 to 6 stay";
    EXPECT_EQ(*oldReader.IteratorAt(649), 6);
}

TEST_F(AnalogDataCollectionTest, DeferredReleaseRunsWhenTheOwnerAsks)
{
    int scheduled = 0;
    Collection::Configuration configuration;
    configuration.mGetSize = [](const Collection::Chunk&) { return int64_t{1}; };
    // The callback only counts and releases nothing, so the unneeded chunks stay until
    // ReleaseUnneededData is called. Of the chunks starting at 0, 10, 20 and 30, only the last
    // holds samples from 35 on, so the size, counted as 1 per chunk, falls from 4 to 1.
    configuration.mReleaseCallback = [&](const auto&) { ++scheduled; };
    Collection collection(configuration);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(collection.PushBack(Chunk(std::vector<int16_t>(10, 0))));
    }
    collection.ReleaseBefore(35);
    EXPECT_GT(scheduled, 0);
    EXPECT_EQ(collection.GetSizeInBytes(), 4);
    collection.ReleaseUnneededData();
    EXPECT_EQ(collection.GetSizeInBytes(), 1);
}

// The push rule: the collection holds its own mutex, never the store's, when
// it calls the store's PushBack (which locks the store itself). A wrong rule
// self-deadlocks here; the size callback runs inside the store's lock and the
// trims and readers run concurrently on another thread.
TEST_F(AnalogDataCollectionTest, PushesTrimsAndReadersRunTogetherWithoutDeadlock)
{
    // Atomic because pushes and trims can report size changes from two threads. Declared before
    // the collection, whose callback refers to it, so that it is destroyed later.
    std::atomic<int64_t> bytes{0};
    Collection::Configuration configuration;
    configuration.mGetSize = [](const Collection::Chunk& chunk) {
        return static_cast<int64_t>(chunk.mData->SizeInBytes());
    };
    configuration.mSizeChangedCallback = [&](int64_t change) { bytes += change; };
    auto collection = std::make_shared<Collection>(configuration);
    std::atomic<bool> done{false};
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3000; ++i) {
            if (!collection->PushBack(Chunk(std::vector<int16_t>(64, static_cast<int16_t>(i))))) {
                return false;
            }
        }
        return true;
    });
    auto trimmer = std::async(std::launch::async, [&] {
        int64_t reads = 0;
        while (!done.load()) {
            auto reader = collection->GetReader();
            const SampleInterval interval = reader.GetSampleInterval();
            // A reader taken before the first push is empty, and GetMinMax throws on an empty
            // interval.
            if (interval.Length() > 0) {
                reads += reader.GetMinMax(interval).mMaxAdcCode >= 0 ? 1 : 0;
                collection->ReleaseBefore(interval.mEnd - 640);
            }
        }
        return reads;
    });
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "push deadlocked";
    EXPECT_TRUE(writer.get());
    // Set only after the writer has finished, so trimming goes on alongside the pushes until the
    // last one. The trimmer loops until it sees this flag.
    done.store(true);
    ASSERT_EQ(trimmer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_GE(trimmer.get(), 0);
    // Comparable only now that both threads have ended: the reported changes must add up to what
    // is still held. Trimming does not lower the next sample number, which stays 3000 * 64 =
    // 192000.
    EXPECT_EQ(bytes.load(), collection->GetSizeInBytes());
    EXPECT_EQ(collection->GetNextSampleNumber(), 3000 * 64);
}

} // namespace
} // namespace Varnel::Graph
