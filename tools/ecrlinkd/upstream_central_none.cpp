// A build without libpq (the Windows builds): no central database.
#include "upstream_central.h"

namespace ecrlinkd {

const int CentralVersion = 0;

std::optional<std::string> CentralUnavailable() {
    return std::string("this build of ecrlinkd has no PostgreSQL client library (libpq), so it cannot ship to a "
                       "central database; run a build made with libpq");
}

std::unique_ptr<Central> Central::Connect(const std::string&, const std::string&, std::string& error) {
    error = *CentralUnavailable();
    return nullptr;
}

}  // namespace ecrlinkd
