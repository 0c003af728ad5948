#pragma once
// The console: a page served at / with its style and script, built into the program.

#include <string>

namespace httplib {
class Server;
}

namespace ecrlinkd {

// The page and its files; they hold no secret and are served without the token, since
// the page is what asks for it.
bool IsConsolePath(const std::string& path);
void AddConsoleRoutes(httplib::Server& server);

}  // namespace ecrlinkd
