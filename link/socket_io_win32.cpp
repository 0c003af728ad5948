// A TCP connection on Windows sockets. ws2_32.dll is loaded the first time a network
// port is opened, so that the library itself imports nothing but kernel32 and the C
// runtime; a program that never opens one never loads it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>

#include "link/socket_io.h"

namespace ecr {
namespace {

// The entry points of ws2_32.dll, filled in by LoadWinSock. decltype takes the signatures from the
// headers without using the functions, so nothing here makes the linker import them.
struct WinSock {
    bool loaded;
    decltype(&::WSAStartup) startup;
    decltype(&::WSAGetLastError) lastError;
    decltype(&::getaddrinfo) resolve;
    decltype(&::freeaddrinfo) freeResolved;
    decltype(&::socket) open;
    decltype(&::connect) connect;
    decltype(&::ioctlsocket) control;
    decltype(&::select) select;
    decltype(&::getsockopt) getOption;
    decltype(&::setsockopt) setOption;
    decltype(&::recv) receive;
    decltype(&::send) send;
    decltype(&::closesocket) close;
};
// Shared by the functions below; the pointers are null until LoadWinSock fills them, so ConnectTcp
// must have got past it before another call uses them.
constinit WinSock Ws{};

template <typename F>
bool Bind(HMODULE dll, const char* name, F& entry) {
    entry = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    return entry != nullptr;
}

bool LoadWinSock(std::uint32_t* error) {
    if (Ws.loaded) return true;
    const HMODULE dll = LoadLibraryA("ws2_32.dll");
    // The chain stops at the first entry that is missing, so GetLastError below belongs to that
    // failure.
    const bool bound = dll != nullptr && Bind(dll, "WSAStartup", Ws.startup) &&
                       Bind(dll, "WSAGetLastError", Ws.lastError) && Bind(dll, "getaddrinfo", Ws.resolve) &&
                       Bind(dll, "freeaddrinfo", Ws.freeResolved) && Bind(dll, "socket", Ws.open) &&
                       Bind(dll, "connect", Ws.connect) && Bind(dll, "ioctlsocket", Ws.control) &&
                       Bind(dll, "select", Ws.select) && Bind(dll, "getsockopt", Ws.getOption) &&
                       Bind(dll, "setsockopt", Ws.setOption) && Bind(dll, "recv", Ws.receive) &&
                       Bind(dll, "send", Ws.send) && Bind(dll, "closesocket", Ws.close);
    if (!bound) {
        *error = GetLastError();
        return false;
    }
    WSADATA data;
    // WSAStartup hands back its error code directly; WSAGetLastError cannot be relied on until it
    // has succeeded.
    const int started = Ws.startup(MAKEWORD(2, 2), &data);
    if (started != 0) {
        *error = static_cast<std::uint32_t>(started);
        return false;
    }
    // Set last, so that an open after a failed start goes through the loading again instead of
    // using a half-ready table.
    Ws.loaded = true;
    return true;
}

void SetBlocking(SOCKET s, bool blocking) {
    // FIONBIO takes 1 for non-blocking, the reverse of the parameter.
    u_long nonBlocking = blocking ? 0 : 1;
    Ws.control(s, FIONBIO, &nonBlocking);
}

// 1250 ms becomes 1 s and 250 * 1000 = 250000 us; tv_usec has to stay below a million.
timeval AsTimeval(std::uint32_t ms) {
    timeval t{};
    t.tv_sec = static_cast<long>(ms / 1000);
    t.tv_usec = static_cast<long>(ms % 1000 * 1000);
    return t;
}

// Non-blocking until connected, so that the wait has a bound. The outcome of the wait
// is read from the sets' counts and the socket's error: FD_ISSET would import from
// ws2_32 at link time.
SOCKET ConnectWithin(const addrinfo& address, std::uint32_t deadline, std::uint32_t* error) {
    const SOCKET s = Ws.open(address.ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = static_cast<std::uint32_t>(Ws.lastError());
        return s;
    }
    SetBlocking(s, false);
    int reason = 0;
    if (Ws.connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
        reason = Ws.lastError();
        if (reason == WSAEWOULDBLOCK) {
            // Signed, so that a deadline already past shows as negative, also across a wrap of the
            // 32-bit clock; the wait below is then 0 and select just looks once.
            const auto left = static_cast<std::int32_t>(deadline - MonotonicMs());
            fd_set writable{1, {s}};
            fd_set failed{1, {s}};
            timeval wait = AsTimeval(left > 0 ? static_cast<std::uint32_t>(left) : 0);
            reason = WSAETIMEDOUT;
            // Windows reports a refused connection in the except set, not the writable one, so
            // both are watched. select leaves in a set the sockets that are ready: an empty
            // writable set with SO_ERROR 0 still means failure, and gets a reason of its own.
            if (Ws.select(0, nullptr, &writable, &failed, &wait) > 0) {
                int size = sizeof reason;
                Ws.getOption(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&reason), &size);
                if (reason == 0 && writable.fd_count == 0) reason = WSAECONNREFUSED;
            }
        }
    }
    if (reason != 0) {
        *error = static_cast<std::uint32_t>(reason);
        Ws.close(s);
        return INVALID_SOCKET;
    }
    // SendAll takes a failed send as a lost connection, so the socket must wait for room again.
    SetBlocking(s, true);
    const BOOL on = TRUE;
    Ws.setOption(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return s;
}

}  // namespace

PortHandle ConnectTcp(const char* host, std::uint16_t port, std::uint32_t timeoutMs, std::uint32_t* error) {
    const std::uint32_t deadline = MonotonicMs() + timeoutMs;
    // Comes before the resolver, which is called through a pointer that this fills in.
    if (!LoadWinSock(error)) return InvalidPort;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int resolved = Ws.resolve(host, service, &hints, &found);
    // On Windows getaddrinfo returns Winsock error codes, so the result can be reported as it is.
    if (resolved != 0) {
        *error = static_cast<std::uint32_t>(resolved);
        return InvalidPort;
    }
    SOCKET s = INVALID_SOCKET;
    for (const addrinfo* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
        s = ConnectWithin(*a, deadline, error);
    }
    Ws.freeResolved(found);
    return s == INVALID_SOCKET ? InvalidPort : static_cast<PortHandle>(s);
}

int ReceiveSome(PortHandle socket, std::uint8_t* bytes, std::size_t capacity, std::uint32_t timeoutMs,
                std::uint32_t* error) {
    const auto s = static_cast<SOCKET>(socket);
    fd_set readable{1, {s}};
    timeval wait = AsTimeval(timeoutMs);
    const int ready = Ws.select(0, &readable, nullptr, nullptr, &wait);
    if (ready == 0) return 0;
    // When select itself failed, recv is skipped and -1 leads to the same error path, where the
    // last error is still select's.
    const int got = ready > 0 ? Ws.receive(s, reinterpret_cast<char*>(bytes), static_cast<int>(capacity), 0) : -1;
    if (got > 0) return got;
    *error = got == 0 ? ClosedByPeerError() : static_cast<std::uint32_t>(Ws.lastError());
    return -1;
}

bool SendAll(PortHandle socket, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        // send may take part of the data; the loop goes on with the rest.
        const int put = Ws.send(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(bytes),
                                static_cast<int>(count), 0);
        if (put <= 0) return false;
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

bool CloseSocket(PortHandle socket) { return Ws.close(static_cast<SOCKET>(socket)) == 0; }

// GetTickCount wraps after about 49.7 days; the signed subtraction in ConnectWithin allows for
// that.
std::uint32_t MonotonicMs() { return GetTickCount(); }

std::uint32_t ClosedByPeerError() { return WSAECONNRESET; }
std::uint32_t BadAddressError() { return WSAEADDRNOTAVAIL; }

}  // namespace ecr
