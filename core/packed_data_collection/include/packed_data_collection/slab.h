#pragma once

// A slab is one block of committed memory of a fixed size. A Slab::Manager
// hands out slabs of one size and keeps returned ones for reuse, newest first;
// a kept slab stays committed but its contents may be discarded by the system.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Varnel::Graph {

// Move-only; a moved-from slab holds nothing. Not thread-safe: one owner.
class Slab {
public:
    class Manager;

    // Reserves and commits `size` bytes. Throws std::runtime_error
    // "VirtualAlloc failed: <system text>" when the system refuses.
    explicit Slab(uint64_t size);
    // Holds nothing, as a moved-from slab.
    Slab() = default;
    Slab(Slab&& other) noexcept;
    Slab& operator=(Slab&& other) noexcept;
    Slab(const Slab&) = delete;
    Slab& operator=(const Slab&) = delete;
    ~Slab();

    [[nodiscard]] uint64_t Size() const { return mSize; }
    [[nodiscard]] uint8_t* Data() const { return mAllocation; }
    [[nodiscard]] bool IsSuspended() const { return mSuspended; }

    // Lets the system discard the contents. Throws std::runtime_error
    // "slab allocation already suspended" when suspended, or
    // "VirtualAlloc failed: ..." when the system refuses.
    void Suspend();
    // Throws std::runtime_error "slab allocation is not suspended" when not
    // suspended. The contents are undefined afterwards.
    void Resume();
    // Brings the whole slab into memory now, for an owner about to fill it:
    // one system call instead of a page fault per page. Best effort: where
    // the system cannot, the pages come with the first touches.
    void Populate();

private:
    void ReleaseAllocation();

    uint8_t* mAllocation = nullptr;
    uint64_t mSize = 0;
    bool mSuspended = false;
};

// Shared by std::shared_ptr between the arenas that use it; callable from any
// thread. Kept slabs (at most `maxKeptSlabs`; a slab returned beyond that is
// released) are never given back to the system before the manager is
// destroyed. With `discardReturned` false a kept slab keeps its contents and
// its memory stays in use: for owners that write a slab before reading it
// and would otherwise pay for the system bringing discarded pages back.
class Slab::Manager {
public:
    explicit Manager(uint64_t slabSize, uint64_t maxKeptSlabs = UINT64_MAX, bool discardReturned = true);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    ~Manager();

    [[nodiscard]] uint64_t SlabSize() const { return mSlabSize; }

    // The most recently returned slab, else a new one (whose failure
    // propagates).
    [[nodiscard]] Slab Allocate();
    // Takes a slab of SlabSize() bytes back (asserted) and, unless the
    // manager keeps contents, discards them; a failure to discard propagates
    // and the slab is released.
    void Return(Slab slab);

    [[nodiscard]] uint64_t KeptSlabCount() const;

private:
    const uint64_t mSlabSize;
    const uint64_t mMaxKeptSlabs;
    const bool mDiscardReturned;
    mutable std::mutex mMutex;  // guards mFreeSlabs; a leaf lock
    std::vector<Slab> mFreeSlabs;
};

} // namespace Varnel::Graph
