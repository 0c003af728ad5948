// The HTTP edge: the server (plain or TLS), its limits, and the gate every request
// passes before any route reads it: origin, host, content type, token, headers, body.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "problems.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace ecrlinkd {

inline constexpr std::size_t MaxBody = 64 * 1024;
inline constexpr int MaxJsonDepth = 32;
inline constexpr int MaxEventStreams = 32;
inline constexpr int MaxConnections = 512;  // each has a thread of its own

struct GateConfig {
    std::string Host;                    // the listen address
    std::vector<std::string> Origins;    // --allow-origin
    std::vector<std::string> HostNames;  // --allow-host
    std::optional<std::string> Token;
    std::string TlsCert, TlsKey;  // both or neither
};

// Whether the address is loopback: 127.0.0.0/8, ::1 (also as ::ffff:127.x.y.z) or the
// name localhost. Parsed as an address, so "127.evil.com" is not.
bool IsLoopback(const std::string& host);

// Whether two texts are equal, in a time that depends on the expected text's length only.
bool SameText(const std::string& a, const std::string& expected);

// Whether this build can serve HTTPS.
bool HasTls();

// A JSON text nested deeper than `limit` (arrays and objects), found without parsing it.
bool NestedDeeperThan(const std::string& text, int limit);

class Http {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit Http(const GateConfig& config);
    ~Http();

    // GET routes; POST routes read their body (at most MaxBody, however sent; none
    // without a Content-Length or a chunked body) first. A route is a pattern such as
    // /v1/registers/{id}/calls/{name}: each {part} is one path segment, in req.matches
    // from 1 on. A path a route serves answers another method with 405 and the methods
    // it has.
    void Get(const std::string& route, Handler handler);
    void Post(const std::string& route, Handler handler);
    httplib::Server& Server() { return *server_; }

    // Told of every answer as it goes out, the gate's refusals included: the pattern of
    // the route whose path it was (a console file's path; "unmatched" for none) and the
    // status. Set before Listen.
    using AnswerObserver = std::function<void(const std::string& route, int status)>;
    void OnAnswer(AnswerObserver observer) { observer_ = std::move(observer); }
    std::string RouteOf(const std::string& path) const;

    // The port bound (the one given, or a free one for 0), or -1.
    int Bind(const std::string& host, int port);
    void Listen();
    void Stop();
    const char* Scheme() const;

    // An event stream's place: empty when MaxEventStreams are open (the answer is then written).
    std::shared_ptr<void> EventStreamSlot(httplib::Response& res);

private:
    struct Refusal {
        Problem Kind;
        std::string Error;
    };
    struct Methods {
        bool Get = false, Post = false;
        bool Any() const { return Get || Post; }
    };
    // The gate's rules in the order they are applied; each names what it refuses.
    std::optional<Refusal> FormRule(const httplib::Request& req) const;
    std::optional<Refusal> HostRule(const httplib::Request& req) const;
    std::optional<Refusal> OriginRule(const httplib::Request& req) const;
    std::optional<Refusal> BodyRule(const httplib::Request& req) const;
    std::optional<Refusal> TokenRule(const httplib::Request& req) const;
    void AnswerPreflight(const httplib::Request& req, httplib::Response& res) const;
    void AnswerOptions(const httplib::Request& req, httplib::Response& res) const;
    Methods Served(const std::string& path) const;
    // What every answer carries, whoever wrote it: Date, Vary, the cache rule, Retry-After.
    void Finish(const httplib::Request& req, httplib::Response& res) const;
    bool Passes(const httplib::Request& req, httplib::Response& res);
    bool HostAllowed(const std::string& host) const;
    bool OriginAllowed(const std::string& origin) const;

    struct Route {
        std::string Pattern;
        Methods Served;
    };
    // Records the route with its method; returns its regular expression, for the server.
    std::string Added(const std::string& route, Methods methods);

    GateConfig config_;
    int port_ = 0;
    std::vector<Route> routes_;  // written before Listen, then only read
    AnswerObserver observer_;
    std::unique_ptr<httplib::Server> server_;
    std::atomic<int> streams_{0};
};

// A JSON answer, as text (messages may quote what the client sent, which need not be UTF-8).
std::string JsonText(const nlohmann::json& body);
void Reply(httplib::Response& res, int status, const nlohmann::json& body);

// A problem's members: type (/problems/<name>), title, status, detail, and `error` with
// the same text as detail, for callers that read the older {"error": ...}.
nlohmann::json ProblemMembers(Problem kind, const std::string& detail);
// A failure as application/problem+json, with the call, parameter, batch or register it
// concerns as `extensions`. The status is the kind's.
void Fail(httplib::Response& res, Problem kind, const std::string& detail,
          const nlohmann::json& extensions = nlohmann::json::object());
// A failure of no kind of its own: type about:blank, the status's reason as title.
void Fail(httplib::Response& res, int status, const std::string& error);

// Retry-After in seconds (at least 1). A 503 without one gets DefaultRetryAfter.
inline constexpr int DefaultRetryAfter = 10;
void SetRetryAfter(httplib::Response& res, double seconds);

// A strong entity tag of the bytes: a 64-bit FNV-1a hash, quoted.
std::string EntityTag(std::string_view bytes);
// Sets ETag; true (with 304 written) when If-None-Match names the tag. `length` is the
// length of the content a 200 would carry, which a 304 states.
bool NotModified(const httplib::Request& req, httplib::Response& res, const std::string& tag, std::size_t length);

// IMF-fixdate, as the Date header writes a time: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point time);

}  // namespace ecrlinkd
