// The serial port: InitFPport and CloseFPport, and the few port operations the link
// needs. A port is a serial line (each platform supplies its operations in a file of its
// own), or a line on the network (link/network_port.h): InitFPport chooses the table of
// operations once, from the port's name, and every operation goes through it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/link_state.h"

namespace ecr {

inline constexpr std::size_t MaxPortNameLength = 255;
inline constexpr std::uint32_t DriverBufferSize = 1024;
inline constexpr std::uint32_t ReadTimeoutMs = 100;

// What DiscardPending throws away: the bytes in both queues, and with them, at open and
// close, any read or write still under way.
enum class PendingData : std::uint8_t { Queued, QueuedAndTransfers };

// One kind of port. Error codes are the OS's.
struct PortOperations {
    // Opens the named port exclusively for synchronous reading and writing; returns the
    // OS handle, or InvalidPort with *error saying why.
    PortHandle (*Open)(const char* portName, std::uint32_t* error);
    void (*RequestDriverBuffers)(PortHandle port, std::uint32_t inputBytes, std::uint32_t outputBytes);
    // 8 data bits, no parity, one stop bit at the given speed; other settings stay as
    // they were. A speed the OS refuses is not reported.
    void (*SetLine8N1)(PortHandle port, std::int32_t baudRate);
    // A read of one byte then returns within ReadTimeoutMs, with or without the byte;
    // writes have no time-out. False, with *error saying why, when the port refuses them.
    bool (*ApplyTimeouts)(PortHandle port, std::uint32_t* error);
    void (*DiscardPending)(PortHandle port, PendingData what);
    // Waits until everything written has gone out.
    void (*DrainOutput)(PortHandle port);
    // Reads at most one byte within the read time-out. Returns the count read (0 or 1);
    // with 0, *error is the OS's error code, 0 for a quiet line.
    int (*ReadOneByte)(PortHandle port, std::uint8_t* byte, std::uint32_t* error);
    void (*WriteAll)(PortHandle port, const std::uint8_t* bytes, std::size_t count);
    void (*ClearPortError)(PortHandle port);
    // Returns the OS's verdict: non-zero when the handle was closed.
    std::int32_t (*Close)(PortHandle port);
};

// The tables: SerialLine in serial_port_posix.cpp or serial_port_win32.cpp, the network
// ones in network_port.cpp.
extern const PortOperations SerialLine;
extern const PortOperations SocketLine;
extern const PortOperations Rfc2217Line;

// The table a port of this name takes.
const PortOperations& OperationsFor(const char* portName);

// The operations on the port open now, through its table. OpenPort takes the table of
// the name when the port opens; ClosePortHandle goes back to a serial line's.
PortHandle OpenPort(const char* portName);
void RequestDriverBuffers(PortHandle port, std::uint32_t inputBytes, std::uint32_t outputBytes);
void SetLine8N1(PortHandle port, std::int32_t baudRate);
bool ApplyTimeouts(PortHandle port);
void DiscardPending(PortHandle port, PendingData what);
void DrainOutput(PortHandle port);
int ReadOneByte(PortHandle port, std::uint8_t* byte, std::uint32_t* error);
void WriteAll(PortHandle port, const std::uint8_t* bytes, std::size_t count);
void ClearPortError(PortHandle port);
std::int32_t ClosePortHandle(PortHandle port);

// The OS's error code of the last port operation that failed: an open, the time-outs,
// a read; 0 when none has. The exports' results do not show it; our own tools and
// bindings ask for it through EcrLastPortError (include/ecrlink/ecrlink_tools.h).
std::uint32_t LastPortError();
// Asks the OS to keep the given code resident; the answer is not looked at. Each
// platform's serial port file supplies it.
void LockCodeInMemory(const void* start, std::size_t bytes);

}  // namespace ecr
