/*
 * Opens, sets up and closes the link's one port, and passes the operations on it to the table that
 * fits its kind. InitFPport closes a port still held, lets OpenPort pick a table by name, then
 * sets buffers, line format and time-outs through it before it discards stale bytes. The port, its
 * table, the read-ahead and the last error live in Link, so the handle and Serial.Operations must
 * change together: OpenPort sets the table after a successful open, and ClosePortHandle puts it
 * back after closing.
 */
#include "link/serial_port.h"

#include <cstring>

#include "ecrlink/ecrlink_tools.h"
#include "link/frame_protocol.h"
#include "link/network_port.h"

namespace ecr {
namespace {

// The parts of the link state this file writes, and those it only reads.
constinit PortState& Serial = Link;
constinit LinkGate& Gate = Link;

constexpr std::size_t ReceivePathBytes = 8192;

// Both 0 and InvalidPort count as no port.
bool HoldsPort(PortHandle port) { return port != 0 && port != InvalidPort; }

// The length limit lets the platform's serial opener copy the name into a fixed buffer without a
// check of its own: 255 characters fit, 256 are turned down here.
bool UsablePortName(const char* portName) {
    return portName != nullptr && std::strlen(portName) <= MaxPortNameLength;
}

// Keeps the OS's reason of a failed operation for LastPortError.
void Remember(std::uint32_t error) {
    // A quiet read brings 0 and leaves the earlier reason in place.
    if (error != 0) Serial.LastError = error;
}

}  // namespace

const PortOperations& OperationsFor(const char* portName) {
    switch (NetworkKindOf(portName)) {
    case NetworkKind::Raw: return SocketLine;
    case NetworkKind::Telnet: return Rfc2217Line;
    default: return SerialLine;
    }
}

PortHandle OpenPort(const char* portName) {
    const PortOperations& operations = OperationsFor(portName);
    std::uint32_t error = 0;
    const PortHandle port = operations.Open(portName, &error);
    if (port == InvalidPort) {
        Serial.LastError = error;
        return InvalidPort;
    }
    Serial.Operations = &operations;
    return port;
}

void RequestDriverBuffers(PortHandle port, std::uint32_t inputBytes, std::uint32_t outputBytes) {
    Serial.Operations->RequestDriverBuffers(port, inputBytes, outputBytes);
}

void SetLine8N1(PortHandle port, std::int32_t baudRate) { Serial.Operations->SetLine8N1(port, baudRate); }

bool ApplyTimeouts(PortHandle port) {
    std::uint32_t error = 0;
    if (Serial.Operations->ApplyTimeouts(port, &error)) return true;
    Serial.LastError = error;
    return false;
}

void DiscardPending(PortHandle port, PendingData what) { Serial.Operations->DiscardPending(port, what); }

void DrainOutput(PortHandle port) { Serial.Operations->DrainOutput(port); }

int ReadOneByte(PortHandle port, std::uint8_t* byte, std::uint32_t* error) {
    const int got = Serial.Operations->ReadOneByte(port, byte, error);
    Remember(*error);
    return got;
}

void WriteAll(PortHandle port, const std::uint8_t* bytes, std::size_t count) {
    Serial.Operations->WriteAll(port, bytes, count);
}

void ClearPortError(PortHandle port) { Serial.Operations->ClearPortError(port); }

// Whatever kind the port was, an unopened one is a serial line's, as at load.
std::int32_t ClosePortHandle(PortHandle port) {
    const std::int32_t closed = Serial.Operations->Close(port);
    Serial.Operations = &SerialLine;
    // Equal indexes mean an empty read-ahead; bytes left from this port would otherwise be handed
    // out as the next one's.
    Serial.Ahead.Next = Serial.Ahead.End = 0;
    return closed;
}

std::uint32_t LastPortError() { return Serial.LastError; }

}  // namespace ecr

using namespace ecr;

extern "C" ECR_API std::int32_t ECR_CALL InitFPport(const char* portName, std::int32_t baudRate) {
    LockCodeInMemory(reinterpret_cast<const void*>(&ReceiveByte), ReceivePathBytes);
    Gate.Idle = 1;  // before opening, and whether or not it opens
    // A second call without CloseFPport drops the old port without draining its output.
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
    // Draining comes first, since the discard below would throw away output not yet sent.
    DrainOutput(Serial.Port);
    DiscardPending(Serial.Port, PendingData::QueuedAndTransfers);
    const std::int32_t closed = ClosePortHandle(Serial.Port);
    Serial.Port = InvalidPort;
    return closed;
}

extern "C" ECR_API std::uint32_t ECR_CALL EcrLastPortError(void) { return LastPortError(); }
