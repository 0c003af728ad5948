/*
 * Finds the COM ports in the system's device names and runs timed exchanges on one of them through
 * synchronous file calls. A ProbePort opens the port unshared and keeps its DCB, Exchange sets the
 * line, purges it, writes the request and polls for the answer, and the destructor restores the
 * DCB before closing. An exchange that cannot start or write returns no bytes, just as a silent
 * device does.
 */
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "serial_ports.h"

namespace ecrtools {

namespace {

// "COM7" is 7; anything that is not COM and a number is 0.
unsigned ComNumber(const char* name) {
    if (std::strncmp(name, "COM", 3) != 0 || name[3] == '\0') return 0;
    unsigned number = 0;
    for (const char* c = name + 3; *c != '\0'; ++c) {
        // The bound is tested before multiplying, so the largest result is 100000 * 10 + 9 =
        // 1000009, which cannot overflow. "COM1x" stops at the x and gives 0.
        if (*c < '0' || *c > '9' || number > 100000) return 0;
        number = number * 10 + static_cast<unsigned>(*c - '0');
    }
    return number;
}

using Clock = std::chrono::steady_clock;

bool SetLine(HANDLE h, std::int32_t baud) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) return false;
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = dcb.fInX = FALSE;
    dcb.fDsrSensitivity = FALSE;
    // With this on, a framing or parity error would block further reads and writes until it was
    // cleared, and a wrong speed readily causes such errors.
    dcb.fAbortOnError = FALSE;
    // Reads return at once with what has arrived; the probe paces itself.
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 1000};
    // The last time-out field limits a whole write to 1000 ms.
    return SetCommState(h, &dcb) && SetCommTimeouts(h, &timeouts);
}

}  // namespace

// The COM ports the system knows, in the order of their numbers.
std::vector<std::string> SerialPortNames() {
    std::vector<char> devices(1 << 16);
    DWORD size = 0;
    // A buffer that is too small grows fourfold, from 65536 up to 16777216 bytes. Another error,
    // or failure at that size, leaves size at 0 and the list empty.
    while ((size = QueryDosDeviceA(nullptr, devices.data(), static_cast<DWORD>(devices.size()))) == 0 &&
           GetLastError() == ERROR_INSUFFICIENT_BUFFER && devices.size() < (1u << 24))
        devices.resize(devices.size() * 4);
    std::vector<std::string> names;
    // The buffer holds names one after another, each ended by a zero, with an empty name closing
    // the list.
    for (const char* name = devices.data(); size > 0 && *name != '\0'; name += std::strlen(name) + 1)
        if (ComNumber(name) > 0) names.emplace_back(name);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return ComNumber(a.c_str()) < ComNumber(b.c_str());
    });
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::string PortOfFolderEntry(const std::string&, const std::string& name) { return name; }

ProbePort::ProbePort(const std::string& name) : handle_(-1) {
    // The device prefix is needed from COM10 upwards, which a plain file name does not reach.
    const std::string path = "\\\\.\\" + name;
    // Share mode 0 makes the open fail while another program has the port, and keeps others out
    // afterwards.
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (!GetCommState(h, &settings)) {
        CloseHandle(h);
        return;
    }
    // INVALID_HANDLE_VALUE is -1 as an integer, so -1 can stand for "not open" in handle_.
    handle_ = reinterpret_cast<std::intptr_t>(h);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&settings);
    before_.assign(bytes, bytes + sizeof settings);
}

ProbePort::~ProbePort() {
    if (!IsOpen()) return;
    DCB settings{};
    std::memcpy(&settings, before_.data(), sizeof settings);
    SetCommState(reinterpret_cast<HANDLE>(handle_), &settings);
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool ProbePort::IsOpen() const { return handle_ != -1; }

std::vector<std::uint8_t> ProbePort::Exchange(std::int32_t baud, std::span<const std::uint8_t> request,
                                              std::chrono::milliseconds wait,
                                              const std::function<bool(std::span<const std::uint8_t>)>& complete) {
    std::vector<std::uint8_t> received;
    const HANDLE h = reinterpret_cast<HANDLE>(handle_);
    const Clock::time_point deadline = Clock::now() + wait;
    if (!IsOpen() || !SetLine(h, baud)) return received;
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    DWORD written = 0;
    // A write that times out still reports success, so the count has to be compared as well.
    if (!WriteFile(h, request.data(), static_cast<DWORD>(request.size()), &written, nullptr) ||
        written != request.size())
        return received;
    // Reads do not wait, so the 10 ms sleep after an empty one keeps the loop from spinning. The
    // deadline was set before the write, whose time counts against it.
    while (!complete(received) && Clock::now() < deadline) {
        std::uint8_t chunk[256];
        DWORD n = 0;
        if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr)) break;
        if (n > 0) received.insert(received.end(), chunk, chunk + n);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return received;
}

}  // namespace ecrtools
