// The HTTP edge: the server (plain or TLS), its limits, and the gate every request
// passes before any route reads it: origin, host, content type, token, headers, body.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

    // GET routes; POST routes read their body (at most MaxBody, however sent) first. A
    // route is a pattern such as /v1/registers/{id}/calls/{name}: each {part} is one path
    // segment, in req.matches from 1 on.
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
        int Status;
        std::string Error;
    };
    // The gate's rules in the order they are applied; each names what it refuses.
    std::optional<Refusal> FormRule(const httplib::Request& req) const;
    std::optional<Refusal> HostRule(const httplib::Request& req) const;
    std::optional<Refusal> OriginRule(const httplib::Request& req) const;
    std::optional<Refusal> BodyRule(const httplib::Request& req) const;
    std::optional<Refusal> TokenRule(const httplib::Request& req) const;
    void AnswerPreflight(const httplib::Request& req, httplib::Response& res) const;
    bool Passes(const httplib::Request& req, httplib::Response& res);
    bool HostAllowed(const std::string& host) const;
    bool OriginAllowed(const std::string& origin) const;

    struct Route {
        std::string Pattern;
        std::regex Path;
    };
    std::string Added(const std::string& route);  // records the route; its regular expression

    GateConfig config_;
    int port_ = 0;
    std::vector<Route> routes_;
    AnswerObserver observer_;
    std::unique_ptr<httplib::Server> server_;
    std::atomic<int> streams_{0};
};

// A JSON answer, and a failure as {"error": ...}.
void Reply(httplib::Response& res, int status, const nlohmann::json& body);
void Fail(httplib::Response& res, int status, const std::string& error);

}  // namespace ecrlinkd
