/*
 * Checks how a map of time-ordered records is shared between one writer and many readers. A Writer
 * appends and publishes what it appended when it is destroyed; a Reader keeps the range of records
 * that was published when it was made. The writer releases records from either end with the
 * readers' mutex held: new readers miss them at once, while the release callbacks wait until the
 * readers that still hold them are gone. The fixture's callbacks log into two vectors, so a test
 * can tell when a release took effect and where it was cut.
 */
#include "packed_data_collection/packed_time_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Varnel::Graph {
namespace {

// A half-open interval [mBegin, mEnd): the chunk [0, 10) does not contain 10. The tests use mBegin
// as the key too, so the key passed along with a chunk must equal it.
struct Chunk {
    int64_t mBegin = 0;
    int64_t mEnd = 0;
};

// Gives the map the end of a record, which its key alone does not tell. It stands beside Chunk, in
// the same namespace, so that argument-dependent lookup can find it.
int64_t PackedRecordEnd(const Chunk& chunk) { return chunk.mEnd; }

using Map = PackedTimeMap<int64_t, Chunk>;

constexpr uint64_t kSlabSize = 4096;

class PackedTimeMapTest : public ::testing::Test {
protected:
    PackedTimeMapTest()
    {
        // Runs once per front release, not once per chunk, with the first chunk that is kept. It
        // gets null when no chunk is left, logged as -1, which no test uses as a begin.
        mMap.mOnReleaseBefore = [this](Chunk* chunk) {
            mFrontReleases.push_back(chunk == nullptr ? -1 : chunk->mBegin);
        };
        // Here the argument is the first chunk released, not one that is kept: cutting {0, 10, 20}
        // before 10 logs 10.
        mMap.mOnReleaseAtAndAfter = [this](Chunk* chunk) { mBackReleases.push_back(chunk->mBegin); };
    }

    // Appends chunks [begin, begin + 10) for every begin, published.
    void Append(std::initializer_list<int64_t> begins)
    {
        Map::Writer writer = mMap.GetWriter();
        for (int64_t begin : begins) {
            writer.PushBack(begin, Chunk{begin, begin + 10});
        }
    }

    static Map::Reader Read(Map& map)
    {
        // The callback runs while the reader is being registered; most tests have nothing to do
        // there, so it is empty.
        return map.GetReader([](const Map::Reader&) {});
    }

    static std::vector<int64_t> Begins(const Map::Reader& reader)
    {
        std::vector<int64_t> begins;
        for (auto it = reader.Begin(); it != reader.End(); ++it) {
            begins.push_back((*it)->mBegin);
        }
        return begins;
    }

    // Must stay declared before mMap, whose initializer uses it: members are initialized in order
    // of declaration.
    std::shared_ptr<Slab::Manager> mManager = std::make_shared<Slab::Manager>(kSlabSize);
    Map mMap{1024, mManager};
    std::vector<int64_t> mFrontReleases;
    std::vector<int64_t> mBackReleases;
};

TEST_F(PackedTimeMapTest, ReaderSeesOnlyWhatWasPublishedWhenItWasMade)
{
    Append({0});
    std::optional<Map::Reader> during;
    {
        Map::Writer writer = mMap.GetWriter();
        writer.PushBack(10, Chunk{10, 20});
        // The reader is made on another thread while this one still holds the writer. The join
        // comes before the writer's scope ends, so the reader surely precedes the publication of
        // 10.
        std::thread([&] { during.emplace(Read(mMap)); }).join();
    }
    EXPECT_EQ(Begins(*during), std::vector<int64_t>({0}));
    EXPECT_EQ(Begins(Read(mMap)), std::vector<int64_t>({0, 10}));
}

TEST_F(PackedTimeMapTest, EmptyMapReaderFindsNothing)
{
    Map::Reader reader = Read(mMap);
    EXPECT_EQ(reader.Begin(), reader.End());
    EXPECT_EQ(reader.FindContaining(0), reader.End());
    EXPECT_EQ(reader.FindIntersectingLowerBound(0), reader.End());
    EXPECT_EQ(reader.FindIntersectingUpperBound(0), reader.End());
}

TEST_F(PackedTimeMapTest, SearchesFindTheRightChunk)
{
    // Chunks [0,10), [10,20), [30,40): a gap between 20 and 30.
    Append({0, 10, 30});
    Map::Reader reader = Read(mMap);
    struct Case {
        const char* mName;
        int64_t mKey;
        int64_t mLowerBound;  // begin of the found chunk, -1 for End()
        int64_t mUpperBound;
        int64_t mContaining;
    };
    // The lower bound is the first chunk that ends after the key, the upper bound the first that
    // begins at or after it. For 15 these are [10, 20) and [30, 40). A key is contained when the
    // lower bound's chunk begins no later than the key: 25 finds 30 as its lower bound, but no
    // chunk holds it.
    const Case cases[] = {
        {"before the first chunk", -5, 0, 0, -1},
        {"at a chunk start", 10, 10, 10, 10},
        {"inside a chunk", 15, 10, 30, 10},
        {"at a chunk end", 20, 30, 30, -1},
        {"in the gap", 25, 30, 30, -1},
        {"last sample", 39, 30, -1, 30},
        {"past the end", 40, -1, -1, -1},
    };
    auto beginOf = [&](Map::Iterator it) { return it == reader.End() ? -1 : (*it)->mBegin; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(beginOf(reader.FindIntersectingLowerBound(c.mKey)), c.mLowerBound);
        EXPECT_EQ(beginOf(reader.FindIntersectingUpperBound(c.mKey)), c.mUpperBound);
        EXPECT_EQ(beginOf(reader.FindContaining(c.mKey)), c.mContaining);
    }
}

TEST_F(PackedTimeMapTest, FrontReleaseWaitsForOlderReaders)
{
    Append({0, 10, 20, 30});
    std::optional<Map::Reader> older(Read(mMap));
    {
        Map::Writer writer = mMap.GetWriter();
        auto lock = writer.LockReaders();
        // The iterator names the first record to keep, so 0 and 10 go and 20 becomes the front.
        writer.ReleaseBeforeWithoutLock(writer.Begin() + 2);
    }
    EXPECT_EQ(Begins(Read(mMap)), std::vector<int64_t>({20, 30}));
    EXPECT_TRUE(mFrontReleases.empty());
    EXPECT_EQ(Begins(*older), std::vector<int64_t>({0, 10, 20, 30}));

    older.reset();
    EXPECT_EQ(mFrontReleases, std::vector<int64_t>({20}));
}

TEST_F(PackedTimeMapTest, ReleasingEverythingFromTheFrontClearsTheRecords)
{
    Append({0, 10});
    {
        Map::Writer writer = mMap.GetWriter();
        auto lock = writer.LockReaders();
        writer.ReleaseBeforeWithoutLock(writer.End());
    }
    EXPECT_EQ(mFrontReleases, std::vector<int64_t>({-1}));
    // MemoryUsageBytes is read with the allocations lock held, hence a named lock that lives to
    // the end of the test.
    auto lock = mMap.LockAllocations();
    // Nothing is live: the ring pages that stay committed do not count.
    EXPECT_EQ(mMap.MemoryUsageBytes(), 0u);
}

TEST_F(PackedTimeMapTest, BackReleaseWaitsForReadersAndRefusesLaterAppends)
{
    Append({0, 10, 20});
    std::optional<Map::Reader> older(Read(mMap));
    {
        Map::Writer writer = mMap.GetWriter();
        auto lock = writer.LockReaders();
        writer.ReleaseAtAndAfterWithoutLock(writer.Begin() + 1);
    }
    EXPECT_EQ(Begins(Read(mMap)), std::vector<int64_t>({0}));
    EXPECT_TRUE(mBackReleases.empty());
    older.reset();
    EXPECT_EQ(mBackReleases, std::vector<int64_t>({10}));

    // No reader is left by now, so the refusal comes from the earlier back release itself and not
    // from a release still waiting.
    Map::Writer writer = mMap.GetWriter();
    try {
        writer.PushBack(30, Chunk{30, 40});
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "cannot write to a collection once deletion has occurred from the end");
    }
}

// Released records that a reader still holds stay in memory, and in
// MemoryUsageBytes, until it goes; they are counted apart meanwhile, so that
// the owner can count what it keeps.
TEST_F(PackedTimeMapTest, ReleasedRecordsAReaderHoldsAreCountedApartUntilItGoes)
{
    constexpr uint64_t kDataBytes = 100;
    // What one record counts for: its key, the pointer to it, the Chunk and the data size reported
    // by mRecordDataBytes. With 8-byte pointers that is 8 + 8 + 16 + 100 = 132 bytes.
    constexpr uint64_t kRecordBytes = sizeof(int64_t) + sizeof(Chunk*) + sizeof(Chunk) + kDataBytes;
    int told = 0;
    mMap.mRecordDataBytes = [](const Chunk&) { return kDataBytes; };
    mMap.mOnReaderHeldBytesChanged = [&told] { ++told; };
    const auto readerHeld = [this] {
        auto lock = mMap.LockAllocations();
        return mMap.ReaderHeldBytes();
    };
    Append({0, 10, 20, 30});
    std::optional<Map::Reader> older(Read(mMap));
    {
        Map::Writer writer = mMap.GetWriter();
        auto lock = writer.LockReaders();
        writer.ReleaseBeforeWithoutLock(writer.Begin() + 2);
    }
    EXPECT_EQ(readerHeld(), 2 * kRecordBytes);
    EXPECT_EQ(told, 1);
    {
        Map::Writer writer = mMap.GetWriter();
        auto lock = writer.LockReaders();
        // Releases only 30. With 0 and 10 still held from the front, three records now wait for
        // the older reader, and 20 is the only live one.
        writer.ReleaseAtAndAfterWithoutLock(writer.End() - 1);
    }
    EXPECT_EQ(readerHeld(), 3 * kRecordBytes);
    EXPECT_EQ(told, 2);
    // Another reader's end changes nothing while the older one stays.
    (void)Read(mMap);
    EXPECT_EQ(told, 2);
    EXPECT_TRUE(mFrontReleases.empty());

    older.reset();
    EXPECT_EQ(readerHeld(), 0u);
    EXPECT_EQ(mFrontReleases, std::vector<int64_t>({20}));
    EXPECT_EQ(mBackReleases, std::vector<int64_t>({30}));
    EXPECT_EQ(Begins(Read(mMap)), std::vector<int64_t>({20}));
}

// A record is changed in place only where no reader can be looking: the
// writer finds it among the records new readers see, and a reader whose range
// holds it keeps it unchanged.
TEST_F(PackedTimeMapTest, WriterFindsAndEditsOnlyRecordsNoReaderHolds)
{
    Append({0, 10, 20, 30});
    std::optional<Map::Reader> older(Read(mMap));
    {
        Map::Writer writer = mMap.GetWriter();
        writer.PushBack(40, Chunk{40, 50});  // not yet published: found all the same
        auto lock = writer.LockReaders();
        writer.ReleaseBeforeWithoutLock(writer.Begin() + 1);
        struct Case {
            const char* mName;
            int64_t mKey;
            int64_t mFound;  // begin of the found record, -1 for none
        };
        const Case cases[] = {
            {"released", 5, -1}, {"at a start", 10, 10}, {"inside", 25, 20},
            {"unpublished", 45, 40}, {"past the end", 50, -1},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.mName);
            // The search starts at the release point, so 5 finds nothing although the older reader
            // still holds that chunk. The dereferences go from the optional to the iterator, to
            // the chunk pointer, to the chunk.
            const std::optional<Map::Iterator> found = writer.FindContainingWithoutLock(c.mKey);
            EXPECT_EQ(found ? (**found)->mBegin : -1, c.mFound);
        }
        EXPECT_TRUE(writer.IsReadWithoutLock(*writer.FindContainingWithoutLock(15)));
        EXPECT_FALSE(writer.IsReadWithoutLock(*writer.FindContainingWithoutLock(45)))
            << "no reader was made after the append";
    }
    older.reset();
    {
        Map::Writer writer = mMap.GetWriter();
        auto lock = writer.LockReaders();
        const Map::Iterator it = *writer.FindContainingWithoutLock(15);
        ASSERT_FALSE(writer.IsReadWithoutLock(it));
        // The new key is passed apart from the record and must match its mBegin. 14 keeps the
        // order, as it lies below the next key, 20; the times 10 to 13 now belong to no chunk.
        writer.EditWithoutLock(it, 14) = Chunk{14, 20};
    }
    Map::Reader reader = Read(mMap);
    EXPECT_EQ(Begins(reader), std::vector<int64_t>({14, 20, 30, 40}));
    EXPECT_EQ(reader.FindContaining(12), reader.End()) << "its key moved with it";
    EXPECT_EQ((*reader.FindIntersectingUpperBound(12))->mBegin, 14);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The reader above is still alive and holds the first record, which is what makes this edit
    // forbidden. The parentheses around the Chunk keep the macro from splitting its arguments at
    // the comma.
    EXPECT_DEATH(
        {
            SetAssertionCallback([](const AssertionInfo& info) {
                // EXPECT_DEATH matches its pattern against stderr, so the assertion's text has to
                // be printed there. The precision limits the output to the text's own size.
                std::fprintf(stderr, "%.*s\n", static_cast<int>(info.text.size()), info.text.data());
            });
            Map::Writer writer = mMap.GetWriter();
            auto lock = writer.LockReaders();
            writer.EditWithoutLock(reader.Begin(), 15) = (Chunk{15, 20});
        },
        "a record a reader holds must not change");
}

TEST_F(PackedTimeMapTest, IteratorsKeepIndexOrderAcrossTheRingWrap)
{
    // Four slots and three records a round make the rounds straddle the end of the ring: the
    // second holds indices 3, 4 and 5, which modulo 4 are 3, 0 and 1.
    Map small(4, mManager);
    int64_t next = 0;
    for (int round = 0; round < 5; ++round) {
        {
            Map::Writer writer = small.GetWriter();
            for (int i = 0; i < 3; ++i, next += 10) {
                writer.PushBack(next, Chunk{next, next + 10});
            }
        }
        Map::Reader reader = Read(small);
        ASSERT_EQ(reader.End() - reader.Begin(), 3);
        auto it = reader.Begin();
        for (int64_t expected = next - 30; expected < next; expected += 10, ++it) {
            EXPECT_EQ((*it)->mBegin, expected);
        }
        EXPECT_EQ((*reader.FindContaining(next - 15))->mBegin, next - 20);
        auto last = reader.End();
        --last;
        EXPECT_EQ((*last)->mBegin, next - 10);

        Map::Writer writer = small.GetWriter();
        auto lock = writer.LockReaders();
        // Empties the ring for the next round, as 3 + 3 records would not fit in 4. This round's
        // reader is declared before the writer and the lock, so it is destroyed after them and
        // lets the records go last.
        writer.ReleaseBeforeWithoutLock(writer.End());
    }
}

TEST_F(PackedTimeMapTest, ThrowingRegistrationCallbackLeavesNoReader)
{
    Append({0, 10});
    EXPECT_THROW((void)mMap.GetReader([](const Map::Reader&) { throw std::runtime_error("refused"); }),
                 std::runtime_error);
    // The failed reader holds nothing back: a front release frees at once.
    {
        Map::Writer writer = mMap.GetWriter();
        auto lock = writer.LockReaders();
        writer.ReleaseBeforeWithoutLock(writer.Begin() + 1);
    }
    // Had the failed reader stayed registered, this log would still be empty, as it is while an
    // older reader lives.
    EXPECT_EQ(mFrontReleases, std::vector<int64_t>({10}));
}

TEST_F(PackedTimeMapTest, ReleasePointIsOnlyMovedByTheCallerHoldingTheReadersMutex)
{
    Append({0});
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block differs from the other front releases only in the missing LockReaders: holding the
    // writer alone is not enough to move the release point.
    EXPECT_DEATH(
        {
            Map::Writer writer = mMap.GetWriter();
            writer.ReleaseBeforeWithoutLock(writer.End());
        },
        "");
}

// Readers on other threads walk published chunks while the writer appends
// and releases; run under ThreadSanitizer this checks the publication order.
TEST_F(PackedTimeMapTest, ConcurrentReadersSeeConsistentSnapshots)
{
    constexpr int kChunks = 2000;
    // Room for every chunk: a slow reader may keep all of them in memory.
    Map map(kChunks, mManager);
    std::atomic<bool> done{false};
    auto readerTask = [&] {
        int64_t checked = 0;
        while (!done.load(std::memory_order_acquire)) {
            Map::Reader reader = Read(map);
            // -1 means no chunk seen yet: a snapshot may start at any chunk, since the front
            // moves. From then on each chunk must begin where the one before it ended.
            int64_t expected = -1;
            for (auto it = reader.Begin(); it != reader.End(); ++it) {
                if (expected >= 0 && (*it)->mBegin != expected) {
                    return false;
                }
                expected = (*it)->mEnd;
                ++checked;
            }
        }
        return checked >= 0;
    };
    // The async policy forces a thread of its own. A deferred task would first run in get(), after
    // done is set, and check nothing.
    auto first = std::async(std::launch::async, readerTask);
    auto second = std::async(std::launch::async, readerTask);
    for (int64_t i = 0; i < kChunks; ++i) {
        Map::Writer writer = map.GetWriter();
        writer.PushBack(i * 10, Chunk{i * 10, i * 10 + 10});
        if (i % 100 == 99) {
            auto lock = writer.LockReaders();
            // Leaves the newest 50 chunks, including the one just appended: at i = 99 chunks 0 to
            // 49 go, at i = 199 chunks 50 to 149.
            writer.ReleaseBeforeWithoutLock(writer.End() - 50);
        }
    }
    done.store(true, std::memory_order_release);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // Indices count every record ever appended and are not renumbered by releases: 50 chunks are
    // live here, yet the interval ends at 2000.
    EXPECT_EQ(Read(map).GetIndexInterval().mEnd, static_cast<uint64_t>(kChunks));
}

} // namespace
} // namespace Varnel::Graph
