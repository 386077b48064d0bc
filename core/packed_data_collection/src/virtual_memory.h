#pragma once

// The one place that talks to the system about address space. Reserved ranges
// are inaccessible until committed; committing gives read/write access.
// Every call may run on any thread.

#include <cstdint>

namespace Varnel::Graph::VirtualMemory {

// The system page size, read once.
[[nodiscard]] uint64_t SystemPageSize();

// Reserves `size` bytes of address space without committing memory; null on
// failure (errno says why).
[[nodiscard]] void* Reserve(uint64_t size);

// Gives read/write access to [address, address + size), which lies in a
// reservation. False on failure.
[[nodiscard]] bool Commit(void* address, uint64_t size);

// Gives the memory of a committed range back to the system and makes the range
// inaccessible again; the address range stays reserved. False on failure.
bool Decommit(void* address, uint64_t size);

// Reserves and commits `size` bytes in one step; null on failure.
[[nodiscard]] void* ReserveAndCommit(uint64_t size);

// Lets the system discard the contents of a committed range while it stays
// committed and accessible. False on failure.
[[nodiscard]] bool Discard(void* address, uint64_t size);

// Gives the memory of the whole pages of a committed range back to the
// system at once; the range stays committed and reads as zeros. False on
// failure.
bool ReturnPages(void* address, uint64_t size);

// Brings the pages of a committed range into memory at once, one call rather
// than a fault per page. False when the system cannot (the pages then come
// with the first touches, as without the call).
bool Populate(void* address, uint64_t size);

// Releases a whole reservation made by Reserve or ReserveAndCommit.
[[nodiscard]] bool Release(void* address, uint64_t size);

} // namespace Varnel::Graph::VirtualMemory
