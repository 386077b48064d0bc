#include "packed_data_collection/block_arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace Varnel::Graph {
namespace {

constexpr uint64_t kSlabSize = 64 * 1024;
constexpr uint64_t kQuarter = kSlabSize / 4;

// Every block is aligned and is its own: filling each one with its own byte
// leaves the others intact, around the rounding edges and across the switch
// to a large block's own slab.
TEST(BlockArenaTest, BlocksAreAlignedAndDisjoint)
{
    const auto arena = BlockArena::Create(kSlabSize, kSlabSize * 4);
    const std::vector<uint64_t> sizes = {0, 1, 63, 64, 65, 1000, kQuarter, kQuarter + 1, 3 * kQuarter, 7};
    std::vector<std::shared_ptr<uint8_t>> blocks;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        blocks.push_back(arena->Allocate(sizes[i]));
        ASSERT_NE(blocks.back(), nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back().get()) % BlockArena::kAlignment, 0u);
        std::memset(blocks.back().get(), static_cast<int>(i + 1), sizes[i]);
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        for (uint64_t b = 0; b < sizes[i]; ++b) {
            ASSERT_EQ(blocks[i].get()[b], static_cast<uint8_t>(i + 1)) << "byte " << b;
        }
    }
}

// A slab comes back only once the arena has moved past it and its last block
// is gone; the next slab the arena needs is then that one.
TEST(BlockArenaTest, EmptiedSlabIsReusedOnceTheArenaMovesOn)
{
    const auto arena = BlockArena::Create(kSlabSize, kSlabSize * 4);
    std::vector<std::shared_ptr<uint8_t>> first;
    for (int i = 0; i < 4; ++i) {
        first.push_back(arena->Allocate(kQuarter));
    }
    uint8_t* const firstSlab = first.front().get();
    first.clear();
    EXPECT_EQ(arena->KeptSlabCount(), 0u) << "the arena still carves from it";

    std::vector<std::shared_ptr<uint8_t>> second;
    for (int i = 0; i < 4; ++i) {
        second.push_back(arena->Allocate(kQuarter));
    }
    EXPECT_NE(second.front().get(), firstSlab);
    EXPECT_EQ(arena->KeptSlabCount(), 1u);

    const std::shared_ptr<uint8_t> third = arena->Allocate(1);
    EXPECT_EQ(third.get(), firstSlab);
    EXPECT_EQ(arena->KeptSlabCount(), 0u);
    second.clear();
    EXPECT_EQ(arena->KeptSlabCount(), 1u);
}

TEST(BlockArenaTest, KeptSlabsStayWithinTheirBound)
{
    const auto arena = BlockArena::Create(kSlabSize, kSlabSize);
    std::vector<std::shared_ptr<uint8_t>> blocks;
    for (int i = 0; i < 3 * 4; ++i) {
        blocks.push_back(arena->Allocate(kQuarter));
    }
    blocks.clear();
    // Two slabs are behind the arena and empty; one fits the bound.
    EXPECT_EQ(arena->KeptSlabCount(), 1u);
}

// A large block's slab is its own: the small blocks around it stay in one
// slab, and dropping it keeps nothing.
TEST(BlockArenaTest, LargeBlockTakesItsOwnSlab)
{
    const auto arena = BlockArena::Create(kSlabSize, kSlabSize * 4);
    const std::shared_ptr<uint8_t> before = arena->Allocate(64);
    std::shared_ptr<uint8_t> large = arena->Allocate(2 * kSlabSize);
    std::memset(large.get(), 0x5A, 2 * kSlabSize);
    const std::shared_ptr<uint8_t> after = arena->Allocate(64);
    EXPECT_EQ(after.get(), before.get() + 64);
    large.reset();
    EXPECT_EQ(arena->KeptSlabCount(), 0u);
}

TEST(BlockArenaTest, BlocksOutliveTheArena)
{
    auto arena = BlockArena::Create(kSlabSize, kSlabSize * 4);
    std::shared_ptr<uint8_t> small = arena->Allocate(100);
    std::vector<std::shared_ptr<uint8_t>> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.push_back(arena->Allocate(kQuarter));
    }
    // Beyond the first slab: that one is left behind with its blocks held.
    std::shared_ptr<uint8_t> next = arena->Allocate(kQuarter);
    EXPECT_NE(next.get(), fillers.back().get() + kQuarter);
    arena.reset();
    std::memset(small.get(), 1, 100);
    std::memset(next.get(), 2, kQuarter);
    EXPECT_EQ(small.get()[99], 1);
    EXPECT_EQ(next.get()[kQuarter - 1], 2);
}

// Threads that allocate, fill and drop blocks at once never share a byte,
// while slabs change hands between them.
TEST(BlockArenaTest, ThreadsGetDisjointBlocks)
{
    const auto arena = BlockArena::Create(kSlabSize, kSlabSize * 2);
    std::vector<int> corrupted(3, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&arena, &corrupted, t] {
            std::vector<std::pair<std::shared_ptr<uint8_t>, uint64_t>> held;
            for (uint64_t i = 0; i < 600; ++i) {
                const uint64_t size = 1 + (i * 977 + static_cast<uint64_t>(t) * 131) % (kQuarter + 200);
                held.emplace_back(arena->Allocate(size), size);
                std::memset(held.back().first.get(), t + 1, size);
                if (held.size() == 8) {
                    for (const auto& [block, bytes] : held) {
                        const bool intact = block.get()[0] == t + 1 && block.get()[bytes - 1] == t + 1;
                        corrupted[static_cast<std::size_t>(t)] += intact ? 0 : 1;
                    }
                    held.clear();
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(corrupted, std::vector<int>(3, 0));
}

} // namespace
} // namespace Varnel::Graph
