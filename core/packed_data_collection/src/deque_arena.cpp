#include "packed_data_collection/deque_arena.h"

#include "varnel_base/assertions.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace Varnel::Graph {

DequeArena::DequeArena(std::shared_ptr<Slab::Manager> allocator) : mAllocator(std::move(allocator))
{
    VARNEL_ASSERT(mAllocator != nullptr);
}

DequeArena::~DequeArena() { Clear(); }

uint8_t* DequeArena::AllocateContiguousExtend(uint64_t size)
{
    if (size > mAllocator->SlabSize()) {
        throw std::invalid_argument(fmt::format(
            "DequeArena: Cannot provide contiguous block of this size with given allocator, "
            "requested_size={}, slab_size={}",
            size, mAllocator->SlabSize()));
    }
    Slab slab = mAllocator->Allocate();
    if (mPopulateNewSlabs) {
        slab.Populate();
    }
    mFreeStartPointer = slab.Data();
    mFreeEndPointer = slab.Data() + slab.Size();
    mSlabs.push_back(std::move(slab));
    VARNEL_ASSERT(static_cast<uint64_t>(mFreeEndPointer - mFreeStartPointer) >= size);
    uint8_t* block = mFreeStartPointer;
    mFreeStartPointer += size;
    return block;
}

void DequeArena::AppendSlabsOf(DequeArena& other)
{
    VARNEL_ASSERT(other.mAllocator == mAllocator, "slabs move only between arenas of one slab manager");
    if (other.mSlabs.empty()) {
        return;
    }
    mSlabs.splice(mSlabs.end(), other.mSlabs);
    mFreeStartPointer = std::exchange(other.mFreeStartPointer, nullptr);
    mFreeEndPointer = std::exchange(other.mFreeEndPointer, nullptr);
}

std::list<Slab>::iterator DequeArena::FindContainingSlab(const void* p)
{
    const auto* address = static_cast<const uint8_t*>(p);
    auto containing_slab = mSlabs.begin();
    for (; containing_slab != mSlabs.end(); ++containing_slab) {
        const uint8_t* start = containing_slab->Data();
        if (start <= address && address <= start + containing_slab->Size()) {
            break;
        }
    }
    VARNEL_ASSERT(containing_slab != mSlabs.end());
    return containing_slab;
}

void DequeArena::FreeBefore(const void* p)
{
    const auto containing = FindContainingSlab(p);
    while (mSlabs.begin() != containing) {
        mAllocator->Return(std::move(mSlabs.front()));
        mSlabs.pop_front();
    }
}

void DequeArena::FreeAfter(const void* p)
{
    const auto containing = FindContainingSlab(p);
    auto next = std::next(containing);
    while (next != mSlabs.end()) {
        mAllocator->Return(std::move(*next));
        next = mSlabs.erase(next);
    }
    mFreeStartPointer = nullptr;
    mFreeEndPointer = nullptr;
}

void DequeArena::Clear()
{
    while (!mSlabs.empty()) {
        mAllocator->Return(std::move(mSlabs.front()));
        mSlabs.pop_front();
    }
    mFreeStartPointer = nullptr;
    mFreeEndPointer = nullptr;
}

uint64_t DequeArena::SizeBytes() const { return mSlabs.size() * mAllocator->SlabSize(); }

} // namespace Varnel::Graph
