// What ecrlinkd needs from the operating system: its own path, child processes with a
// line-based pipe each way, the stop signals, the listening socket's options, the
// journal's lock and identity, and a keyed hash with the system's random bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_level.h"

namespace ecrlinkd {

// The path of the running program, to start workers from.
std::string OwnExecutable();

// Blocks the stop signals in the calling thread (call before starting any thread, so that
// every thread inherits it) and ignores SIGPIPE: a worker that dies never kills the parent.
void PrepareSignals();
// Waits until SIGTERM or SIGINT arrives (on Windows: Ctrl-C, Ctrl-Break, the console
// closed, or a stop request from the service control manager).
void WaitForStopSignal();
// A worker ignores the stop signals (Ctrl-C and the console's events on Windows) from now
// on: a stop of the whole process group must not cut its call; it leaves when the parent
// closes its stdin.
void IgnoreStopSignals();

// The listening socket's options: the address is ours alone, so a second instance cannot
// bind it too (no SO_REUSEPORT; SO_EXCLUSIVEADDRUSE on Windows).
void ListenAlone(std::uintptr_t socket);
// Whether the last failed bind of this thread failed because the address is taken.
bool AddressInUse();

// Which file a path names: the same while the path names the same file.
struct FileIdentity {
    std::uint64_t Device = 0;
    std::uint64_t File = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> IdentityOf(const std::string& path);
// The file's size in bytes; nullopt when there is none at the path.
std::optional<std::uint64_t> FileSize(const std::string& path);
// Makes an existing file readable and writable by its owner only (on Windows a file takes
// its folder's access list: nothing is changed there).
void KeepPrivate(const std::string& path);

// An exclusive lock held on a file of its own while this lives (flock, LockFileEx); the
// file, created mode 0600, holds the holder's process id. Never removed: a lock file
// removed while held would let another process lock a new one.
class FileLock {
public:
    struct Held : std::runtime_error {
        Held(const std::string& path, long holder);
        long Holder;
    };
    // Throws Held when another process holds it, std::runtime_error when it cannot be made.
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::intptr_t handle_ = -1;
};

// HMAC-SHA256 of `text` with `key`: the 32 bytes of the digest (OpenSSL's libcrypto; on
// Windows bcrypt.dll).
std::string HmacSha256(const std::string& key, const std::string& text);
// `count` bytes from the system's random source; throws std::runtime_error when it fails.
std::string RandomBytes(std::size_t count);

// Whether the register's port is there (a USB adapter may be unplugged).
bool PortPresent(const std::string& port);
// The device the port's name names now, through any links (a register with its own USB
// port comes back from a power cycle as a new device under the same name); nullopt when
// the name names nothing. Windows cannot tell a COM port's device: always nullopt there.
std::optional<std::uint64_t> PortDevice(const std::string& port);
// The OS's words for the library's last port error ("No such file or directory", "in
// use"); empty for 0, when the library refused the port itself.
std::string PortOpenError(std::uint32_t error);

// Whether a file with a secret may be read by others than its owner: its mode gives group
// or others any right. Always false on Windows, where the folder's access list decides.
bool ReadableByOthers(const std::string& path);

// Makes the folder `path` and those above it that are missing, each readable by its owner
// only (0700; on Windows each takes its parent's access list). False with `reason` (the
// folder and the OS's words) when one cannot be made or a file stands in its place.
bool MakeFolders(const std::string& path, std::string& reason);

// How the service is installed: its options, its journal (whose folder the service's
// account may change), and whether the program may stay where it is.
struct ServiceInstall {
    std::vector<std::string> Options;
    std::string Journal;
    bool Here = false;
};
// The Windows service. Installing registers this program with the service manager (start
// at boot, restart on failure, as NT AUTHORITY\LocalService), run as `PROGRAM service
// OPTIONS...`; a program outside %ProgramFiles% is refused (2) unless `Here`. Elsewhere
// these tell that there is no service manager and return 2.
int InstallService(const ServiceInstall& install);
int UninstallService();
// Runs `serve` as the service; the service manager's stop request is a stop signal. The
// service is starting until NotifyServiceManager("READY=1"), stopping from "STOPPING=1"
// (or the stop request) until `serve` returns; a result other than 0 is its exit code.
int RunAsService(const std::function<int()>& serve);
// The journal of the service when none is given (%ProgramData%\ecrlink\ecrlinkd.db).
std::string ServiceJournalPath();

// Tells the service manager how the service stands ("READY=1", "STOPPING=1"). On Linux a
// datagram to systemd's socket in $NOTIFY_SOCKET (a path, or an abstract name written
// with '@'), when there is one. On Windows, when running as the service, its state:
// RUNNING, STOP_PENDING. Returns why it could not be sent; empty when it was, or when
// there is no one to tell.
std::string NotifyServiceManager(const std::string& state);

// One line for the system's own log of the service, at `level`, as event `number`: on
// Windows the Event Log, under the source "ecrlinkd" (which has no message file: the
// line is the event's only text). On POSIX nothing: journald reads stderr.
void ReportToSystemLog(LogLevel level, int number, const std::string& line);

// This machine's host name ("" when it cannot be read).
std::string HostName();

// Makes stdout take bytes as they are written (on Windows no CR is put before each LF).
void RawStdout();

// A child process whose stdin and stdout are pipes to us; its stderr is ours.
class Child {
public:
    enum class Read { Line, Timeout, Closed };

    static std::unique_ptr<Child> Start(const std::string& program, const std::vector<std::string>& args);
    ~Child();  // kills and reaps it when still running

    bool WriteLine(const std::string& line);
    // One line without its newline, waiting at most `timeout`.
    Read ReadLine(std::string& line, std::chrono::milliseconds timeout);
    // Closes its stdin, so that a worker ends after its current call.
    void CloseInput();
    // Waits up to `grace` for it to end, then kills it.
    void Stop(std::chrono::milliseconds grace);
    void Kill();
    long Id() const { return pid_; }

private:
    Child() = default;
    long pid_ = -1;
    int in_ = -1;   // we write its stdin
    int out_ = -1;  // we read its stdout
    std::string pending_;
    bool reaped_ = false;
    struct Os;  // what only one platform needs
    std::unique_ptr<Os> os_;
};

// What a wait on our stdin ended with: the other end closed it, a line (or part of one)
// is there to read, or `wait` passed quietly.
enum class InputWait { Closed, Line, Quiet };
InputWait AwaitInput(std::chrono::milliseconds wait);

}  // namespace ecrlinkd
