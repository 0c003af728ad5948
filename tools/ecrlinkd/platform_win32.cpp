#include "platform.h"

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <shlobj.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <string.h>

#include <algorithm>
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

// The system's words for a Windows error.
std::string SystemMessage(DWORD error) {
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                   sizeof text, nullptr);
    std::string words(text, n);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' || words.back() == '.'))
        words.pop_back();
    return words.empty() ? "Windows error " + std::to_string(error) : words;
}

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
    return std::runtime_error("lock file " + path + ": " + SystemMessage(GetLastError()));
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
// A built-in account with a user's rights and no password to keep; the installer gives it
// the journal's folder. (A virtual account of its own, NT SERVICE\ecrlinkd, would keep
// other LocalService services out too, but Wine's service manager cannot show it.)
constexpr char ServiceAccount[] = "NT AUTHORITY\\LocalService";
// How long a start or a stop may go on before the service manager is left to call it hung:
// the unit's timeouts on Linux (a stop waits for the calls on the line).
constexpr std::chrono::seconds StartLimit{90}, StopLimit{150};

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

// The service manager's answers that a person installing meets, in words that say what to
// do; any other error in the system's words.
struct ServiceError {
    DWORD Code;
    const char* Words;
};
constexpr ServiceError ServiceErrors[] = {
    {ERROR_SERVICE_EXISTS, "the service ecrlinkd is already installed (ecrlinkd uninstall-service removes it)"},
    {ERROR_SERVICE_DOES_NOT_EXIST, "the service ecrlinkd is not installed"},
    {ERROR_SERVICE_MARKED_FOR_DELETE,
     "the service ecrlinkd is being removed; it is gone once it has stopped and no program has it open"},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "only the service manager starts it so; from a console run ecrlinkd without \"service\""},
};

std::string ErrorWords(DWORD error) {
    for (const ServiceError& e : ServiceErrors) {
        if (e.Code == error) return e.Words;
    }
    if (error == ERROR_ACCESS_DENIED) return SystemMessage(error) + " (an administrator's console may)";
    return SystemMessage(error);
}

int Failed(const char* what, DWORD error = GetLastError()) {
    std::fprintf(stderr, "ecrlinkd: %s: %s\n", what, ErrorWords(error).c_str());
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

// Restarted 5 s after each failure, a stop with an exit code other than 0 included; the
// count of failures starts afresh after a day. The Windows error when it cannot be set.
DWORD RestartOnFailure(SC_HANDLE service) {
    SC_ACTION restart[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}};
    SERVICE_FAILURE_ACTIONSA actions{};
    actions.dwResetPeriod = 24 * 60 * 60;
    actions.cActions = 3;
    actions.lpsaActions = restart;
    if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) return GetLastError();
    // The W form: the flag has no text, and Wine's A form does not pass it on.
    SERVICE_FAILURE_ACTIONS_FLAG alsoOnErrorExit{TRUE};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &alsoOnErrorExit)) return GetLastError();
    return ERROR_SUCCESS;
}

std::string ShellFolder(int id) {
    char path[MAX_PATH];
    return SHGetFolderPathA(nullptr, id, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK ? path : "";
}

// The whole path without a separator at its end, to compare folders by.
std::string FullPath(const std::string& path) {
    char full[MAX_PATH * 2];
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    std::string whole = n > 0 && n < sizeof full ? std::string(full, n) : path;
    while (whole.size() > 3 && (whole.back() == '\\' || whole.back() == '/')) whole.pop_back();
    return whole;
}

bool IsInside(const std::string& path, const std::string& folder) {
    const std::string whole = FullPath(path), container = FullPath(folder);
    return !folder.empty() && whole.size() > container.size() + 1 && whole[container.size()] == '\\' &&
           _strnicmp(whole.c_str(), container.c_str(), container.size()) == 0;
}

// The folders that only administrators may change, asked of the shell; a 32-bit program
// on 64-bit Windows is shown the 32-bit one for both, and finds the other in ProgramW6432.
std::vector<std::string> StableFolders() {
    std::vector<std::string> folders{ShellFolder(CSIDL_PROGRAM_FILES), ShellFolder(CSIDL_PROGRAM_FILESX86)};
    if (const char* native = std::getenv("ProgramW6432")) folders.emplace_back(native);
    return folders;
}

// A service's program in a folder that others may write could be replaced by them and run
// with the service's rights at the next start.
bool InStableFolder(const std::string& program) {
    const std::vector<std::string> folders = StableFolders();
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return IsInside(program, f); });
}

int RefuseUnstableFolder(const std::string& program) {
    const std::string programFiles = ShellFolder(CSIDL_PROGRAM_FILES);
    const std::string target = (programFiles.empty() ? std::string("C:\\Program Files") : programFiles) + "\\ecrlink";
    std::fprintf(stderr,
                 "ecrlinkd: %s is not under %%ProgramFiles%%, where only administrators may change it: copy ecrlinkd.exe "
                 "and ecrlink.dll to %s and run install-service from there (or give --here to install it where it "
                 "is)\n",
                 program.c_str(), target.c_str());
    return 2;
}

std::string FolderOf(const std::string& path) {
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

bool IsFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A well-known account's SID in a buffer of its own.
struct WellKnownSid {
    explicit WellKnownSid(WELL_KNOWN_SID_TYPE type) {
        DWORD size = sizeof Bytes;
        Made = CreateWellKnownSid(type, nullptr, Bytes, &size) != 0;
    }
    BYTE Bytes[SECURITY_MAX_SID_SIZE];
    bool Made;
};

EXPLICIT_ACCESS_A Grant(WellKnownSid& who, DWORD rights) {
    EXPLICIT_ACCESS_A entry{};
    entry.grfAccessPermissions = rights;
    entry.grfAccessMode = GRANT_ACCESS;
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entry.Trustee.ptstrName = reinterpret_cast<LPSTR>(who.Bytes);
    return entry;
}

// Read, write, run and delete, but not change who may.
constexpr DWORD ModifyRights = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;

// The service's account may make, change and remove the files of the folder, and what is
// in it inherits that. A folder of the service's own grants it to the administrators and
// the system besides and to nobody else (the journal holds the receipts and the key of the
// requests' digests); any other keeps what it grants. The Windows error when it cannot be set.
DWORD GrantToService(const std::string& folder, bool ofItsOwn) {
    WellKnownSid service(WinLocalServiceSid), system(WinLocalSystemSid), admins(WinBuiltinAdministratorsSid);
    if (!service.Made || !system.Made || !admins.Made) return GetLastError();
    EXPLICIT_ACCESS_A entries[] = {Grant(service, ModifyRights), Grant(system, FILE_ALL_ACCESS),
                                   Grant(admins, FILE_ALL_ACCESS)};
    PACL granted = nullptr, before = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = ofItsOwn ? ERROR_SUCCESS
                           : GetNamedSecurityInfoA(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                   nullptr, &before, nullptr, &descriptor);
    if (error == ERROR_SUCCESS) error = SetEntriesInAclA(ofItsOwn ? 3 : 1, entries, before, &granted);
    if (error == ERROR_SUCCESS) {
        const SECURITY_INFORMATION what =
            DACL_SECURITY_INFORMATION | (ofItsOwn ? PROTECTED_DACL_SECURITY_INFORMATION : 0);
        error = SetNamedSecurityInfoA(const_cast<char*>(folder.c_str()), SE_FILE_OBJECT, what, nullptr, nullptr,
                                      granted, nullptr);
    }
    LocalFree(granted);
    LocalFree(descriptor);
    return error;
}

// The journal's folder, made when missing (it is then the service's own, as is the
// default one under %ProgramData%), with the service's account let in.
bool PrepareJournalFolder(const std::string& journal) {
    const std::string folder = FolderOf(FullPath(journal));
    const bool ofItsOwn = !IsFolder(folder) || _stricmp(FullPath(folder).c_str(),
                                                        FullPath(FolderOf(ServiceJournalPath())).c_str()) == 0;
    std::string reason;
    if (!MakeFolders(folder, reason)) {
        std::fprintf(stderr, "ecrlinkd: journal %s: %s\n", journal.c_str(), reason.c_str());
        return false;
    }
    if (const DWORD error = GrantToService(folder, ofItsOwn)) {
        std::fprintf(stderr, "ecrlinkd: journal folder %s: %s cannot be let in: %s\n", folder.c_str(), ServiceAccount,
                     ErrorWords(error).c_str());
        return false;
    }
    return true;
}

}  // namespace

bool MakeFolders(const std::string& path, std::string& reason) {
    if (path.empty() || IsFolder(path)) return true;
    const std::string parent = FolderOf(path);
    if (!parent.empty() && GetFileAttributesA(parent.c_str()) == INVALID_FILE_ATTRIBUTES &&
        !MakeFolders(parent, reason))
        return false;
    if (CreateDirectoryA(path.c_str(), nullptr)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS && IsFolder(path)) return true;  // made meanwhile
    reason = "folder " + path + " cannot be made: " + SystemMessage(error);
    return false;
}

int InstallService(const ServiceInstall& install) {
    const std::string program = OwnExecutable();
    if (!install.Here && !InStableFolder(program)) return RefuseUnstableFolder(program);
    std::string commandLine = Quoted(program) + " service";
    for (const std::string& o : install.Options) commandLine += " " + Quoted(o);
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) return Failed("opening the service manager");
    if (!PrepareJournalFolder(install.Journal)) return 1;
    ServiceHandle service(CreateServiceA(manager.Handle, ServiceName, ServiceTitle, SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                         commandLine.c_str(), nullptr, nullptr, nullptr, ServiceAccount, ""));
    if (!service) return Failed("installing the service");
    char text[] = "The cash registers as a local HTTP/JSON service";
    SERVICE_DESCRIPTIONA description{text};
    ChangeServiceConfig2A(service.Handle, SERVICE_CONFIG_DESCRIPTION, &description);
    if (const DWORD error = RestartOnFailure(service.Handle))
        std::fprintf(stderr, "ecrlinkd: warning: restart on failure could not be set: %s\n", ErrorWords(error).c_str());
    std::printf("installed service %s as %s: %s\n", ServiceName, ServiceAccount, commandLine.c_str());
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
        const auto deadline = std::chrono::steady_clock::now() + StopLimit;
        while (status.dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < deadline) {
            Sleep(100);
            if (!QueryServiceStatus(service.Handle, &status)) break;
        }
    }
    if (!DeleteService(service.Handle)) return Failed("removing the service");
    std::printf("removed service %s\n", ServiceName);
    return 0;
}

namespace {

// How the service stands, as the service manager is told. While it starts or stops, the
// checkpoint advances each second up to that step's limit; a step that takes longer is
// hung, and the service manager is left to say so.
class ServiceStatusReport {
public:
    void Attach(SERVICE_STATUS_HANDLE handle) {
        std::lock_guard<std::mutex> hold(lock_);
        handle_ = handle;
        status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        pacer_ = std::thread([this] { Pace(); });
    }
    bool Attached() {
        std::lock_guard<std::mutex> hold(lock_);
        return handle_ != nullptr;
    }
    void Pending(DWORD state, std::chrono::seconds limit) {
        std::lock_guard<std::mutex> hold(lock_);
        if (status_.dwCurrentState == state) return;  // the stop request and STOPPING=1 both say so
        status_.dwCurrentState = state;
        status_.dwControlsAccepted = 0;
        status_.dwCheckPoint = 1;
        status_.dwWaitHint = static_cast<DWORD>(std::chrono::milliseconds(WaitHint).count());
        until_ = std::chrono::steady_clock::now() + limit;
        Send();
    }
    void Running() {
        std::lock_guard<std::mutex> hold(lock_);
        if (status_.dwCurrentState != SERVICE_START_PENDING) return;
        status_.dwCurrentState = SERVICE_RUNNING;
        status_.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        status_.dwCheckPoint = 0;
        status_.dwWaitHint = 0;
        Send();
    }
    // A result other than 0 is the service's own exit code.
    void Stopped(int result) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ending_ = true;
        }
        ended_.notify_all();
        if (pacer_.joinable()) pacer_.join();
        std::lock_guard<std::mutex> hold(lock_);
        status_.dwCurrentState = SERVICE_STOPPED;
        status_.dwControlsAccepted = 0;
        status_.dwCheckPoint = 0;
        status_.dwWaitHint = 0;
        status_.dwWin32ExitCode = result == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
        status_.dwServiceSpecificExitCode = static_cast<DWORD>(result);
        Send();
    }

private:
    static constexpr std::chrono::seconds Tick{1}, WaitHint{3};

    void Send() { SetServiceStatus(handle_, &status_); }

    bool IsPending() const {
        return status_.dwCurrentState == SERVICE_START_PENDING || status_.dwCurrentState == SERVICE_STOP_PENDING;
    }

    void Pace() {
        std::unique_lock<std::mutex> hold(lock_);
        auto next = std::chrono::steady_clock::now() + Tick;
        while (!ended_.wait_until(hold, next, [this] { return ending_; })) {
            next += Tick;
            if (IsPending() && std::chrono::steady_clock::now() < until_) {
                ++status_.dwCheckPoint;
                Send();
            }
        }
    }

    std::mutex lock_;
    std::condition_variable ended_;
    std::thread pacer_;
    SERVICE_STATUS_HANDLE handle_ = nullptr;
    SERVICE_STATUS status_{};
    std::chrono::steady_clock::time_point until_;
    bool ending_ = false;
};

ServiceStatusReport& ServiceStatus() {
    static ServiceStatusReport report;
    return report;
}

const std::function<int()>* serviceBody = nullptr;
int serviceResult = 0;

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        ServiceStatus().Pending(SERVICE_STOP_PENDING, StopLimit);
        SetEvent(StopEvent());
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, char**) {
    const SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExA(ServiceName, OnServiceControl, nullptr);
    if (!handle) {
        serviceResult = Failed("taking the service's controls");
        return;
    }
    ServiceStatus().Attach(handle);
    ServiceStatus().Pending(SERVICE_START_PENDING, StartLimit);
    serviceResult = (*serviceBody)();
    ServiceStatus().Stopped(serviceResult);
}

}  // namespace

int RunAsService(const std::function<int()>& serve) {
    serviceBody = &serve;
    char name[sizeof ServiceName];
    std::copy(std::begin(ServiceName), std::end(ServiceName), name);
    const SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) return Failed("starting as a service");
    return serviceResult;
}

// Starting until the port is bound and the journal open; stopping while the calls on the
// line finish.
std::string NotifyServiceManager(const std::string& state) {
    if (!ServiceStatus().Attached()) return "";  // not run by the service manager
    if (state == "READY=1") ServiceStatus().Running();
    if (state == "STOPPING=1") ServiceStatus().Pending(SERVICE_STOP_PENDING, StopLimit);
    return "";
}

// The folder that %ProgramData% names, asked of the shell: a service's environment may
// not have the variable as a user's has it.
std::string ServiceJournalPath() {
    const std::string data = ShellFolder(CSIDL_COMMON_APPDATA);
    return (data.empty() ? std::string("C:\\ProgramData") : data) + "\\ecrlink\\ecrlinkd.db";
}

std::string PortOpenError(std::uint32_t error) { return error == 0 ? "" : SystemMessage(error); }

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

std::optional<std::uint64_t> PortDevice(const std::string&) { return std::nullopt; }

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

// The source is named, not installed: with no message file of ours the Event Viewer shows
// the line as the event's text, after its note that the event's description is missing.
void ReportToSystemLog(LogLevel level, int number, const std::string& line) {
    static const HANDLE source = RegisterEventSourceA(nullptr, ServiceName);
    if (source == nullptr) return;
    const WORD type = level == LogLevel::Error     ? EVENTLOG_ERROR_TYPE
                      : level == LogLevel::Warning ? EVENTLOG_WARNING_TYPE
                                                   : EVENTLOG_INFORMATION_TYPE;
    const char* strings[] = {line.c_str()};
    ReportEventA(source, type, 0, static_cast<DWORD>(number), nullptr, 1, 0, strings, nullptr);
}
void RawStdout() { _setmode(_fileno(stdout), _O_BINARY); }


std::string HostName() {
    char name[256] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size)) return "";
    return std::string(name, size);
}

}  // namespace ecrlinkd
