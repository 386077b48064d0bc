/*
 * Checks the collection's behaviour in memory: id assignment, forbidden writes, snapshots, lookups
 * by id and time, trimming at both ends and the order assertions. Most tests push through a
 * short-lived writer, let it end so that the triggers are published, and then look through a
 * reader. The trimming tests that measure memory use their own 4096-byte slab manager and compare
 * the usage before and after a release. One test destroys a reader on a thread that holds the
 * writer, and the last one runs its bad pushes in child processes.
 */
#include "trigger_data/trigger_data_collection.h"

#include "varnel_base/assertions.h"

#include <gtest/gtest.h>

#include "test_support/wait.h"

#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Varnel::Graph {
namespace {

// In a death test's child: writes the composed assertion text to stderr.
void PrintAssertionText(const AssertionInfo& info)
{
    // Prints by length, so the text needs no terminating zero. The flush gets it out before the
    // child process dies, as the parent matches its pattern against stderr.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(info.text.size()), info.text.data());
    std::fflush(stderr);
}

GraphTime Ms(int64_t milliseconds, double fraction = 0.0)
{
    return GraphTime(milliseconds, fraction);
}

// The default id 0 suits PushTrigger, which replaces it; tests of manual ids pass their own.
TriggerData Trigger(GraphTime time, uint64_t id = 0)
{
    TriggerData trigger;
    trigger.mId = id;
    trigger.mTime = time;
    trigger.mSourceType = TriggerSourceType::Digital;
    trigger.mIsReal = true;
    return trigger;
}

std::vector<uint64_t> Ids(const TriggerDataCollection::Reader& reader)
{
    std::vector<uint64_t> ids;
    for (auto it = reader.Begin(); it != reader.End(); ++it) {
        ids.push_back((*it)->mId);
    }
    return ids;
}

class TriggerDataCollectionTest : public ::testing::Test {
protected:
    // The test keeps its share of the manager, so it can still ask for the kept slab count
    // afterwards. Small slabs matter because the triggers must span several of them before a trim
    // can hand any back.
    static TriggerDataCollection::Configuration SmallSlabs(
        const std::shared_ptr<Slab::Manager>& manager)
    {
        TriggerDataCollection::Configuration configuration;
        configuration.mAllocator = manager;
        return configuration;
    }

    // Pushes one trigger per time (in milliseconds) through one writer.
    void Push(std::initializer_list<int64_t> times)
    {
        // The writer ends with this method, so the triggers are visible to readers once it
        // returns. Times must rise within a call and from one call to the next.
        auto writer = mCollection.GetWriter();
        for (int64_t time : times) {
            ASSERT_TRUE(writer.PushTrigger(Trigger(Ms(time))).has_value());
        }
    }

    TriggerDataCollection mCollection;
};

// PushTrigger returns an optional, and a refused push would compare unequal to the expected id.
TEST_F(TriggerDataCollectionTest, IdsStartAtOneAndIncrease)
{
    EXPECT_EQ(mCollection.GetNextTriggerId(), 1u);
    auto writer = mCollection.GetWriter();
    EXPECT_EQ(writer.PushTrigger(Trigger(Ms(10))), 1u);
    EXPECT_EQ(writer.PushTrigger(Trigger(Ms(20))), 2u);
    EXPECT_EQ(writer.PushTrigger(Trigger(Ms(30))), 3u);
    EXPECT_EQ(mCollection.GetNextTriggerId(), 4u);
}

TEST_F(TriggerDataCollectionTest, ForbiddenWritesStoreNothingAndUseNoId)
{
    {
        auto writer = mCollection.GetWriter();
        writer.SetWriteAllowed(false);
        EXPECT_EQ(writer.PushTrigger(Trigger(Ms(10))), std::nullopt);
        // Forbidden as well, although id 7 would be in order; it returns nothing, so the reader's
        // size below is the proof.
        writer.PushTriggerWithManualId(Trigger(Ms(10), 7));
    }
    EXPECT_EQ(mCollection.GetNextTriggerId(), 1u);
    EXPECT_EQ(mCollection.GetReader().Size(), 0u);
    auto writer = mCollection.GetWriter();
    // The ban outlived the writer that set it, so this new writer has to lift it. The first push
    // then gets id 1, which shows that the refused one used no id.
    writer.SetWriteAllowed(true);
    EXPECT_EQ(writer.PushTrigger(Trigger(Ms(10))), 1u);
}

TEST_F(TriggerDataCollectionTest, ReadersAreSnapshotsOfPublishedTriggers)
{
    Push({10});
    auto before = mCollection.GetReader();
    // An optional, because this reader is taken inside the block below but read after the writer
    // has ended.
    std::optional<TriggerDataCollection::Reader> during;
    {
        auto writer = mCollection.GetWriter();
        ASSERT_TRUE(writer.PushTrigger(Trigger(Ms(20))));
        // Taken while this thread still holds the writer: it must not block, and it must not show
        // the unpublished trigger at 20 ms.
        during.emplace(mCollection.GetReader());
        EXPECT_EQ(writer.End() - writer.Begin(), 2) << "the writer sees its own appends";
    }
    auto after = mCollection.GetReader();
    EXPECT_EQ(Ids(before), (std::vector<uint64_t>{1}));
    EXPECT_EQ(Ids(*during), (std::vector<uint64_t>{1}));
    EXPECT_EQ(Ids(after), (std::vector<uint64_t>{1, 2}));
}

// Covers no trigger, one trigger, where both ends are equal, and two triggers pushed by separate
// writers.
TEST_F(TriggerDataCollectionTest, GraphIntervalSpansFirstToLastTrigger)
{
    EXPECT_EQ(mCollection.GetReader().GetGraphInterval(), GraphInterval{});
    Push({10});
    EXPECT_EQ(mCollection.GetReader().GetGraphInterval(), (GraphInterval{Ms(10), Ms(10)}));
    Push({25});
    EXPECT_EQ(mCollection.GetReader().GetGraphInterval(), (GraphInterval{Ms(10), Ms(25)}));
}

TEST_F(TriggerDataCollectionTest, FindsTriggersById)
{
    {
        auto writer = mCollection.GetWriter();
        // Leaves gaps between the ids, so the lookup has to tell a missing id from its next higher
        // neighbour: a search for 3 stops at 4 and must still report End().
        for (uint64_t id : {2, 4, 6}) {
            writer.PushTriggerWithManualId(Trigger(Ms(static_cast<int64_t>(id) * 10), id));
        }
    }
    EXPECT_EQ(mCollection.GetNextTriggerId(), 1u) << "manual ids leave the next id alone";
    auto reader = mCollection.GetReader();
    const struct {
        const char* name;
        uint64_t id;
        bool found;
    } cases[] = {{"first", 2, true},        {"middle", 4, true},      {"last", 6, true},
                 {"in a gap", 3, false},    {"below first", 1, false}, {"above last", 7, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto it = reader.FindById(c.id);
        if (c.found) {
            ASSERT_NE(it, reader.End());
            EXPECT_EQ((*it)->mId, c.id);
        } else {
            EXPECT_EQ(it, reader.End());
        }
    }
    // The range form searches only the given range.
    EXPECT_EQ(TriggerDataCollection::FindById(reader.Begin() + 1, reader.End(), 2), reader.End());
}

// The two small offsets bracket GraphTime's tolerance: 1e-13 ms after 20 still finds the trigger
// at 20, while 1e-6 ms after it moves on to 30.
TEST_F(TriggerDataCollectionTest, FindsTheFirstTriggerNotEarlierThanATime)
{
    Push({10, 20, 30});
    auto reader = mCollection.GetReader();
    const struct {
        const char* name;
        GraphTime time;
        int64_t expectedMs;  // -1: End()
    } cases[] = {
        {"before all", Ms(0), 10},
        {"between", Ms(15), 20},
        {"exactly on a trigger", Ms(20), 20},
        {"within the tolerance after a trigger", Ms(20, 1e-13), 20},
        {"just after a trigger", Ms(20, 1e-6), 30},
        {"after all", Ms(31), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto it = reader.FindIntersectingLowerBound(c.time);
        if (c.expectedMs < 0) {
            EXPECT_EQ(it, reader.End());
        } else {
            ASSERT_NE(it, reader.End());
            EXPECT_EQ((*it)->mTime, Ms(c.expectedMs));
        }
    }
}

// Follows the memory figure through a trim that an older reader holds up: unchanged at first,
// lower once that reader is gone and another release runs.
TEST_F(TriggerDataCollectionTest, FrontTrimWaitsForOlderReadersBeforeFreeingMemory)
{
    auto manager = std::make_shared<Slab::Manager>(4096);
    TriggerDataCollection collection(SmallSlabs(manager));
    std::vector<uint64_t> reported;
    auto registration = collection.GetMemoryUsageCallbacks().RegisterCallback(
        [&](uint64_t usage) { reported.push_back(usage); });
    {
        // The block ends the writer, and that updates the usage and calls the callback. Without it
        // the figure read next would be stale.
        auto writer = collection.GetWriter();
        for (int64_t i = 0; i < 1000; ++i) {
            ASSERT_TRUE(writer.PushTrigger(Trigger(Ms(i))));
        }
    }
    const uint64_t full = collection.GetMemoryUsageBytes();
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), full);

    // Taken before the trim, so its snapshot includes triggers 0 to 899, whose memory must stay
    // until it goes.
    auto oldReader = collection.GetReader();
    collection.ReleaseBefore(Ms(900));
    auto newReader = collection.GetReader();
    EXPECT_EQ((*newReader.Begin())->mTime, Ms(900));
    EXPECT_EQ(newReader.Size(), 100u);
    EXPECT_EQ(collection.GetMemoryUsageBytes(), full) << "the old reader still covers the front";

    oldReader = std::move(newReader);  // drops the old registration without a release
    collection.ReleaseBefore(Ms(900));  // any later release frees it
    EXPECT_LT(collection.GetMemoryUsageBytes(), full);
    // The callback must have seen the final figure, so a release reports its change and does not
    // just store it.
    EXPECT_EQ(reported.back(), collection.GetMemoryUsageBytes());
    EXPECT_GT(manager->KeptSlabCount(), 0u) << "freed slabs go back to the manager";
}

// Destroying a reader once waited for the allocations lock, which the same
// thread's writer holds: the thread hung.
TEST_F(TriggerDataCollectionTest, ReaderDestroyedUnderTheSameThreadsWriterDefersItsRelease)
{
    auto manager = std::make_shared<Slab::Manager>(4096);
    // Shared, because the detached thread below may outlive this test if it hangs.
    auto collection = std::make_shared<TriggerDataCollection>(SmallSlabs(manager));
    {
        auto writer = collection->GetWriter();
        for (int64_t i = 0; i < 1000; ++i) {
            ASSERT_TRUE(writer.PushTrigger(Trigger(Ms(i))));
        }
    }
    const uint64_t full = collection->GetMemoryUsageBytes();
    // Kept behind a pointer so that the thread can destroy it at a chosen moment, while its writer
    // is open.
    auto reader = std::make_shared<TriggerDataCollection::Reader>(collection->GetReader());
    collection->ReleaseBefore(Ms(900));
    ASSERT_EQ(collection->GetMemoryUsageBytes(), full) << "the reader still covers the front";

    // The thread owns everything it touches, so a hang fails the test
    // without leaving dangling references behind.
    std::promise<uint64_t> usageUnderWriter;
    // Taken before the promise is moved into the thread.
    std::future<uint64_t> result = usageUnderWriter.get_future();
    std::thread([collection, reader = std::move(reader), promise = std::move(usageUnderWriter)]() mutable {
        auto writer = collection->GetWriter();
        reader.reset();
        // Read and sent while the writer is still open. The test can therefore resume before the
        // writer ends, which is why it polls for the drop further down.
        promise.set_value(collection->GetMemoryUsageBytes());
    }).detach();
    // A limited wait turns a hang into a failure. It must come before get(), which would block
    // without limit.
    ASSERT_EQ(result.wait_for(Testing::kDefaultWaitDeadline), std::future_status::ready)
        << "destroying a reader under the writer hung";
    EXPECT_EQ(result.get(), full) << "nothing is freed while the writer is held";
    // The writer's end ran the release the reader left pending.
    ASSERT_TRUE(Testing::WaitUntil([&] { return collection->GetMemoryUsageBytes() < full; }));
    EXPECT_EQ(collection->GetReader().Size(), 100u);
}

// The times end at 499 ms, so releasing before 10000 finds no trigger to keep.
TEST_F(TriggerDataCollectionTest, ReleasingEverythingFromTheFrontClearsTheArena)
{
    auto manager = std::make_shared<Slab::Manager>(4096);
    TriggerDataCollection collection(SmallSlabs(manager));
    {
        auto writer = collection.GetWriter();
        for (int64_t i = 0; i < 500; ++i) {
            ASSERT_TRUE(writer.PushTrigger(Trigger(Ms(i))));
        }
    }
    const uint64_t full = collection.GetMemoryUsageBytes();
    collection.ReleaseBefore(Ms(10000));
    EXPECT_EQ(collection.GetReader().Size(), 0u);
    // At most the records of the slab that holds the end remain (the
    // committed ring pages do not count); every other slab is back with the
    // manager.
    EXPECT_LT(collection.GetMemoryUsageBytes(), 4096u);
    EXPECT_LT(collection.GetMemoryUsageBytes(), full);
    // 500 pushes used ids 1 to 500. Emptying the collection does not restart the count.
    EXPECT_EQ(collection.GetNextTriggerId(), 501u);
}

// The cut includes the given time: of 10, 20 and 30 ms, a cut at 20 leaves 10, which has id 1.
TEST_F(TriggerDataCollectionTest, BackTrimDropsTriggersAtTheTimeAndForbidsAppends)
{
    Push({10, 20, 30});
    auto oldReader = mCollection.GetReader();
    mCollection.ReleaseAtAndAfter(Ms(20));
    EXPECT_EQ(Ids(mCollection.GetReader()), (std::vector<uint64_t>{1}));
    EXPECT_EQ(Ids(oldReader), (std::vector<uint64_t>{1, 2, 3})) << "old snapshots stay intact";

    auto writer = mCollection.GetWriter();
    try {
        (void)writer.PushTrigger(Trigger(Ms(40)));
        // Reached when the push did not throw; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "expected an exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "cannot write to a collection once deletion has occurred from the end");
    }
    // Ids 1 to 3 were stored, and the failed push used up 4 before it threw.
    EXPECT_EQ(mCollection.GetNextTriggerId(), 5u) << "ids are never handed out again";
}

TEST_F(TriggerDataCollectionTest, OutOfOrderPushesAreBrokenInvariants)
{
    // This style runs the test binary again for the child, so the push at 10 ms below is repeated
    // there before the bad one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Push({10});
    // The callback is set inside the statement, so it applies to the child alone. An offset of
    // 1e-14 ms lies within the tolerance and counts as the same time. The second case breaks both
    // orders, id 1 after 1 and 5 ms after 10, so its message shows which check comes first.
    EXPECT_DEATH(
        {
            SetAssertionCallback(&PrintAssertionText);
            auto writer = mCollection.GetWriter();
            (void)writer.PushTrigger(Trigger(Ms(10, 1e-14)));
        },
        "Assert: Triggers must be inserted in time order : end->mTime < data.mTime");
    // The id order is checked first.
    EXPECT_DEATH(
        {
            SetAssertionCallback(&PrintAssertionText);
            auto writer = mCollection.GetWriter();
            writer.PushTriggerWithManualId(Trigger(Ms(5), 1));
        },
        "Assert: Triggers must be inserted in ID order : end->mId < data.mId");
}

} // namespace
} // namespace Varnel::Graph
