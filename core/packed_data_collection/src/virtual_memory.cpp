/*
 * Maps the address-space calls onto mmap, mprotect, madvise and munmap. A range either starts
 * inaccessible through Reserve and is opened piece by piece with Commit, or is usable at once
 * through ReserveAndCommit; Release unmaps both kinds. Failures come back as null or false, never
 * as exceptions.
 */
#include "virtual_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace Varnel::Graph::VirtualMemory {

uint64_t SystemPageSize()
{
    static const uint64_t pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return pageSize;
}

void* Reserve(uint64_t size)
{
    void* address =
        mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // MAP_FAILED is not a null pointer, so it is translated for callers that test for null.
    return address == MAP_FAILED ? nullptr : address;
}

bool Commit(void* address, uint64_t size)
{
    return mprotect(address, size, PROT_READ | PROT_WRITE) == 0;
}

bool Decommit(void* address, uint64_t size)
{
    const bool released = madvise(address, size, MADV_DONTNEED) == 0;
    // Runs even when madvise failed, so the range still becomes inaccessible.
    const bool protectedAgain = mprotect(address, size, PROT_NONE) == 0;
    return released && protectedAgain;
}

void* ReserveAndCommit(uint64_t size)
{
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return address == MAP_FAILED ? nullptr : address;
}

bool Discard(void* address, uint64_t size)
{
    // MADV_FREE keeps the pages mapped and lets the kernel reclaim them lazily.
    return madvise(address, size, MADV_FREE) == 0;
}

bool ReturnPages(void* address, uint64_t size)
{
    return madvise(address, size, MADV_DONTNEED) == 0;
}

bool Populate(void* address, uint64_t size)
{
#ifdef MADV_POPULATE_WRITE
    // Huge pages where the system has them: far fewer pages to bring in.
    (void)madvise(address, size, MADV_HUGEPAGE);
    // Can fail at run time too, where the headers know this advice but the running kernel does
    // not.
    return madvise(address, size, MADV_POPULATE_WRITE) == 0;
#else
    (void)address;
    (void)size;
    return false;
#endif
}

bool Release(void* address, uint64_t size)
{
    return munmap(address, size) == 0;
}

} // namespace Varnel::Graph::VirtualMemory
