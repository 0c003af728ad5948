// The link's port operations, answered by the scripted port.
#include "seam/scripted_port.h"

#include "link/serial_port.h"

namespace ecrtest {

ScriptedPort& Port() {
    static ScriptedPort port;
    return port;
}

}  // namespace ecrtest

namespace ecr {

PortHandle OpenPort(const char*) { return 3; }
void RequestDriverBuffers(PortHandle, std::uint32_t, std::uint32_t) {}
void SetLine8N1(PortHandle, std::int32_t) {}
bool ApplyTimeouts(PortHandle) { return true; }
void DiscardPending(PortHandle, PendingData) {}
void DrainOutput(PortHandle) {}

int ReadOneByte(PortHandle, std::uint8_t* byte, std::uint32_t* error) {
    ecrtest::ScriptedPort& port = ecrtest::Port();
    const ecrtest::ScriptedRead read = port.Reads.empty() ? ecrtest::ScriptedRead{0, 0, 0} : port.Reads.front();
    if (!port.Reads.empty()) port.Reads.pop_front();
    if (read.Count == 1) *byte = read.Byte;
    *error = read.Error;
    return read.Count;
}

void WriteAll(PortHandle, const std::uint8_t* bytes, std::size_t count) {
    ecrtest::Port().Written.insert(ecrtest::Port().Written.end(), bytes, bytes + count);
}
void ClearPortError(PortHandle) { ++ecrtest::Port().ErrorsCleared; }
std::int32_t ClosePortHandle(PortHandle) { return 1; }
std::uint32_t LastPortError() { return 0; }
void LockCodeInMemory(const void*, std::size_t) {}

}  // namespace ecr
