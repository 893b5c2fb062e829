#pragma once

// Figures of the whole benchmark process that several benchmarks print beside their timings.

#include <sys/resource.h>

namespace bench
{
// User plus system CPU time of every thread of the process so far.
inline double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The process's peak resident set so far, in megabytes (getrusage counts kilobytes on Linux).
inline double peakResidentMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}
} // namespace bench
