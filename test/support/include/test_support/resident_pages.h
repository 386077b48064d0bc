#pragma once

#include <cstdint>

namespace Varnel::Testing {

// How many of the system pages of [begin, begin + size) are in memory now
// (mincore), `begin` on a page boundary. A failed query fails the test and
// counts none.
uint64_t ResidentPages(const void* begin, uint64_t size);

} // namespace Varnel::Testing
