#include "platform.h"

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <shlobj.h>
#include <fcntl.h>
#include <io.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace ecrlinkd {

std::string OwnExecutable() {
    char path[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string("ecrlinkd.exe");
}

namespace {

// Set by Ctrl-C, Ctrl-Break, the console closing, or a stop request of the service manager.
HANDLE StopEvent() {
    static const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        SetEvent(StopEvent());
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends when this returns: the stop in progress ends it first.
        SetEvent(StopEvent());
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;  // a user logging off is no reason for a service to stop
    }
}

}  // namespace

void PrepareSignals() {
    StopEvent();
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void WaitForStopSignal() { WaitForSingleObject(StopEvent(), INFINITE); }

void IgnoreStopSignals() { SetConsoleCtrlHandler(nullptr, TRUE); }

void ListenAlone(std::uintptr_t socket) {
    // Without it another socket could take the address with SO_REUSEADDR.
    BOOL yes = TRUE;
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

bool AddressInUse() {
    const int error = WSAGetLastError();
    return error == WSAEADDRINUSE || error == WSAEACCES;  // WSAEACCES: taken with SO_EXCLUSIVEADDRUSE
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
    // Asking for no access at all, with every sharing allowed, disturbs no other opener.
    const HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void KeepPrivate(const std::string&) {}

FileLock::Held::Held(const std::string& path, long holder)
    : std::runtime_error(path + " is locked by process " + std::to_string(holder)), Holder(holder) {}

namespace {

std::runtime_error LockFailed(const std::string& path) {
    return std::runtime_error("lock file " + path + ": Windows error " + std::to_string(GetLastError()));
}

// The lock is on a byte far past the process id, which the next instance reads: a
// locked range cannot be read by others on Windows.
OVERLAPPED LockedRange() {
    OVERLAPPED range{};
    range.OffsetHigh = 1;
    return range;
}

}  // namespace

FileLock::FileLock(const std::string& path) : path_(path) {
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw LockFailed(path);
    OVERLAPPED range = LockedRange();
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
        const DWORD error = GetLastError();
        char text[32] = {};
        DWORD n = 0;
        ReadFile(h, text, sizeof text - 1, &n, nullptr);
        CloseHandle(h);
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            SetLastError(error);
            throw LockFailed(path);
        }
        throw Held(path, n > 0 ? std::strtol(text, nullptr, 10) : 0);
    }
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
    DWORD written = 0;
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h) ||
        !WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr) || written != pid.size()) {
        const std::runtime_error failed = LockFailed(path);
        CloseHandle(h);
        throw failed;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

FileLock::~FileLock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // the lock goes with the handle
}

namespace {

struct Algorithm {
    BCRYPT_ALG_HANDLE Handle = nullptr;
    ~Algorithm() {
        if (Handle) BCryptCloseAlgorithmProvider(Handle, 0);
    }
};
struct Hash {
    BCRYPT_HASH_HANDLE Handle = nullptr;
    ~Hash() {
        if (Handle) BCryptDestroyHash(Handle);
    }
};

}  // namespace

std::string HmacSha256(const std::string& key, const std::string& text) {
    Algorithm algorithm;
    Hash hash;
    unsigned char digest[32];
    auto* keyBytes = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
    auto* textBytes = reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
    if (BCryptOpenAlgorithmProvider(&algorithm.Handle, BCRYPT_SHA256_ALGORITHM, nullptr,
                                    BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0 ||
        BCryptCreateHash(algorithm.Handle, &hash.Handle, nullptr, 0, keyBytes, static_cast<ULONG>(key.size()), 0) != 0 ||
        BCryptHashData(hash.Handle, textBytes, static_cast<ULONG>(text.size()), 0) != 0 ||
        BCryptFinishHash(hash.Handle, digest, sizeof digest, 0) != 0)
        throw std::runtime_error("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string RandomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        throw std::runtime_error("random bytes: BCryptGenRandom failed");
    return bytes;
}

namespace {

constexpr char ServiceName[] = "ecrlinkd";
constexpr char ServiceTitle[] = "ecrlink cash register service";

// One argument as CommandLineToArgvW and the C runtime read it back.
std::string Quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

int Failed(const char* what) {
    std::fprintf(stderr, "ecrlinkd: %s failed (Windows error %lu)\n", what, GetLastError());
    return 1;
}

struct ServiceHandle {
    SC_HANDLE Handle;
    explicit ServiceHandle(SC_HANDLE h) : Handle(h) {}
    ~ServiceHandle() {
        if (Handle) CloseServiceHandle(Handle);
    }
    explicit operator bool() const { return Handle != nullptr; }
};

// Restarted 5 s after each failure; the count of failures starts afresh after a day.
bool RestartOnFailure(SC_HANDLE service) {
    SC_ACTION restart[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}};
    SERVICE_FAILURE_ACTIONSA actions{};
    actions.dwResetPeriod = 24 * 60 * 60;
    actions.cActions = 3;
    actions.lpsaActions = restart;
    return ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions) != 0;
}

}  // namespace

int InstallService(const std::vector<std::string>& options) {
    std::string commandLine = Quoted(OwnExecutable()) + " service";
    for (const std::string& o : options) commandLine += " " + Quoted(o);
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) return Failed("opening the service manager");
    ServiceHandle service(CreateServiceA(manager.Handle, ServiceName, ServiceTitle, SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                         commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) return Failed("installing the service");
    char text[] = "The cash registers as a local HTTP/JSON service";
    SERVICE_DESCRIPTIONA description{text};
    ChangeServiceConfig2A(service.Handle, SERVICE_CONFIG_DESCRIPTION, &description);
    if (!RestartOnFailure(service.Handle))
        std::fprintf(stderr, "ecrlinkd: warning: restart on failure could not be set (Windows error %lu)\n",
                     GetLastError());
    std::printf("installed service %s: %s\n", ServiceName, commandLine.c_str());
    return 0;
}

int UninstallService() {
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return Failed("opening the service manager");
    ServiceHandle service(OpenServiceA(manager.Handle, ServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) return Failed("opening the service");
    SERVICE_STATUS status{};
    if (ControlService(service.Handle, SERVICE_CONTROL_STOP, &status)) {
        // Its calls in progress finish first.
        for (int i = 0; i < 300 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
            Sleep(100);
            if (!QueryServiceStatus(service.Handle, &status)) break;
        }
    }
    if (!DeleteService(service.Handle)) return Failed("removing the service");
    std::printf("removed service %s\n", ServiceName);
    return 0;
}

namespace {

SERVICE_STATUS_HANDLE statusHandle = nullptr;
const std::function<int()>* serviceBody = nullptr;
int serviceResult = 0;

void Report(DWORD state, DWORD exitCode = NO_ERROR) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exitCode;
    status.dwWaitHint = state == SERVICE_STOP_PENDING ? 30000 : 0;
    SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        Report(SERVICE_STOP_PENDING);
        SetEvent(StopEvent());
    }
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, char**) {
    statusHandle = RegisterServiceCtrlHandlerExA(ServiceName, OnServiceControl, nullptr);
    if (!statusHandle) return;
    Report(SERVICE_RUNNING);
    serviceResult = (*serviceBody)();
    Report(SERVICE_STOPPED, static_cast<DWORD>(serviceResult));
}

}  // namespace

int RunAsService(const std::function<int()>& serve) {
    serviceBody = &serve;
    char name[sizeof ServiceName];
    std::copy(std::begin(ServiceName), std::end(ServiceName), name);
    const SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) return Failed("starting as a service (only the service manager can)");
    return serviceResult;
}

// The folder that %ProgramData% names, asked of the shell: a service's environment may
// not have the variable as a user's has it.
std::string ServiceJournalPath() {
    char data[MAX_PATH];
    const std::filesystem::path folder =
        std::filesystem::path(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, data) == S_OK
                                  ? data
                                  : "C:\\ProgramData") /
        "ecrlink";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return (folder / "ecrlinkd.db").string();
}

namespace {

std::string SystemMessage(DWORD error) {
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                   sizeof text, nullptr);
    std::string words(text, n);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' || words.back() == '.'))
        words.pop_back();
    return words.empty() ? "Windows error " + std::to_string(error) : words;
}

}  // namespace

std::string PortOpenError(const std::string& port) {
    const std::string path = port.rfind("\\\\.\\", 0) == 0 ? port : "\\\\.\\" + port;
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return SystemMessage(GetLastError());
    CloseHandle(h);
    return "";
}

// Asked of the device itself: Wine's device names do not list ports linked after it
// started. A port that is there but open (by us) answers "access denied".
bool PortPresent(const std::string& port) {
    const std::string path = port.rfind("\\\\.\\", 0) == 0 ? port : "\\\\.\\" + port;
    const HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return true;
    }
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

// Windows has no mode bits: who may read the file is its folder's access list, which the
// installer of the service sets; nothing is checked here.
bool ReadableByOthers(const std::string&) { return false; }

// The child's stdout is read by a thread of its own: anonymous pipes cannot be waited on
// with a timeout, and the thread hands each chunk over as it arrives.
struct Child::Os {
    HANDLE Process = nullptr;
    HANDLE In = nullptr;   // we write its stdin
    HANDLE Out = nullptr;  // we read its stdout
    std::thread Reader;
    std::mutex Lock;
    std::condition_variable Arrived;
    std::string Received;
    bool Closed = false;

    void ReadUntilClosed() {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(Out, buf, sizeof buf, &n, nullptr) && n > 0) {
            std::lock_guard<std::mutex> hold(Lock);
            Received.append(buf, n);
            Arrived.notify_all();
        }
        std::lock_guard<std::mutex> hold(Lock);
        Closed = true;
        Arrived.notify_all();
    }
};

std::unique_ptr<Child> Child::Start(const std::string& program, const std::vector<std::string>& args) {
    // A child inherits every inheritable handle there is: one started meanwhile by another
    // thread would keep this child's pipe ends, and its end would go unseen.
    static std::mutex starting;
    std::lock_guard<std::mutex> one(starting);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE childIn = nullptr, ourIn = nullptr, ourOut = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &ourIn, &inherit, 0)) return nullptr;
    if (!CreatePipe(&ourOut, &childOut, &inherit, 0)) {
        CloseHandle(childIn);
        CloseHandle(ourIn);
        return nullptr;
    }
    // Only the child's ends are inherited.
    SetHandleInformation(ourIn, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(ourOut, HANDLE_FLAG_INHERIT, 0);

    std::string commandLine = Quoted(program);
    for (const std::string& a : args) commandLine += " " + Quoted(a);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    // Our stderr may not be inheritable as it is: the worker's messages would be lost.
    HANDLE childErr = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &childErr, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
    startup.hStdError = childErr;
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (childErr) CloseHandle(childErr);
    if (!started) {
        CloseHandle(ourIn);
        CloseHandle(ourOut);
        return nullptr;
    }
    CloseHandle(info.hThread);
    std::unique_ptr<Child> child(new Child);
    child->pid_ = static_cast<long>(info.dwProcessId);
    child->os_ = std::make_unique<Os>();
    child->os_->Process = info.hProcess;
    child->os_->In = ourIn;
    child->os_->Out = ourOut;
    Os* os = child->os_.get();
    os->Reader = std::thread([os] { os->ReadUntilClosed(); });
    return child;
}

Child::~Child() {
    Kill();
    CloseInput();
    if (os_->Reader.joinable()) os_->Reader.join();  // the pipe broke when the child ended
    CloseHandle(os_->Out);
    CloseHandle(os_->Process);
}

bool Child::WriteLine(const std::string& line) {
    if (os_->In == nullptr) return false;
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        if (!WriteFile(os_->In, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0)
            return false;
        done += n;
    }
    return true;
}

Child::Read Child::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(os_->Lock);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pending_ += os_->Received;
        os_->Received.clear();
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            // The worker's stdout is in text mode: its lines end in CR LF.
            line = pending_.substr(0, end > 0 && pending_[end - 1] == '\r' ? end - 1 : end);
            pending_.erase(0, end + 1);
            return Read::Line;
        }
        if (os_->Closed) return Read::Closed;
        if (os_->Arrived.wait_until(hold, deadline) == std::cv_status::timeout && os_->Received.empty())
            return Read::Timeout;
    }
}

void Child::CloseInput() {
    if (os_->In != nullptr) CloseHandle(os_->In);
    os_->In = nullptr;
}

void Child::Stop(std::chrono::milliseconds grace) {
    CloseInput();
    if (!reaped_ && WaitForSingleObject(os_->Process, static_cast<DWORD>(grace.count())) == WAIT_OBJECT_0) {
        reaped_ = true;
        return;
    }
    Kill();
}

void Child::Kill() {
    if (reaped_) return;
    TerminateProcess(os_->Process, 1);
    WaitForSingleObject(os_->Process, INFINITE);
    reaped_ = true;
}

InputWait AwaitInput(std::chrono::milliseconds wait) {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) return InputWait::Closed;
        if (available > 0) return InputWait::Line;
        if (std::chrono::steady_clock::now() >= deadline) return InputWait::Quiet;
        Sleep(50);
    }
}

void RawStdout() { _setmode(_fileno(stdout), _O_BINARY); }

void NotifyServiceManager(const std::string&) {}

}  // namespace ecrlinkd
