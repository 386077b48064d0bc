#pragma once

// VectorPool<T>: sample vectors that are handed out again once their last
// holder drops them, so the next user writes into memory that is already
// mapped (fresh heap memory costs a page fault per page on first touch, and
// the heap gives freed blocks back to the system when they sit at its top).
// The pipeline's decoded vectors live only while it passes them on: a
// calibration stage writes its output into the chunks the capture keeps, or
// the analog sink copies the codes there.
//
// Any thread may take a vector or drop one. Vectors may outlive the pool:
// their deleter holds only a weak reference, and frees them once the pool is
// gone. Instantiated for uint8_t and int16_t.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Varnel {

template <typename T>
class VectorPool : public std::enable_shared_from_this<VectorPool<T>> {
public:
    // Dropped vectors are kept while their capacities add up to at most
    // `maxKeptBytes`; the others are freed.
    [[nodiscard]] static std::shared_ptr<VectorPool> Create(std::size_t maxKeptBytes);

    explicit VectorPool(std::size_t maxKeptBytes);
    ~VectorPool();
    VectorPool(const VectorPool&) = delete;
    VectorPool& operator=(const VectorPool&) = delete;

    // A vector of `count` elements for the caller to overwrite, with a
    // capacity from `count` to `capacity` (at least `count`): the last
    // dropped vector when its capacity lies in that range, its values left
    // as they were (zeros past its old size); else a new vector of zeros
    // with capacity `capacity` (the dropped one, of another size, is freed).
    [[nodiscard]] std::shared_ptr<std::vector<T>> TakeForOverwrite(std::size_t count, std::size_t capacity);

    [[nodiscard]] std::size_t KeptCount() const;
    [[nodiscard]] std::size_t KeptBytes() const;

private:
    struct Deleter;
    void Return(std::vector<T>* vector);

    std::size_t mMaxKeptBytes;
    mutable std::mutex mMutex;  // guards mKept and mKeptBytes
    std::vector<std::vector<T>*> mKept;
    std::size_t mKeptBytes = 0;
};

extern template class VectorPool<uint8_t>;
extern template class VectorPool<int16_t>;

} // namespace Varnel
