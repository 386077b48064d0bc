#include "data_processing/byte_buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace Varnel {
namespace {

TEST(ByteBufferPoolTest, DroppedVectorsComeBackEmptyWithTheirMemoryUpToTheLimit)
{
    auto pool = ByteBufferPool::Create(1);
    auto first = pool->Take();
    auto second = pool->Take();
    first->assign(1000, 7);
    second->assign(10, 7);
    const uint8_t* memory = first->data();
    first.reset();
    second.reset();  // beyond the one kept: freed
    EXPECT_EQ(pool->KeptCount(), 1u);

    auto again = pool->Take();
    EXPECT_TRUE(again->empty());
    EXPECT_GE(again->capacity(), 1000u);
    again->resize(1000);
    EXPECT_EQ(again->data(), memory);
    EXPECT_EQ(pool->KeptCount(), 0u);
    EXPECT_TRUE(pool->Take()->empty());  // none kept: a new one
}

TEST(ByteBufferPoolTest, VectorsOutliveThePoolAndMayBeDroppedOnAnyThread)
{
    auto pool = ByteBufferPool::Create(8);
    std::vector<std::shared_ptr<std::vector<uint8_t>>> taken;
    for (int i = 0; i < 16; ++i) {
        taken.push_back(pool->Take());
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
