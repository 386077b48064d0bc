#include "packed_data_collection/fixed_byte_deque.h"

#include "test_support/resident_pages.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::ResidentPages;

constexpr uint64_t kPage = FixedByteDequeCommitGranularity;

// Writes every byte handed out, so an uncommitted page would fault.
void Extend(FixedByteDeque& deque, uint64_t size)
{
    uint8_t* bytes = deque.ExtendUninitialized(size);
    std::memset(bytes, 0x5A, size);
}

TEST(FixedByteDequeTest, DataStartsOnAPageBoundaryAndNothingIsCommitted)
{
    FixedByteDeque deque(3 * kPage);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(deque.AllocationBegin()) % kPage, 0u);
    EXPECT_EQ(deque.CommittedBytes(), 0u);
    EXPECT_EQ(deque.Size(), 0u);
}

TEST(FixedByteDequeTest, CommitsPagesAsBytesAreAppended)
{
    struct Case {
        const char* mName;
        uint64_t mAppend;
        uint64_t mCommittedPages;
    };
    const Case cases[] = {
        {"one byte", 1, 1},
        {"exactly one page", kPage, 1},
        {"one byte past a page", kPage + 1, 2},
        {"three pages", 3 * kPage, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        FixedByteDeque deque(4 * kPage);
        Extend(deque, c.mAppend);
        EXPECT_EQ(deque.CommittedBytes(), c.mCommittedPages * kPage);
        EXPECT_EQ(deque.Size(), c.mAppend);
    }
}

TEST(FixedByteDequeTest, ErasingReleasesPagesWithoutLiveBytes)
{
    FixedByteDeque deque(4 * kPage);
    Extend(deque, 3 * kPage);
    deque.EraseBegin(0);
    EXPECT_EQ(deque.CommittedBytes(), 3 * kPage);
    deque.EraseBegin(kPage + 1);
    EXPECT_EQ(deque.CommittedBytes(), 2 * kPage);
    deque.EraseEnd(kPage);
    EXPECT_EQ(deque.CommittedBytes(), 1 * kPage);
    EXPECT_EQ(deque.Size(), kPage - 1);
    // The remaining page is still usable, and released pages commit again.
    Extend(deque, kPage + 1);
    EXPECT_EQ(deque.CommittedBytes(), 3 * kPage);
}

TEST(FixedByteDequeTest, WrappedDataKeepsTheSharedPageCommitted)
{
    // Two pages per lap. Live bytes [0.5, 2.25) pages: running page 2 (the
    // newest bytes) is physical page 0, which also holds the oldest bytes.
    FixedByteDeque deque(2 * kPage);
    Extend(deque, 2 * kPage);
    deque.EraseBegin(kPage / 2);
    Extend(deque, kPage / 4);
    uint8_t* physicalPage0 = deque.AllocationBegin();

    // Dropping the back of the data must keep physical page 0: it still
    // holds the oldest bytes.
    deque.EraseEnd(kPage / 4);
    EXPECT_EQ(physicalPage0[kPage / 2], 0x5A);

    Extend(deque, kPage / 4);
    std::memset(physicalPage0, 0x33, kPage / 4);
    // Dropping the front through page 0 must keep it: it holds the newest bytes.
    deque.EraseBegin(kPage);
    EXPECT_EQ(deque.Size(), kPage * 3 / 4);
    EXPECT_EQ(physicalPage0[0], 0x33);
    EXPECT_EQ(physicalPage0[kPage / 4 - 1], 0x33);
}

TEST(FixedByteDequeTest, CapacityThatIsNoMultipleOfThePageWraps)
{
    const uint64_t capacity = kPage + 4096;
    FixedByteDeque deque(capacity);
    for (int lap = 0; lap < 3; ++lap) {
        SCOPED_TRACE(lap);
        Extend(deque, kPage);
        Extend(deque, 4096);
        EXPECT_EQ(deque.CommittedBytes(), 2 * kPage);
        deque.EraseBegin(capacity);
        EXPECT_EQ(deque.Size(), 0u);
    }
}

TEST(FixedByteDequeTest, CapacityZeroAcceptsOnlyEmptyExtensions)
{
    FixedByteDeque deque(0);
    (void)deque.ExtendUninitialized(0);
    EXPECT_EQ(deque.Size(), 0u);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)deque.ExtendUninitialized(1), "");
}

// A slow ring (a capture's chunk keys) erases far less than a commit page
// between two trims: the system pages its erased bytes fill leave memory at
// once, within the page that stays committed, also across the lap's end;
// the pages live bytes share stay, their bytes unchanged.
TEST(FixedByteDequeTest, EraseBeginGivesBackTheSystemPagesOfTheErasedBytes)
{
    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    FixedByteDeque deque(kPage + 10 * page);
    Extend(deque, 8 * page);
    const uint8_t* begin = deque.AllocationBegin();
    ASSERT_EQ(ResidentPages(begin, 8 * page), 8u);
    deque.EraseBegin(3 * page + 100);
    EXPECT_EQ(ResidentPages(begin, 3 * page), 0u);
    EXPECT_EQ(ResidentPages(begin + 3 * page, 5 * page), 5u);
    EXPECT_EQ(begin[3 * page + 100], 0x5A);
    EXPECT_EQ(deque.CommittedBytes(), kPage);

    // Round the lap: the erased bytes at its end and at its start go too.
    Extend(deque, kPage + 10 * page - 8 * page);  // an extension never crosses the lap's end
    Extend(deque, 3 * page);
    deque.EraseBegin(deque.Size() - page);
    ASSERT_EQ(deque.Size(), page);
    // Only the live page (the lap's third) stays: the one the first erase
    // cut into went with the second.
    EXPECT_EQ(ResidentPages(begin + 2 * page, page), 1u);
    EXPECT_EQ(begin[2 * page], 0x5A);
    EXPECT_EQ(ResidentPages(begin, kPage + 10 * page), 1u);
}

// A capture's chunk keys: every trim erases a few hundred bytes, less than
// a system page, and the ring runs on for many pages. The pages it leaves
// behind go back, each once the erases have passed its end, not only those
// that one erase covered whole; in memory stay the live bytes' pages.
TEST(FixedByteDequeTest, ErasesOfLessThanAPageGiveBackEveryPageLeftBehind)
{
    constexpr uint64_t kStep = 400;
    constexpr uint64_t kLive = 3'000;
    FixedByteDeque deque(kPage);
    const uint8_t* begin = deque.AllocationBegin();
    Extend(deque, kLive);
    uint64_t most = 0;
    for (int step = 0; step < 2'000; ++step) {  // 800 KB through a ring of 2 MiB
        Extend(deque, kStep);
        deque.EraseBegin(kStep);
        most = std::max(most, ResidentPages(begin, kPage));
    }
    EXPECT_LE(most, 2u);
    EXPECT_EQ(begin[deque.DataBegin() % kPage], 0x5A);
    EXPECT_EQ(begin[(deque.DataEnd() - 1) % kPage], 0x5A);
}

// The page a front erase starts in is given back only where no live byte of
// the next lap lies: a ring full to within a page keeps its newest bytes
// there.
TEST(FixedByteDequeTest, EraseKeepsTheNewestBytesThatShareThePageItStartsIn)
{
    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t capacity = 4 * page;
    FixedByteDeque deque(capacity);
    const uint8_t* begin = deque.AllocationBegin();
    Extend(deque, capacity);
    deque.EraseBegin(2 * page + page / 2);
    // The next lap: its bytes come round into the third page.
    uint8_t* newest = deque.ExtendUninitialized(2 * page + page / 4);
    ASSERT_EQ(newest, begin);
    std::memset(newest, 0xA5, 2 * page + page / 4);
    deque.EraseBegin(page);  // past the end of the third page
    EXPECT_EQ(ResidentPages(begin + 2 * page, page), 1u);
    EXPECT_EQ(begin[2 * page], 0xA5);
    EXPECT_EQ(begin[2 * page + page / 4 - 1], 0xA5);
    // Erased up to the newest bytes: only their page stays.
    deque.EraseBegin(deque.Size() - page / 8);
    EXPECT_EQ(ResidentPages(begin + 2 * page, page), 1u);
    EXPECT_EQ(ResidentPages(begin, capacity), 1u);
    EXPECT_EQ(begin[deque.DataBegin() % capacity], 0xA5);
}

} // namespace
} // namespace Varnel::Graph
