// The central database's URL as logs and /v1/service show it.
#pragma once

#include <string>

namespace ecrlinkd {

// The URL with a password in it (user:PASSWORD@ of a URI, password=... of a connection
// string or of a URI's query) replaced by ***; anything else as it is.
std::string MaskedUrl(const std::string& url);

}  // namespace ecrlinkd
