// A TCP connection, in the few operations a network port needs. Each platform supplies
// them in a file of its own; error codes are the OS's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/link_state.h"

namespace ecr {

// Resolves host and connects within timeoutMs, with Nagle's delay off; InvalidPort when
// no address answers in time (*error says why).
PortHandle ConnectTcp(const char* host, std::uint16_t port, std::uint32_t timeoutMs, std::uint32_t* error);
// Waits up to timeoutMs for bytes and takes what has come, at most `capacity`. Returns
// the count, 0 after the time-out, -1 when the connection failed or the peer closed it
// (*error says why).
int ReceiveSome(PortHandle socket, std::uint8_t* bytes, std::size_t capacity, std::uint32_t timeoutMs,
                std::uint32_t* error);
// Sends all of it; false when the connection failed.
bool SendAll(PortHandle socket, const std::uint8_t* bytes, std::size_t count);
// True when the socket was closed.
bool CloseSocket(PortHandle socket);
// A clock for deadlines, in milliseconds.
std::uint32_t MonotonicMs();
// The error code of a peer that closed the connection.
std::uint32_t ClosedByPeerError();
// The error code of a name that is not a usable network address.
std::uint32_t BadAddressError();

}  // namespace ecr
