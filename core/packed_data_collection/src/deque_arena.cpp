#include "packed_data_collection/deque_arena.h"

#include "virtual_memory.h"

#include "varnel_base/assertions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Varnel::Graph {

DequeArena::DequeArena(std::shared_ptr<Slab::Manager> allocator) : mAllocator(std::move(allocator))
{
    VARNEL_ASSERT(mAllocator != nullptr);
}

DequeArena::DequeArena(std::shared_ptr<BlockArena> blocks, uint64_t segmentBytes)
    : mBlocks(std::move(blocks)), mSegmentBytes(segmentBytes)
{
    VARNEL_ASSERT(mBlocks != nullptr && segmentBytes > 0);
}

DequeArena::~DequeArena() { Clear(); }

void DequeArena::CloseOpenSlab()
{
    if (mOpenBegin == nullptr) {
        return;
    }
    const auto used = static_cast<uint64_t>(mFreeStartPointer - mOpenBegin);
    mSlabs.back().mUsed = used;
    mClosedUsedBytes += used;
    mOpenBegin = nullptr;
}

uint8_t* DequeArena::AllocateContiguousExtend(uint64_t size)
{
    Segment segment;
    if (mBlocks) {
        // A block too large to leave only a small tail of a segment gets a
        // slab of its own size: a larger slab would hold memory, counted as
        // held, that only later blocks may fill.
        segment.mSize = size > mSegmentBytes / kBlocksPerSegment ? size : mSegmentBytes;
        segment.mBlock = mBlocks->Allocate(segment.mSize);
        segment.mData = segment.mBlock.get();
    } else {
        if (size > mAllocator->SlabSize()) {
            throw std::invalid_argument(fmt::format(
                "DequeArena: Cannot provide contiguous block of this size with given allocator, "
                "requested_size={}, slab_size={}",
                size, mAllocator->SlabSize()));
        }
        segment.mSlab = mAllocator->Allocate();
        if (mPopulateNewSlabs) {
            segment.mSlab.Populate();
        }
        segment.mData = segment.mSlab.Data();
        segment.mSize = segment.mSlab.Size();
    }
    CloseOpenSlab();
    mFreeStartPointer = segment.mData;
    mFreeEndPointer = segment.mData + segment.mSize;
    mOpenBegin = segment.mData;
    mHeldBytes += segment.mSize;
    mSlabs.push_back(std::move(segment));
    VARNEL_ASSERT(static_cast<uint64_t>(mFreeEndPointer - mFreeStartPointer) >= size);
    uint8_t* block = mFreeStartPointer;
    mFreeStartPointer += size;
    return block;
}

void DequeArena::AppendSlabsOf(DequeArena& other)
{
    VARNEL_ASSERT(other.mAllocator == mAllocator && other.mBlocks == mBlocks,
                  "slabs move only between arenas of one slab manager or block arena");
    if (other.mSlabs.empty()) {
        return;
    }
    CloseOpenSlab();
    mHeldBytes += std::exchange(other.mHeldBytes, 0);
    mClosedUsedBytes += std::exchange(other.mClosedUsedBytes, 0);
    mFreedFrontBytes += std::exchange(other.mFreedFrontBytes, 0);
    mSlabs.splice(mSlabs.end(), other.mSlabs);
    mFreeStartPointer = std::exchange(other.mFreeStartPointer, nullptr);
    mFreeEndPointer = std::exchange(other.mFreeEndPointer, nullptr);
    mOpenBegin = std::exchange(other.mOpenBegin, nullptr);
}

void DequeArena::Return(Segment& segment)
{
    mHeldBytes -= segment.mSize;
    mClosedUsedBytes -= segment.mUsed;
    mFreedFrontBytes -= segment.mFreedFront;
    if (segment.mBlock) {
        segment.mBlock.reset();
    } else {
        mAllocator->Return(std::move(segment.mSlab));
    }
}

std::list<DequeArena::Segment>::iterator DequeArena::FindContainingSlab(const void* p)
{
    // Slabs may lie next to each other: an address inside a slab wins over
    // the same address as the end of the slab before it.
    const auto* address = static_cast<const uint8_t*>(p);
    auto endingThere = mSlabs.end();
    for (auto slab = mSlabs.begin(); slab != mSlabs.end(); ++slab) {
        const uint8_t* start = slab->mData;
        if (start <= address && address < start + slab->mSize) {
            return slab;
        }
        if (address == start + slab->mSize && endingThere == mSlabs.end()) {
            endingThere = slab;
        }
    }
    VARNEL_ASSERT(endingThere != mSlabs.end());
    return endingThere;
}

void DequeArena::FreeBefore(const void* p)
{
    const auto containing = FindContainingSlab(p);
    while (mSlabs.begin() != containing) {
        Return(mSlabs.front());
        mSlabs.pop_front();
    }
    if (mFreeWithinSlabs) {
        FreeFrontOf(*containing, static_cast<const uint8_t*>(p));
    }
}

void DequeArena::FreeFrontOf(Segment& segment, const uint8_t* p)
{
    // Never past the blocks carved: a pointer at the slab's end in a slab
    // left with an unused tail frees no more than its blocks.
    const auto freed = std::min(static_cast<uint64_t>(p - segment.mData),
                                static_cast<uint64_t>(UsedEnd(segment) - segment.mData));
    if (freed <= segment.mFreedFront) {
        return;
    }
    // The whole pages before the new front leave memory: no block there is
    // read any more, and a slab's pages would otherwise stay resident until
    // its last block goes. They start at the page the old front lies in,
    // whose bytes before that front went with earlier trims: a trim that
    // frees less than a page must not leave that page behind for good.
    if (!segment.mBlock) {
        const uint64_t page = VirtualMemory::SystemPageSize();
        const uint64_t base = reinterpret_cast<uintptr_t>(segment.mData);
        const uint64_t first = (base + segment.mFreedFront) / page * page;
        const uint64_t last = (base + freed) / page * page;
        if (first < last) {
            // A failure only leaves the pages in memory.
            (void)VirtualMemory::ReturnPages(reinterpret_cast<void*>(first), last - first);
        }
    }
    mFreedFrontBytes += freed - segment.mFreedFront;
    segment.mFreedFront = freed;
}

void DequeArena::FreeAfter(const void* p)
{
    const auto containing = FindContainingSlab(p);
    CloseOpenSlab();
    auto next = std::next(containing);
    while (next != mSlabs.end()) {
        Return(*next);
        next = mSlabs.erase(next);
    }
    mFreeStartPointer = nullptr;
    mFreeEndPointer = nullptr;
    if (mFreeWithinSlabs) {
        // The blocks from `p` on in its slab go as well: they stop counting.
        const uint64_t kept = std::max(
            containing->mFreedFront,
            std::min(containing->mUsed, static_cast<uint64_t>(static_cast<const uint8_t*>(p) - containing->mData)));
        mClosedUsedBytes -= containing->mUsed - kept;
        containing->mUsed = kept;
    }
}

DequeArena::Segment DequeArena::CopyIntoOwnSlab(const uint8_t* bytes, uint64_t size)
{
    Segment segment;
    segment.mBlock = mBlocks->Allocate(size);
    segment.mData = segment.mBlock.get();
    segment.mSize = size;
    segment.mUsed = size;
    std::memcpy(segment.mData, bytes, size);
    return segment;
}

const uint8_t* DequeArena::UsedEnd(const Segment& segment) const
{
    return segment.mData == mOpenBegin ? mFreeStartPointer : segment.mData + segment.mUsed;
}

void DequeArena::DropFreeRange()
{
    CloseOpenSlab();
    mFreeStartPointer = nullptr;
    mFreeEndPointer = nullptr;
}

uint8_t* DequeArena::ShrinkFront(const void* kept, uint64_t blockSize, uint64_t offset)
{
    VARNEL_ASSERT(offset <= blockSize);
    // The arena's own memory, handed out writable.
    auto* block = static_cast<uint8_t*>(const_cast<void*>(kept));
    if (block == nullptr) {
        return block;
    }
    const uint64_t size = blockSize - offset;
    const auto segment = FindContainingSlab(block);
    if (!mBlocks || UsedEnd(*segment) != block + blockSize) {
        // The bytes cut off go with the blocks before them.
        FreeBefore(block + offset);
        return block + offset;
    }
    std::optional<Segment> moved;
    if (size > 0) {
        moved = CopyIntoOwnSlab(block + offset, size);
    }
    if (segment->mData == mOpenBegin) {
        DropFreeRange();
    }
    auto after = std::next(segment);
    if (moved) {
        after = mSlabs.insert(after, std::move(*moved));
        mHeldBytes += size;
        mClosedUsedBytes += size;
    }
    while (mSlabs.begin() != after) {
        Return(mSlabs.front());
        mSlabs.pop_front();
    }
    return moved ? after->mData : nullptr;
}

uint8_t* DequeArena::ShrinkBack(const void* kept, uint64_t blockSize, uint64_t size)
{
    VARNEL_ASSERT(size <= blockSize);
    auto* block = static_cast<uint8_t*>(const_cast<void*>(kept));
    if (block == nullptr) {
        return block;
    }
    const auto segment = FindContainingSlab(block);
    if (!mBlocks || segment->mData != block) {
        FreeAfter(block + size);
        if (!mBlocks) {
            return block;
        }
        // Every block carved after the bytes kept is given up: the slab's
        // bytes from there on stop counting, though they stay in memory
        // with the blocks before it.
        const uint64_t kept = std::max(
            segment->mFreedFront, std::min(segment->mUsed, static_cast<uint64_t>(block + size - segment->mData)));
        mClosedUsedBytes -= segment->mUsed - kept;
        segment->mUsed = kept;
        return block;
    }
    std::optional<Segment> moved;
    if (size > 0) {
        moved = CopyIntoOwnSlab(block, size);
    }
    // The open slab is this one or one after it: all of them go.
    DropFreeRange();
    for (auto next = segment; next != mSlabs.end();) {
        Return(*next);
        next = mSlabs.erase(next);
    }
    if (!moved) {
        return nullptr;
    }
    mHeldBytes += size;
    mClosedUsedBytes += size;
    mSlabs.push_back(std::move(*moved));
    return mSlabs.back().mData;
}

void DequeArena::Clear()
{
    CloseOpenSlab();
    while (!mSlabs.empty()) {
        Return(mSlabs.front());
        mSlabs.pop_front();
    }
    mFreeStartPointer = nullptr;
    mFreeEndPointer = nullptr;
}

} // namespace Varnel::Graph
