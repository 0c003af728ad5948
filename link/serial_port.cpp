#include "link/serial_port.h"

#include <cstring>

#include "link/frame_protocol.h"

namespace ecr {
namespace {

constexpr std::size_t ReceivePathBytes = 8192;

bool HoldsPort(PortHandle port) { return port != 0 && port != InvalidPort; }

bool UsablePortName(const char* portName) {
    return portName != nullptr && std::strlen(portName) <= MaxPortNameLength;
}

}  // namespace
}  // namespace ecr

using namespace ecr;

extern "C" ECR_API std::int32_t ECR_CALL InitFPport(const char* portName, std::int32_t baudRate) {
    LockCodeInMemory(reinterpret_cast<const void*>(&ReceiveByte), ReceivePathBytes);
    Link.Idle = 1;  // before opening, and whether or not it opens
    if (HoldsPort(Link.Port)) {
        ClosePortHandle(Link.Port);
        Link.Port = InvalidPort;
    }
    if (!UsablePortName(portName)) {
        Link.Port = InvalidPort;
        return -1;
    }
    Link.Port = OpenPort(portName);
    if (Link.Port == InvalidPort) return -1;
    RequestDriverBuffers(Link.Port, DriverBufferSize, DriverBufferSize);
    SetLine8N1(Link.Port, baudRate);
    if (!ApplyTimeouts(Link.Port)) return -1;  // the port stays open until CloseFPport
    DiscardPending(Link.Port, PurgeAll);
    return static_cast<std::int32_t>(Link.Port);
}

extern "C" ECR_API std::int32_t ECR_CDECL CloseFPport(void) {
    if (!HoldsPort(Link.Port)) return 0;
    DrainOutput(Link.Port);
    DiscardPending(Link.Port, PurgeAll);
    const std::int32_t closed = ClosePortHandle(Link.Port);
    Link.Port = InvalidPort;
    return closed;
}
