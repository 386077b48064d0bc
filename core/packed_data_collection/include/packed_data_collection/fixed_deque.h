/*
 * Puts typed elements and running indexes on top of a byte ring. PushBack and the two erases first
 * have the byte ring gain or drop whole elements, then move mBeginIndex or mEndIndex, so indexes
 * and byte offsets stay in step. Iterators pair a slot pointer with a running index: single steps
 * move the pointer and wrap it at the ring's end, while jumps go back through At. PackedTimeMap
 * runs two of these in parallel, so one index finds both a key and its record.
 */
#pragma once

// A ring of a fixed number of elements of a bitwise-copyable type over a
// FixedByteDeque. Every element ever appended gets the next running index
// (from 0); indexes are never reused. Live elements are
// [mBeginIndex, mEndIndex); index i lives in slot i mod mCapacity.
//
// No lock: the owner serialises changes. Elements inside a published range
// may be read from other threads while the owner appends beyond it.

#include "packed_data_collection/fixed_byte_deque.h"

#include "varnel_base/assertions.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <type_traits>

namespace Varnel::Graph {

template <typename T>
class FixedDeque {
    static_assert(std::is_trivially_copyable_v<T>, "FixedDeque elements are copied bitwise");

public:
    // {slot pointer, running index, deque}; compared by running index.
    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = T*;
        using reference = T&;

        Iterator() = default;
        Iterator(T* pointer, uint64_t index, const FixedDeque* deque)
            : mPointer(pointer), mIndex(index), mDeque(deque)
        {
        }

        T& operator*() const { return *mPointer; }
        T* operator->() const { return mPointer; }
        [[nodiscard]] uint64_t Index() const { return mIndex; }

        Iterator& operator++()
        {
            ++mIndex;
            // The index keeps growing while the pointer wraps: with capacity 4, stepping from
            // index 3 to 4 goes from slot 3 to slot 0.
            if (++mPointer == mDeque->mElementsEnd) {
                mPointer = mDeque->mElements;
            }
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator previous = *this;
            ++*this;
            return previous;
        }
        Iterator& operator--()
        {
            VARNEL_ASSERT(mIndex > 0);
            --mIndex;
            if (mPointer == mDeque->mElements) {
                mPointer = mDeque->mElementsEnd;
            }
            --mPointer;
            return *this;
        }
        Iterator operator--(int)
        {
            Iterator previous = *this;
            --*this;
            return previous;
        }
        // A negative n works through unsigned wraparound: index 5 with n = -2 gives 3. The result
        // must not fall below index 0.
        Iterator operator+(int64_t n) const { return mDeque->At(mIndex + n); }
        Iterator operator-(int64_t n) const { return mDeque->At(mIndex - n); }
        Iterator& operator+=(int64_t n) { return *this = *this + n; }
        Iterator& operator-=(int64_t n) { return *this = *this - n; }
        difference_type operator-(const Iterator& other) const
        {
            // The unsigned difference wraps and the cast restores its sign: 3 - 5 gives -2.
            return static_cast<difference_type>(mIndex - other.mIndex);
        }
        T& operator[](int64_t n) const { return *(*this + n); }

        // Slot pointers can't decide equality: in a full ring Begin() and End() share a slot, and
        // only their indexes differ, by mCapacity.
        bool operator==(const Iterator& other) const { return mIndex == other.mIndex; }
        auto operator<=>(const Iterator& other) const { return mIndex <=> other.mIndex; }

    private:
        T* mPointer = nullptr;
        uint64_t mIndex = 0;
        const FixedDeque* mDeque = nullptr;
    };

    explicit FixedDeque(uint64_t capacity)
        : mCapacity(capacity),
          mBytes(capacity * sizeof(T)),
          mElements(reinterpret_cast<T*>(mBytes.AllocationBegin())),
          mElementsEnd(mElements + capacity)
    {
    }
    FixedDeque(const FixedDeque&) = delete;
    FixedDeque& operator=(const FixedDeque&) = delete;

    void PushBack(const T& value)
    {
        // Runs before mEndIndex moves, so a refused commit throws with the deque unchanged.
        // Extending by one element over a capacity of whole elements never crosses a lap's end.
        uint8_t* slot = mBytes.ExtendUninitialized(sizeof(T));
        std::memcpy(slot, &value, sizeof(T));
        ++mEndIndex;
    }

    // Throws std::runtime_error when fewer than `count` elements are live.
    void EraseBegin(uint64_t count)
    {
        CheckErase(count);
        mBytes.EraseBegin(count * sizeof(T));
        mBeginIndex += count;
    }
    // Lowers mEndIndex, so a later PushBack would hand out the erased indexes again; PackedTimeMap
    // refuses appends after releasing from the back.
    void EraseEnd(uint64_t count)
    {
        CheckErase(count);
        mBytes.EraseEnd(count * sizeof(T));
        mEndIndex -= count;
    }

    [[nodiscard]] uint64_t Size() const { return mEndIndex - mBeginIndex; }
    [[nodiscard]] uint64_t Capacity() const { return mCapacity; }
    [[nodiscard]] uint64_t BeginIndex() const { return mBeginIndex; }
    [[nodiscard]] uint64_t EndIndex() const { return mEndIndex; }
    // Doesn't check that the index is live, and needs a non-zero capacity for the modulo.
    [[nodiscard]] T& operator[](uint64_t index) const { return mElements[index % mCapacity]; }
    [[nodiscard]] Iterator At(uint64_t index) const
    {
        // Capacity 0 skips the modulo, so Begin() and End() still work and compare equal on an
        // empty ring.
        return Iterator(mCapacity == 0 ? mElements : mElements + (index % mCapacity), index, this);
    }
    [[nodiscard]] Iterator Begin() const { return At(mBeginIndex); }
    [[nodiscard]] Iterator End() const { return At(mEndIndex); }
    [[nodiscard]] uint64_t CommittedBytes() const { return mBytes.CommittedBytes(); }
    // The bytes of the live elements.
    [[nodiscard]] uint64_t UsedBytes() const { return Size() * sizeof(T); }

private:
    void CheckErase(uint64_t count) const
    {
        if (mEndIndex - mBeginIndex < count) {
            throw std::runtime_error("attempted to erase more data from collection than exists");
        }
    }

    uint64_t mCapacity;
    // Must stay declared before mElements, whose initialiser reads this member's allocation.
    FixedByteDeque mBytes;
    T* mElements;
    // One past the last slot, where iterators wrap; not the end of the live elements.
    T* mElementsEnd;
    uint64_t mBeginIndex = 0;
    uint64_t mEndIndex = 0;
};

} // namespace Varnel::Graph
