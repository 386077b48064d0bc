#pragma once

// A fixed-capacity ring of the N most recent records. mHead counts every
// record ever pushed; mTail is the push number of the oldest record still
// kept (mHead - mTail <= N); push number k lives in slot k % N. A reverse
// walk goes from the newest record (push mHead - 1) down to the oldest kept
// one (push mTail). A plain value without a lock: its owner guards it.

#include "varnel_base/assertions.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace Varnel {

template <typename T, std::size_t N>
class RingBuffer {
    static_assert(N > 0);

public:
    // Walks from the newest record to the oldest kept one. Stepping below
    // the oldest is an assertion failure.
    class ReverseIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        ReverseIterator(const RingBuffer* buffer, uint64_t index, bool atEnd)
            : mBuffer(buffer), mIndex(index), mAtEnd(atEnd) {}

        reference operator*() const { return mBuffer->mRecords[mIndex % N]; }
        pointer operator->() const { return &**this; }
        ReverseIterator& operator++()
        {
            VARNEL_ASSERT(!mAtEnd && mIndex >= mBuffer->mTail);
            if (mIndex == mBuffer->mTail) {
                mAtEnd = true;
            } else {
                --mIndex;
            }
            return *this;
        }
        friend bool operator==(const ReverseIterator& a, const ReverseIterator& b)
        {
            return a.mAtEnd == b.mAtEnd && (a.mAtEnd || a.mIndex == b.mIndex);
        }

    private:
        const RingBuffer* mBuffer;
        uint64_t mIndex;
        bool mAtEnd;
    };

    void Push(const T& record)
    {
        mRecords[mHead % N] = record;
        ++mHead;
        if (mHead > N && mHead - N > mTail) {
            mTail = mHead - N;
        }
    }

    [[nodiscard]] std::size_t Size() const { return static_cast<std::size_t>(mHead - mTail); }
    [[nodiscard]] bool Empty() const { return mHead == mTail; }
    [[nodiscard]] uint64_t PushedCount() const { return mHead; }

    [[nodiscard]] ReverseIterator rbegin() const { return {this, mHead == 0 ? 0 : mHead - 1, Empty()}; }
    [[nodiscard]] ReverseIterator rend() const { return {this, 0, true}; }

private:
    std::array<T, N> mRecords{};
    uint64_t mHead = 0;
    uint64_t mTail = 0;
};

} // namespace Varnel
