#include "mso_device/simulation/sim_signal/code_buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace Varnel {
namespace {

// Fills a buffer from the pool with `samples` codes; its data.
const int16_t* Filled(const std::shared_ptr<std::vector<int16_t>>& codes, std::size_t samples)
{
    codes->assign(samples, 7);
    return codes->data();
}

// A buffer comes back once its last owner lets go of it, and only a request
// it fits closely gets it: an owned buffer is never handed out twice, and a
// small waveform never holds a large buffer.
TEST(CodeBufferPoolTest, ABufferGoesOutAgainOnlyOnceGivenBackAndForASizeItFits)
{
    const auto pool = CodeBufferPool::Create();
    auto first = pool->Take(1000);
    const int16_t* firstData = Filled(first, 1000);
    auto copy = first;
    first.reset();
    const auto whileOwned = pool->Take(1000);
    EXPECT_NE(Filled(whileOwned, 1000), firstData);
    copy.reset();
    ASSERT_EQ(pool->KeptCount(), 1u);

    const struct {
        std::size_t mSamples;
        bool mReused;
    } cases[] = {{1001, false}, {888, false}, {889, true}, {1000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mSamples);
        auto codes = pool->Take(c.mSamples);
        EXPECT_TRUE(codes->empty());
        EXPECT_GE(codes->capacity(), c.mSamples);
        EXPECT_EQ(Filled(codes, c.mSamples) == firstData, c.mReused);
    }
}

// At most kMostKept buffers wait, the newest; a closed pool keeps none, of
// those it had or of those given back later, until it opens again. A buffer
// outliving the pool's owner is freed when it goes.
TEST(CodeBufferPoolTest, KeepsTheNewestFewAndNoneWhileClosed)
{
    auto pool = CodeBufferPool::Create();
    // Sizes 100, 200, ...: no buffer fits another's size.
    const auto size = [](std::size_t i) { return 100 * (i + 1); };
    std::vector<std::shared_ptr<std::vector<int16_t>>> taken;
    for (std::size_t i = 0; i < CodeBufferPool::kMostKept + 3; ++i) {
        taken.push_back(pool->Take(size(i)));
    }
    std::thread([&taken] { taken.clear(); }).join();
    EXPECT_EQ(pool->KeptCount(), CodeBufferPool::kMostKept);
    // A buffer taken from those kept leaves one fewer; the three oldest are
    // gone. The buffers stay taken, so none comes back in between.
    for (const std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{3}, CodeBufferPool::kMostKept + 2}) {
        SCOPED_TRACE(i);
        const std::size_t before = pool->KeptCount();
        taken.push_back(pool->Take(size(i)));
        EXPECT_EQ(before - pool->KeptCount(), i >= 3 ? 1u : 0u);
    }
    taken.clear();

    pool->Close();
    EXPECT_EQ(pool->KeptCount(), 0u);
    pool->Take(100).reset();
    EXPECT_EQ(pool->KeptCount(), 0u);
    pool->Open();
    auto outliving = pool->Take(100);
    outliving.reset();
    EXPECT_EQ(pool->KeptCount(), 1u);

    outliving = pool->Take(100);
    pool.reset();
    outliving.reset();
}

} // namespace
} // namespace Varnel
