// Ports on the network: `socket://HOST:PORT` (the line's bytes on raw TCP) and
// `rfc2217://HOST:PORT` (Telnet with the COM-port option): two tables of port
// operations over link/socket_io.h, chosen by InitFPport from the name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/link_state.h"

namespace ecr {

enum class NetworkKind : std::uint8_t { NotNetwork, Raw, Telnet, Invalid };

inline constexpr std::size_t MaxHostLength = 253;
inline constexpr std::uint32_t ConnectTimeoutMs = 3000;

struct NetworkAddress {
    char host[MaxHostLength + 1];
    std::uint16_t port;
};

// What kind of name it is; for a network name, its host and port. A network name whose
// host or port is not usable is Invalid.
NetworkKind ParseNetworkName(const char* portName, NetworkAddress* address);

// What kind of name it is by its prefix alone: Raw, Telnet or NotNetwork, whether or
// not its host and port are usable (opening it says).
NetworkKind NetworkKindOf(const char* portName);

// SocketLine and Rfc2217Line, the operations on these ports, are in link/serial_port.h.
// Opening connects within ConnectTimeoutMs; for Telnet, the server must take the
// COM-port option within the same time. The connection lives in the port's state.

}  // namespace ecr
