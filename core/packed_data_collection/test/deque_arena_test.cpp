#include "packed_data_collection/deque_arena.h"

#include "test_support/resident_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::ResidentPages;

constexpr uint64_t kSlabSize = 64 * 1024;

class DequeArenaTest : public ::testing::Test {
protected:
    std::shared_ptr<Slab::Manager> mManager = std::make_shared<Slab::Manager>(kSlabSize);
    DequeArena mArena{mManager};
};

TEST_F(DequeArenaTest, BlocksFollowEachOtherInOneSlab)
{
    uint8_t* a = mArena.AllocateContiguous(100);
    uint8_t* b = mArena.AllocateContiguous(28);
    EXPECT_EQ(b, a + 100);
    EXPECT_EQ(mArena.SlabCount(), 1u);
    EXPECT_EQ(mArena.SizeBytes(), kSlabSize);
    std::memset(a, 1, 128);
}

TEST_F(DequeArenaTest, BlockOfExactlyTheSlabSizeFillsOneSlab)
{
    uint8_t* whole = mArena.AllocateContiguousExtend(kSlabSize);
    ASSERT_NE(whole, nullptr);
    std::memset(whole, 2, kSlabSize);
    uint8_t* next = mArena.AllocateContiguous(1);
    EXPECT_EQ(mArena.SlabCount(), 2u);
    EXPECT_NE(next, whole + kSlabSize);
}

TEST_F(DequeArenaTest, BlockLargerThanASlabIsRefused)
{
    try {
        (void)mArena.AllocateContiguous(kSlabSize + 1);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "DequeArena: Cannot provide contiguous block of this size with given "
                     "allocator, requested_size=65537, slab_size=65536");
    }
    EXPECT_EQ(mArena.SlabCount(), 0u);
}

TEST_F(DequeArenaTest, BlockThatDoesNotFitTheTailStartsANewSlab)
{
    uint8_t* first = mArena.AllocateContiguous(kSlabSize - 10);
    uint8_t* second = mArena.AllocateContiguous(11);
    EXPECT_EQ(mArena.SlabCount(), 2u);
    EXPECT_NE(second, first + kSlabSize - 10);
}

TEST_F(DequeArenaTest, FreeBeforeReturnsOlderSlabsOnly)
{
    uint8_t* a = mArena.AllocateContiguous(kSlabSize);
    uint8_t* b = mArena.AllocateContiguous(kSlabSize);
    (void)mArena.AllocateContiguous(kSlabSize);
    (void)a;
    mArena.FreeBefore(b + 10);
    EXPECT_EQ(mArena.SlabCount(), 2u);
    EXPECT_EQ(mManager->KeptSlabCount(), 1u);
}

TEST_F(DequeArenaTest, SlabEndCountsAsInsideThatSlab)
{
    uint8_t* a = mArena.AllocateContiguous(kSlabSize);
    (void)mArena.AllocateContiguous(kSlabSize);
    mArena.FreeBefore(a + kSlabSize);
    EXPECT_EQ(mArena.SlabCount(), 2u);
    mArena.FreeAfter(a + kSlabSize);
    EXPECT_EQ(mArena.SlabCount(), 1u);
}

TEST_F(DequeArenaTest, FreeAfterInTheNewestSlabStartsTheNextBlockInANewSlab)
{
    uint8_t* a = mArena.AllocateContiguous(16);
    mArena.FreeAfter(a);
    EXPECT_EQ(mArena.SlabCount(), 1u);
    uint8_t* b = mArena.AllocateContiguous(16);
    EXPECT_EQ(mArena.SlabCount(), 2u);
    EXPECT_NE(b, a + 16);
}

TEST_F(DequeArenaTest, ClearReturnsEverySlabForReuse)
{
    uint8_t* a = mArena.AllocateContiguous(kSlabSize);
    (void)mArena.AllocateContiguous(kSlabSize);
    mArena.Clear();
    EXPECT_EQ(mArena.SizeBytes(), 0u);
    EXPECT_EQ(mManager->KeptSlabCount(), 2u);
    // The newest returned slab comes back first; the first returned was `a`'s.
    (void)mArena.AllocateContiguous(1);
    uint8_t* second = mArena.AllocateContiguousExtend(1);
    EXPECT_EQ(second, a);
}

// Freeing within slabs from the back: a FreeAfter stops counting the blocks
// from its pointer on in its slab too (a back trim that keeps the start of
// a collection's only slab), and carving starts a new slab.
TEST_F(DequeArenaTest, FreeAfterWithinSlabsStopsCountingTheBlocksCutOff)
{
    for (const bool within : {true, false}) {
        SCOPED_TRACE(within ? "free within slabs" : "whole slabs");
        DequeArena arena(mManager);
        arena.SetFreeWithinSlabs(within);
        uint8_t* a = arena.AllocateContiguous(1'000);
        uint8_t* b = arena.AllocateContiguous(2'000);
        (void)arena.AllocateContiguous(3'000);
        std::memset(a, 7, 1'000);
        arena.FreeBefore(a + 400);
        arena.FreeAfter(b);
        EXPECT_EQ(arena.SlabCount(), 1u);
        EXPECT_EQ(arena.UsedBytes(), within ? 600u : 6'000u);
        EXPECT_EQ(a[999], 7);
        // A pointer before the freed front frees nothing more.
        arena.FreeAfter(a + 100);
        EXPECT_EQ(arena.UsedBytes(), within ? 0u : 6'000u);
        uint8_t* next = arena.AllocateContiguous(10);
        EXPECT_EQ(arena.SlabCount(), 2u);
        EXPECT_NE(next, b);
    }
}

// Freeing within slabs: the blocks before the pointer stop counting, in its
// slab as in the slabs returned before it; an earlier pointer frees nothing
// more, the blocks kept read back unchanged, carving goes on behind them,
// and the slab's freed front leaves the count when the slab goes. Without
// the setting only whole slabs leave the count.
TEST_F(DequeArenaTest, FreeWithinSlabsCountsOnlyTheBlocksKept)
{
    for (const bool within : {true, false}) {
        SCOPED_TRACE(within ? "free within slabs" : "whole slabs");
        DequeArena arena(mManager);
        arena.SetFreeWithinSlabs(within);
        uint8_t* first = arena.AllocateContiguous(kSlabSize - 100);  // a slab and its 100-byte tail
        uint8_t* a = arena.AllocateContiguous(20'000);                // the next slab
        uint8_t* b = arena.AllocateContiguous(30'000);
        std::memset(b, 7, 30'000);
        (void)first;
        ASSERT_EQ(arena.UsedBytes(), kSlabSize - 100 + 50'000);

        arena.FreeBefore(b);
        EXPECT_EQ(arena.SlabCount(), 1u);
        EXPECT_EQ(arena.UsedBytes(), within ? 30'000u : 50'000u);
        arena.FreeBefore(a + 10);
        EXPECT_EQ(arena.UsedBytes(), within ? 30'000u : 50'000u);
        EXPECT_EQ(b[0], 7);
        EXPECT_EQ(b[29'999], 7);

        uint8_t* c = arena.AllocateContiguous(1'000);
        EXPECT_EQ(c, b + 30'000);
        EXPECT_EQ(arena.UsedBytes(), within ? 31'000u : 51'000u);
        // Every block of the slab freed: it counts nothing, and stays.
        arena.FreeBefore(c + 1'000);
        EXPECT_EQ(arena.UsedBytes(), within ? 0u : 51'000u);
        uint8_t* d = arena.AllocateContiguous(kSlabSize);  // starts a slab
        arena.FreeBefore(d);
        EXPECT_EQ(arena.SlabCount(), 1u);
        EXPECT_EQ(arena.UsedBytes(), kSlabSize);
    }
}

// A capture's channel: each trim frees a chunk or two of a few hundred bytes
// at the front of a slab, less than a system page, while new chunks follow.
// Every page the front passes leaves memory, not only the pages that one
// trim's freed bytes cover whole: what stays in memory of the slab is the
// pages of the blocks kept, however many trims it has seen.
TEST(DequeArenaFreeWithinSlabsTest, TrimsOfLessThanAPageLeaveOnlyThePagesOfTheBlocksKept)
{
    constexpr uint64_t kBigSlab = 1024 * 1024;
    constexpr uint64_t kBlock = 700;
    constexpr size_t kKept = 4;
    DequeArena arena(std::make_shared<Slab::Manager>(kBigSlab));
    arena.SetFreeWithinSlabs(true);
    std::vector<uint8_t*> blocks;
    uint64_t most = 0;
    while (blocks.size() < kBigSlab / kBlock) {  // one slab's worth
        uint8_t* block = arena.AllocateContiguous(kBlock);
        std::memset(block, 0x3C, kBlock);
        blocks.push_back(block);
        if (blocks.size() > kKept) {
            arena.FreeBefore(blocks[blocks.size() - kKept]);
        }
        most = std::max(most, ResidentPages(blocks.front(), kBigSlab));
    }
    ASSERT_EQ(arena.SlabCount(), 1u);
    EXPECT_EQ(arena.UsedBytes(), kKept * kBlock);
    // The kept blocks span two pages at most.
    EXPECT_LE(most, 2u);
    EXPECT_EQ(blocks[blocks.size() - kKept][0], 0x3C);
    EXPECT_EQ(blocks.back()[kBlock - 1], 0x3C);
}

// An arena filled elsewhere (a load) joins another behind its slabs: its
// blocks stay where they are, the next block continues in its free tail, and
// the releases see its slabs as the newest.
TEST_F(DequeArenaTest, AppendedSlabsKeepTheirBlocksAndTheirFreeTail)
{
    uint8_t* own = mArena.AllocateContiguous(kSlabSize - 8);
    DequeArena filled(mManager);
    filled.SetPopulateNewSlabs(true);
    uint8_t* first = filled.AllocateContiguous(kSlabSize);
    uint8_t* second = filled.AllocateContiguous(100);
    std::memset(first, 3, kSlabSize);
    std::memset(second, 4, 100);

    mArena.AppendSlabsOf(filled);
    EXPECT_EQ(filled.SlabCount(), 0u);
    EXPECT_EQ(mArena.SlabCount(), 3u);
    EXPECT_EQ(first[kSlabSize - 1], 3);
    EXPECT_EQ(second[99], 4);
    EXPECT_EQ(mArena.AllocateContiguous(28), second + 100);
    mArena.FreeBefore(second);
    EXPECT_EQ(mArena.SlabCount(), 1u);
    EXPECT_EQ(mManager->KeptSlabCount(), 2u);
    (void)own;

    // Appending an empty arena changes nothing.
    DequeArena empty(mManager);
    mArena.AppendSlabsOf(empty);
    EXPECT_EQ(mArena.AllocateContiguous(4), second + 128);
}

// Over a BlockArena: slabs of the segment size for blocks of up to an eighth
// of it, a slab of exactly its size for a larger block (so the held bytes
// never count room that only later blocks would fill); the held bytes follow
// the slabs; freed slabs go back to the block arena, which hands their memory
// out again once all of its blocks are free.
TEST(DequeArenaOverBlocksTest, SegmentsComeFromTheBlockArenaAndGoBackToIt)
{
    constexpr uint64_t kBlockSlab = 4 * kSlabSize;
    constexpr uint64_t kEighth = kSlabSize / DequeArena::kBlocksPerSegment;
    const auto blocks = BlockArena::Create(kBlockSlab, kBlockSlab);
    DequeArena arena(blocks, kSlabSize);
    EXPECT_EQ(arena.Allocator(), nullptr);

    uint8_t* a = arena.AllocateContiguous(100);
    uint8_t* b = arena.AllocateContiguous(kSlabSize - 100);
    EXPECT_EQ(b, a + 100);
    EXPECT_EQ(arena.SlabCount(), 1u);
    EXPECT_EQ(arena.SizeBytes(), kSlabSize);

    uint8_t* large = arena.AllocateContiguous(3 * kSlabSize);  // no size limit
    std::memset(large, 5, 3 * kSlabSize);
    EXPECT_EQ(arena.SlabCount(), 2u);
    EXPECT_EQ(arena.SizeBytes(), 4 * kSlabSize);
    // Just above an eighth: a slab of its own size, as large as the block.
    uint8_t* aboveEighth = arena.AllocateContiguous(kEighth + 64);
    EXPECT_EQ(arena.SlabCount(), 3u);
    EXPECT_EQ(arena.SizeBytes(), 4 * kSlabSize + kEighth + 64);
    // An eighth: a slab of the segment size, which the next block shares.
    uint8_t* eighth = arena.AllocateContiguous(kEighth);
    uint8_t* c = arena.AllocateContiguous(8);
    EXPECT_EQ(c, eighth + kEighth);
    EXPECT_EQ(arena.SlabCount(), 4u);
    EXPECT_EQ(arena.SizeBytes(), 5 * kSlabSize + kEighth + 64);
    (void)aboveEighth;
    // Used: the blocks handed out, not the free tail of the newest slab.
    EXPECT_EQ(arena.UsedBytes(), 4 * kSlabSize + kEighth + 64 + kEighth + 8);

    arena.FreeBefore(c);
    EXPECT_EQ(arena.SlabCount(), 1u);
    EXPECT_EQ(arena.SizeBytes(), kSlabSize);
    EXPECT_EQ(arena.UsedBytes(), kEighth + 8);
    // The free tail FreeAfter gives up is not used either; the next block
    // starts a new slab and leaves the old one's count as it was.
    arena.FreeAfter(c);
    EXPECT_EQ(arena.SlabCount(), 1u);
    EXPECT_EQ(arena.UsedBytes(), kEighth + 8);
    (void)arena.AllocateContiguous(16);
    EXPECT_EQ(arena.UsedBytes(), kEighth + 8 + 16);
    arena.Clear();
    EXPECT_EQ(arena.SizeBytes(), 0u);
    EXPECT_EQ(arena.UsedBytes(), 0u);

    // Six segments use up two slabs of the block arena (the first already
    // held `a`'s); the first, moved past and free, is kept for reuse.
    std::vector<uint8_t*> segments;
    for (int i = 0; i < 6; ++i) {
        segments.push_back(arena.AllocateContiguous(kSlabSize / DequeArena::kBlocksPerSegment));
        (void)arena.AllocateContiguous(kSlabSize - kSlabSize / DequeArena::kBlocksPerSegment);
    }
    EXPECT_EQ(arena.SlabCount(), 6u);
    arena.FreeBefore(segments.back());
    EXPECT_EQ(blocks->KeptSlabCount(), 1u);
}

// Cuts of the first block still needed (ShrinkFront) and of the last
// (ShrinkBack): the bytes kept stay readable. A block that its slab holds
// alone on the kept side moves into a slab of exactly the bytes kept, so the
// rest leaves memory with the slabs on the cut side; a block that shares its
// slab with blocks still needed stays, and only the slabs wholly on the cut
// side go.
class DequeArenaShrinkTest : public ::testing::Test {
protected:
    static constexpr uint64_t kLarge = 3 * kSlabSize;

    // A large block of `bytes` bytes counting up from `seed`.
    uint8_t* Fill(uint64_t bytes, uint8_t seed)
    {
        uint8_t* block = mArena.AllocateContiguous(bytes);
        for (uint64_t i = 0; i < bytes; ++i) {
            block[i] = static_cast<uint8_t>(seed + i % 251);
        }
        return block;
    }

    static void ExpectBytes(const uint8_t* kept, uint64_t count, uint8_t seed, uint64_t from)
    {
        for (uint64_t i = 0; i < count; ++i) {
            ASSERT_EQ(kept[i], static_cast<uint8_t>(seed + (from + i) % 251)) << i;
        }
    }

    std::shared_ptr<BlockArena> mBlocks = BlockArena::Create(4 * kSlabSize, 0);
    DequeArena mArena{mBlocks, kSlabSize};
};

TEST_F(DequeArenaShrinkTest, FrontCutOfTheLastBlockOfASlabGivesUpTheSlab)
{
    (void)mArena.AllocateContiguous(100);              // a shared slab...
    uint8_t* first = Fill(kSlabSize - 1000, 1);        // ...whose last block this is
    uint8_t* own = Fill(kLarge, 2);                    // a slab of its own, the open one
    const uint64_t used = mArena.UsedBytes();

    const uint8_t* kept = mArena.ShrinkFront(first, kSlabSize - 1000, 5000);
    ExpectBytes(kept, kSlabSize - 6000, 1, 5000);
    EXPECT_EQ(mArena.SlabCount(), 2u);
    EXPECT_EQ(mArena.UsedBytes(), used - 100 - 5000);
    EXPECT_EQ(mArena.SizeBytes(), kSlabSize - 6000 + kLarge);

    const uint8_t* tail = mArena.ShrinkFront(own, kLarge, kLarge - 64);
    ExpectBytes(tail, 64, 2, kLarge - 64);
    EXPECT_EQ(mArena.SlabCount(), 1u);
    EXPECT_EQ(mArena.UsedBytes(), 64u);
    (void)mArena.AllocateContiguous(16);
    EXPECT_EQ(mArena.SlabCount(), 2u) << "the open slab went: the next block starts a new one";
    EXPECT_EQ(mArena.ShrinkFront(tail, 64, 64), nullptr) << "nothing kept";
    EXPECT_EQ(mArena.SlabCount(), 1u);
    EXPECT_EQ(mArena.UsedBytes(), 16u);
}

TEST_F(DequeArenaShrinkTest, BlocksSharingTheirSlabWithBlocksStillNeededStay)
{
    (void)mArena.AllocateContiguous(kLarge);       // given up with the front cut
    uint8_t* shared = Fill(1000, 3);
    uint8_t* later = Fill(1000, 4);                // the same slab, still needed
    EXPECT_EQ(mArena.ShrinkFront(shared, 1000, 600), shared + 600);
    EXPECT_EQ(mArena.SlabCount(), 1u);
    EXPECT_EQ(mArena.UsedBytes(), 2000u);
    ExpectBytes(later, 1000, 4, 0);

    uint8_t* own = Fill(kLarge, 5);                // given up with the back cut
    EXPECT_EQ(mArena.ShrinkBack(later, 1000, 10), later);
    EXPECT_EQ(mArena.SlabCount(), 1u);
    // The bytes cut off stay in the slab but no longer count.
    EXPECT_EQ(mArena.UsedBytes(), 1010u);
    ExpectBytes(shared + 600, 400, 3, 600);
    ExpectBytes(later, 10, 4, 0);
    (void)own;

    // An arena of a slab manager keeps every block where it is.
    DequeArena slabs(std::make_shared<Slab::Manager>(kSlabSize));
    uint8_t* whole = slabs.AllocateContiguous(kSlabSize);
    EXPECT_EQ(slabs.ShrinkFront(whole, kSlabSize, 8), whole + 8);
    EXPECT_EQ(slabs.ShrinkBack(whole, kSlabSize, 8), whole);
    EXPECT_EQ(slabs.UsedBytes(), kSlabSize);
}

TEST_F(DequeArenaShrinkTest, BackCutOfTheFirstBlockOfASlabGivesUpItAndTheSlabsAfter)
{
    uint8_t* shared = Fill(1000, 6);
    uint8_t* own = Fill(kLarge, 7);
    (void)Fill(kLarge, 8);                         // given up with the cut
    const uint8_t* kept = mArena.ShrinkBack(own, kLarge, 4000);
    ExpectBytes(kept, 4000, 7, 0);
    EXPECT_EQ(mArena.SlabCount(), 2u);
    EXPECT_EQ(mArena.UsedBytes(), 5000u);
    EXPECT_EQ(mArena.SizeBytes(), kSlabSize + 4000);
    uint8_t* next = mArena.AllocateContiguous(16);
    EXPECT_EQ(mArena.SlabCount(), 3u);
    EXPECT_EQ(mArena.UsedBytes(), 5016u);
    (void)next;
    EXPECT_EQ(mArena.ShrinkBack(kept, 4000, 0), nullptr);
    EXPECT_EQ(mArena.SlabCount(), 1u);
    EXPECT_EQ(mArena.UsedBytes(), 1000u);
    ExpectBytes(shared, 1000, 6, 0);
}

} // namespace
} // namespace Varnel::Graph
