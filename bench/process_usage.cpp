/*
 * Reads the process's own usage from the CPU clock, getrusage and /proc. The first two are running
 * totals, so a caller subtracts two readings.
 */
#include "process_usage.h"

#include <sys/resource.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

namespace Varnel::Bench {

double ProcessCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double MinorPageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
}

double ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // atof skips the blanks and stops at the unit: "VmRSS: 2048 kB" gives 2048 * 1024 =
            // 2,097,152.
            return std::atof(line.c_str() + 6) * 1024.0;
        }
    }
    return 0.0;
}

} // namespace Varnel::Bench
