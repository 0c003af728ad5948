#include "tools/ecrsim/serve.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "link/line_speeds_posix.h"
#include "tools/ecrsim/trace.h"

namespace ecrsim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int IdleTickMs = 200;        // how often a quiet line is looked after
constexpr int NoHostWaitMs = 50;       // between polls while no host holds the port
constexpr int StuckWriteMs = 2000;     // a host that reads nothing for this long is gone
constexpr long BitsPerByte = 10;       // start, 8 data bits, stop
constexpr long PacedChunksPerSecond = 100;
constexpr std::size_t ReadSize = 4096;

void Complain(const std::string& what) {
    std::fprintf(stderr, "ecrsim: %s\n", what.c_str());
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::optional<speed_t> SpeedOf(long baud) {
    speed_t code = B0;
    if (baud <= 0 || baud > INT32_MAX || !ecr::StandardSpeed(static_cast<std::int32_t>(baud), &code)) return std::nullopt;
    return code;
}

// HOST:PORT, the host bare or an IPv6 address in brackets.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !host.empty() && port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5 &&
           std::stol(port) <= 65535;
}

std::uint16_t BoundPort(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// The line as ecrsim holds it.
class Line {
public:
    ~Line() {
        if (keeper_ >= 0) close(keeper_);
        if (fd_ >= 0) close(fd_);
        if (listener_ >= 0) close(listener_);
    }

    // A listening TCP socket; the line is a client's connection once one is accepted.
    bool Listen(const std::string& where) {
        std::string host, port;
        if (!SplitHostPort(where, host, port)) {
            Complain("--listen " + where + ": not HOST:PORT");
            return false;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (const int failed = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); failed != 0) {
            Complain("--listen " + where + ": " + gai_strerror(failed));
            return false;
        }
        for (const addrinfo* a = found; a != nullptr && listener_ < 0; a = a->ai_next) {
            listener_ = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (listener_ >= 0 && (bind(listener_, a->ai_addr, a->ai_addrlen) != 0 || listen(listener_, 4) != 0)) {
                close(listener_);
                listener_ = -1;
            }
        }
        freeaddrinfo(found);
        if (listener_ < 0) {
            Complain(Errno("--listen " + where));
            return false;
        }
        const bool v6 = host.find(':') != std::string::npos;
        path_ = "socket://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(BoundPort(listener_));
        return true;
    }

    // The next client, when one is waiting.
    void Accept() {
        fd_ = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        const int on = 1;
        if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    // The client went: the next one may come.
    void DropClient() {
        close(fd_);
        fd_ = -1;
    }

    bool Listening() const { return listener_ >= 0; }
    int Listener() const { return listener_; }

    // A new pseudo-terminal, raw both ways. Its slave is held open too: the host
    // closing its end then does not hang the line up, and ecrsim can lift the
    // exclusive mode a host leaves behind (see LookAfter).
    bool OpenPty() {
        pty_ = true;
        fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
            Complain(Errno("no pseudo-terminal"));
            return false;
        }
        char name[256];
        if (ptsname_r(fd_, name, sizeof name) != 0) {
            Complain(Errno("no pseudo-terminal name"));
            return false;
        }
        path_ = name;
        termios t{};
        tcgetattr(fd_, &t);  // on the master these reach the slave's settings
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
        keeper_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        return true;
    }

    bool OpenDevice(const std::string& device, long baud) {
        const auto speed = SpeedOf(baud);
        if (!speed) {
            Complain("--baud " + std::to_string(baud) + ": not a standard rate for --device");
            return false;
        }
        fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios t{};
        if (fd_ < 0 || tcgetattr(fd_, &t) != 0) {
            Complain(Errno(device));
            return false;
        }
        cfmakeraw(&t);
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
        t.c_cflag |= CS8 | CLOCAL | CREAD;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        cfsetispeed(&t, *speed);
        cfsetospeed(&t, *speed);
        if (tcsetattr(fd_, TCSANOW, &t) != 0) {
            Complain(Errno(device));
            return false;
        }
        tcflush(fd_, TCIOFLUSH);
        path_ = device;
        return true;
    }

    // A host on a pty that set exclusive mode and then closed its end leaves the mode
    // on the slave, which outlives it, and no one else could open it any more: lift it
    // once no host holds the port's lock.
    void LookAfter() {
        if (keeper_ < 0) return;
        int exclusive = 0;
        if (ioctl(keeper_, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) return;
        if (flock(keeper_, LOCK_EX | LOCK_NB) != 0) return;  // a host has it
        ioctl(keeper_, TIOCNXCL);
        flock(keeper_, LOCK_UN);
    }

    int Fd() const { return fd_; }
    bool IsPty() const { return pty_; }
    const std::string& Path() const { return path_; }

private:
    int fd_ = -1;
    int keeper_ = -1;
    int listener_ = -1;
    bool pty_ = false;
    std::string path_;
};

class Link {
public:
    ~Link() { Remove(); }

    bool Make(const std::string& path, const std::string& target) {
        struct stat st{};
        if (lstat(path.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                Complain("--link " + path + ": exists and is not a symbolic link");
                return false;
            }
            unlink(path.c_str());  // left over from an earlier run
        }
        if (symlink(target.c_str(), path.c_str()) != 0) {
            Complain(Errno("--link " + path));
            return false;
        }
        path_ = path;
        target_ = target;
        return true;
    }

    // Only the link this run made: another run may have taken the name since.
    void Remove() {
        if (path_.empty()) return;
        char buf[4096];
        const ssize_t n = readlink(path_.c_str(), buf, sizeof buf);
        if (n >= 0 && std::string(buf, static_cast<std::size_t>(n)) == target_) unlink(path_.c_str());
        path_.clear();
    }

private:
    std::string path_;
    std::string target_;
};

class Server {
public:
    Server(const ServeSettings& settings, VirtualRegister& reg, const TraceOut& trace, Line& line, int stop)
        : settings_(settings), reg_(reg), trace_(trace), line_(line), stop_(stop) {
        if (settings_.trace) WatchTheRegister();
    }

    // Returns the exit status.
    int Run() {
        while (true) {
            if (line_.Listening() && line_.Fd() < 0 && !AwaitClient()) return 0;
            pollfd fds[2] = {{line_.Fd(), POLLIN, 0}, {stop_, POLLIN, 0}};
            const int ready = poll(fds, 2, IdleTickMs);
            if (ready < 0 && errno != EINTR) {
                Complain(Errno("poll"));
                return 1;
            }
            if (fds[1].revents != 0) return 0;
            if (ready <= 0) {
                line_.LookAfter();
                continue;
            }
            if (fds[0].revents & POLLIN) {
                std::uint8_t buf[ReadSize];
                const ssize_t n = read(line_.Fd(), buf, sizeof buf);
                if (n > 0) {
                    if (!Take(buf, static_cast<std::size_t>(n))) return 0;
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (line_.Listening()) {
                    line_.DropClient();
                    continue;
                }
                if (!NoHost()) return 1;
            } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                if (line_.Listening()) {
                    line_.DropClient();
                    continue;
                }
                if (!NoHost()) return 1;
            }
            if (Stopped(NoHostWaitMs)) return 0;
        }
    }

private:
    // Waits for the next client; false when a stop signal came first.
    bool AwaitClient() {
        while (line_.Fd() < 0) {
            pollfd fds[2] = {{line_.Listener(), POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
            if (fds[1].revents != 0) return false;
            if (fds[0].revents & POLLIN) line_.Accept();
        }
        return true;
    }

    // A pty whose slave no one holds answers reads with EIO; it serves again as soon
    // as a host opens it. A serial port that fails has failed.
    bool NoHost() {
        if (line_.IsPty()) return true;
        Complain(Errno(line_.Path()));
        return false;
    }

    void Trace(const std::string& line) {
        if (settings_.trace) trace_(line);
    }

    // Waits `ms`; true when a stop signal came meanwhile.
    bool Stopped(long ms) {
        pollfd fd{stop_, POLLIN, 0};
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (poll(&fd, 1, static_cast<int>(std::max<long long>(left, 0))) > 0) return true;
            if (Clock::now() >= until) return false;
        }
    }

    // The register tells the trace of each frame and stray run it splits off.
    void WatchTheRegister() {
        reg_.WatchSplits({[this](const Bytes& frame) {
                              for (const std::string& l : RequestLines(frame, reg_.Requests().size() + 1)) Trace(l);
                          },
                          [this](const Bytes& stray) { Trace(StrayLine(stray)); }});
    }

    // The host's bytes, as they came. False when a stop signal came.
    bool Take(const std::uint8_t* bytes, std::size_t size) {
        const std::size_t before = reg_.Requests().size();
        const std::size_t framesBefore = FramesTaken();
        std::vector<Piece> pieces;
        try {
            pieces = reg_.Feed(bytes, size);
        } catch (const std::exception& e) {
            Complain(std::string("no answer: ") + e.what());
            return true;
        }
        if (reg_.Requests().size() > before && reg_.Requests().back().repeat)
            Trace("       (a repeat: the last answer again, the command not run twice)");
        return FramesTaken() == framesBefore || Play(pieces);
    }

    std::size_t FramesTaken() const { return reg_.Requests().size() + reg_.RejectedFrames(); }

    bool Play(const std::vector<Piece>& pieces) {
        if (pieces.empty()) Trace("       (no answer)");
        Bytes sent;  // the answer, without the SYN bytes that kept the host waiting
        for (const Piece& piece : pieces) {
            if (Stopped(piece.delay.count())) return false;
            if (!Write(piece.bytes)) return false;
            Trace(PieceLine(piece));
            if (piece.bytes != Bytes{SYN}) sent.insert(sent.end(), piece.bytes.begin(), piece.bytes.end());
        }
        for (const std::string& l : AnswerLines(sent)) Trace(l);
        return true;
    }

    // With --pace, in chunks of about 10 ms of line time, each sent when the line
    // would have carried the ones before it.
    bool Write(const Bytes& bytes) {
        if (!settings_.pace) return WriteNow(bytes.data(), bytes.size());
        const std::size_t chunk =
            static_cast<std::size_t>(std::max<long>(1, settings_.baud / BitsPerByte / PacedChunksPerSecond));
        const auto start = Clock::now();
        for (std::size_t sent = 0; sent < bytes.size();) {
            const std::size_t n = std::min(chunk, bytes.size() - sent);
            if (!WriteNow(bytes.data() + sent, n)) return false;
            sent += n;
            const auto due = start + std::chrono::microseconds(static_cast<long long>(sent) * BitsPerByte *
                                                               1000000 / settings_.baud);
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            if (wait > 0 && Stopped(wait)) return false;
        }
        return true;
    }

    // False only for a stop signal; bytes that no host takes are dropped.
    bool WriteNow(const std::uint8_t* bytes, std::size_t size) {
        auto stuckSince = Clock::now();
        while (size > 0) {
            const ssize_t put = write(line_.Fd(), bytes, size);
            if (put > 0) {
                bytes += put;
                size -= static_cast<std::size_t>(put);
                stuckSince = Clock::now();
                continue;
            }
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && errno != EAGAIN) return true;  // no host at the moment
            if (Clock::now() - stuckSince > std::chrono::milliseconds(StuckWriteMs)) return true;
            pollfd fds[2] = {{line_.Fd(), POLLOUT, 0}, {stop_, POLLIN, 0}};
            poll(fds, 2, IdleTickMs);
            if (fds[1].revents != 0) return false;
        }
        return true;
    }

    const ServeSettings& settings_;
    VirtualRegister& reg_;
    const TraceOut& trace_;
    Line& line_;
    int stop_;
};

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSignals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int Serve(const ServeSettings& settings, VirtualRegister& reg, const TraceOut& trace) {
    const sigset_t set = StopSignals();
    const int stop = signalfd(-1, &set, SFD_CLOEXEC);
    if (stop < 0) {
        Complain(Errno("signalfd"));
        return 1;
    }
    int status = 1;
    {
        Line line;
        Link link;
        const bool open = !settings.listen.empty()  ? line.Listen(settings.listen)
                          : settings.device.empty() ? line.OpenPty()
                                                    : line.OpenDevice(settings.device, settings.baud);
        if (open && (settings.link.empty() || link.Make(settings.link, line.Path()))) {
            std::printf("%s\n", line.Path().c_str());  // the ready signal
            std::fflush(stdout);
            Server server(settings, reg, trace, line, stop);
            status = server.Run();
        }
    }
    close(stop);
    return status;
}

}  // namespace ecrsim
