/*
 * Owns fixed-size memory mappings and recycles them through a bounded free list. A slab is mapped
 * on construction, moves by handing over its pointer, and is unmapped when its final holder goes.
 * The manager's Allocate takes a kept slab or maps a new one; Return may discard the contents
 * first, which leaves the slab suspended until Allocate resumes it. The mutex guards only the free
 * list, so mapping, discarding and unmapping run outside it.
 */
#include "packed_data_collection/slab.h"

#include "virtual_memory.h"

#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace Varnel::Graph {

Slab::Slab(uint64_t size)
    : mAllocation(static_cast<uint8_t*>(VirtualMemory::ReserveAndCommit(size))),
      mSize(size)
{
    if (mAllocation == nullptr) {
        throw std::runtime_error("VirtualAlloc failed: " + Utilities::GetLastErrorMessage());
    }
}

Slab::Slab(Slab&& other) noexcept
    : mAllocation(std::exchange(other.mAllocation, nullptr)),
      mSize(std::exchange(other.mSize, 0)),
      mSuspended(std::exchange(other.mSuspended, false))
{
}

Slab& Slab::operator=(Slab&& other) noexcept
{
    if (this != &other) {
        // The old mapping must go first, since its pointer and size are overwritten next.
        ReleaseAllocation();
        mAllocation = std::exchange(other.mAllocation, nullptr);
        mSize = std::exchange(other.mSize, 0);
        mSuspended = std::exchange(other.mSuspended, false);
    }
    return *this;
}

Slab::~Slab() { ReleaseAllocation(); }

void Slab::ReleaseAllocation()
{
    if (mAllocation == nullptr) {
        return;
    }
    const bool released = VirtualMemory::Release(mAllocation, mSize);
    VARNEL_ASSERT(released, "VirtualFree failed: {}", Utilities::GetLastErrorMessage());
    mAllocation = nullptr;
    mSize = 0;
}

void Slab::Suspend()
{
    if (mSuspended) {
        throw std::runtime_error("slab allocation already suspended");
    }
    if (!VirtualMemory::Discard(mAllocation, mSize)) {
        throw std::runtime_error("VirtualAlloc failed: " + Utilities::GetLastErrorMessage());
    }
    mSuspended = true;
}

void Slab::Resume()
{
    if (!mSuspended) {
        throw std::runtime_error("slab allocation is not suspended");
    }
    // Discarded pages stay mapped and writable, so clearing the flag is enough; each page may hold
    // its old bytes or zeros.
    mSuspended = false;
}

void Slab::Populate()
{
    if (mAllocation != nullptr) {
        (void)VirtualMemory::Populate(mAllocation, mSize);  // best effort, see the header
    }
}

Slab::Manager::Manager(uint64_t slabSize, uint64_t maxKeptSlabs, bool discardReturned)
    : mSlabSize(slabSize),
      mMaxKeptSlabs(maxKeptSlabs),
      mDiscardReturned(discardReturned)
{
}

Slab::Manager::~Manager() = default;

Slab Slab::Manager::Allocate()
{
    std::unique_lock lock(mMutex);
    if (mFreeSlabs.empty()) {
        lock.unlock();
        return Slab(mSlabSize);
    }
    Slab slab = std::move(mFreeSlabs.back());
    mFreeSlabs.pop_back();
    lock.unlock();
    if (slab.IsSuspended()) {
        slab.Resume();
    }
    return slab;
}

void Slab::Manager::Return(Slab slab)
{
    VARNEL_ASSERT(slab.Size() == mSlabSize);
    {
        std::lock_guard lock(mMutex);
        if (mFreeSlabs.size() >= mMaxKeptSlabs) {
            return;  // released as `slab` goes, its contents not discarded first
        }
    }
    if (mDiscardReturned) {
        slab.Suspend();
    }
    // Checked again, as other threads may have filled the list meanwhile: with a bound of 4 and 3
    // kept, two returns can both pass the first check, yet only one slab is kept. The other is
    // unmapped with `slab`, after the lock is gone.
    std::lock_guard lock(mMutex);
    if (mFreeSlabs.size() < mMaxKeptSlabs) {
        mFreeSlabs.push_back(std::move(slab));
    }
}

uint64_t Slab::Manager::KeptSlabCount() const
{
    std::lock_guard lock(mMutex);
    return mFreeSlabs.size();
}

} // namespace Varnel::Graph
