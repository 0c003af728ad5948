/*
 * Walks both texts together, dropping equal characters; at a {part} it calls itself on the
 * remainders for each possible segment end, longest first.
 */
#include "route_match.h"

#include <algorithm>

namespace ecrlinkd {

bool RouteMatches(std::string_view route, std::string_view path) {
    while (!route.empty()) {
        // A '{' with no '}' after it is compared as a plain character.
        const std::size_t close = route.front() == '{' ? route.find('}') : std::string_view::npos;
        if (close == std::string_view::npos) {
            if (path.empty() || path.front() != route.front()) return false;
            route.remove_prefix(1);
            path.remove_prefix(1);
            continue;
        }
        // The segment may end wherever the rest of the route then matches.
        route.remove_prefix(close + 1);
        const std::size_t segment = std::min(path.find('/'), path.size());
        // An empty segment gives 0 here, so the loop is skipped and the match fails.
        for (std::size_t taken = segment; taken >= 1; --taken) {
            if (RouteMatches(route, path.substr(taken))) return true;
        }
        return false;
    }
    return path.empty();
}

}  // namespace ecrlinkd
