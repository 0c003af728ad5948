// Whether a request's path is one of the service's routes, such as
// "/v1/registers/{id}/calls/{name}": each {part} stands for one segment of at least one
// character and no '/', the rest is compared as written. Asked for every request (its
// methods and the metrics' route), so it is a plain walk over both texts.
#pragma once

#include <string_view>

namespace ecrlinkd {

bool RouteMatches(std::string_view route, std::string_view path);

}  // namespace ecrlinkd
