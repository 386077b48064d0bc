#include "sync_data/detail/chunk_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace Varnel::Graph::Detail {
namespace {

// Every leaf, array and segment must be freed by the destructor (the leak
// checkers of the sanitizer builds see any that is not), whether the paths are
// in the first leaf, further along the same arrays, or in other second- and
// third-level arrays; released paths stay released.
TEST(ChunkTableTest, DestructionFreesEveryPath)
{
    constexpr uint64_t kLeaf = uint64_t{1} << 16;
    constexpr uint64_t kThird = uint64_t{1} << 32;
    constexpr uint64_t kSecond = uint64_t{1} << 48;
    struct Case {
        const char* name;
        std::vector<uint64_t> paths;
        std::vector<uint64_t> freedLeaves;
        uint64_t leaves;  // with the leaf of index 0, which the table makes
    };
    const Case cases[] = {
        {"first leaf only", {0}, {}, 1},
        {"leaves along one third-level array", {5 * kLeaf, 2 * kLeaf + 7, kLeaf}, {}, 4},
        {"a leaf freed below the highest", {kLeaf, 2 * kLeaf}, {kLeaf}, 3},
        {"another third-level array", {3 * kLeaf, kThird + 9}, {}, 3},
        {"another second-level array", {kThird + kLeaf, kSecond + 2 * kThird + 3 * kLeaf}, {}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkTable table(sizeof(uint64_t));
        for (uint64_t index : c.paths) {
            table.AllocatePath(index);
            std::memset(table.Slot(index), 0x5A, sizeof(uint64_t));
        }
        for (uint64_t index : c.freedLeaves) {
            table.FreeLeaf(index);
        }
        EXPECT_EQ(table.AllocatedLeafCount(), c.leaves - c.freedLeaves.size());
    }
}

// A table filled the way a collection fills it (a path allocated only where an
// index starts a segment) holds every element in its own slot, and a slot
// never moves while later segments, leaves and arrays come.
TEST(ChunkTableTest, SlotsFilledAcrossSegmentsAndLeavesStayPut)
{
    constexpr uint64_t kCount = 2 * ChunkTable::kFanOut + 100;
    ChunkTable table(sizeof(uint64_t) * 3);  // an entry size that is no power of two
    std::vector<void*> slots;
    for (uint64_t index = 0; index < kCount; ++index) {
        if (ChunkTable::StartsSegment(index)) {
            table.AllocatePath(index);
        }
        slots.push_back(table.Slot(index));
        auto* element = static_cast<uint64_t*>(slots.back());
        element[0] = index;
        element[2] = ~index;
    }
    EXPECT_EQ(table.AllocatedLeafCount(), 3u);
    for (uint64_t index = 0; index < kCount; ++index) {
        ASSERT_EQ(table.Slot(index), slots[index]) << index;
        const auto* element = static_cast<const uint64_t*>(slots[index]);
        ASSERT_EQ(element[0], index);
        ASSERT_EQ(element[2], ~index);
    }
    // Only the starts of 0, 64, 128, ..., 32768 in each leaf open a segment.
    uint64_t starts = 0;
    for (uint64_t index = 0; index < ChunkTable::kFanOut; ++index) {
        starts += ChunkTable::StartsSegment(index) ? 1 : 0;
    }
    EXPECT_EQ(starts, 11u);
    table.FreeLeaf(0);
    EXPECT_EQ(table.AllocatedLeafCount(), 2u);
    EXPECT_EQ(*static_cast<const uint64_t*>(table.Slot(kCount - 1)), kCount - 1);
}

} // namespace
} // namespace Varnel::Graph::Detail
