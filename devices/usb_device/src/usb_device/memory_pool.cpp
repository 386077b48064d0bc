#include "usb_device/memory_pool.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <array>
#include <cstring>

namespace Varnel {

namespace {

constexpr std::array<uint8_t, 8> kCanary = {0xBA, 0xAD, 0xF0, 0x0D, 0xDE, 0xAD, 0xBE, 0xEF};

uint8_t* NewChunk(uint64_t chunkSize)
{
    // Not value-initialised: chunk memory is never zeroed.
    auto* chunk = new uint8_t[chunkSize + kCanary.size()];
    std::memcpy(chunk + chunkSize, kCanary.data(), kCanary.size());
    return chunk;
}

} // namespace

struct MemoryPool::ChunkDeleter {
    std::weak_ptr<MemoryPool> mPool;
    uint64_t mChunkSize = 0;

    void operator()(uint8_t* chunk) const
    {
        VARNEL_ASSERT(VerifyCanary(chunk, mChunkSize),
                      "Memory pool canary corrupted on release - buffer overflow detected");
        const std::shared_ptr<MemoryPool> pool = mPool.lock();
        if (!pool) {
            delete[] chunk;
            return;
        }
        pool->Release(chunk);
    }
};

MemoryPool::MemoryPool(Configuration configuration) : mConfiguration(std::move(configuration))
{
    VARNEL_ASSERT(mConfiguration.mMaxChunks > 0);
    VARNEL_ASSERT(mConfiguration.mMaxChunks < MaxAvailableChunks, "Max chunks must be less than 50MB / 8");
    VARNEL_LOG_INFO(Loggers::usb, "Memory pool created with max_chunks={}, chunk_size_bytes={}",
                    mConfiguration.mMaxChunks, mConfiguration.mChunkSizeBytes);
    mFreeChunks.reserve(static_cast<std::size_t>(mConfiguration.mMaxChunks));
}

MemoryPool::~MemoryPool()
{
    for (uint8_t* chunk : mFreeChunks) {
        VARNEL_ASSERT(VerifyCanary(chunk, mConfiguration.mChunkSizeBytes),
                      "Memory pool canary corrupted in destructor - buffer overflow detected");
        delete[] chunk;
    }
}

std::shared_ptr<MemoryPool> MemoryPool::Create(Configuration configuration)
{
    return std::make_shared<MemoryPool>(std::move(configuration));
}

std::shared_ptr<uint8_t[]> MemoryPool::Allocate()
{
    uint8_t* chunk = nullptr;
    {
        std::unique_lock lock(mMutex);
        if (mFreeChunks.empty()) {
            if (mAllocatedChunks == mConfiguration.mMaxChunks) {
                return {};
            }
            ++mAllocatedChunks;
        } else {
            chunk = mFreeChunks.back();
            mFreeChunks.pop_back();
        }
    }
    if (chunk == nullptr) {
        chunk = NewChunk(mConfiguration.mChunkSizeBytes);
    } else {
        VARNEL_ASSERT(VerifyCanary(chunk, mConfiguration.mChunkSizeBytes),
                      "Memory pool canary corrupted on reuse - buffer overflow detected");
    }
    return {chunk, ChunkDeleter{weak_from_this(), mConfiguration.mChunkSizeBytes}};
}

void MemoryPool::Release(uint8_t* chunk)
{
    bool wasExhausted = false;
    bool keep = false;
    {
        std::lock_guard lock(mMutex);
        wasExhausted = mFreeChunks.empty() && mAllocatedChunks == mConfiguration.mMaxChunks;
        keep = !mConfiguration.mMaxCachedChunks || mFreeChunks.size() < *mConfiguration.mMaxCachedChunks;
        if (keep) {
            mFreeChunks.push_back(chunk);
        } else {
            --mAllocatedChunks;
        }
    }
    if (!keep) {
        delete[] chunk;
    }
    if (wasExhausted && mConfiguration.mOnMemoryAvailable) {
        mConfiguration.mOnMemoryAvailable();
    }
}

bool MemoryPool::IsMemoryAvailable() const
{
    std::lock_guard lock(mMutex);
    return !mFreeChunks.empty() || mAllocatedChunks < mConfiguration.mMaxChunks;
}

int64_t MemoryPool::AllocatedChunks() const
{
    std::lock_guard lock(mMutex);
    return mAllocatedChunks;
}

std::size_t MemoryPool::FreeChunks() const
{
    std::lock_guard lock(mMutex);
    return mFreeChunks.size();
}

bool MemoryPool::VerifyCanary(const uint8_t* chunk, uint64_t size)
{
    return std::memcmp(chunk + size, kCanary.data(), kCanary.size()) == 0;
}

} // namespace Varnel
