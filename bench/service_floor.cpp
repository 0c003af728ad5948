// The floors of a call through ecrlinkd, each measured on this machine, and the lean
// client that times calls through ecrlinkd itself:
//
//   service_floor server [ANSWER_BYTES]       a minimal cpp-httplib server with ecrlinkd's
//                                             HTTP settings; prints its port, answers every
//                                             POST with a small JSON body (or one of
//                                             ANSWER_BYTES bytes); ends on stdin EOF
//   service_floor client PORT PATH BODY COUNT COUNT POSTs over one keep-alive connection
//   service_floor fdatasync DIR COUNT         a 4 KiB overwrite of a file in DIR made durable
//   service_floor pipe COUNT                  a 200-byte line to another process and back
//
// Every timed mode prints `us=` and each operation's microseconds, comma-separated, after
// a few unmeasured ones; the client also `cpu_us=`, its own CPU per call.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "service_floor.h"

namespace {

using service_floor::Clock;
using service_floor::CpuSeconds;
using service_floor::Micros;

constexpr int WarmUp = 50;

void PrintTimes(const std::vector<double>& us, const char* extra = "") {
    std::printf("%sus=", extra);
    for (std::size_t i = 0; i < us.size(); ++i) std::printf(i ? ",%.1f" : "%.1f", us[i]);
    std::printf("\n");
}
// ecrlinkd's own settings (tools/ecrlinkd/gate.cpp): a thread for each connection, keep-alive
// for a minute with no count limit, no delayed small answers, its body limit.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
    void shutdown() override {}
};

constexpr const char* SmallAnswer = R"({"call":"GetRegistratorParams","state":"done","outcome":"answered"})";

// A JSON object of exactly `bytes` bytes (the small answer when it would be shorter), so
// the floor's answer weighs what a batch's answer weighs.
std::string AnswerOf(std::size_t bytes) {
    const std::string head = R"({"state":"done","pad":")", tail = R"("})";
    if (bytes <= head.size() + tail.size()) return SmallAnswer;
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

int Server(std::size_t answerBytes) {
    const std::string answer = answerBytes ? AnswerOf(answerBytes) : std::string(SmallAnswer);
    httplib::Server s;
    s.new_task_queue = [] { return new ThreadPerConnection; };
    s.set_keep_alive_max_count(100000);
    s.set_keep_alive_timeout(60);
    s.set_tcp_nodelay(true);
    s.set_payload_max_length(64 * 1024);
    s.Post(".*", [&answer](const httplib::Request&, httplib::Response& res) {
        res.set_content(answer, "application/json");
    });
    const int port = s.bind_to_any_port("127.0.0.1");
    if (port < 0) return 1;
    std::thread listen([&] { s.listen_after_bind(); });
    std::printf("%d\n", port);
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    s.stop();
    listen.join();
    return 0;
}

int Client(int port, const std::string& path, const std::string& body, int count) {
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    c.set_read_timeout(60, 0);
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(count));
    double cpu0 = 0;
    int failed = 0;
    for (int i = -WarmUp; i < count; ++i) {
        if (i == 0) cpu0 = CpuSeconds();
        const Clock::time_point t = Clock::now();
        const httplib::Result r = c.Post(path, body, "application/json");
        const double took = Micros(t);
        if (!r || r->status != 200) ++failed;
        if (i >= 0) us.push_back(took);
    }
    const double cpu = (CpuSeconds() - cpu0) / count * 1e6;
    char extra[64];
    std::snprintf(extra, sizeof extra, "failed=%d cpu_us=%.1f ", failed, cpu);
    PrintTimes(us, extra);
    return failed ? 1 : 0;
}

int Timed(bool ok, const std::vector<double>& us) {
    if (!ok) return 1;
    PrintTimes(us);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "server" && argc == 2) return Server(0);
    if (mode == "server" && argc == 3) return Server(std::strtoul(argv[2], nullptr, 10));
    if (mode == "client" && argc == 6) return Client(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]));
    std::vector<double> us;
    if (mode == "fdatasync" && argc == 4) return Timed(service_floor::DurableWrites(argv[2], std::atoi(argv[3]), WarmUp, us), us);
    if (mode == "pipe" && argc == 3) return Timed(service_floor::PipeRoundTrips(argv[0], std::atoi(argv[2]), WarmUp, us), us);
    if (mode == "pipe-echo" && argc == 2) return service_floor::PipeEcho();
    std::fprintf(stderr,
                 "usage: %s server [ANSWER_BYTES] | client PORT PATH BODY COUNT | fdatasync DIR COUNT | pipe COUNT\n",
                 argv[0]);
    return 2;
}
