#include "packed_data_collection/deque_arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Varnel::Graph {
namespace {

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

// A block cut short keeps the bytes asked for. One with a slab of its own
// moves into an exactly sized one, in the same place among the slabs (the
// releases from either end still find it), and the rest leaves memory; one
// that shares its slab stays, its slab held; a cut to nothing gives the own
// slab back; an arena of a slab manager keeps every block in place.
TEST(DequeArenaOverBlocksTest, ShrunkBlocksKeepTheirBytesAndGiveUpOwnSlabs)
{
    constexpr uint64_t kLarge = 3 * kSlabSize;
    const auto blocks = BlockArena::Create(4 * kSlabSize, 0);
    DequeArena arena(blocks, kSlabSize);
    uint8_t* shared = arena.AllocateContiguous(100);
    uint8_t* own = arena.AllocateContiguous(kLarge);
    uint8_t* newest = arena.AllocateContiguous(kLarge);  // fills the open slab
    for (uint64_t i = 0; i < kLarge; ++i) {
        own[i] = static_cast<uint8_t>(i % 251);
        newest[i] = static_cast<uint8_t>(i % 13);
    }
    std::memset(shared, 7, 100);
    const uint64_t used = arena.UsedBytes();

    EXPECT_EQ(arena.Shrink(shared, 100, 40, 10), shared + 40);
    EXPECT_EQ(arena.UsedBytes(), used) << "a shared slab stays whole";

    const uint8_t* moved = arena.Shrink(own, kLarge, 1000, 5000);
    ASSERT_NE(moved, own + 1000);
    for (uint64_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(moved[i], static_cast<uint8_t>((i + 1000) % 251)) << i;
    }
    EXPECT_EQ(arena.UsedBytes(), used - kLarge + 5000);
    EXPECT_EQ(arena.SizeBytes(), kSlabSize + 5000 + kLarge);
    EXPECT_EQ(arena.SlabCount(), 3u);

    const uint8_t* tail = arena.Shrink(newest, kLarge, 0, 64);
    EXPECT_EQ(tail[63], static_cast<uint8_t>(63 % 13));
    EXPECT_EQ(arena.UsedBytes(), 100 + 5000 + 64);
    // The open slab went: the next block starts a new one.
    uint8_t* next = arena.AllocateContiguous(16);
    EXPECT_EQ(arena.SlabCount(), 4u);
    EXPECT_EQ(arena.UsedBytes(), 100 + 5000 + 64 + 16);

    arena.FreeBefore(moved);
    EXPECT_EQ(arena.SlabCount(), 3u);
    arena.FreeAfter(moved);
    EXPECT_EQ(arena.SlabCount(), 1u);
    EXPECT_EQ(arena.UsedBytes(), 5000u);
    EXPECT_EQ(arena.Shrink(moved, 5000, 0, 0), nullptr);
    EXPECT_EQ(arena.SlabCount(), 0u);
    EXPECT_EQ(arena.SizeBytes(), 0u);
    (void)next;

    DequeArena slabs(std::make_shared<Slab::Manager>(kSlabSize));
    uint8_t* whole = slabs.AllocateContiguous(kSlabSize);
    EXPECT_EQ(slabs.Shrink(whole, kSlabSize, 8, 8), whole + 8);
    EXPECT_EQ(slabs.UsedBytes(), kSlabSize);
}

} // namespace
} // namespace Varnel::Graph
