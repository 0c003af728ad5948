#include "gate.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "console.h"
#include "platform.h"
#include "route_match.h"

namespace ecrlinkd {
namespace {

using httplib::Request;
using httplib::Response;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string Unbracketed(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool IsIpv4(const std::string& text, unsigned char out[4]) { return inet_pton(AF_INET, text.c_str(), out) == 1; }
bool IsIpv6(const std::string& text, unsigned char out[16]) { return inet_pton(AF_INET6, text.c_str(), out) == 1; }

// An address as the Host header writes it: IPv6 in brackets.
std::string AsHostName(const std::string& address) {
    unsigned char v6[16];
    return IsIpv6(address, v6) ? "[" + Lower(address) + "]" : Lower(address);
}

bool IsWildcard(const std::string& address) {
    unsigned char v4[4], v6[16];
    if (IsIpv4(address, v4)) return std::all_of(v4, v4 + 4, [](unsigned char b) { return b == 0; });
    if (IsIpv6(address, v6)) return std::all_of(v6, v6 + 16, [](unsigned char b) { return b == 0; });
    return address.empty();
}

bool IsIpLiteral(const std::string& hostName) {
    unsigned char v4[4], v6[16];
    if (hostName.size() > 2 && hostName.front() == '[' && hostName.back() == ']') return IsIpv6(Unbracketed(hostName), v6);
    return IsIpv4(hostName, v4);
}

constexpr const char* ProblemJson = "application/problem+json";

// The answer to a refused request, after which the connection is closed: whatever the
// client sent after the head (a body nobody read) is never taken for a request of its own.
void Refuse(const Request& req, Response& res, Problem kind, const std::string& error) {
    const_cast<Request&>(req).ranges.clear();
    res.status = TypeOf(kind).Status;
    res.set_header("Connection", "close");
    auto body = std::make_shared<std::string>(JsonText(ProblemMembers(kind, error)));
    res.set_content_provider(body->size(), ProblemJson,
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 sink.write(body->data() + offset, length);
                                 return false;  // ends the connection once written
                             });
}

// One thread per connection, so that no number of slow or waiting connections below the
// cap keeps a health check or a call from being read. Past the cap a connection waits
// for a thread, as in the library's own pool.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> task) override {
        std::lock_guard<std::mutex> g(lock_);
        if (running_ >= MaxConnections) {
            waiting_.push_back(std::move(task));
            return;
        }
        ++running_;
        std::thread([this, task = std::move(task)]() mutable { Run(std::move(task)); }).detach();
    }

    void shutdown() override {
        std::unique_lock<std::mutex> g(lock_);
        idle_.wait(g, [this] { return running_ == 0; });
    }

private:
    void Run(std::function<void()> task) {
        for (;;) {
            task();
            std::lock_guard<std::mutex> g(lock_);
            if (waiting_.empty()) {
                --running_;
                idle_.notify_all();
                return;
            }
            task = std::move(waiting_.front());
            waiting_.pop_front();
        }
    }

    std::mutex lock_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> waiting_;
    int running_ = 0;
};

// The header the library's head reader leaves when a head is over its limits.
constexpr const char* HeadOverLimit = ":over-limit";

// The methods HTTP defines; any other is answered 501. The service serves four of them.
bool KnownMethod(const std::string& method) {
    static const char* const known[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
    return std::any_of(std::begin(known), std::end(known), [&](const char* m) { return method == m; });
}

std::string AllowOf(bool get, bool post) {
    return std::string(get ? "GET, HEAD, " : "") + (post ? "POST, " : "") + "OPTIONS";
}

bool ServedMethod(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "POST" || method == "OPTIONS";
}

// A request line the library would not parse for its method alone: METHOD TARGET VERSION
// with a method token HTTP does not define.
bool UnknownMethodLine(const Request& req) {
    const bool token = !req.method.empty() && std::all_of(req.method.begin(), req.method.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
    return token && !KnownMethod(req.method) && !req.target.empty() && (req.version == "HTTP/1.1" || req.version == "HTTP/1.0");
}

// The entity tags of an If-None-Match value, compared weakly (W/ aside), or "*".
bool NamesTag(const std::string& list, const std::string& tag) {
    const auto bare = [](std::string t) { return t.rfind("W/", 0) == 0 ? t.substr(2) : t; };
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string one = Trimmed(list.substr(start, comma - start));
        if (one == "*" || (!one.empty() && bare(one) == bare(tag))) return true;
        start = comma + 1;
    }
    return false;
}

std::unique_ptr<httplib::Server> NewServer(const GateConfig& config) {
    if (config.TlsCert.empty()) return std::make_unique<httplib::Server>();
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    auto server = std::make_unique<httplib::SSLServer>(config.TlsCert.c_str(), config.TlsKey.c_str());
    if (!server->is_valid())
        throw std::runtime_error("the TLS certificate " + config.TlsCert + " or key " + config.TlsKey +
                                 " cannot be used (PEM files, the key matching the certificate)");
    return server;
#else
    throw std::runtime_error("this build has no TLS");
#endif
}

}  // namespace

bool SameText(const std::string& a, const std::string& b) {
    // Constant time in the length of the expected text: no early exit on the first difference.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < b.size(); ++i) diff |= static_cast<unsigned char>(i < a.size() ? a[i] : 0) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

std::string JsonText(const nlohmann::json& body) {
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Reply(Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(JsonText(body), "application/json");
}

nlohmann::json ProblemMembers(Problem kind, const std::string& detail) {
    const ProblemType& type = TypeOf(kind);
    return {{"type", std::string("/problems/") + type.Name}, {"title", type.Title}, {"status", type.Status},
            {"detail", detail}, {"error", detail}};
}

void Fail(Response& res, Problem kind, const std::string& detail, const nlohmann::json& extensions) {
    nlohmann::json body = ProblemMembers(kind, detail);
    for (const auto& [name, value] : extensions.items()) body[name] = value;
    res.status = TypeOf(kind).Status;
    res.set_content(JsonText(body), ProblemJson);
}

void Fail(Response& res, int status, const std::string& error) {
    const nlohmann::json body = {{"type", "about:blank"}, {"title", httplib::detail::status_message(status)},
                                 {"status", status}, {"detail", error}, {"error", error}};
    res.status = status;
    res.set_content(JsonText(body), ProblemJson);
}

void SetRetryAfter(Response& res, double seconds) {
    const long whole = std::isfinite(seconds) ? static_cast<long>(std::ceil(std::clamp(seconds, 1.0, 86400.0))) : DefaultRetryAfter;
    res.set_header("Retry-After", std::to_string(whole));
}

std::string EntityTag(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char tag[24];
    std::snprintf(tag, sizeof tag, "\"%016llx\"", static_cast<unsigned long long>(hash));
    return tag;
}

bool NotModified(const Request& req, Response& res, const std::string& tag, std::size_t length) {
    res.set_header("ETag", tag);
    bool named = false;
    for (std::size_t i = 0; i < req.get_header_value_count("If-None-Match"); ++i)
        named = named || NamesTag(req.get_header_value("If-None-Match", i), tag);
    if (!named) return false;
    const_cast<Request&>(req).ranges.clear();
    res.status = 304;
    // A 304 has no content; its Content-Length, if any, must be the 200's.
    res.set_header("Content-Length", std::to_string(length));
    return true;
}

std::string HttpDate(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto second = floor<seconds>(time);
    const sys_days day = floor<days>(second);
    const year_month_day date{day};
    const hh_mm_ss clock{second - day};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", weekdays[weekday{day}.c_encoding()],
                  static_cast<unsigned>(date.day()), months[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return text;
}

bool IsLoopback(const std::string& host) {
    if (Lower(host) == "localhost") return true;
    unsigned char v4[4], v6[16];
    const std::string address = Unbracketed(host);
    if (IsIpv4(address, v4)) return v4[0] == 127;
    if (!IsIpv6(address, v6)) return false;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(v6, v6 + 16, one) || (std::equal(v6, v6 + 12, mapped) && v6[12] == 127);
}

bool HasTls() {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    return true;
#else
    return false;
#endif
}

bool NestedDeeperThan(const std::string& text, int limit) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

constexpr time_t KeepAliveSeconds = 60;

Http::Http(const GateConfig& config) : config_(config), server_(NewServer(config)) {
    httplib::Server& s = *server_;
    s.new_task_queue = [] { return new ThreadPerConnection; };
    s.set_keep_alive_max_count(100000);
    // A client that calls every few seconds keeps its connection (the library's default is
    // 5 s); an idle one is closed after a minute, and at once when the service stops.
    s.set_keep_alive_timeout(KeepAliveSeconds);
    // A small answer leaves at once instead of waiting for the client's delayed ACK.
    s.set_tcp_nodelay(true);
    s.set_payload_max_length(MaxBody);
    s.set_pre_routing_handler([this](const Request& req, Response& res) {
        return Passes(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
    });
    s.set_error_handler([](const Request& req, Response& res) {
        if (!res.body.empty() || res.has_header("Connection")) return;  // a refusal written already
        // The library stopped reading the head: what follows on the connection is no request.
        if (req.has_header(HeadOverLimit))
            return Refuse(req, res, Problem::HeadersTooLarge,
                          "request headers: at most " + std::to_string(CPPHTTPLIB_HEADER_MAX_COUNT) + " and " +
                              std::to_string(CPPHTTPLIB_HEADER_MAX_TOTAL) + " bytes");
        if (res.status == 400 && UnknownMethodLine(req))
            return Refuse(req, res, Problem::MethodNotImplemented, "method " + req.method + " is not known to the service");
        if (res.status == 400) return Refuse(req, res, Problem::MalformedRequest, "the request's head could not be read");
        if (res.status == 413) return Fail(res, Problem::BodyTooLarge, "request body over " + std::to_string(MaxBody) + " bytes");
        if (res.status == 404) return Fail(res, Problem::NotFound, "no such resource: " + req.method + " " + req.path);
        Fail(res, res.status, "HTTP status " + std::to_string(res.status));
    });
    // After the error handler: what goes out is final here, and its status is counted.
    s.set_post_routing_handler([this](const Request& req, Response& res) {
        Finish(req, res);
        if (observer_) observer_(RouteOf(req.path), res.status);
    });
    s.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
        std::string why = "internal error";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            why += std::string(": ") + e.what();
        } catch (...) {
        }
        Fail(res, Problem::InternalError, why);
    });
}

Http::~Http() = default;

namespace {

// The route's regular expression: each {part} one segment, the rest as written.
std::string PathExpression(const std::string& route) {
    std::string out;
    for (std::size_t i = 0; i < route.size(); ++i) {
        const std::size_t close = route[i] == '{' ? route.find('}', i) : std::string::npos;
        if (close != std::string::npos) {
            out += "([^/]+)";
            i = close;
        } else {
            if (std::string_view(".^$|()[]*+?\\{}").find(route[i]) != std::string_view::npos) out += '\\';
            out += route[i];
        }
    }
    return out;
}

}  // namespace

std::string Http::RouteOf(const std::string& path) const {
    for (const Route& r : routes_) {
        if (RouteMatches(r.Pattern, path)) return r.Pattern;
    }
    // The console's files are few and fixed: each is a route of its own.
    return IsConsolePath(path) ? path : "unmatched";
}

std::string Http::Added(const std::string& route, Methods methods) {
    std::string expression = PathExpression(route);
    routes_.push_back({route, methods});
    return expression;
}

void Http::Get(const std::string& route, Handler handler) {
    server_->Get(Added(route, Methods{true, false}), std::move(handler));
}

void Http::Post(const std::string& route, Handler handler) {
    // The body is read here with the cap counted as it comes: the library's own cap
    // covers a Content-Length only, not a chunked body.
    server_->Post(Added(route, Methods{false, true}), [handler = std::move(handler)](const Request& req, Response& res,
                                                               const httplib::ContentReader& read) {
        std::string body;
        bool over = false;
        // A request with neither has no body: what follows on the connection is the next request.
        const bool sent = req.has_header("Content-Length") || httplib::detail::is_chunked_transfer_encoding(req.headers);
        const bool whole = !sent || read([&](const char* data, std::size_t length) {
            if (body.size() + length > MaxBody) return !(over = true);
            body.append(data, length);
            return true;
        });
        if (over || res.status == 413)
            return Refuse(req, res, Problem::BodyTooLarge, "request body over " + std::to_string(MaxBody) + " bytes");
        if (res.status == 415)
            return Refuse(req, res, Problem::UnsupportedMediaType, "a compressed body (Content-Encoding) is not taken");
        if (!whole) return Refuse(req, res, Problem::MalformedRequest, "the request body could not be read");
        // Checked before any parser walks it: a deep nesting costs the parser's stack.
        if (NestedDeeperThan(body, MaxJsonDepth))
            return Fail(res, Problem::InvalidBody, "the body is nested deeper than " + std::to_string(MaxJsonDepth) + " levels");
        const_cast<Request&>(req).body = std::move(body);
        handler(req, res);
    });
}

int Http::Bind(const std::string& host, int port) {
    // One instance per address: the socket is bound for this process alone.
    server_->set_socket_options([](socket_t s) { ListenAlone(static_cast<std::uintptr_t>(s)); });
    port_ = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
    return port_;
}

void Http::Listen() { server_->listen_after_bind(); }

void Http::Stop() { server_->stop(); }

const char* Http::Scheme() const { return config_.TlsCert.empty() ? "http" : "https"; }

std::shared_ptr<void> Http::EventStreamSlot(Response& res) {
    if (++streams_ > MaxEventStreams) {
        --streams_;
        SetRetryAfter(res, 10);
        Fail(res, Problem::TooManyEventStreams, "events: " + std::to_string(MaxEventStreams) + " event streams are open; try again later");
        return nullptr;
    }
    return std::shared_ptr<void>(this, [this](void*) { --streams_; });
}

// "name", "name:port", "[v6]", "[v6]:port": the service's port (the scheme's default
// when none is given) and a name that names the service.
bool Http::HostAllowed(const std::string& value) const {
    if (value.empty()) return false;
    std::string name = value, port;
    const std::size_t close = value.rfind(']');
    const std::size_t colon = value.rfind(':');
    if (colon != std::string::npos && (value.front() != '[' || (close != std::string::npos && colon > close))) {
        name = value.substr(0, colon);
        port = value.substr(colon + 1);
    }
    int given = config_.TlsCert.empty() ? 80 : 443;
    if (!port.empty()) {
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), given);
        if (error != std::errc() || end != port.data() + port.size()) return false;
    }
    if (given != port_) return false;
    name = Lower(name);
    if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
    if (std::any_of(config_.HostNames.begin(), config_.HostNames.end(), [&](const std::string& n) { return Lower(n) == name; }))
        return true;
    // On every address of the machine, any address names it: an address, unlike a name,
    // cannot be pointed elsewhere by DNS.
    if (IsWildcard(config_.Host)) return IsIpLiteral(name);
    return name == AsHostName(config_.Host);
}

// The origins given, and the service's own (the console's page): SCHEME://HOST[:PORT].
bool Http::OriginAllowed(const std::string& origin) const {
    if (std::find(config_.Origins.begin(), config_.Origins.end(), origin) != config_.Origins.end()) return true;
    const std::string prefix = std::string(Scheme()) + "://";
    if (Lower(origin).rfind(prefix, 0) != 0) return false;
    const std::string authority = origin.substr(prefix.size());
    return !authority.empty() && authority.find('/') == std::string::npos && HostAllowed(authority);
}

// The methods a path is served with: its routes', and GET for the console's files; for
// "*" (OPTIONS *) all the service has.
Http::Methods Http::Served(const std::string& path) const {
    if (path == "*") return {true, true};
    Methods served{IsConsolePath(path), false};
    for (const Route& r : routes_) {
        if (!RouteMatches(r.Pattern, path)) continue;
        served.Get = served.Get || r.Served.Get;
        served.Post = served.Post || r.Served.Post;
    }
    return served;
}

// The method, and a body only where one belongs.
std::optional<Http::Refusal> Http::FormRule(const Request& req) const {
    if (!KnownMethod(req.method)) return Refusal{Problem::MethodNotImplemented, "method " + req.method + " is not known to the service"};
    const Methods served = Served(req.path);
    const bool allowed = req.method == "OPTIONS" || ((req.method == "GET" || req.method == "HEAD") && served.Get) ||
                         (req.method == "POST" && served.Post);
    if (served.Any() && !allowed)
        return Refusal{Problem::MethodNotAllowed,
                       req.path + " is served with " + AllowOf(served.Get, served.Post) + ", not " + req.method};
    if (!ServedMethod(req.method)) return Refusal{Problem::NotFound, "no such resource: " + req.method + " " + req.path};
    const bool hasBody = req.has_header("Transfer-Encoding") ||
                         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
    if (req.method != "POST" && hasBody) return Refusal{Problem::MalformedRequest, req.method + " with a body"};
    return std::nullopt;
}

std::optional<Http::Refusal> Http::HostRule(const Request& req) const {
    if (req.get_header_value_count("Host") > 1)
        return Refusal{Problem::MalformedRequest, "the request has more than one Host header"};
    if (!req.has_header("Host"))
        return req.version == "HTTP/1.0" ? std::nullopt
                                         : std::optional<Refusal>(Refusal{Problem::MalformedRequest, "the request has no Host header"});
    const std::string host = req.get_header_value("Host");
    if (host.empty()) return Refusal{Problem::MalformedRequest, "the request's Host header is empty"};
    if (!HostAllowed(host))
        return Refusal{Problem::MisdirectedRequest, "Host " + host + " does not name this service (see --allow-host)"};
    return std::nullopt;
}

std::optional<Http::Refusal> Http::OriginRule(const Request& req) const {
    if (req.has_header("Origin") && !OriginAllowed(req.get_header_value("Origin")))
        return Refusal{Problem::OriginNotAllowed, "origin not allowed: " + req.get_header_value("Origin")};
    return std::nullopt;
}

// A POST is JSON with a length the cap allows.
std::optional<Http::Refusal> Http::BodyRule(const Request& req) const {
    if (req.method != "POST") return std::nullopt;
    const std::string given = req.get_header_value("Content-Type");
    const std::string type = Lower(Trimmed(given.substr(0, given.find(';'))));
    if (type != "application/json")
        return Refusal{Problem::UnsupportedMediaType,
                       "POST needs Content-Type: application/json, not " + (type.empty() ? std::string("none") : given)};
    // Refused before a byte of it is read: the library would read it all to skip it.
    const std::string length = req.get_header_value("Content-Length");
    std::uint64_t declared = 0;
    const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), declared);
    if (!length.empty() && (error != std::errc() || end != length.data() + length.size()))
        return Refusal{Problem::MalformedRequest, "Content-Length " + length + " is not a number"};
    if (declared > MaxBody) return Refusal{Problem::BodyTooLarge, "request body over " + std::to_string(MaxBody) + " bytes"};
    return std::nullopt;
}

std::optional<Http::Refusal> Http::TokenRule(const Request& req) const {
    // Liveness is for any monitor: it tells nothing but that the process serves.
    if (!config_.Token || (req.method == "GET" && (IsConsolePath(req.path) || req.path == "/healthz"))) return std::nullopt;
    const std::string auth = Trimmed(req.get_header_value("Authorization"));
    const std::size_t space = auth.find(' ');
    const bool ok = space != std::string::npos && Lower(auth.substr(0, space)) == "bearer" &&
                    SameText(Trimmed(auth.substr(space + 1)), *config_.Token);
    if (!ok) return Refusal{Problem::Unauthorized, "missing or wrong bearer token"};
    return std::nullopt;
}

void Http::AnswerPreflight(const Request& req, Response& res) const {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization, Idempotency-Key, Last-Event-ID");
    res.set_header("Access-Control-Max-Age", "600");
    if (req.get_header_value("Access-Control-Request-Private-Network") == "true")
        res.set_header("Access-Control-Allow-Private-Network", "true");
}

// OPTIONS that is no preflight: the methods of the path.
void Http::AnswerOptions(const Request& req, Response& res) const {
    const Methods served = Served(req.path);
    if (!served.Any()) return Fail(res, Problem::NotFound, "no such resource: OPTIONS " + req.path);
    res.status = 204;
    res.set_header("Allow", AllowOf(served.Get, served.Post));
}

void Http::Finish(const Request& req, Response& res) const {
    res.set_header("Date", HttpDate(std::chrono::system_clock::now()));
    // Whether an origin may read it depends on Origin; the library compresses by
    // Accept-Encoding where its build has zlib.
    if (!res.has_header("Vary")) res.set_header("Vary", "Origin, Accept-Encoding");
    // The console's files say their own rule (revalidate: they carry an ETag).
    if (!IsConsolePath(req.path) && !res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
    if (res.status == 405 && !res.has_header("Allow")) {
        const Methods served = Served(req.path);
        res.set_header("Allow", AllowOf(served.Get, served.Post));
    }
    if (res.status == 503 && !res.has_header("Retry-After")) SetRetryAfter(res, DefaultRetryAfter);
}

bool Http::Passes(const Request& req, Response& res) {
    // Byte ranges are for the console's files; an API answer is always whole.
    if (!(req.method == "GET" && IsConsolePath(req.path))) const_cast<Request&>(req).ranges.clear();
    const auto refused = [&](auto rule) {
        const std::optional<Refusal> refusal = (this->*rule)(req);
        if (refusal && refusal->Kind == Problem::Unauthorized) res.set_header("WWW-Authenticate", "Bearer");
        if (refusal) Refuse(req, res, refusal->Kind, refusal->Error);
        return refusal.has_value();
    };
    if (refused(&Http::FormRule) || refused(&Http::HostRule) || refused(&Http::OriginRule)) return false;
    if (req.has_header("Origin")) {
        res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
        res.set_header("Access-Control-Expose-Headers", "Location, Idempotent-Replayed, Retry-After");
    }
    if (req.method == "OPTIONS") {
        if (req.has_header("Origin") && req.has_header("Access-Control-Request-Method")) AnswerPreflight(req, res);
        else AnswerOptions(req, res);
        return false;
    }
    return !refused(&Http::BodyRule) && !refused(&Http::TokenRule);
}

}  // namespace ecrlinkd
