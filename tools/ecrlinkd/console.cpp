/*
 * Serves the console's page and its files from memory. A table ties each request path to a
 * built-in file and a content type; the route handler looks the path up, sets the headers and
 * answers with the bytes, or with a 304 when the client already holds them. The gate asks the same
 * table which paths are the console's, and lets a GET of one through without the token, so a new
 * row also opens its path.
 */
#include "console.h"

#include <httplib.h>

#include <string_view>
#include <vector>

#include "console_files.h"
#include "gate.h"

namespace ecrlinkd {
namespace {

// No inline script or style, nothing from elsewhere, no framing: a device's or a user's
// text that slipped into the page as markup could still not run.
constexpr const char* ContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct Asset {
    const char* Path;
    std::string_view File;
    const char* Type;
};

constexpr Asset Assets[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/console/console.css", "console.css", "text/css; charset=utf-8"},
    {"/console/console.js", "console.js", "text/javascript; charset=utf-8"},
    {"/console/core.js", "core.js", "text/javascript; charset=utf-8"},
    {"/console/registers.js", "registers.js", "text/javascript; charset=utf-8"},
    {"/console/calls.js", "calls.js", "text/javascript; charset=utf-8"},
    {"/console/journal.js", "journal.js", "text/javascript; charset=utf-8"},
    {"/console/actions.js", "actions.js", "text/javascript; charset=utf-8"},
    {"/console/forms.js", "forms.js", "text/javascript; charset=utf-8"},
    {"/console/icon.svg", "icon.svg", "image/svg+xml"},
};

const Asset* AssetAt(const std::string& path) {
    for (const Asset& a : Assets) {
        if (path == a.Path) return &a;
    }
    return nullptr;
}

std::string_view BytesOf(std::string_view file) {
    for (const console_files::File& f : console_files::Files) {
        if (f.Name == file) return f.Bytes;
    }
    return {};
}

// The files are built in: each one's tag is hashed once, at the first request.
const std::string& TagOf(const Asset& asset) {
    static const auto tags = [] {
        std::vector<std::string> all;
        for (const Asset& a : Assets) all.push_back(EntityTag(BytesOf(a.File)));
        return all;
    }();
    // The index is the element's distance from the start of the table, so the argument has to be a
    // reference into Assets, not a copy: the third row gives 2.
    return tags[static_cast<std::size_t>(&asset - Assets)];
}

}  // namespace

bool IsConsolePath(const std::string& path) { return AssetAt(path) != nullptr; }

void AddConsoleRoutes(httplib::Server& server) {
    // The pattern lets through lower-case names only, and a new file has to fit it as well as the
    // table. One that fits but has no row gets a 404.
    server.Get(R"(/|/console/[a-z]+\.(css|js|svg))", [](const httplib::Request& req, httplib::Response& res) {
        const Asset* asset = AssetAt(req.path);
        if (asset == nullptr) {
            res.status = 404;
            return;
        }
        const std::string_view bytes = BytesOf(asset->File);
        // Set before the tag is compared, so a 304 carries them too.
        res.set_header("Content-Security-Policy", ContentSecurityPolicy);
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("Cache-Control", "no-cache");
        if (NotModified(req, res, TagOf(*asset), bytes.size())) return;
        res.set_content(bytes.data(), bytes.size(), asset->Type);
    });
}

}  // namespace ecrlinkd
