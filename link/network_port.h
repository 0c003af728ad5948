// Ports on the network: `socket://HOST:PORT` (the line's bytes on raw TCP) and
// `rfc2217://HOST:PORT` (Telnet with the COM-port option). The platforms' port files
// hand these names, and the handle opened for one, to the operations here.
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

// Whether the name asks for the network (usable or not).
bool IsNetworkName(const char* portName);

// Connects to a network name (which ParseNetworkName took as Raw or Telnet); for
// Telnet, waits within the same time for the server to take the COM-port option.
// InvalidPort when it cannot (*error says why).
PortHandle OpenNetworkPort(const char* portName, std::uint32_t* error);
// Whether the handle is the network connection open now.
bool IsNetworkPort(PortHandle port);

void SetNetworkLine(std::int32_t baudRate);
void DiscardNetworkInput();
int ReadNetworkByte(std::uint8_t* byte, std::uint32_t* error);
void WriteNetwork(const std::uint8_t* bytes, std::size_t count);
std::int32_t CloseNetworkPort();

}  // namespace ecr
