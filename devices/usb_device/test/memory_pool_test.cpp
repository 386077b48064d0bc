#include "usb_device/memory_pool.h"

#include "usb_device_testing/log_lines.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Varnel {
namespace {

MemoryPool::Configuration Config(int64_t maxChunks, std::optional<uint64_t> maxCached = std::nullopt)
{
    MemoryPool::Configuration configuration;
    configuration.mChunkSizeBytes = 64;
    configuration.mMaxChunks = maxChunks;
    configuration.mMaxCachedChunks = maxCached;
    return configuration;
}

TEST(MemoryPoolTest, ExhaustedPoolRecoversWithTheReleasedChunk)
{
    int available = 0;
    auto configuration = Config(2);
    configuration.mOnMemoryAvailable = [&] { ++available; };
    auto pool = MemoryPool::Create(std::move(configuration));

    auto first = pool->Allocate();
    auto second = pool->Allocate();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(pool->Allocate(), nullptr);
    EXPECT_FALSE(pool->IsMemoryAvailable());

    uint8_t* released = second.get();
    second.reset();
    EXPECT_EQ(available, 1);
    EXPECT_TRUE(pool->IsMemoryAvailable());
    auto again = pool->Allocate();
    EXPECT_EQ(again.get(), released);
    first.reset();
    EXPECT_EQ(available, 2);
    // A release while a chunk is free ends no exhausted time.
    again.reset();
    EXPECT_EQ(available, 2);
}

TEST(MemoryPoolTest, KeepsAtMostTheCachedChunksForReuse)
{
    auto pool = MemoryPool::Create(Config(4, 1));
    auto first = pool->Allocate();
    auto second = pool->Allocate();
    EXPECT_EQ(pool->AllocatedChunks(), 2);
    first.reset();
    second.reset();
    EXPECT_EQ(pool->FreeChunks(), 1U);
    EXPECT_EQ(pool->AllocatedChunks(), 1);
}

// The chunk's deleter holds only a weak reference: dropping a chunk after the
// pool is gone frees it without touching the pool (ASan sees any misuse).
TEST(MemoryPoolTest, ChunksMayOutliveThePool)
{
    auto pool = MemoryPool::Create(Config(2));
    Buffer buffer{pool->Allocate(), 64};
    std::memset(buffer.data.get(), 0xAB, 64);
    pool.reset();
    buffer.data.reset();
    SUCCEED();
}

TEST(MemoryPoolTest, ChunkCountLimits)
{
    Testing::UseThreadsafeDeathTests();
    EXPECT_NE(MemoryPool::Create(Config(MemoryPool::MaxAvailableChunks - 1))->Allocate(), nullptr);
    EXPECT_DEATH((Testing::LogToStderr(), (void)MemoryPool::Create(Config(MemoryPool::MaxAvailableChunks))),
                 "Max chunks must be less than 50MB / 8");
    EXPECT_DEATH((Testing::LogToStderr(), (void)MemoryPool::Create(Config(0))), "mConfiguration.mMaxChunks > 0");
}

TEST(MemoryPoolTest, WritesPastTheChunkAreCaught)
{
    Testing::UseThreadsafeDeathTests();
    EXPECT_DEATH(
        {
            Testing::LogToStderr();
            auto pool = MemoryPool::Create(Config(1));
            auto chunk = pool->Allocate();
            chunk[64] = 0;
            chunk.reset();
        },
        "Memory pool canary corrupted on release - buffer overflow detected");
    // A chunk kept for reuse whose canary is overwritten meanwhile.
    EXPECT_DEATH(
        {
            Testing::LogToStderr();
            auto pool = MemoryPool::Create(Config(1));
            auto chunk = pool->Allocate();
            uint8_t* raw = chunk.get();
            chunk.reset();
            raw[64 + 7] = 0;
            (void)pool->Allocate();
        },
        "Memory pool canary corrupted on reuse - buffer overflow detected");
    EXPECT_DEATH(
        {
            Testing::LogToStderr();
            auto pool = MemoryPool::Create(Config(1));
            auto chunk = pool->Allocate();
            uint8_t* raw = chunk.get();
            chunk.reset();
            raw[64] = 0;
            pool.reset();
        },
        "Memory pool canary corrupted in destructor - buffer overflow detected");
}

} // namespace
} // namespace Varnel
