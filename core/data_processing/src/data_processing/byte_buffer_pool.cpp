/*
 * Hands out byte vectors and takes them back when their last holder drops them, so their capacity
 * serves again. Take wraps a kept or new vector in a shared_ptr whose Deleter calls Return while
 * the pool exists. The mutex guards the kept list.
 */
#include "data_processing/byte_buffer_pool.h"

namespace Varnel {

struct ByteBufferPool::Deleter {
    std::weak_ptr<ByteBufferPool> mPool;

    void operator()(std::vector<uint8_t>* vector) const
    {
        // The locked pointer keeps the pool alive through Return, even if its last owner lets go
        // meanwhile.
        if (const std::shared_ptr<ByteBufferPool> pool = mPool.lock()) {
            pool->Return(vector);
        } else {
            delete vector;
        }
    }
};

std::shared_ptr<ByteBufferPool> ByteBufferPool::Create(std::size_t maxKept)
{
    return std::make_shared<ByteBufferPool>(maxKept);
}

ByteBufferPool::ByteBufferPool(std::size_t maxKept) : mMaxKept(maxKept) {}

ByteBufferPool::~ByteBufferPool()
{
    for (std::vector<uint8_t>* vector : mKept) {
        delete vector;
    }
}

std::shared_ptr<std::vector<uint8_t>> ByteBufferPool::Take()
{
    std::vector<uint8_t>* vector = nullptr;
    {
        std::lock_guard lock(mMutex);
        if (!mKept.empty()) {
            vector = mKept.back();
            mKept.pop_back();
        }
    }
    if (vector == nullptr) {
        vector = new std::vector<uint8_t>();
    }
    // Needs a pool owned by a shared_ptr, as Create makes it; otherwise the weak pointer is empty
    // and dropped vectors are freed.
    return std::shared_ptr<std::vector<uint8_t>>(vector, Deleter{weak_from_this()});
}

std::size_t ByteBufferPool::KeptCount() const
{
    std::lock_guard lock(mMutex);
    return mKept.size();
}

void ByteBufferPool::Return(std::vector<uint8_t>* vector)
{
    // Leaves the capacity, so Take hands out empty vectors with memory ready.
    vector->clear();
    {
        std::lock_guard lock(mMutex);
        if (mKept.size() < mMaxKept) {
            mKept.push_back(vector);
            return;
        }
    }
    delete vector;
}

} // namespace Varnel
