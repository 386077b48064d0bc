#include "data_processing/vector_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace Varnel {
namespace {

// A dropped vector comes back with its memory and its values when its
// capacity suits the request; one of another capacity is freed and a new
// vector of zeros is made; the pool keeps no more bytes than its limit.
TEST(VectorPoolTest, DroppedVectorsComeBackWithTheirMemoryWhenTheirCapacitySuits)
{
    auto pool = VectorPool<int16_t>::Create(3000);  // room for 1500 samples
    auto first = pool->TakeForOverwrite(1000, 1000);
    auto second = pool->TakeForOverwrite(1000, 1000);
    EXPECT_EQ(*first, std::vector<int16_t>(1000, 0));
    EXPECT_EQ(first->capacity(), 1000u);
    first->assign(1000, 7);
    const int16_t* memory = first->data();
    first.reset();
    second.reset();  // beyond the limit: freed
    EXPECT_EQ(pool->KeptCount(), 1u);
    EXPECT_EQ(pool->KeptBytes(), 2000u);

    struct Case {
        const char* name;
        std::size_t count;
        std::size_t capacity;
        bool reused;
        std::vector<int16_t> head;  // the first values: 7 kept, 0 new
    };
    const Case cases[] = {
        {"same size", 1000, 1000, true, {7, 7}},
        {"shorter, capacity in range", 2, 1200, true, {7, 7}},
        {"capacity too small for the count", 1001, 1001, false, {0, 0}},
        {"capacity above the range", 10, 20, false, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = pool->TakeForOverwrite(1000, 1000);  // puts one back below
        kept->assign(1000, 7);
        memory = kept->data();
        kept.reset();
        ASSERT_EQ(pool->KeptCount(), 1u);

        auto taken = pool->TakeForOverwrite(c.count, c.capacity);
        EXPECT_EQ(taken->size(), c.count);
        if (c.reused) {
            EXPECT_EQ(taken->data(), memory);
        }
        EXPECT_GE(taken->capacity(), c.count);
        EXPECT_EQ(std::vector<int16_t>(taken->begin(), taken->begin() + 2), c.head);
        EXPECT_EQ(pool->KeptCount(), 0u);  // taken, or freed for its size
        if (!c.reused) {
            EXPECT_EQ(taken->capacity(), std::max(c.count, c.capacity));
        }
    }
}

TEST(VectorPoolTest, VectorsOutliveThePoolAndMayBeDroppedOnAnyThread)
{
    auto pool = VectorPool<uint8_t>::Create(8 * 64);
    std::vector<std::shared_ptr<std::vector<uint8_t>>> taken;
    for (int i = 0; i < 16; ++i) {
        taken.push_back(pool->TakeForOverwrite(64, 64));
        taken.back()->assign(64, static_cast<uint8_t>(i));
    }
    std::thread dropper([half = std::vector(taken.begin(), taken.begin() + 8)]() mutable { half.clear(); });
    taken.erase(taken.begin(), taken.begin() + 8);
    dropper.join();
    EXPECT_EQ(pool->KeptCount(), 8u);
    pool.reset();
    EXPECT_EQ((*taken.front())[0], 8u);
    taken.clear();  // freed without the pool (leak checkers see any loss)
}

} // namespace
} // namespace Varnel
