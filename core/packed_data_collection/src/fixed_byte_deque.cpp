#include "packed_data_collection/fixed_byte_deque.h"

#include "virtual_memory.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_exception.h"

#include <algorithm>
#include <cstdint>

namespace Varnel::Graph {

namespace {
uint64_t RoundUp(uint64_t value, uint64_t granularity)
{
    return (value + granularity - 1) / granularity * granularity;
}

// Gives back the system pages that hold no live byte once the bytes of
// [from, to) of a ring of `capacity` bytes at `begin` are erased, the live
// bytes being [to, liveEnd): a slow ring takes long to pass a whole commit
// page, and its erased bytes would stay in memory until it does. The page
// `from` lies in goes as well once the erase passes its end: its bytes
// before `from` went with earlier erases or were never written, unless the
// newest bytes have come round the lap into them. So a ring that erases
// less than a system page at a time still gives back every page it leaves.
void ReturnErasedPages(uint8_t* begin, uint64_t capacity, uint64_t from, uint64_t to, uint64_t liveEnd)
{
    if (capacity == 0 || to <= from) {
        return;
    }
    const uint64_t page = VirtualMemory::SystemPageSize();
    const auto giveBack = [&](uint64_t first, uint64_t end) {
        const uint64_t pageBegin = RoundUp(first, page);
        const uint64_t pageEnd = end / page * page;
        if (pageBegin < pageEnd) {
            // A failure only leaves the pages in memory.
            (void)VirtualMemory::ReturnPages(begin + pageBegin, pageEnd - pageBegin);
        }
    };
    // From the start of the page of `from`, but not into the place of a
    // live byte a lap on.
    from = std::max(from - from % capacity % page, liveEnd > capacity ? liveEnd - capacity : 0);
    if (to - from >= capacity) {
        giveBack(0, capacity);
        return;
    }
    const uint64_t first = from % capacity;
    const uint64_t end = first + (to - from);
    if (end <= capacity) {
        giveBack(first, end);
    } else {
        giveBack(first, capacity);
        giveBack(0, end - capacity);
    }
}
} // namespace

FixedByteDeque::FixedByteDeque(uint64_t capacity)
{
    VARNEL_ASSERT(FixedByteDequeCommitGranularity % VirtualMemory::SystemPageSize() == 0,
                  "Commit granularity must be a multiple of the OS page size");
    const uint64_t reservedSize =
        RoundUp(capacity, FixedByteDequeCommitGranularity) + FixedByteDequeCommitGranularity;
    void* ptr = VirtualMemory::Reserve(reservedSize);
    VARNEL_ASSERT(ptr != nullptr, "VirtualAlloc failed: {}", Utilities::GetLastErrorMessage());
    mOriginalReservedRegion = std::span<uint8_t>(static_cast<uint8_t*>(ptr), reservedSize);

    const auto start = reinterpret_cast<std::uintptr_t>(ptr);
    mAllocationBegin =
        reinterpret_cast<uint8_t*>(RoundUp(start, FixedByteDequeCommitGranularity));
    VARNEL_ASSERT(mAllocationBegin >= mOriginalReservedRegion.data(),
                  "Data does not start before allocation");
    const uint8_t* allocation_end = mAllocationBegin + capacity;
    VARNEL_ASSERT(reinterpret_cast<std::uintptr_t>( allocation_end ) <= reinterpret_cast<std::uintptr_t>( mOriginalReservedRegion.data() ) + mOriginalReservedRegion.size(),
                  "Data does not end after allocation");

    mCapacity = capacity;
    mPagesPerLap =
        (capacity + FixedByteDequeCommitGranularity - 1) / FixedByteDequeCommitGranularity;
}

FixedByteDeque::~FixedByteDeque()
{
    if (mOriginalReservedRegion.data() == nullptr) {
        return;
    }
    const bool released =
        VirtualMemory::Release(mOriginalReservedRegion.data(), mOriginalReservedRegion.size());
    VARNEL_ASSERT(released, "VirtualFree failed: {}", Utilities::GetLastErrorMessage());
}

uint64_t FixedByteDeque::FloorPage(uint64_t offset) const
{
    if (mCapacity == 0) {
        return 0;
    }
    const uint64_t lap = offset / mCapacity;
    const uint64_t r = offset % mCapacity;
    return mPagesPerLap * lap + r / FixedByteDequeCommitGranularity;
}

uint8_t* FixedByteDeque::PhysicalPage(uint64_t runningPage) const
{
    return mAllocationBegin + (runningPage % mPagesPerLap) * FixedByteDequeCommitGranularity;
}

void FixedByteDeque::EnsureCommitted(uint64_t size)
{
    VARNEL_ASSERT(mDataEnd - mDataBegin + size <= mCapacity,
                  "Deque ran out of virtual address space");
    const uint64_t end = CeilPage(mDataEnd + size);
    for (uint64_t page = CeilPage(mDataEnd); page < end; ++page) {
        if (!VirtualMemory::Commit(PhysicalPage(page), FixedByteDequeCommitGranularity)) {
            throw VarnelException("VirtualAlloc failed: " + Utilities::GetLastErrorMessage());
        }
    }
}

void FixedByteDeque::DecommitPages(uint64_t firstPage, uint64_t endPage)
{
    for (uint64_t page = firstPage; page < endPage; ++page) {
        // A failed decommit only leaves memory committed; nothing to report.
        VirtualMemory::Decommit(PhysicalPage(page), FixedByteDequeCommitGranularity);
    }
}

void FixedByteDeque::EraseBegin(uint64_t count)
{
    if (count == 0) {
        return;
    }
    const uint64_t new_data_begin = mDataBegin + count;
    VARNEL_ASSERT(new_data_begin <= mDataEnd, "Cannot erase more bytes from collection than exist");
    uint64_t first = FloorPage(mDataBegin);
    const uint64_t end = FloorPage(new_data_begin);
    // With the live bytes wrapped around, the first page is also the newest one.
    if (first < end && first + mPagesPerLap < CeilPage(mDataEnd)) {
        ++first;
    }
    ReturnErasedPages(mAllocationBegin, mCapacity, mDataBegin, new_data_begin, mDataEnd);
    DecommitPages(first, end);
    mDataBegin = new_data_begin;
}

void FixedByteDeque::EraseEnd(uint64_t count)
{
    if (count == 0) {
        return;
    }
    VARNEL_ASSERT(Size() >= count, "Cannot erase more bytes from collection than exist");
    uint64_t limit = CeilPage(mDataEnd);
    // The last page may share its physical page with the oldest bytes.
    if (FloorPage(mDataBegin) + mPagesPerLap < limit) {
        --limit;
    }
    DecommitPages(CeilPage(mDataEnd - count), limit);
    mDataEnd -= count;
}

uint64_t FixedByteDeque::CommittedBytes() const
{
    return (CeilPage(mDataEnd) - FloorPage(mDataBegin)) * FixedByteDequeCommitGranularity;
}

} // namespace Varnel::Graph
