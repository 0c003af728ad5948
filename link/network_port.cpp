#include "link/network_port.h"

#include <cstring>

#include "link/serial_port.h"
#include "link/socket_io.h"
#include "link/telnet_port.h"

namespace ecr {
namespace {

constexpr char RawPrefix[] = "socket://";
constexpr char TelnetPrefix[] = "rfc2217://";

constexpr std::size_t ReadAheadSize = 512;
constexpr std::size_t WriteChunk = 128;

// The one network connection; its read-ahead holds data already freed of Telnet.
struct Connection {
    PortHandle socket;
    NetworkKind kind;
    bool open;
    bool failed;
    std::uint32_t failure;
    std::uint8_t ahead[ReadAheadSize];
    std::size_t next;
    std::size_t end;
};
constinit Connection Net{};

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHostChar(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
}

// 1 to 65535 in decimal digits, nothing else.
bool ParsePort(const char* text, std::uint16_t* port) {
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (; IsDigit(text[digits]); ++digits) {
        if (digits == 5) return false;
        value = value * 10 + static_cast<std::uint32_t>(text[digits] - '0');
    }
    if (digits == 0 || text[digits] != '\0' || value == 0 || value > 65535) return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

// A name, an IPv4 address, or an IPv6 address in brackets (kept without them).
bool ParseHost(const char* start, std::size_t length, char (&host)[MaxHostLength + 1]) {
    const bool bracketed = length >= 2 && start[0] == '[' && start[length - 1] == ']';
    if (bracketed) {
        ++start;
        length -= 2;
    }
    if (length == 0 || length > MaxHostLength) return false;
    for (std::size_t i = 0; i < length; ++i) {
        const bool allowed = IsHostChar(start[i]) || (bracketed && (start[i] == ':' || start[i] == '%'));
        if (!allowed) return false;
    }
    std::memcpy(host, start, length);
    host[length] = '\0';
    return true;
}

void SendQueuedTelnet() {
    std::size_t length = 0;
    const std::uint8_t* queued = OutgoingTelnet(&length);
    if (length == 0) return;
    if (!SendAll(Net.socket, queued, length)) Net.failed = true;
    TakeOutgoing();
}

// Takes what arrives within timeoutMs into the read-ahead; false when the connection
// has failed. With Telnet, a chunk of nothing but commands leaves it empty.
bool Receive(std::uint32_t timeoutMs) {
    if (Net.failed) return false;
    const int got = ReceiveSome(Net.socket, Net.ahead, ReadAheadSize, timeoutMs, &Net.failure);
    if (got < 0) Net.failed = true;
    Net.next = 0;
    Net.end = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (got > 0 && Net.kind == NetworkKind::Telnet) {
        Net.end = DecodeTelnet(Net.ahead, Net.end, Net.ahead);
        SendQueuedTelnet();
    }
    return !Net.failed;
}

// The server's answer to the COM-port option, within what is left of the time.
bool AwaitComPort(std::uint32_t deadline) {
    while (ComPortAgreed() == 0) {
        const std::uint32_t now = MonotonicMs();
        if (static_cast<std::int32_t>(deadline - now) <= 0 || !Receive(deadline - now)) return false;
    }
    return ComPortAgreed() == 1;
}

}  // namespace

NetworkKind ParseNetworkName(const char* portName, NetworkAddress* address) {
    NetworkKind kind = NetworkKind::NotNetwork;
    const char* rest = portName;
    if (StartsWith(portName, RawPrefix)) {
        kind = NetworkKind::Raw;
        rest += sizeof RawPrefix - 1;
    } else if (StartsWith(portName, TelnetPrefix)) {
        kind = NetworkKind::Telnet;
        rest += sizeof TelnetPrefix - 1;
    } else {
        return kind;
    }
    const char* colon = std::strrchr(rest, ':');
    if (colon == nullptr || !ParsePort(colon + 1, &address->port) ||
        !ParseHost(rest, static_cast<std::size_t>(colon - rest), address->host)) {
        return NetworkKind::Invalid;
    }
    return kind;
}

bool IsNetworkName(const char* portName) {
    return StartsWith(portName, RawPrefix) || StartsWith(portName, TelnetPrefix);
}

PortHandle OpenNetworkPort(const char* portName, std::uint32_t* error) {
    NetworkAddress address{};
    const NetworkKind kind = ParseNetworkName(portName, &address);
    if (kind != NetworkKind::Raw && kind != NetworkKind::Telnet) {
        *error = BadAddressError();
        return InvalidPort;
    }
    const std::uint32_t deadline = MonotonicMs() + ConnectTimeoutMs;
    const PortHandle socket = ConnectTcp(address.host, address.port, ConnectTimeoutMs, error);
    if (socket == InvalidPort) return InvalidPort;
    Net = Connection{};
    Net.socket = socket;
    Net.kind = kind;
    Net.open = true;
    if (kind == NetworkKind::Telnet) {
        StartTelnetSession();
        SendQueuedTelnet();
        if (!AwaitComPort(deadline)) {
            *error = Net.failed ? Net.failure : BadAddressError();
            CloseNetworkPort();
            return InvalidPort;
        }
    }
    return socket;
}

bool IsNetworkPort(PortHandle port) { return Net.open && port == Net.socket; }

// Raw TCP carries no settings: the far end's line is as its owner set it.
void SetNetworkLine(std::int32_t baudRate) {
    if (Net.kind != NetworkKind::Telnet) return;
    QueueLineSettings(baudRate);
    SendQueuedTelnet();
}

// Empties what has arrived without waiting; a Telnet server is asked to empty its own
// buffers too.
void DiscardNetworkInput() {
    while (Receive(0) && Net.end > 0) {
    }
    Net.next = Net.end = 0;
    if (Net.kind == NetworkKind::Telnet) {
        QueuePurge();
        SendQueuedTelnet();
    }
}

// Like a read of a serial line: one byte within ReadTimeoutMs, or none; a connection
// that failed or that the peer closed fails every read at once.
int ReadNetworkByte(std::uint8_t* byte, std::uint32_t* error) {
    *error = 0;
    const std::uint32_t deadline = MonotonicMs() + ReadTimeoutMs;
    while (Net.next == Net.end) {
        const auto left = static_cast<std::int32_t>(deadline - MonotonicMs());
        if (left <= 0) return 0;
        if (!Receive(static_cast<std::uint32_t>(left))) {
            *error = Net.failure != 0 ? Net.failure : ClosedByPeerError();
            return 0;
        }
        if (Net.end == 0 && Net.kind == NetworkKind::Raw) return 0;
    }
    *byte = Net.ahead[Net.next++];
    return 1;
}

void WriteNetwork(const std::uint8_t* bytes, std::size_t count) {
    if (Net.failed) return;
    if (Net.kind == NetworkKind::Raw) {
        if (!SendAll(Net.socket, bytes, count)) Net.failed = true;
        return;
    }
    std::uint8_t encoded[TelnetEncodedSize(WriteChunk)];
    for (std::size_t done = 0; done < count && !Net.failed; done += WriteChunk) {
        const std::size_t n = count - done < WriteChunk ? count - done : WriteChunk;
        if (!SendAll(Net.socket, encoded, EncodeTelnet(bytes + done, n, encoded))) Net.failed = true;
    }
}

std::int32_t CloseNetworkPort() {
    const bool closed = CloseSocket(Net.socket);
    Net = Connection{};
    return closed ? 1 : 0;
}

}  // namespace ecr
