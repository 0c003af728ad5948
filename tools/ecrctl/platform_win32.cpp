#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform.h"

namespace ecrctl {
namespace {

std::string ToUtf8(const wchar_t* wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), size, nullptr, nullptr);
    out.pop_back();  // the terminator
    return out;
}

// The system's text for an error code, on one line.
std::string SystemMessage(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n > 0 && text ? ToUtf8(text) : "";
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return (message.empty() ? "error" : message) + " (" + std::to_string(error) + ")";
}

}  // namespace

// argv holds the command line in the ANSI code page, which loses what it cannot write;
// the wide command line has every character.
std::vector<std::string> ProgramArguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide && i < count; ++i) args.push_back(ToUtf8(wide[i]));
    if (wide) LocalFree(wide);
    return args;
}

void PrepareStreams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // The console keeps its code page after the program ends: give the old one back.
    static const UINT consoleCodePage = GetConsoleOutputCP();
    if (consoleCodePage != 0 && consoleCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
        std::atexit([] { SetConsoleOutputCP(consoleCodePage); });
}

// The library's reason in Windows' words; a port held by another program is refused with
// a sharing violation or, for a COM port, access denied.
std::string WhyPortDidNotOpen(const std::string&, std::uint32_t error) {
    if (error == 0) return "the library refused it (a name too long, or a rate the line does not take)";
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return "no such port";
    if (error == ERROR_ACCESS_DENIED) return "in use by another program, or access denied";
    if (error == ERROR_SHARING_VIOLATION) return "in use by another program";
    return SystemMessage(error);
}

namespace {

// "COM7" is 7; anything that is not COM and a number is 0.
unsigned ComNumber(const char* name) {
    if (std::strncmp(name, "COM", 3) != 0 || name[3] == '\0') return 0;
    unsigned number = 0;
    for (const char* c = name + 3; *c != '\0'; ++c) {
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
    dcb.fAbortOnError = FALSE;
    // Reads return at once with what has arrived; the probe paces itself.
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 1000};
    return SetCommState(h, &dcb) && SetCommTimeouts(h, &timeouts);
}

}  // namespace

// The COM ports the system knows, in the order of their numbers.
std::vector<std::string> SerialPortNames() {
    std::vector<char> devices(1 << 16);
    DWORD size = 0;
    while ((size = QueryDosDeviceA(nullptr, devices.data(), static_cast<DWORD>(devices.size()))) == 0 &&
           GetLastError() == ERROR_INSUFFICIENT_BUFFER && devices.size() < (1u << 24))
        devices.resize(devices.size() * 4);
    std::vector<std::string> names;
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
    const std::string path = "\\\\.\\" + name;
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (!GetCommState(h, &settings)) {
        CloseHandle(h);
        return;
    }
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
    if (!WriteFile(h, request.data(), static_cast<DWORD>(request.size()), &written, nullptr) ||
        written != request.size())
        return received;
    while (!complete(received) && Clock::now() < deadline) {
        std::uint8_t chunk[256];
        DWORD n = 0;
        if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr)) break;
        if (n > 0) received.insert(received.end(), chunk, chunk + n);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return received;
}

}  // namespace ecrctl
