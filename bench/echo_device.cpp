// A benchmark device: answers every request frame with one fixed answer frame, at
// once or at a line rate, and adds nothing else. Prints the path of its line as the
// first line of its output; SIGTERM stops it.
//
//   echo_device [--data N] [--pace BAUD] [--silent] [--syn MS,FOR_MS] [--port PATH]
//
//   --data N        answer data of N bytes (0..207): fields of nine digits and ';'
//   --pace BAUD     every answer byte leaves when a line of BAUD (10 bits a byte) would
//                   have carried it: the last one the request's and the answer's wire
//                   time after the request's first byte came
//   --silent        never answers
//   --syn MS,FOR    sends SYN every MS ms for FOR ms, then answers
//   --port PATH     uses that terminal instead of a new pseudo-terminal
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bench/workloads.h"

namespace {

struct Options {
    std::size_t DataBytes = 0;
    long Baud = 0;
    bool Silent = false;
    long SynEveryMs = 0;
    long SynForMs = 0;
    std::string Port;
};

volatile std::sig_atomic_t Stopping = 0;

void OnTerm(int) { Stopping = 1; }

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "echo_device: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--silent") {
            o.Silent = true;
            continue;
        }
        if (value == nullptr) {
            std::fprintf(stderr, "echo_device: %s needs a value\n", argv[i]);
            std::exit(2);
        }
        ++i;
        if (a == "--data") {
            o.DataBytes = std::strtoul(value, nullptr, 10);
        } else if (a == "--pace") {
            o.Baud = std::strtol(value, nullptr, 10);
        } else if (a == "--syn") {
            char* rest = nullptr;
            o.SynEveryMs = std::strtol(value, &rest, 10);
            o.SynForMs = rest != nullptr && *rest == ',' ? std::strtol(rest + 1, nullptr, 10) : 0;
        } else if (a == "--port") {
            o.Port = value;
        } else {
            std::fprintf(stderr, "echo_device: unknown option %s\n", argv[i - 1]);
            std::exit(2);
        }
    }
    if (o.DataBytes > ecrsim::MaxAnswerData) o.DataBytes = ecrsim::MaxAnswerData;
    return o;
}

void MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
}

struct Line {
    int Fd = -1;      // the device's end
    int Keeper = -1;  // the host's end, held open so that the line outlives each host
    std::string Path;
};

Line OpenLine(const Options& o) {
    Line line;
    if (!o.Port.empty()) {
        line.Fd = open(o.Port.c_str(), O_RDWR | O_NOCTTY);
        if (line.Fd < 0) Fail("open");
        MakeRaw(line.Fd);
        line.Path = o.Port;
        return line;
    }
    line.Fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (line.Fd < 0 || grantpt(line.Fd) != 0 || unlockpt(line.Fd) != 0) Fail("posix_openpt");
    line.Path = ptsname(line.Fd);
    line.Keeper = open(line.Path.c_str(), O_RDWR | O_NOCTTY);
    if (line.Keeper < 0) Fail("open the host's end");
    MakeRaw(line.Keeper);  // no echo before the host sets its own mode
    return line;
}

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Sleeps to shortly before `when`, then spins: a paced byte leaves within a few
// microseconds of its time.
void WaitUntil(double when) {
    constexpr double SpinSeconds = 150e-6;
    for (double left = when - Now(); left > 0 && Stopping == 0; left = when - Now()) {
        if (left > SpinSeconds) {
            const double sleep = left - SpinSeconds;
            timespec t{static_cast<time_t>(sleep), static_cast<long>((sleep - static_cast<double>(static_cast<time_t>(sleep))) * 1e9)};
            nanosleep(&t, nullptr);
        }
    }
}

void WriteAll(int fd, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0 && Stopping == 0) {
        const ssize_t put = write(fd, bytes, count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
}

void SendSyns(int fd, const Options& o, double from) {
    const std::uint8_t syn = ecrsim::SYN;
    for (long at = o.SynEveryMs; at <= o.SynForMs && Stopping == 0; at += o.SynEveryMs) {
        WaitUntil(from + static_cast<double>(at) * 1e-3);
        WriteAll(fd, &syn, 1);
    }
}

// `requestBytes` came, the first of them at `firstByteAt`.
void Answer(int fd, const Options& o, const ecrsim::Bytes& answer, std::size_t requestBytes, double firstByteAt) {
    if (o.SynEveryMs > 0) SendSyns(fd, o, Now());
    if (o.Baud <= 0) return WriteAll(fd, answer.data(), answer.size());
    const double byteTime = 10.0 / static_cast<double>(o.Baud);
    // On a line, the request's first byte would have started when it came here, the
    // rest of the request following at the line rate and each answer byte after it.
    for (std::size_t i = 0; i < answer.size() && Stopping == 0; ++i) {
        WaitUntil(firstByteAt + static_cast<double>(requestBytes + i + 1) * byteTime);
        WriteAll(fd, &answer[i], 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    struct sigaction term{};
    term.sa_handler = OnTerm;
    sigaction(SIGTERM, &term, nullptr);
    sigaction(SIGINT, &term, nullptr);

    const ecrsim::Bytes answer = bench::AnswerFrame(bench::AnswerData(options.DataBytes));
    const Line line = OpenLine(options);
    std::printf("%s\n", line.Path.c_str());
    std::fflush(stdout);

    std::uint8_t buffer[4096];
    std::size_t inFrame = 0;  // bytes of the request taken so far, SOH included
    double firstByteAt = 0;
    while (Stopping == 0) {
        const ssize_t got = read(line.Fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EIO) {  // a pseudo-terminal between two hosts
            usleep(1000);
            continue;
        }
        if (got <= 0) break;
        const double cameAt = Now();
        for (ssize_t i = 0; i < got; ++i) {
            const std::uint8_t byte = buffer[i];
            if (byte == ecrsim::SOH) {
                inFrame = 0;
                firstByteAt = cameAt;
            }
            if (inFrame == 0 && byte != ecrsim::SOH) continue;
            ++inFrame;
            if (byte != ecrsim::ETX) continue;
            if (!options.Silent) Answer(line.Fd, options, answer, inFrame, firstByteAt);
            inFrame = 0;
        }
    }
    return 0;
}
