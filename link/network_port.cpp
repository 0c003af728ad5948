#include "link/network_port.h"

#include <cstring>

#include "link/serial_port.h"
#include "link/socket_io.h"
#include "link/telnet_port.h"

namespace ecr {
namespace {

constexpr char RawPrefix[] = "socket://";
constexpr char TelnetPrefix[] = "rfc2217://";

constexpr std::size_t WriteChunk = 128;

// The parts of the port's state this file writes: the connection, and the read-ahead,
// which holds data already freed of Telnet.
constinit NetworkConnection& Net = Link.Network;
constinit ReadAhead& Ahead = Link.Ahead;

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
    if (!SendAll(Net.Socket, queued, length)) Net.Failed = true;
    TakeOutgoing();
}

// Takes what arrives within timeoutMs into the read-ahead; false when the connection
// has failed. With Telnet, a chunk of nothing but commands leaves it empty.
bool Receive(std::uint32_t timeoutMs) {
    if (Net.Failed) return false;
    const int got = ReceiveSome(Net.Socket, Ahead.Bytes, ReadAheadSize, timeoutMs, &Net.Failure);
    if (got < 0) Net.Failed = true;
    Ahead.Next = 0;
    Ahead.End = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (got > 0 && Net.SpeaksTelnet) {
        Ahead.End = DecodeTelnet(Ahead.Bytes, Ahead.End, Ahead.Bytes);
        SendQueuedTelnet();
    }
    return !Net.Failed;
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

NetworkKind NetworkKindOf(const char* portName) {
    if (StartsWith(portName, RawPrefix)) return NetworkKind::Raw;
    if (StartsWith(portName, TelnetPrefix)) return NetworkKind::Telnet;
    return NetworkKind::NotNetwork;
}

namespace {

// Forgets the connection; the Telnet session stays as it was until the next one starts.
std::int32_t CloseNetwork(PortHandle) {
    const bool closed = CloseSocket(Net.Socket);
    Net.Socket = 0;
    Net.SpeaksTelnet = Net.Failed = false;
    Net.Failure = 0;
    Ahead.Next = Ahead.End = 0;
    return closed ? 1 : 0;
}

PortHandle OpenNetwork(const char* portName, std::uint32_t* error) {
    NetworkAddress address{};
    const NetworkKind kind = ParseNetworkName(portName, &address);
    if (kind != NetworkKind::Raw && kind != NetworkKind::Telnet) {
        *error = BadAddressError();
        return InvalidPort;
    }
    const std::uint32_t deadline = MonotonicMs() + ConnectTimeoutMs;
    const PortHandle socket = ConnectTcp(address.host, address.port, ConnectTimeoutMs, error);
    if (socket == InvalidPort) return InvalidPort;
    Net.Socket = socket;
    Net.SpeaksTelnet = kind == NetworkKind::Telnet;
    Net.Failed = false;
    Net.Failure = 0;
    Ahead.Next = Ahead.End = 0;
    if (Net.SpeaksTelnet) {
        StartTelnetSession();
        SendQueuedTelnet();
        if (!AwaitComPort(deadline)) {
            *error = Net.Failed ? Net.Failure : BadAddressError();
            CloseNetwork(socket);
            return InvalidPort;
        }
    }
    return socket;
}

// A network port has no driver buffers to size and no error state to clear; a write
// has gone to the connection when it returns; a read waits ReadTimeoutMs of itself.
void KeepDriverBuffers(PortHandle, std::uint32_t, std::uint32_t) {}
void NothingToClear(PortHandle) {}
void NothingToDrain(PortHandle) {}
bool ReadsWaitOfThemselves(PortHandle, std::uint32_t*) { return true; }

// Raw TCP carries no settings: the far end's line is as its owner set it.
void KeepFarLine(PortHandle, std::int32_t) {}

void SetTelnetLine(PortHandle, std::int32_t baudRate) {
    QueueLineSettings(baudRate);
    SendQueuedTelnet();
}

// Empties what has arrived without waiting.
void DiscardReceived(PortHandle, PendingData) {
    while (Receive(0) && Ahead.End > 0) {
    }
    Ahead.Next = Ahead.End = 0;
}

// A Telnet server is asked to empty its own buffers too.
void DiscardTelnet(PortHandle port, PendingData what) {
    DiscardReceived(port, what);
    QueuePurge();
    SendQueuedTelnet();
}

// Like a read of a serial line: one byte within ReadTimeoutMs, or none; a connection
// that failed or that the peer closed fails every read at once.
int ReadNetworkByte(PortHandle, std::uint8_t* byte, std::uint32_t* error) {
    *error = 0;
    const std::uint32_t deadline = MonotonicMs() + ReadTimeoutMs;
    while (Ahead.Next == Ahead.End) {
        const auto left = static_cast<std::int32_t>(deadline - MonotonicMs());
        if (left <= 0) return 0;
        if (!Receive(static_cast<std::uint32_t>(left))) {
            *error = Net.Failure != 0 ? Net.Failure : ClosedByPeerError();
            return 0;
        }
        if (Ahead.End == 0 && !Net.SpeaksTelnet) return 0;
    }
    *byte = Ahead.Bytes[Ahead.Next++];
    return 1;
}

void WriteRaw(PortHandle, const std::uint8_t* bytes, std::size_t count) {
    if (Net.Failed) return;
    if (!SendAll(Net.Socket, bytes, count)) Net.Failed = true;
}

void WriteTelnet(PortHandle, const std::uint8_t* bytes, std::size_t count) {
    if (Net.Failed) return;
    std::uint8_t encoded[TelnetEncodedSize(WriteChunk)];
    for (std::size_t done = 0; done < count && !Net.Failed; done += WriteChunk) {
        const std::size_t n = count - done < WriteChunk ? count - done : WriteChunk;
        if (!SendAll(Net.Socket, encoded, EncodeTelnet(bytes + done, n, encoded))) Net.Failed = true;
    }
}

constexpr PortOperations RawTcp{
    .Open = OpenNetwork,
    .RequestDriverBuffers = KeepDriverBuffers,
    .SetLine8N1 = KeepFarLine,
    .ApplyTimeouts = ReadsWaitOfThemselves,
    .DiscardPending = DiscardReceived,
    .DrainOutput = NothingToDrain,
    .ReadOneByte = ReadNetworkByte,
    .WriteAll = WriteRaw,
    .ClearPortError = NothingToClear,
    .Close = CloseNetwork,
};

// Telnet differs from raw TCP in the line's settings, the discard and the write.
constexpr PortOperations OverTelnet(PortOperations operations) {
    operations.SetLine8N1 = SetTelnetLine;
    operations.DiscardPending = DiscardTelnet;
    operations.WriteAll = WriteTelnet;
    return operations;
}

}  // namespace

constinit const PortOperations SocketLine = RawTcp;
constinit const PortOperations Rfc2217Line = OverTelnet(RawTcp);

}  // namespace ecr
