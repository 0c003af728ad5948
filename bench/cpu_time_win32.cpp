#include <windows.h>

#include "bench/cpu_time.h"

// Under Wine these count in steps of 10 ms; the benchmark's runner reads exact figures
// from outside (the --handshake of exchange_bench).
CpuTimes ProcessCpu() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {0, 0};
    const auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
    };
    return {seconds(user), seconds(kernel)};
}
