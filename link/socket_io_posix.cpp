// A TCP connection on POSIX sockets.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "link/socket_io.h"

namespace ecr {
namespace {

// The socket is non-blocking until connected, so that the wait has a bound.
int ConnectWithin(const addrinfo& address, std::uint32_t deadline, std::uint32_t* error) {
    int fd = socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = static_cast<std::uint32_t>(errno);
        return -1;
    }
    if (fd <= 2) {  // 0 would read as "no port", and 1 and 2 pass for the standard streams
        // The duplicate takes the lowest free number from 3 up and shares the non-blocking flag;
        // close-on-exec is asked for again because a duplicate does not inherit it.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
        if (fd < 0) {
            *error = static_cast<std::uint32_t>(errno);
            return -1;
        }
    }
    int result = connect(fd, address.ai_addr, address.ai_addrlen);
    if (result != 0 && errno == EINPROGRESS) {
        // The signed difference stays right when the 32-bit clock wraps: deadline 0x100 at time
        // 0xFFFFFF00 leaves 512 ms, and a deadline already past gives a negative number.
        const auto left = static_cast<std::int32_t>(deadline - MonotonicMs());
        pollfd watch{fd, POLLOUT, 0};
        // Stays ETIMEDOUT when no time is left or the poll runs out; otherwise SO_ERROR replaces
        // it with the connection's result, 0 for success.
        int reason = ETIMEDOUT;
        socklen_t size = sizeof reason;
        if (left > 0 && poll(&watch, 1, left) == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &reason, &size);
        errno = reason;
        result = reason == 0 ? 0 : -1;
    }
    if (result != 0) {
        *error = static_cast<std::uint32_t>(errno);
        close(fd);
        return -1;
    }
    // Back to blocking, because SendAll counts on send waiting for room: EAGAIN would end it as a
    // failed connection.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

}  // namespace

PortHandle ConnectTcp(const char* host, std::uint16_t port, std::uint32_t timeoutMs, std::uint32_t* error) {
    // One deadline covers the addresses together, and time spent resolving the name comes off it
    // too.
    const std::uint32_t deadline = MonotonicMs() + timeoutMs;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // getaddrinfo returns codes of its own, not errno values, so a failure here is reported as a
    // bad address.
    if (getaddrinfo(host, service, &hints, &found) != 0) {
        *error = BadAddressError();
        return InvalidPort;
    }
    int fd = -1;
    // The addresses are tried in order until one connects; when none does, *error holds the last
    // one's reason.
    for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) fd = ConnectWithin(*a, deadline, error);
    freeaddrinfo(found);
    return fd < 0 ? InvalidPort : fd;
}

int ReceiveSome(PortHandle socket, std::uint8_t* bytes, std::size_t capacity, std::uint32_t timeoutMs,
                std::uint32_t* error) {
    const int fd = static_cast<int>(socket);
    pollfd watch{fd, POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(timeoutMs));
    if (ready <= 0) return 0;
    // The socket is blocking, so MSG_DONTWAIT keeps recv from hanging if the readiness that poll
    // saw is gone; that case returns 0 like a time-out.
    const ssize_t got = recv(fd, bytes, capacity, MSG_DONTWAIT);
    if (got > 0) return static_cast<int>(got);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    *error = got == 0 ? ClosedByPeerError() : static_cast<std::uint32_t>(errno);
    return -1;
}

bool SendAll(PortHandle socket, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        // MSG_NOSIGNAL: a peer that went away must not end the host program with SIGPIPE.
        const ssize_t put = send(static_cast<int>(socket), bytes, count, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

bool CloseSocket(PortHandle socket) { return close(static_cast<int>(socket)) == 0; }

// Cut to 32 bits, the clock wraps after about 49.7 days, so times must be compared by subtraction.
std::uint32_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

std::uint32_t ClosedByPeerError() { return ECONNRESET; }
std::uint32_t BadAddressError() { return EADDRNOTAVAIL; }

}  // namespace ecr
