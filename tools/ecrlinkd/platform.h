// What ecrlinkd needs from the operating system: its own path, child processes with a
// line-based pipe each way, and the stop signals.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ecrlinkd {

// The path of the running program, to start workers from.
std::string OwnExecutable();

// Blocks the stop signals in the calling thread (call before starting any thread, so that
// every thread inherits it) and ignores SIGPIPE: a worker that dies never kills the parent.
void PrepareSignals();
// Waits until SIGTERM or SIGINT arrives (on Windows: Ctrl-C, Ctrl-Break, the console
// closed, or a stop request from the service control manager).
void WaitForStopSignal();

// Whether the register's port is there (a USB adapter may be unplugged).
bool PortPresent(const std::string& port);

// Whether a file with a secret may be read by others than its owner: its mode gives group
// or others any right. Always false on Windows, where the folder's access list decides.
bool ReadableByOthers(const std::string& path);

// The Windows service. Installing registers this program with the service manager (start
// at boot, restart on failure), run as `PROGRAM service OPTIONS...`; elsewhere these tell
// that there is no service manager and return 2.
int InstallService(const std::vector<std::string>& options);
int UninstallService();
// Runs `serve` as the service; the service manager's stop request is a stop signal.
int RunAsService(const std::function<int()>& serve);
// The journal of the service when none is given (%ProgramData%\ecrlink\ecrlinkd.db).
std::string ServiceJournalPath();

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

// Waits up to `wait` for our stdin to be closed by the other end; true when it was.
bool InputClosedWithin(std::chrono::milliseconds wait);

}  // namespace ecrlinkd
