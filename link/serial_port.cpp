#include "link/serial_port.h"

#include <cstring>

#include "link/frame_protocol.h"

namespace ecr {
namespace {

// The parts of the link state this file writes, and those it only reads.
constinit PortState& Serial = Link;
constinit LinkGate& Gate = Link;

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
    Gate.Idle = 1;  // before opening, and whether or not it opens
    if (HoldsPort(Serial.Port)) {
        ClosePortHandle(Serial.Port);
        Serial.Port = InvalidPort;
    }
    if (!UsablePortName(portName)) {
        Serial.Port = InvalidPort;
        return -1;
    }
    Serial.Port = OpenPort(portName);
    if (Serial.Port == InvalidPort) return -1;
    RequestDriverBuffers(Serial.Port, DriverBufferSize, DriverBufferSize);
    SetLine8N1(Serial.Port, baudRate);
    if (!ApplyTimeouts(Serial.Port)) return -1;  // the port stays open until CloseFPport
    DiscardPending(Serial.Port, PendingData::QueuedAndTransfers);
    return static_cast<std::int32_t>(Serial.Port);
}

extern "C" ECR_API std::int32_t ECR_CDECL CloseFPport(void) {
    if (!HoldsPort(Serial.Port)) return 0;
    DrainOutput(Serial.Port);
    DiscardPending(Serial.Port, PendingData::QueuedAndTransfers);
    const std::int32_t closed = ClosePortHandle(Serial.Port);
    Serial.Port = InvalidPort;
    return closed;
}
