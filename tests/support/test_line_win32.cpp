/*
 * Gives the tests a serial line from a pair of COM ports joined outside this process: the test
 * holds one as the device end, and the library opens the other by name. The names come from
 * environment variables, or from a file for one that is settled late. The device end is one
 * synchronous handle, which HangUp closes and marks invalid. The helpers read a port's state
 * through DCB and COMSTAT, and RunProgramBeside starts a sibling process, waits for its end and
 * only then collects its standard error from a temporary file.
 */
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/test_line.h"

namespace ecrtest {
namespace {

std::string Setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

// ECR_TEST_PORT_FILE names a file that holds the name, for a name known only once
// the line is up (a network port's TCP port).
std::string PortNameSetting() {
    // The file wins over ECR_TEST_PORT when both are set. Only its first line counts, and a file
    // that cannot be read gives an empty name.
    const std::string file = Setting("ECR_TEST_PORT_FILE", "");
    if (file.empty()) return Setting("ECR_TEST_PORT", "COM21");
    std::ifstream in(file);
    std::string name;
    std::getline(in, name);
    return name;
}

HANDLE OpenCom(const std::string& name) {
    // Without the device prefix, names from COM10 upwards do not open. The share mode of 0 below
    // asks for sole use of the port.
    const std::string path = "\\\\.\\" + name;
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

class ComPairLine : public TestLine {
public:
    ComPairLine() : name_(PortNameSetting()) {
        device_ = OpenCom(Setting("ECR_TEST_DEVICE", "COM22"));
        if (device_ == INVALID_HANDLE_VALUE) throw std::runtime_error("no device COM port");
        DCB dcb{};
        // GetCommState needs the length filled in first. The current settings are read before the
        // change, so the speed stays as it was found.
        dcb.DCBlength = sizeof dcb;
        GetCommState(device_, &dcb);
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        SetCommState(device_, &dcb);
        PurgeComm(device_, 0x0F);
    }
    ~ComPairLine() override { HangUp(); }

    const std::string& PortName() const override { return name_; }

    bool Write(const std::uint8_t* bytes, std::size_t count) override {
        DWORD put = 0;
        // A write that took only part of the bytes counts as failed.
        return WriteFile(device_, bytes, static_cast<DWORD>(count), &put, nullptr) && put == count;
    }

    int Read(std::uint8_t* bytes, std::size_t max, int timeoutMs) override {
        if (device_ == INVALID_HANDLE_VALUE) return -1;
        // Whatever is there at once, else wait up to timeoutMs for the first byte.
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        // The two MAXDWORD values give this read-what-is-there behaviour only with a constant
        // above 0, so a time-out of 0 or less becomes 1 ms.
        t.ReadTotalTimeoutConstant = static_cast<DWORD>(timeoutMs > 0 ? timeoutMs : 1);
        SetCommTimeouts(device_, &t);
        DWORD got = 0;
        // Running out of time is a success with got at 0; only a real failure returns -1.
        if (!ReadFile(device_, bytes, static_cast<DWORD>(max), &got, nullptr)) return -1;
        return static_cast<int>(got);
    }

    void Discard() override { PurgeComm(device_, 0x0F); }

    void HangUp() override {
        if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
        // Marks the end as gone: a second HangUp closes nothing, and Read answers -1.
        device_ = INVALID_HANDLE_VALUE;
    }

private:
    std::string name_;
    HANDLE device_ = INVALID_HANDLE_VALUE;
};

}  // namespace

int UnusedTcpPort() {
    WSADATA data;
    // Winsock refuses every socket call until it has been started in the process.
    WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port stays 0, so bind picks a free one and getsockname tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                       getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    closesocket(probe);
    if (!bound) throw std::runtime_error("no free TCP port");
    return ntohs(address.sin_port);
}

std::string LineTransport() { return Setting("ECR_TEST_TRANSPORT", "pty"); }

// The transport plays no part here: the device end is a COM port in any case, and only the name
// from PortNameSetting differs.
std::unique_ptr<TestLine> TestLine::Open() { return std::make_unique<ComPairLine>(); }

LineSettings ReadLineSettings(ecr::PortHandle port) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    LineSettings s;
    if (!GetCommState(reinterpret_cast<HANDLE>(port), &dcb)) return s;
    s.baud = static_cast<std::int32_t>(dcb.BaudRate);
    s.dataBits = dcb.ByteSize;
    s.parity = dcb.Parity != NOPARITY;
    // One and a half stop bits are reported as 2 as well.
    s.stopBits = dcb.StopBits == ONESTOPBIT ? 1 : 2;
    s.raw = !dcb.fOutX && !dcb.fInX;  // no software flow control eating bytes
    return s;
}

ecr::PortHandle OpenObserver(const std::string& portName) {
    return reinterpret_cast<ecr::PortHandle>(OpenCom(portName));
}

void CloseObserver(ecr::PortHandle observer) { CloseHandle(reinterpret_cast<HANDLE>(observer)); }

// ClearCommError is the call that reports the queue length; it also clears the port's error flags
// as a side effect.
int PendingInput(ecr::PortHandle observer) {
    COMSTAT stat{};
    DWORD errors = 0;
    if (!ClearCommError(reinterpret_cast<HANDLE>(observer), &errors, &stat)) return -1;
    return static_cast<int>(stat.cbInQue);
}

int ExclusiveMode(ecr::PortHandle) { return -1; }

bool ReadsFailAfterHangUp() { return false; }

// The program's standard error into a file of its own, read back after it ends.
class ErrorsFile {
public:
    ErrorsFile() {
        char folder[MAX_PATH];
        // GetTempFileNameA with 0 creates the file to reserve its name, so CREATE_ALWAYS below
        // opens it over again. On failure the handle stays invalid, and the program is run without
        // capture.
        if (GetTempPathA(MAX_PATH, folder) == 0 || GetTempFileNameA(folder, "ecr", 0, path_) == 0) return;
        // TRUE makes the handle inheritable; otherwise the child could not write through it.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        handle_ = CreateFileA(path_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    }
    ~ErrorsFile() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    HANDLE Handle() const { return handle_; }
    std::string Contents() const {
        std::string text;
        if (handle_ == INVALID_HANDLE_VALUE) return text;
        // The child writes through the inherited handle and moves the shared file pointer, so
        // reading starts by going back.
        SetFilePointer(handle_, 0, nullptr, FILE_BEGIN);
        char chunk[512];
        DWORD got = 0;
        while (ReadFile(handle_, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
        return text;
    }

private:
    char path_[MAX_PATH] = {};
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

int RunProgramBeside(const std::string& program, const std::vector<std::string>& args, std::string* errors) {
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    // A length equal to the buffer's means that the path was cut short.
    if (n == 0 || n == MAX_PATH) return -1;
    std::string path(self, n);
    path = path.substr(0, path.rfind('\\') + 1) + program + ".exe";
    // The quotes keep a path or argument with blanks in one piece.
    std::string line = "\"" + path + "\"";
    for (const std::string& a : args) line += " \"" + a + "\"";  // the tests pass no quotes
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    const ErrorsFile errorsFile;
    const bool capture = errors != nullptr && errorsFile.Handle() != INVALID_HANDLE_VALUE;
    if (capture) {
        // The flag replaces all three standard handles at once, so input and output are filled
        // with the test's own.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = errorsFile.Handle();
    }
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(path.c_str(), line.data(), nullptr, nullptr, capture ? TRUE : FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
        return -1;
    }
    // Output and exit code are complete only after the process has ended; asked earlier,
    // GetExitCodeProcess reports it as still active.
    WaitForSingleObject(process.hProcess, INFINITE);
    if (capture) *errors = errorsFile.Contents();
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return static_cast<int>(code);
}

// _putenv_s changes the system's copy too, which CreateProcess hands to the child.
void SetEnvironment(const std::string& name, const std::string& value) {
    // An empty value makes _putenv_s remove the variable, so no separate branch is needed.
    _putenv_s(name.c_str(), value.c_str());
}

std::string MissingPortName() { return "COM199"; }
std::uint32_t MissingPortError() { return ERROR_FILE_NOT_FOUND; }

}  // namespace ecrtest
