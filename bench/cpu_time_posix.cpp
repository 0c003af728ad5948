/*
 * Adds getrusage's whole seconds and microseconds into one double: 2 s and 500000 µs give 2.5.
 */
#include <sys/resource.h>

#include "bench/cpu_time.h"

CpuTimes ProcessCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}
