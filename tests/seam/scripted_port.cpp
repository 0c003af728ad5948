// The link's port operations, answered by the scripted port.
#include "seam/scripted_port.h"

#include "link/serial_port.h"

namespace ecrtest {

// The port is built on the first call and lives until the program ends, so its state passes from
// one test to the next unless a test assigns a fresh ScriptedPort, which replaces the script, the
// clear count and the written bytes together.
ScriptedPort& Port() {
    static ScriptedPort port;
    return port;
}

}  // namespace ecrtest

namespace {

using ecr::PendingData;
using ecr::PortHandle;

PortHandle OpenScripted(const char*, std::uint32_t*) { return 3; }
void NoBuffers(PortHandle, std::uint32_t, std::uint32_t) {}
void NoLine(PortHandle, std::int32_t) {}
bool TimeoutsTaken(PortHandle, std::uint32_t*) { return true; }
void NoDiscard(PortHandle, PendingData) {}
void NoDrain(PortHandle) {}

int ReadScripted(PortHandle, std::uint8_t* byte, std::uint32_t* error) {
    ecrtest::ScriptedPort& port = ecrtest::Port();
    // The entry is copied, not referenced, because pop_front destroys it before its fields are
    // used. The test for an empty script has to come first, since front() on an empty deque is
    // undefined.
    const ecrtest::ScriptedRead read = port.Reads.empty() ? ecrtest::ScriptedRead{0, 0, 0} : port.Reads.front();
    if (!port.Reads.empty()) port.Reads.pop_front();
    // Without a byte the caller's variable stays untouched, while the error word is set on each
    // read.
    if (read.Count == 1) *byte = read.Byte;
    *error = read.Error;
    return read.Count;
}

void WriteScripted(PortHandle, const std::uint8_t* bytes, std::size_t count) {
    ecrtest::Port().Written.insert(ecrtest::Port().Written.end(), bytes, bytes + count);
}
void CountClear(PortHandle) { ++ecrtest::Port().ErrorsCleared; }
std::int32_t CloseScripted(PortHandle) { return 1; }

}  // namespace

namespace ecr {

// In the place of a serial line's operations.
constinit const PortOperations SerialLine{
    .Open = OpenScripted,
    .RequestDriverBuffers = NoBuffers,
    .SetLine8N1 = NoLine,
    .ApplyTimeouts = TimeoutsTaken,
    .DiscardPending = NoDiscard,
    .DrainOutput = NoDrain,
    .ReadOneByte = ReadScripted,
    .WriteAll = WriteScripted,
    .ClearPortError = CountClear,
    .Close = CloseScripted,
};

void LockCodeInMemory(const void*, std::size_t) {}

}  // namespace ecr
