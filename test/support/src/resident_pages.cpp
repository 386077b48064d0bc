/*
 * Counts how many pages of a memory range are in physical memory, by asking the kernel with
 * mincore; a failed query is reported as a test failure and counts as 0.
 */
#include "test_support/resident_pages.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace Varnel::Testing {

uint64_t ResidentPages(const void* begin, uint64_t size)
{
    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // One byte per page, rounded up: with pages of 4096 bytes, a size of 4097 needs 2 entries.
    std::vector<unsigned char> resident((size + page - 1) / page);
    if (mincore(const_cast<void*>(begin), size, resident.data()) != 0) {
        ADD_FAILURE() << "mincore failed: " << std::strerror(errno);
        return 0;
    }
    uint64_t count = 0;
    for (const unsigned char flags : resident) {
        // The lowest bit says whether the page is resident; the other bits carry no defined
        // meaning.
        count += flags & 1;
    }
    return count;
}

} // namespace Varnel::Testing
