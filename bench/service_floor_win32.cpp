/*
 * Times a forced 4096-byte file overwrite and a 200-byte line's round trip through pipes, using
 * the Win32 API, and reports the process's CPU time. With no fork available, PipeRoundTrips starts
 * the program at self with the argument pipe-echo, its standard handles tied to two pipes, and
 * expects it to send each line back as PipeEcho does. The child runs until the parent closes the
 * request pipe.
 */
#include <windows.h>

#include <cstring>

#include "service_floor.h"

namespace service_floor {
namespace {

bool WriteAll(HANDLE h, const char* p, DWORD n) {
    while (n > 0) {
        DWORD w = 0;
        if (!WriteFile(h, p, n, &w, nullptr) || w == 0) return false;
        p += w;
        n -= w;
    }
    return true;
}

// Reads up to and with the newline: its length, 0 at the end or when it is too long.
DWORD ReadLine(HANDLE h, char* buffer, DWORD size) {
    DWORD got = 0;
    while (got < size) {
        DWORD r = 0;
        if (!ReadFile(h, buffer + got, size - got, &r, nullptr) || r == 0) return 0;
        got += r;
        if (buffer[got - 1] == '\n') return got;
    }
    return 0;
}

double Seconds(const FILETIME& t) {
    // FILETIME counts units of 100 ns in two 32-bit halves, so 10,000,000 units give 1.0 second.
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
}

bool Overwrite(HANDLE file, const char* block, DWORD size) {
    // WriteFile moves the file pointer on, so each call returns to offset 0 and rewrites the same
    // block instead of growing the file.
    LARGE_INTEGER start{};
    DWORD written = 0;
    return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && WriteFile(file, block, size, &written, nullptr) &&
           written == size && FlushFileBuffers(file);
}

}  // namespace

// Under Wine this counts in steps of 10 ms: over thousands of calls that is enough.
double CpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    return Seconds(user) + Seconds(kernel);
}

bool DurableWrites(const std::string& dir, int count, int warmUp, std::vector<double>& us) {
    const std::string path = dir + "\\fdatasync-floor";
    // Share mode 0 keeps other opens out, and delete-on-close makes CloseHandle remove the file on
    // every path after this.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char block[4096];
    std::memset(block, 'x', sizeof block);
    // Untimed first write: it gives the file its full size before the measured overwrites.
    bool ok = Overwrite(file, block, sizeof block);
    for (int i = -warmUp; ok && i < count; ++i) {
        // Changes the content from one round to the next; i & 15 stays within 0 to 15 for negative
        // i too, so -1 gives 'p'.
        block[0] = static_cast<char>('a' + (i & 15));
        const Clock::time_point t = Clock::now();
        ok = Overwrite(file, block, sizeof block);
        if (i >= 0) us.push_back(Micros(t));
    }
    CloseHandle(file);
    return ok;
}

bool PipeRoundTrips(const char* self, int count, int warmUp, std::vector<double>& us) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE thereRead, thereWrite, backRead, backWrite;
    if (!CreatePipe(&thereRead, &thereWrite, &inherit, 0) || !CreatePipe(&backRead, &backWrite, &inherit, 0))
        return false;
    // Both pipes were created inheritable; the parent's ends must not reach the child, whose own
    // copy of thereWrite would keep its input from ever ending.
    SetHandleInformation(thereWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(backRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = thereRead;
    start.hStdOutput = backWrite;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // The quotes keep a path with spaces together as one argument.
    std::string commandLine = std::string("\"") + self + "\" pipe-echo";
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child))
        return false;
    // The child has its own copies now. With backWrite still open here, ReadLine could not notice
    // that the child had gone.
    CloseHandle(thereRead);
    CloseHandle(backWrite);
    std::string request(199, 'r');
    request += '\n';
    char line[256];
    bool ok = true;
    for (int i = -warmUp; ok && i < count; ++i) {
        const Clock::time_point t = Clock::now();
        ok = WriteAll(thereWrite, request.data(), static_cast<DWORD>(request.size())) &&
             ReadLine(backRead, line, sizeof line) == request.size();
        if (i >= 0) us.push_back(Micros(t));
    }
    // Ends the child's input, so its ReadLine returns 0 and its loop stops; the wait below is
    // limited to 10 seconds.
    CloseHandle(thereWrite);
    WaitForSingleObject(child.hProcess, 10000);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    CloseHandle(backRead);
    return ok;
}

int PipeEcho() {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE);
    char line[256];
    while (const DWORD n = ReadLine(in, line, sizeof line)) {
        if (!WriteAll(out, line, n)) break;
    }
    return 0;
}

}  // namespace service_floor
