// The floors of a call through ecrlinkd that each platform measures in its own words: one
// durable 4 KiB overwrite of a file, a 200-byte line to another process and back, and the
// process's CPU time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace service_floor {

using Clock = std::chrono::steady_clock;

inline double Micros(Clock::time_point from) {
    return std::chrono::duration<double, std::micro>(Clock::now() - from).count();
}

// User and system CPU seconds of this process so far.
double CpuSeconds();

// `count` overwrites of a 4 KiB block of a file in `dir`, each made durable (fdatasync,
// FlushFileBuffers), after `warmUp` unmeasured ones: each one's µs in `us`.
bool DurableWrites(const std::string& dir, int count, int warmUp, std::vector<double>& us);

// `count` round trips of a 200-byte line to a child process over a pipe and back, after
// `warmUp` unmeasured ones. `self` is this program, for a platform that starts its child
// as `self pipe-echo`.
bool PipeRoundTrips(const char* self, int count, int warmUp, std::vector<double>& us);

// The child's side: each line read from standard input written back, until it ends.
int PipeEcho();

}  // namespace service_floor
