// The port operations on kernel32's serial communications.
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "link/network_port.h"
#include "link/serial_port.h"

namespace ecr {
namespace {

// Used by InitFPport alone, like the settings it applies.
constinit DCB LineSettings{};
constinit COMMTIMEOUTS Timeouts{};

constinit DWORD LastError = 0;

HANDLE AsHandle(PortHandle port) { return reinterpret_cast<HANDLE>(port); }

DWORD PurgeFlags(PendingData what) {
    constexpr DWORD Queues = PURGE_TXCLEAR | PURGE_RXCLEAR;  // 0x0C
    return what == PendingData::Queued ? Queues : Queues | PURGE_TXABORT | PURGE_RXABORT;  // 0x0F
}

void FillTimeouts() {
    Timeouts.ReadIntervalTimeout = 0;
    Timeouts.ReadTotalTimeoutMultiplier = 0;
    Timeouts.ReadTotalTimeoutConstant = ReadTimeoutMs;
    Timeouts.WriteTotalTimeoutMultiplier = 0;
    Timeouts.WriteTotalTimeoutConstant = 0;
}

}  // namespace

PortHandle OpenPort(const char* portName) {
    if (IsNetworkName(portName)) {
        std::uint32_t error = 0;
        const PortHandle socket = OpenNetworkPort(portName, &error);
        if (socket == InvalidPort) LastError = error;
        return socket;
    }
    char path[MaxPortNameLength + 5] = "\\\\.\\";
    std::strcat(path, portName);
    const HANDLE port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    0, nullptr);
    if (port == INVALID_HANDLE_VALUE) LastError = GetLastError();
    return reinterpret_cast<PortHandle>(port);
}

void RequestDriverBuffers(PortHandle port, std::uint32_t inputBytes, std::uint32_t outputBytes) {
    if (IsNetworkPort(port)) return;
    SetupComm(AsHandle(port), inputBytes, outputBytes);
}

void SetLine8N1(PortHandle port, std::int32_t baudRate) {
    if (IsNetworkPort(port)) return SetNetworkLine(baudRate);
    GetCommState(AsHandle(port), &LineSettings);
    LineSettings.BaudRate = static_cast<DWORD>(baudRate);
    LineSettings.ByteSize = 8;
    LineSettings.Parity = NOPARITY;
    LineSettings.StopBits = ONESTOPBIT;
    SetCommState(AsHandle(port), &LineSettings);
}

bool ApplyTimeouts(PortHandle port) {
    if (IsNetworkPort(port)) return true;  // a network read waits ReadTimeoutMs of itself
    FillTimeouts();
    if (SetCommTimeouts(AsHandle(port), &Timeouts) != 0) return true;
    LastError = GetLastError();
    return false;
}

void DiscardPending(PortHandle port, PendingData what) {
    if (IsNetworkPort(port)) return DiscardNetworkInput();
    PurgeComm(AsHandle(port), PurgeFlags(what));
}

// A network write has gone to the connection when it returns.
void DrainOutput(PortHandle port) {
    if (!IsNetworkPort(port)) FlushFileBuffers(AsHandle(port));
}

int ReadOneByte(PortHandle port, std::uint8_t* byte, std::uint32_t* error) {
    if (IsNetworkPort(port)) {
        const int got = ReadNetworkByte(byte, error);
        if (*error != 0) LastError = *error;
        return got;
    }
    DWORD got = 0;
    ReadFile(AsHandle(port), byte, 1, &got, nullptr);
    // The thread's last error decides, whatever ReadFile itself returned.
    *error = got == 1 ? 0 : GetLastError();
    if (*error != 0) LastError = *error;
    return got == 1 ? 1 : 0;
}

void WriteAll(PortHandle port, const std::uint8_t* bytes, std::size_t count) {
    if (IsNetworkPort(port)) return WriteNetwork(bytes, count);
    DWORD written = 0;
    WriteFile(AsHandle(port), bytes, static_cast<DWORD>(count), &written, nullptr);
}

void ClearPortError(PortHandle port) {
    if (!IsNetworkPort(port)) ClearCommError(AsHandle(port), nullptr, nullptr);
}

std::int32_t ClosePortHandle(PortHandle port) {
    if (IsNetworkPort(port)) return CloseNetworkPort();
    return CloseHandle(AsHandle(port)) ? 1 : 0;
}

std::uint32_t LastPortError() { return LastError; }

void LockCodeInMemory(const void* start, std::size_t bytes) {
    VirtualLock(const_cast<void*>(start), bytes);
}

}  // namespace ecr
