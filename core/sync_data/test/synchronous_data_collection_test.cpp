/*
 * Tests a collection that keeps chunks under rising indices, each with its half-open range of
 * sample numbers. Pushes add at the end, trims move the first and last sample to keep, and a
 * reader fixes the range it saw when it was made. A trimmed chunk is freed once no reader covers
 * it, so many tests hold a reader across a trim, check the count of living chunks, and then drop
 * the reader. The rest cover leaf allocation, callbacks, error texts, destruction and parallel
 * use.
 */
#include "sync_data/synchronous_data_collection_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Varnel::Graph {
namespace {

// A chunk that knows how many of its kind are alive, so tests can see when
// the collection really lets go of it.
struct TestChunk {
    // Construction counts up and destruction counts down, so chunks must be shared by pointer and
    // not copied: a copy would count down without having counted up. The counter is shared as
    // well, so it lives as long as the last chunk.
    explicit TestChunk(std::shared_ptr<std::atomic<int>> alive) : mAlive(std::move(alive))
    {
        ++*mAlive;
    }
    ~TestChunk() { --*mAlive; }
    std::shared_ptr<std::atomic<int>> mAlive;
};

using Collection = SynchronousDataCollection<TestChunk>;
using Element = SampleData<TestChunk>;

class SynchronousDataCollectionTest : public ::testing::Test {
protected:
    std::shared_ptr<Collection> Make(Collection::Configuration configuration = {})
    {
        // Tests hold the collection by pointer so that they can destroy it early with reset() and
        // look at what is left.
        return std::make_shared<Collection>(configuration);
    }

    Element Chunk(int64_t begin, int64_t end)
    {
        return Element{std::make_shared<const TestChunk>(mAlive), {begin, end}};
    }

    // Pushes consecutive chunks of the given lengths from sample `first`.
    void PushLengths(Collection& collection, std::initializer_list<int64_t> lengths,
                     int64_t first = 0)
    {
        // Each chunk begins where the one before ended: lengths 10 and 5 from sample 100 give
        // [100, 110) and [110, 115). A failed assertion here leaves this helper but not the test
        // that called it.
        for (int64_t length : lengths) {
            ASSERT_TRUE(collection.PushBack(Chunk(first, first + length)));
            first += length;
        }
    }

    std::shared_ptr<std::atomic<int>> mAlive = std::make_shared<std::atomic<int>>(0);
};

TEST_F(SynchronousDataCollectionTest, NewCollectionIsEmptyWithOneLeaf)
{
    auto collection = Make();
    EXPECT_EQ(collection->AllocatedLeafCount(), 1u);
    auto reader = collection->GetReader();
    EXPECT_EQ(reader.GetBeginIndex(), 0u);
    EXPECT_EQ(reader.GetEndIndex(), 0u);
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 0}));
    EXPECT_EQ(collection->GetSampleInterval(), (SampleInterval{0, 0}));
}

// The third chunk is stored at index 2 after the first reader was made. That reader must keep its
// end index of 2 and throw for index 2, although the collection holds a chunk there by then.
TEST_F(SynchronousDataCollectionTest, ReaderSeesOnlyChunksStoredBeforeIt)
{
    auto collection = Make();
    PushLengths(*collection, {100, 50});
    auto before = collection->GetReader();
    PushLengths(*collection, {10}, 150);
    auto after = collection->GetReader();

    EXPECT_EQ(before.GetSampleInterval(), (SampleInterval{0, 150}));
    EXPECT_EQ(before.GetEndIndex(), 2u);
    EXPECT_EQ(after.GetSampleInterval(), (SampleInterval{0, 160}));
    EXPECT_EQ(after[2].mSampleInterval, (SampleInterval{150, 160}));
    EXPECT_THROW((void)before[2], std::range_error);
    try {
        (void)before[2];
    } catch (const std::range_error& error) {
        EXPECT_STREQ(error.what(),
                     "Attempt to call DataCollection::Reader::operator[] with out of bounds index");
    }
}

// The cases sit on both sides of each boundary, because a range includes its begin but not its
// end: 10 belongs to the second chunk and 11 to the third. Of the two samples outside, 36 is the
// end of the last range and -1 lies before the first.
TEST_F(SynchronousDataCollectionTest, FindIndexReturnsTheChunkHoldingTheSample)
{
    auto collection = Make();
    PushLengths(*collection, {10, 1, 5, 20});  // [0,10) [10,11) [11,16) [16,36)
    auto reader = collection->GetReader();
    const struct {
        const char* name;
        int64_t sample;
        uint64_t index;
    } cases[] = {
        {"first sample", 0, 0},   {"last of first chunk", 9, 0}, {"one-sample chunk", 10, 1},
        {"chunk start", 11, 2},   {"chunk end - 1", 15, 2},      {"last sample", 35, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reader.FindIndex(c.sample), c.index);
    }
    for (int64_t outside : {int64_t{-1}, int64_t{36}}) {
        try {
            (void)reader.FindIndex(outside);
            ADD_FAILURE() << "no exception for " << outside;
        } catch (const std::range_error& error) {
            EXPECT_STREQ(error.what(), "Provided SampleNumber is out of range for this Reader");
        }
    }
}

// Left trim 100 and right trim 199 are both samples to keep. [0, 100) ends with 99 and [200, 300)
// begins after 199, so both are refused. Chunks across a trim are stored whole, and the reader
// cuts the range they cover, [90, 250), down to [100, 200).
TEST_F(SynchronousDataCollectionTest, PushFiltersByTrimsAndEmptiness)
{
    auto collection = Make();
    EXPECT_FALSE(collection->PushBack(Chunk(5, 5)));
    EXPECT_EQ(*mAlive, 0) << "a refused chunk is dropped";

    collection->ReleaseBeforeThisSampleNumber(100);
    collection->ReleaseAfterThisSampleNumber(199);
    const struct {
        const char* name;
        SampleInterval chunk;
        bool stored;
    } cases[] = {
        {"wholly before the left trim", {0, 100}, false},
        {"across the left trim", {90, 110}, true},
        {"inside", {110, 150}, true},
        {"across the right trim", {150, 250}, true},
        {"after the right trim", {200, 300}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(collection->PushBack(Chunk(c.chunk.mBegin, c.chunk.mEnd)), c.stored);
    }
    auto reader = collection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{100, 200}));
    EXPECT_EQ(reader.GetEndIndex() - reader.GetBeginIndex(), 3u);
}

TEST_F(SynchronousDataCollectionTest, FrontTrimKeepsTheChunkWithTheSampleAndWaitsForReaders)
{
    // The callback writes to this list by reference, and the collection also reports sizes while
    // it is destroyed, so the list is declared first and outlives it.
    std::vector<int64_t> sizeChanges;
    Collection::Configuration configuration;
    configuration.mGetSize = [](const Element& e) { return e.mSampleInterval.Length(); };
    configuration.mSizeChangedCallback = [&](int64_t change) { sizeChanges.push_back(change); };
    auto collection = Make(configuration);
    PushLengths(*collection, {10, 10, 10});
    EXPECT_EQ(collection->GetSizeInBytes(), 30);

    auto oldReader = collection->GetReader();
    // Sample 15 lies in [10, 20), so just the first chunk may go, and the old reader still holds
    // it back. New readers start at 15 at once, inside a chunk that stays stored.
    collection->ReleaseBeforeThisSampleNumber(15);
    EXPECT_EQ(*mAlive, 3) << "the old reader still covers the front";
    EXPECT_EQ(collection->GetReader().GetSampleInterval(), (SampleInterval{15, 30}));
    EXPECT_EQ(oldReader.GetSampleInterval(), (SampleInterval{0, 30}));
    EXPECT_EQ(oldReader[0].mSampleInterval, (SampleInterval{0, 10}));

    // Assigning an empty reader ends the old registration, and that runs the waiting release: one
    // chunk of size 10 is freed, which leaves 30 - 10 = 20.
    oldReader = Collection::Reader();
    EXPECT_EQ(*mAlive, 2);
    EXPECT_EQ(collection->GetStoredBeginIndex(), 1u);
    EXPECT_EQ(collection->GetSizeInBytes(), 20);
    EXPECT_EQ(sizeChanges.back(), -10);

    // A smaller sample later changes nothing.
    collection->ReleaseBeforeThisSampleNumber(5);
    EXPECT_EQ(collection->GetReader().GetSampleInterval(), (SampleInterval{15, 30}));
}

// With the trim at 1000, the chunk [20, 1000) ends with sample 999 and is refused, while [1000,
// 1010) is stored. The jump from 20 to 1000 in the sample numbers is accepted.
TEST_F(SynchronousDataCollectionTest, FrontTrimBeyondTheDataReleasesEverything)
{
    auto collection = Make();
    PushLengths(*collection, {10, 10});
    collection->ReleaseBeforeThisSampleNumber(1000);
    EXPECT_EQ(*mAlive, 0);
    EXPECT_TRUE(collection->GetReader().Empty());
    // New data reaching past the trim is stored again.
    EXPECT_FALSE(collection->PushBack(Chunk(20, 1000)));
    EXPECT_TRUE(collection->PushBack(Chunk(1000, 1010)));
    EXPECT_EQ(collection->GetReader().GetSampleInterval(), (SampleInterval{1000, 1010}));
}

// Sample 14 is kept, so the reader ends at 15 while the chunk [10, 20) stays stored whole. Only
// [20, 30) is freed.
TEST_F(SynchronousDataCollectionTest, BackTrimKeepsTheSampleAndRefusesLaterPushes)
{
    auto collection = Make();
    PushLengths(*collection, {10, 10, 10});
    collection->ReleaseAfterThisSampleNumber(14);
    EXPECT_EQ(*mAlive, 2);
    auto reader = collection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 15}));

    EXPECT_FALSE(collection->PushBack(Chunk(30, 40))) << "begins after the right trim";
    // This chunk begins at 12, not after the right trim, so the sample filter lets it through. The
    // back trim has also fixed the newest index to keep, and going past that limit throws instead
    // of returning false.
    try {
        (void)collection->PushBack(Chunk(12, 40));
        ADD_FAILURE() << "a chunk passing the trims must reach the refused core push";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot push beyond the newest index to keep");
    }
    EXPECT_EQ(collection->GetReader().GetEndIndex(), 2u);

    // A larger sample later changes nothing.
    collection->ReleaseAfterThisSampleNumber(25);
    EXPECT_EQ(collection->GetReader().GetSampleInterval(), (SampleInterval{0, 15}));
}

// The chunks cover 100 to 119, so a right trim at 50 leaves none to keep. New readers are empty
// right away, but both chunks live on until the old reader is dropped.
TEST_F(SynchronousDataCollectionTest, BackTrimBeforeTheDataKeepsNothing)
{
    auto collection = Make();
    PushLengths(*collection, {10, 10}, 100);
    auto oldReader = collection->GetReader();
    collection->ReleaseAfterThisSampleNumber(50);
    EXPECT_EQ(*mAlive, 2) << "the old reader still covers the chunks";
    EXPECT_TRUE(collection->GetReader().Empty());
    oldReader = Collection::Reader();
    EXPECT_EQ(*mAlive, 0);
    EXPECT_TRUE(collection->GetReader().Empty());
}

// The left trim cannot pass the right one: asked for 25 with the right trim at 12, it stops at 12.
// One sample is left, which gives the range [12, 13).
TEST_F(SynchronousDataCollectionTest, BothTrimsCrossingKeepTheirMeetingSample)
{
    auto collection = Make();
    PushLengths(*collection, {10, 10, 10});
    collection->ReleaseAfterThisSampleNumber(12);
    collection->ReleaseBeforeThisSampleNumber(25);
    EXPECT_EQ(collection->GetLeftTrim(), 12);
    EXPECT_EQ(collection->GetRightTrim(), 12);
    EXPECT_EQ(collection->GetReader().GetSampleInterval(), (SampleInterval{12, 13}));
}

// A leaf holds 65536 entries. After 65535 pushes the end index is 65535, still in the first leaf;
// the next push moves it to 65536, and the second leaf is made before any chunk is stored there.
TEST_F(SynchronousDataCollectionTest, LeavesAreAllocatedAheadAndGivenBack)
{
    auto collection = Make();
    for (int64_t i = 0; i < 65535; ++i) {
        ASSERT_TRUE(collection->PushBack(Chunk(i, i + 1)));
    }
    EXPECT_EQ(collection->AllocatedLeafCount(), 1u);
    ASSERT_TRUE(collection->PushBack(Chunk(65535, 65536)));
    EXPECT_EQ(collection->AllocatedLeafCount(), 2u) << "the end index reached the second leaf";
    ASSERT_TRUE(collection->PushBack(Chunk(65536, 65537)));
    {
        // This reader lives in its own scope because it covers the first leaf; if it were still
        // alive at the trim below, neither the chunks nor the leaf could be given back.
        auto reader = collection->GetReader();
        EXPECT_EQ(reader[65535].mSampleInterval.mBegin, 65535);
        EXPECT_EQ(reader[65536].mSampleInterval.mBegin, 65536);
    }
    collection->ReleaseBeforeThisSampleNumber(65536);
    EXPECT_EQ(collection->AllocatedLeafCount(), 1u);
    EXPECT_EQ(*mAlive, 1);
}

// The end index of 65536 has brought in a second leaf that holds no chunk. Keeping samples 0 to 10
// leaves 11 chunks in the first leaf, so the second must go.
TEST_F(SynchronousDataCollectionTest, BackReleaseGivesBackTheSpareLeaf)
{
    auto collection = Make();
    for (int64_t i = 0; i < 65536; ++i) {
        ASSERT_TRUE(collection->PushBack(Chunk(i, i + 1)));
    }
    EXPECT_EQ(collection->AllocatedLeafCount(), 2u);
    collection->ReleaseAfterThisSampleNumber(10);
    EXPECT_EQ(collection->AllocatedLeafCount(), 1u);
    EXPECT_EQ(*mAlive, 11);
}

// A reader does not keep the collection alive: reset() frees the chunk although the reader covers
// it. Later use of the reader must throw instead of reaching freed memory.
TEST_F(SynchronousDataCollectionTest, ReaderThatOutlivesTheCollectionFailsCleanly)
{
    auto collection = Make();
    PushLengths(*collection, {10});
    auto reader = collection->GetReader();
    collection.reset();
    EXPECT_EQ(*mAlive, 0);
    try {
        (void)reader[0];
        ADD_FAILURE() << "expected an exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Attempted to use Reader when its data collection has been destroyed.");
    }
    // The destructor of the reader must not touch the dead collection.
}

// With two chunks stored, 2 is the highest index allowed here and means that none is kept; 3 is
// past the end and throws. The begin index is read afterwards to show that the failed call moved
// nothing.
TEST_F(SynchronousDataCollectionTest, LimitErrorsChangeNothing)
{
    auto collection = Make();
    PushLengths(*collection, {10, 10});
    try {
        collection->SetOldestIndexToKeep(3);
        ADD_FAILURE() << "expected an exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "attempted to release data we do not have");
    }
    EXPECT_EQ(collection->GetReader().GetBeginIndex(), 0u);
    try {
        collection->UnregisterReader(12345);
        ADD_FAILURE() << "expected an exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "UnregisterReader was called with an unknown id");
    }
}

// When a release callback is set, a trim calls it instead of freeing chunks itself, and the owner
// must call ReleaseUnreferencedData later. Sample 25 lies in the third chunk, so two of the three
// go then.
TEST_F(SynchronousDataCollectionTest, ConfiguredReleaseCallbackDefersTheRelease)
{
    int scheduled = 0;
    Collection::Configuration configuration;
    configuration.mReleaseCallback = [&](const auto&) { ++scheduled; };
    auto collection = Make(configuration);
    PushLengths(*collection, {10, 10, 10});
    collection->ReleaseBeforeThisSampleNumber(25);
    EXPECT_GE(scheduled, 1);
    EXPECT_EQ(*mAlive, 3) << "nothing is freed until the owner runs the release";
    collection->ReleaseUnreferencedData();
    EXPECT_EQ(*mAlive, 1);
}

// Three chunks of 32 bytes add up to 96. The destructor must report the same amount as negative
// changes, or a total kept by the owner would stay too high.
TEST_F(SynchronousDataCollectionTest, DestructionReportsTheReleaseOfEverything)
{
    int64_t total = 0;
    Collection::Configuration configuration;
    configuration.mGetSize = [](const Element&) { return int64_t{32}; };
    configuration.mSizeChangedCallback = [&](int64_t change) { total += change; };
    auto collection = Make(configuration);
    PushLengths(*collection, {1, 2, 3});
    EXPECT_EQ(total, 96);
    collection.reset();
    EXPECT_EQ(total, 0);
    EXPECT_EQ(*mAlive, 0);
}

// A reader from RegisterReader has an index range but leaves its sample interval at [0, 0). It
// holds chunks back all the same: index 2 gives up both, yet they stay until the reader is
// replaced.
TEST_F(SynchronousDataCollectionTest, GenericReadersOfTheCoreRegisterAndPinTheirRange)
{
    auto collection = Make();
    PushLengths(*collection, {10, 10});
    auto reader = collection->RegisterReader();
    EXPECT_EQ(reader.GetEndIndex(), 2u);
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 0}));
    collection->SetOldestIndexToKeep(2);
    EXPECT_EQ(*mAlive, 2);
    reader = {};
    EXPECT_EQ(*mAlive, 0);
}

// One writer appends and trims while readers register, read and go away; run
// under the sanitizers this catches unsynchronised table or index access.
TEST_F(SynchronousDataCollectionTest, ConcurrentPushTrimAndRead)
{
    auto collection = Make();
    constexpr int64_t kChunks = 20000;
    std::atomic<bool> done{false};
    std::promise<void> started;
    auto readerTask = std::async(std::launch::async, [&] {
        started.set_value();
        int64_t checks = 0;
        while (!done.load()) {
            auto reader = collection->GetReader();
            const SampleInterval interval = reader.GetSampleInterval();
            // An empty reader is possible before the first push, and FindIndex would throw for it,
            // so it is skipped.
            if (interval.mBegin < interval.mEnd) {
                const uint64_t index = reader.FindIndex(interval.mEnd - 1);
                EXPECT_TRUE(reader[index].mSampleInterval.Contains(interval.mEnd - 1));
                ++checks;
            }
        }
        return checks;
    });
    // Waiting until the reader task runs makes it likely that reads overlap the pushes.
    started.get_future().wait();
    for (int64_t i = 0; i < kChunks; ++i) {
        ASSERT_TRUE(collection->PushBack(Chunk(i * 4, i * 4 + 4)));
        if (i % 100 == 99) {
            // Chunk i begins at sample i * 4, so this keeps the 50 chunks before it as well as
            // chunk i. The first trim, at i = 99, is at sample 196.
            collection->ReleaseBeforeThisSampleNumber(i * 4 - 200);
        }
    }
    done.store(true);
    // Getting the result also waits for the task to end, so its last reader is gone and no chunk
    // is held back when the count is checked.
    EXPECT_GE(readerTask.get(), 0);
    // The last trim, at i = 19999, is at sample 79796, the start of chunk 19949. Chunks 19949 to
    // 19999 remain, which is 51.
    EXPECT_LE(*mAlive, 52);
}

} // namespace
} // namespace Varnel::Graph
