#include "upstream_url.h"

#include <regex>

namespace ecrlinkd {

std::string MaskedUrl(const std::string& url) {
    // user:PASSWORD@, up to the last @ before the path: a password with an @ of its own is
    // masked whole.
    static const std::regex userInfo(R"(^([A-Za-z][A-Za-z0-9+.-]*://[^:/?#@]*:)[^/?#]*@)");
    // password=VALUE, VALUE quoted ('...' with \' inside) or up to a space or &.
    static const std::regex keyword(R"((password\s*=\s*)('(?:[^'\\]|\\.)*'?|[^&\s]*))", std::regex::icase);
    return std::regex_replace(std::regex_replace(url, userInfo, "$1***@"), keyword, "$1***");
}

}  // namespace ecrlinkd
