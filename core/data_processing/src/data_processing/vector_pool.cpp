#include "data_processing/vector_pool.h"

#include <algorithm>

namespace Varnel {

template <typename T>
struct VectorPool<T>::Deleter {
    std::weak_ptr<VectorPool> mPool;

    void operator()(std::vector<T>* vector) const
    {
        if (const std::shared_ptr<VectorPool> pool = mPool.lock()) {
            pool->Return(vector);
        } else {
            delete vector;
        }
    }
};

template <typename T>
std::shared_ptr<VectorPool<T>> VectorPool<T>::Create(std::size_t maxKeptBytes)
{
    return std::make_shared<VectorPool>(maxKeptBytes);
}

template <typename T>
VectorPool<T>::VectorPool(std::size_t maxKeptBytes) : mMaxKeptBytes(maxKeptBytes)
{
}

template <typename T>
VectorPool<T>::~VectorPool()
{
    for (std::vector<T>* vector : mKept) {
        delete vector;
    }
}

template <typename T>
std::shared_ptr<std::vector<T>> VectorPool<T>::TakeForOverwrite(std::size_t count, std::size_t capacity)
{
    capacity = std::max(capacity, count);
    std::vector<T>* vector = nullptr;
    std::vector<T>* otherSize = nullptr;
    {
        std::lock_guard lock(mMutex);
        if (!mKept.empty()) {
            // The last one dropped. The vectors of one capture have one
            // capacity; one of another is of an earlier capture.
            std::vector<T>* last = mKept.back();
            mKept.pop_back();
            mKeptBytes -= last->capacity() * sizeof(T);
            const bool fits = last->capacity() >= count && last->capacity() <= capacity;
            (fits ? vector : otherSize) = last;
        }
    }
    delete otherSize;
    if (vector == nullptr) {
        vector = new std::vector<T>();
        vector->reserve(capacity);
    }
    // Shrinking writes nothing; growing within the capacity sets only the
    // new elements.
    vector->resize(count);
    return std::shared_ptr<std::vector<T>>(vector, Deleter{this->weak_from_this()});
}

template <typename T>
std::size_t VectorPool<T>::KeptCount() const
{
    std::lock_guard lock(mMutex);
    return mKept.size();
}

template <typename T>
std::size_t VectorPool<T>::KeptBytes() const
{
    std::lock_guard lock(mMutex);
    return mKeptBytes;
}

template <typename T>
void VectorPool<T>::Return(std::vector<T>* vector)
{
    const std::size_t bytes = vector->capacity() * sizeof(T);
    {
        std::lock_guard lock(mMutex);
        if (mKeptBytes + bytes <= mMaxKeptBytes) {
            mKept.push_back(vector);
            mKeptBytes += bytes;
            return;
        }
    }
    delete vector;
}

template class VectorPool<uint8_t>;
template class VectorPool<int16_t>;

} // namespace Varnel
