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

DWORD PurgeFlags(PendingData what) {
    constexpr DWORD Queues = PURGE_TXCLEAR | PURGE_RXCLEAR;  // 0x0C
    return what == PendingData::Queued ? Queues : Queues | PURGE_TXABORT | PURGE_RXABORT;  // 0x0F
}

// With the interval and multiplier at 0, a read's limit is the constant alone: 0 x 1 byte + 100 =
// 100 ms. Zero for both write values means no write time-out.
void FillTimeouts() {
    Timeouts.ReadIntervalTimeout = 0;
    Timeouts.ReadTotalTimeoutMultiplier = 0;
    Timeouts.ReadTotalTimeoutConstant = ReadTimeoutMs;
    Timeouts.WriteTotalTimeoutMultiplier = 0;
    Timeouts.WriteTotalTimeoutConstant = 0;
}

PortHandle OpenComm(const char* portName, std::uint32_t* error) {
    // The prefix reaches device names that plain file names do not, such as COM10. It takes 4
    // characters, so a name of 255 and the terminating zero fill the buffer of 260 exactly.
    char path[MaxPortNameLength + 5] = "\\\\.\\";
    std::strcat(path, portName);
    // Share mode 0 makes the port exclusive, and without the overlapped flag ReadFile and
    // WriteFile below may pass a null OVERLAPPED and block until done.
    const HANDLE port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    0, nullptr);
    if (port == INVALID_HANDLE_VALUE) *error = GetLastError();
    return reinterpret_cast<PortHandle>(port);
}

void SetupCommBuffers(PortHandle port, std::uint32_t inputBytes, std::uint32_t outputBytes) {
    SetupComm(AsHandle(port), inputBytes, outputBytes);
}

void SetCommLine(PortHandle port, std::int32_t baudRate) {
    // The current settings are read first so that fields not set here, such as flow control, go
    // back unchanged.
    GetCommState(AsHandle(port), &LineSettings);
    LineSettings.BaudRate = static_cast<DWORD>(baudRate);
    LineSettings.ByteSize = 8;
    LineSettings.Parity = NOPARITY;
    LineSettings.StopBits = ONESTOPBIT;
    SetCommState(AsHandle(port), &LineSettings);
}

bool ApplyCommTimeouts(PortHandle port, std::uint32_t* error) {
    FillTimeouts();
    if (SetCommTimeouts(AsHandle(port), &Timeouts) != 0) return true;
    *error = GetLastError();
    return false;
}

void PurgeCommQueues(PortHandle port, PendingData what) { PurgeComm(AsHandle(port), PurgeFlags(what)); }

void FlushComm(PortHandle port) { FlushFileBuffers(AsHandle(port)); }

int ReadCommByte(PortHandle port, std::uint8_t* byte, std::uint32_t* error) {
    DWORD got = 0;
    ReadFile(AsHandle(port), byte, 1, &got, nullptr);
    // The thread's last error decides, whatever ReadFile itself returned.
    *error = got == 1 ? 0 : GetLastError();
    return got == 1 ? 1 : 0;
}

void WriteComm(PortHandle port, const std::uint8_t* bytes, std::size_t count) {
    DWORD written = 0;
    WriteFile(AsHandle(port), bytes, static_cast<DWORD>(count), &written, nullptr);
}

// The null arguments ask for no flags or status; the call is made for its effect of clearing the
// error, which can otherwise hold up further reads and writes.
void ClearComm(PortHandle port) { ClearCommError(AsHandle(port), nullptr, nullptr); }

std::int32_t CloseComm(PortHandle port) { return CloseHandle(AsHandle(port)) ? 1 : 0; }

}  // namespace

constinit const PortOperations SerialLine{
    .Open = OpenComm,
    .RequestDriverBuffers = SetupCommBuffers,
    .SetLine8N1 = SetCommLine,
    .ApplyTimeouts = ApplyCommTimeouts,
    .DiscardPending = PurgeCommQueues,
    .DrainOutput = FlushComm,
    .ReadOneByte = ReadCommByte,
    .WriteAll = WriteComm,
    .ClearPortError = ClearComm,
    .Close = CloseComm,
};

void LockCodeInMemory(const void* start, std::size_t bytes) {
    // The lock works on whole pages, so code that shares the range's first or last page is held as
    // well.
    VirtualLock(const_cast<void*>(start), bytes);
}

}  // namespace ecr
