#pragma once

// A pool of fixed-size byte chunks handed out as shared pointers. A chunk goes
// back to the pool when its last holder drops it, so a read stream can keep
// many transfers in flight and give each completed transfer's buffer to its
// consumer without a copy.
//
// Chunk layout: one heap block of chunk size + 8 bytes, never zeroed. The
// caller sees the first chunk-size bytes; the 8 bytes behind them hold the
// canary BA AD F0 0D DE AD BE EF, checked when a chunk is released, reused and
// when the pool is destroyed. A broken canary (a write past the chunk's end)
// is an assertion failure.
//
// Chunks in existence (handed out plus kept for reuse) never exceed
// mMaxChunks; released chunks are kept for reuse (last released, first
// reused) up to mMaxCachedChunks, the surplus is freed.
//
// Thread safety: Allocate is meant for one thread (a stream's request thread);
// chunks may be released on any thread; IsMemoryAvailable on any thread.
// Chunks may outlive the pool: their deleter holds only a weak reference.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Varnel {

// What a read stream hands its consumer: a pool chunk and the bytes of it that
// hold data. The consumer may keep it as long as it likes.
struct Buffer {
    std::shared_ptr<uint8_t[]> data;
    uint64_t size = 0;
};

class MemoryPool : public std::enable_shared_from_this<MemoryPool> {
public:
    // 50 MiB / 8: mMaxChunks must stay below this.
    static constexpr int64_t MaxAvailableChunks = 6553600;

    struct Configuration {
        uint64_t mChunkSizeBytes = 0;
        // Greater than 0 and less than MaxAvailableChunks.
        int64_t mMaxChunks = 0;
        // Most released chunks kept for reuse; empty keeps every one.
        std::optional<uint64_t> mMaxCachedChunks;
        // Called on the releasing thread, outside the pool's lock, when a
        // release ends a time in which the pool had no chunk to give. Must be
        // set when the pool can run out.
        std::function<void()> mOnMemoryAvailable;
    };

    // A configuration with mMaxChunks out of range is an assertion failure.
    // Must be owned by a std::shared_ptr (use Create).
    explicit MemoryPool(Configuration configuration);
    ~MemoryPool();

    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    [[nodiscard]] static std::shared_ptr<MemoryPool> Create(Configuration configuration);

    // A chunk, or an empty pointer when mMaxChunks chunks exist and none is
    // free. The chunk's memory is not initialised.
    [[nodiscard]] std::shared_ptr<uint8_t[]> Allocate();

    [[nodiscard]] bool IsMemoryAvailable() const;

    // Chunks in existence (handed out or kept) and chunks kept for reuse.
    [[nodiscard]] int64_t AllocatedChunks() const;
    [[nodiscard]] std::size_t FreeChunks() const;

    [[nodiscard]] const Configuration& GetConfiguration() const { return mConfiguration; }

    // True when the 8 bytes after the first `size` bytes of `chunk` hold the canary.
    [[nodiscard]] static bool VerifyCanary(const uint8_t* chunk, uint64_t size);

private:
    struct ChunkDeleter;
    void Release(uint8_t* chunk);

    mutable std::mutex mMutex;  // guards mFreeChunks and mAllocatedChunks
    std::vector<uint8_t*> mFreeChunks;
    Configuration mConfiguration;
    int64_t mAllocatedChunks = 0;
};

} // namespace Varnel
