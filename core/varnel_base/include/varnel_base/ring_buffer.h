#pragma once

// A fixed ring of the N newest values pushed. mHead counts every push and
// mTail is the count of the oldest value still held; slot (count mod N)
// holds the value pushed as number `count`. Push overwrites the oldest once
// the ring is full. Plain value; the owner serialises access.

#include "varnel_base/assertions.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace Varnel {

template <typename T, std::size_t N>
class RingBuffer {
    static_assert(N > 0);

public:
    // Walks from the newest value to the oldest: starts at mHead - 1 and ends
    // (one past the oldest) at mTail - 1.
    class ReverseIterator {
    public:
        ReverseIterator(const RingBuffer* buffer, int64_t index)
            : mBuffer(buffer)
            , mIndex(index)
        {
        }
        [[nodiscard]] const T& operator*() const { return mBuffer->Slot(mIndex); }
        [[nodiscard]] const T* operator->() const { return &mBuffer->Slot(mIndex); }
        // Stepping past the end is a broken invariant.
        ReverseIterator& operator++()
        {
            VARNEL_ASSERT(mIndex >= mBuffer->mTail);
            --mIndex;
            return *this;
        }
        [[nodiscard]] bool operator==(const ReverseIterator& other) const { return mIndex == other.mIndex; }

    private:
        const RingBuffer* mBuffer;
        int64_t mIndex;
    };

    void Push(T value)
    {
        mBuffer[Index(mHead)] = std::move(value);
        ++mHead;
        if (mHead - static_cast<int64_t>(N) > mTail) {
            mTail = mHead - static_cast<int64_t>(N);
        }
    }
    [[nodiscard]] bool Empty() const { return mHead == mTail; }
    [[nodiscard]] std::size_t Size() const { return static_cast<std::size_t>(mHead - mTail); }
    // The newest value; the ring must not be empty (asserted).
    [[nodiscard]] const T& Last() const
    {
        VARNEL_ASSERT(!Empty());
        return Slot(mHead - 1);
    }
    [[nodiscard]] ReverseIterator rbegin() const { return ReverseIterator(this, mHead - 1); }
    [[nodiscard]] ReverseIterator rend() const { return ReverseIterator(this, mTail - 1); }

private:
    [[nodiscard]] static std::size_t Index(int64_t count)
    {
        return static_cast<std::size_t>(count % static_cast<int64_t>(N));
    }
    [[nodiscard]] const T& Slot(int64_t count) const { return mBuffer[Index(count)]; }

    std::array<T, N> mBuffer{};
    int64_t mHead = 0;
    int64_t mTail = 0;
};

} // namespace Varnel
