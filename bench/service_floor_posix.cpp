// The floors of a call through ecrlinkd, each measured on this machine, and the lean
// client that times calls through ecrlinkd itself:
//
//   service_floor server                      a minimal cpp-httplib server with ecrlinkd's
//                                             HTTP settings; prints its port, answers every
//                                             POST with a small JSON body; ends on stdin EOF
//   service_floor client PORT PATH BODY COUNT COUNT POSTs over one keep-alive connection
//   service_floor fdatasync DIR COUNT         a 4 KiB overwrite and fdatasync of a file in DIR
//   service_floor pipe COUNT                  a 200-byte line to another process and back
//
// Every timed mode prints `us=` and each operation's microseconds, comma-separated, after
// a few unmeasured ones; the client also `cpu_us=`, its own CPU per call.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int WarmUp = 50;

using Clock = std::chrono::steady_clock;

double Micros(Clock::time_point from) { return std::chrono::duration<double, std::micro>(Clock::now() - from).count(); }

void PrintTimes(const std::vector<double>& us, const char* extra = "") {
    std::printf("%sus=", extra);
    for (std::size_t i = 0; i < us.size(); ++i) std::printf(i ? ",%.1f" : "%.1f", us[i]);
    std::printf("\n");
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ecrlinkd's own settings (tools/ecrlinkd/gate.cpp): a thread for each connection, keep-alive
// for a minute with no count limit, no delayed small answers, its body limit.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
    void shutdown() override {}
};

int Server() {
    httplib::Server s;
    s.new_task_queue = [] { return new ThreadPerConnection; };
    s.set_keep_alive_max_count(100000);
    s.set_keep_alive_timeout(60);
    s.set_tcp_nodelay(true);
    s.set_payload_max_length(64 * 1024);
    s.Post(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"call":"GetRegistratorParams","state":"done","outcome":"answered"})", "application/json");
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

int Fdatasync(const std::string& dir, int count) {
    const std::string path = dir + "/fdatasync-floor";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 1;
    char block[4096];
    std::memset(block, 'x', sizeof block);
    if (pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block) || fsync(fd) != 0) return 1;
    std::vector<double> us;
    for (int i = -WarmUp; i < count; ++i) {
        block[0] = static_cast<char>('a' + (i & 15));
        const Clock::time_point t = Clock::now();
        if (pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block) || fdatasync(fd) != 0) return 1;
        if (i >= 0) us.push_back(Micros(t));
    }
    close(fd);
    unlink(path.c_str());
    PrintTimes(us);
    return 0;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads up to and with the newline: its length, 0 at the end or when it is too long.
std::size_t ReadLine(int fd, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t r = read(fd, buffer + got, size - got);
        if (r <= 0) return 0;
        got += static_cast<std::size_t>(r);
        if (buffer[got - 1] == '\n') return got;
    }
    return 0;
}

int Pipe(int count) {
    int there[2], back[2];
    if (pipe(there) != 0 || pipe(back) != 0) return 1;
    char line[256];
    const pid_t child = fork();
    if (child == 0) {
        close(there[1]);
        close(back[0]);
        while (const std::size_t n = ReadLine(there[0], line, sizeof line)) {
            if (!WriteAll(back[1], line, n)) break;
        }
        _exit(0);
    }
    close(there[0]);
    close(back[1]);
    std::string request(199, 'r');
    request += '\n';
    std::vector<double> us;
    for (int i = -WarmUp; i < count; ++i) {
        const Clock::time_point t = Clock::now();
        if (!WriteAll(there[1], request.data(), request.size()) || ReadLine(back[0], line, sizeof line) != request.size())
            return 1;
        if (i >= 0) us.push_back(Micros(t));
    }
    close(there[1]);
    waitpid(child, nullptr, 0);
    PrintTimes(us);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "server" && argc == 2) return Server();
    if (mode == "client" && argc == 6) return Client(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]));
    if (mode == "fdatasync" && argc == 4) return Fdatasync(argv[2], std::atoi(argv[3]));
    if (mode == "pipe" && argc == 3) return Pipe(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: %s server | client PORT PATH BODY COUNT | fdatasync DIR COUNT | pipe COUNT\n", argv[0]);
    return 2;
}
