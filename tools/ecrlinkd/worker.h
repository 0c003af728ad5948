// The worker: one process per register, started by the parent with the port and the
// rate. It opens the port (and keeps trying while it cannot), primes the register with
// one harmless read, then runs one call a line from stdin and answers on stdout.
#pragma once

#include <cstdint>
#include <string>

namespace ecrlinkd {

int RunWorker(const std::string& port, std::int32_t baud);

}  // namespace ecrlinkd
