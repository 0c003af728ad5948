// The worker: one process per register, started by the parent with the port and the
// rate. It opens the port (and keeps trying while it cannot), primes the register with
// one harmless read, then runs one call a line from stdin and answers on stdout.
#pragma once

#include <cstdint>
#include <string>

namespace ecrlinkd {

// `registerId` names it in the log lines.
int RunWorker(const std::string& port, std::int32_t baud, const std::string& registerId);

}  // namespace ecrlinkd
