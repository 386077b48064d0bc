#include "sync_data/detail/chunk_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace Varnel::Graph::Detail {
namespace {

// The destructor looks at the arrays only up to the highest index allocated:
// every leaf and array below it, in any branch, must still be freed (the
// leak checkers of the sanitizer builds see any that is not), whether the
// highest path is in the first leaf, further along the same arrays, or in
// other second- and third-level arrays; released paths stay released.
TEST(ChunkTableTest, DestructionFreesEveryPathUpToTheHighest)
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

} // namespace
} // namespace Varnel::Graph::Detail
