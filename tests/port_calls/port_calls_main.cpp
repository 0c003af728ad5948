// Opens the port, runs one exchange that nobody answers and closes the port, between two
// markers in the debug output, so that a trace of kernel32 shows the DLL's port calls.
// Between "pause" and "resume" it reads back the time-outs the port was given, which the
// trace does not show, and prints them.
#include <windows.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "ecrlink/ecrlink.h"

int main() {
    const char* port = std::getenv("ECR_TEST_PORT");
    OutputDebugStringA("port calls: begin");
    const std::int32_t handle = InitFPport(port != nullptr ? port : "COM21", 9600);
    const bool opened = handle != -1;
    if (opened) {
        OutputDebugStringA("port calls: pause");
        COMMTIMEOUTS t{};
        // InitFPport's result is the port's handle, as a 32-bit value.
        GetCommTimeouts(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle)), &t);
        std::printf("timeouts %lu %lu %lu %lu %lu\n", t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier,
                    t.ReadTotalTimeoutConstant, t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant);
        std::fflush(stdout);
        OutputDebugStringA("port calls: resume");
        // The marker leaves the thread's last error set, and the library's empty reads
        // take the thread's last error for theirs. The trace does not show this call.
        SetLastError(0);
        SendCmdAll(0x21, "1;");
    }
    CloseFPport();
    OutputDebugStringA("port calls: end");
    return opened ? 0 : 1;
}
