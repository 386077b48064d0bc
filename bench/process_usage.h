#pragma once

// What a benchmark reads of its own process: CPU time, page faults and
// resident memory.

namespace Varnel::Bench {

// CPU time of all threads of the process so far: on a loaded machine the rate
// per CPU second says more than wall time.
double ProcessCpuSeconds();

// Minor page faults of all threads of the process so far: each one is a page
// of memory touched for the first time since it was mapped.
double MinorPageFaults();

// Resident memory of the process in bytes (0 when /proc cannot be read).
double ResidentBytes();

} // namespace Varnel::Bench
