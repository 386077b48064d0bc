#pragma once

// A byte ring over one large reserved address range, committed and
// decommitted in pages of FixedByteDequeCommitGranularity (2 MiB) as bytes are
// appended and erased.
//
// Layout and invariants:
// - Running byte offsets only grow (except that EraseEnd lowers mDataEnd);
//   running offset x lives at mAllocationBegin + (x mod mCapacity).
// - Live bytes are [mDataBegin, mDataEnd); Size() <= mCapacity.
// - P = ceil(mCapacity / 2 MiB) pages make one lap of the ring. For a running
//   offset x with lap = x / mCapacity and r = x % mCapacity:
//     FloorPage(x) = P * lap + floor(r / 2 MiB)   (the page holding byte x)
//     CeilPage(x)  = P * lap + ceil(r / 2 MiB)    (first page starting at or after x)
//   Running page n is physical page n mod P. The committed running pages are
//   [FloorPage(mDataBegin), CeilPage(mDataEnd)).
// - Reserved is roundup(mCapacity, 2 MiB) + 2 MiB of address space; only the
//   committed pages cost memory.
//
// No lock: the owner serialises every call. One extension must not cross the
// end of a lap (the element rings extend one element at a time over a
// capacity that is a whole number of elements).

#include "varnel_base/assertions.h"

#include <cstdint>
#include <span>

namespace Varnel::Graph {

inline constexpr uint64_t FixedByteDequeCommitGranularity = 0x200000;

class FixedByteDeque {
public:
    explicit FixedByteDeque(uint64_t capacity);
    FixedByteDeque(const FixedByteDeque&) = delete;
    FixedByteDeque& operator=(const FixedByteDeque&) = delete;
    ~FixedByteDeque();

    // The `size` new bytes at the back, contents undefined. Commits the pages
    // they touch; a refused commit throws VarnelException and leaves the deque
    // unchanged. Exceeding the capacity is an assertion.
    [[nodiscard]] uint8_t* ExtendUninitialized(uint64_t size)
    {
        VARNEL_ASSERT(mDataEnd - mDataBegin + size <= mCapacity,
                      "Cannot extend FixedByteDeque past capacity");
        if (CeilPage(mDataEnd) < CeilPage(mDataEnd + size)) {
            EnsureCommitted(size);
        }
        uint8_t* bytes = mAllocationBegin + (mCapacity == 0 ? 0 : mDataEnd % mCapacity);
        mDataEnd += size;
        return bytes;
    }

    // Commits the pages that the next `size` bytes at the back will touch.
    void EnsureCommitted(uint64_t size);
    // Drop bytes from the front or the back, decommitting pages that hold no
    // live byte; EraseBegin also gives the system pages (4 KiB) that the
    // erased bytes fill wholly back to the system, which a slow ring would
    // otherwise keep until it passes a whole 2 MiB page. More than Size() is
    // an assertion.
    void EraseBegin(uint64_t count);
    void EraseEnd(uint64_t count);

    [[nodiscard]] uint64_t Size() const { return mDataEnd - mDataBegin; }
    [[nodiscard]] uint64_t CommittedBytes() const;
    [[nodiscard]] uint8_t* AllocationBegin() const { return mAllocationBegin; }
    [[nodiscard]] uint64_t Capacity() const { return mCapacity; }
    [[nodiscard]] uint64_t DataBegin() const { return mDataBegin; }
    [[nodiscard]] uint64_t DataEnd() const { return mDataEnd; }

private:
    [[nodiscard]] uint64_t PagesPerLap() const { return mPagesPerLap; }
    [[nodiscard]] uint64_t FloorPage(uint64_t offset) const;
    [[nodiscard]] uint64_t CeilPage(uint64_t offset) const
    {
        if (mCapacity == 0) {
            return 0;
        }
        const uint64_t lap = offset / mCapacity;
        const uint64_t r = offset % mCapacity;
        return mPagesPerLap * lap +
               (r + FixedByteDequeCommitGranularity - 1) / FixedByteDequeCommitGranularity;
    }
    [[nodiscard]] uint8_t* PhysicalPage(uint64_t runningPage) const;
    void DecommitPages(uint64_t firstPage, uint64_t endPage);

    std::span<uint8_t> mOriginalReservedRegion;
    uint64_t mCapacity = 0;
    uint64_t mPagesPerLap = 0;
    uint8_t* mAllocationBegin = nullptr;
    uint64_t mDataBegin = 0;
    uint64_t mDataEnd = 0;
};

} // namespace Varnel::Graph
