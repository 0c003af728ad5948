// Clocks for the exchange benchmarks: the process's CPU time, on each platform.
#pragma once

struct CpuTimes {
    double User;    // seconds
    double System;  // seconds, in the kernel on the process's behalf
};

// CPU time of this process so far.
CpuTimes ProcessCpu();
