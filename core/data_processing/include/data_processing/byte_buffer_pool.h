#pragma once

// ByteBufferPool: byte vectors for data that lives only while the pipeline
// passes it on (the decoded digital channels of one transfer). A vector handed
// out goes back to the pool when its last holder drops it, so the next
// transfer writes into memory that is already mapped: fresh heap memory costs
// a page fault per page on first touch, and the heap gives freed blocks back
// to the system when they sit at its top.
//
// Any thread may take a vector or drop one. Vectors may outlive the pool:
// their deleter holds only a weak reference, and frees them once the pool is
// gone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Varnel {

class ByteBufferPool : public std::enable_shared_from_this<ByteBufferPool> {
public:
    // At most `maxKept` dropped vectors are kept for reuse; the surplus is freed.
    [[nodiscard]] static std::shared_ptr<ByteBufferPool> Create(std::size_t maxKept);

    explicit ByteBufferPool(std::size_t maxKept);
    ~ByteBufferPool();
    ByteBufferPool(const ByteBufferPool&) = delete;
    ByteBufferPool& operator=(const ByteBufferPool&) = delete;

    // An empty vector, with the capacity of a dropped one when there is one.
    [[nodiscard]] std::shared_ptr<std::vector<uint8_t>> Take();

    [[nodiscard]] std::size_t KeptCount() const;

private:
    struct Deleter;
    void Return(std::vector<uint8_t>* vector);

    std::size_t mMaxKept;
    mutable std::mutex mMutex;  // guards mKept
    std::vector<std::vector<uint8_t>*> mKept;
};

} // namespace Varnel
