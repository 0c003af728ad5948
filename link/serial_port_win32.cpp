// The port operations on kernel32's serial communications.
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "link/serial_port.h"

namespace ecr {
namespace {

// Used by InitFPport alone, like the settings it applies.
constinit DCB LineSettings{};
constinit COMMTIMEOUTS Timeouts{};

HANDLE AsHandle(PortHandle port) { return reinterpret_cast<HANDLE>(port); }

void FillTimeouts() {
    Timeouts.ReadIntervalTimeout = 0;
    Timeouts.ReadTotalTimeoutMultiplier = 0;
    Timeouts.ReadTotalTimeoutConstant = ReadTimeoutMs;
    Timeouts.WriteTotalTimeoutMultiplier = 0;
    Timeouts.WriteTotalTimeoutConstant = 0;
}

}  // namespace

PortHandle OpenPort(const char* portName) {
    char path[MaxPortNameLength + 5] = "\\\\.\\";
    std::strcat(path, portName);
    const HANDLE port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    0, nullptr);
    return reinterpret_cast<PortHandle>(port);
}

void RequestDriverBuffers(PortHandle port, std::uint32_t inputBytes, std::uint32_t outputBytes) {
    SetupComm(AsHandle(port), inputBytes, outputBytes);
}

void SetLine8N1(PortHandle port, std::int32_t baudRate) {
    GetCommState(AsHandle(port), &LineSettings);
    LineSettings.BaudRate = static_cast<DWORD>(baudRate);
    LineSettings.ByteSize = 8;
    LineSettings.Parity = NOPARITY;
    LineSettings.StopBits = ONESTOPBIT;
    SetCommState(AsHandle(port), &LineSettings);
}

bool ApplyTimeouts(PortHandle port) {
    FillTimeouts();
    return SetCommTimeouts(AsHandle(port), &Timeouts) != 0;
}

void DiscardPending(PortHandle port, std::uint32_t purgeMask) {
    PurgeComm(AsHandle(port), purgeMask);
}

void DrainOutput(PortHandle port) { FlushFileBuffers(AsHandle(port)); }

int ReadOneByte(PortHandle port, std::uint8_t* byte, std::uint32_t* error) {
    DWORD got = 0;
    ReadFile(AsHandle(port), byte, 1, &got, nullptr);
    // The thread's last error decides, whatever ReadFile itself returned.
    *error = got == 1 ? 0 : GetLastError();
    return got == 1 ? 1 : 0;
}

void WriteAll(PortHandle port, const std::uint8_t* bytes, std::size_t count) {
    DWORD written = 0;
    WriteFile(AsHandle(port), bytes, static_cast<DWORD>(count), &written, nullptr);
}

void ClearPortError(PortHandle port) { ClearCommError(AsHandle(port), nullptr, nullptr); }

std::int32_t ClosePortHandle(PortHandle port) { return CloseHandle(AsHandle(port)) ? 1 : 0; }

void LockCodeInMemory(const void* start, std::size_t bytes) {
    VirtualLock(const_cast<void*>(start), bytes);
}

}  // namespace ecr
