/*
 * Gives the tests a serial line on Linux from a pseudo-terminal: the test keeps the master end as
 * the device, and the slave is opened by its path or by a bridge process that carries it over TCP.
 * TestLine::Open picks one of the two by the transport's name; the bridged form makes the terminal
 * raw, starts its bridge and then swaps the port name for a URL. The device end is a single
 * descriptor, which HangUp closes and sets to -1, so hanging up again does nothing. The remaining
 * helpers look at a port from outside through termios and ioctl, or run a sibling program with
 * fork and exec.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_line.h"

namespace ecrtest {
namespace {

class PtyLine : public TestLine {
public:
    PtyLine() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        // The slave cannot be opened by name until both grantpt and unlockpt have succeeded on the
        // master.
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        name_ = ptsname(master_);
    }
    // A virtual call in a destructor stays at this class, so this runs PtyLine::HangUp even for a
    // BridgedLine, whose own destructor has stopped the bridge by then.
    ~PtyLine() override { HangUp(); }

    const std::string& PortName() const override { return name_; }

    // Loops because one write may take only part of the bytes; true means that all of them went
    // out. A count of 0 succeeds without touching the line, and after HangUp the descriptor is -1,
    // so the write fails.
    bool Write(const std::uint8_t* bytes, std::size_t count) override {
        while (count > 0) {
            const ssize_t put = write(master_, bytes, count);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            bytes += put;
            count -= static_cast<std::size_t>(put);
        }
        return true;
    }

    // Waits in poll, then takes whatever is there in one read, which may be less than max. A 0 can
    // come before the time-out: an interrupted wait and a terminal with no slave open both count
    // as a quiet line, not a failed one.
    int Read(std::uint8_t* bytes, std::size_t max, int timeoutMs) override {
        if (master_ < 0) return -1;
        pollfd watch{master_, POLLIN, 0};
        const int ready = poll(&watch, 1, timeoutMs);
        if (ready == 0) return 0;
        if (ready < 0) return errno == EINTR ? 0 : -1;
        const ssize_t got = read(master_, bytes, max);
        if (got < 0) return errno == EIO ? 0 : -1;  // EIO: no slave open at the moment
        return static_cast<int>(got);
    }

    void Discard() override { tcflush(master_, TCIOFLUSH); }

    // The library reaches the line through a bridge to the network, as `name`.
    void Rename(std::string name) { name_ = std::move(name); }
    // Raw both ways, as the library would leave it: a bridge opens it as it finds it.
    void MakeRaw() {
        // On Linux the master descriptor reaches the terminal's settings, so no slave has to be
        // opened. They are read first because cfmakeraw changes only some of the flags.
        termios t{};
        tcgetattr(master_, &t);
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
    }
    // The terminal's own path, for the bridge to open.
    std::string DevicePath() const { return ptsname(master_); }

    void HangUp() override {
        if (master_ >= 0) close(master_);
        // The -1 stops a second close, which could hit an unrelated descriptor that got the same
        // number, and makes later reads answer -1.
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string name_;
};

}  // namespace

int UnusedTcpPort() {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 from the braces, so bind lets the kernel choose a free one and getsockname
    // reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(probe);
        throw std::runtime_error("no free TCP port");
    }
    close(probe);
    return ntohs(address.sin_port);
}

namespace {

// Starts the program with its standard error on a pipe; returns its process id.
pid_t Spawn(const std::vector<std::string>& argv, int* errorsPipe) {
    int ends[2];
    // Both ends vanish at exec; the copy that dup2 puts on standard error does not carry the flag
    // and stays open in the program.
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);  // its own group: socat's children end with it
        const int quiet = open("/dev/null", O_RDWR);
        dup2(quiet, STDIN_FILENO);
        dup2(quiet, STDOUT_FILENO);
        dup2(ends[1], STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when exec failed. _exit skips the exit handlers and stream buffers that
        // fork copied from the test program.
        _exit(127);
    }
    // While the parent kept a write end, the pipe would never report its end, and a bridge that
    // died early would look merely silent.
    close(ends[1]);
    *errorsPipe = ends[0];
    if (child < 0) throw std::runtime_error("cannot start " + argv[0]);
    return child;
}

// Reads the program's standard error until a line holds `ready`.
bool AwaitLine(int errors, const std::string& ready) {
    // The text is gathered across reads, since the awaited words may arrive split between two
    // chunks.
    std::string seen;
    char chunk[256];
    pollfd watch{errors, POLLIN, 0};
    // The 5000 ms limit applies to each wait, so every chunk of output starts it anew.
    while (poll(&watch, 1, 5000) == 1) {
        const ssize_t got = read(errors, chunk, sizeof chunk);
        if (got <= 0) return false;
        seen.append(chunk, static_cast<std::size_t>(got));
        if (seen.find(ready) != std::string::npos) return true;
    }
    return false;
}

// Whether something listens on the loopback port, from the kernel's own table.
bool Listening(int port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[16];
    // The table writes ports as four hex digits: 8080 becomes ":1F90 ". The blank closes the
    // match, and it is added back to the local address below because >> drops it. State 0A is a
    // listening socket.
    std::snprintf(wanted, sizeof wanted, ":%04X ", port);
    for (std::string row; std::getline(table, row);) {
        std::istringstream fields(row);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if ((local + " ").find(wanted) != std::string::npos && state == "0A") return true;
    }
    return false;
}

// A pseudo-terminal behind a program that carries it over TCP: socat for raw TCP,
// ser2net for Telnet with the COM-port option. The bridge is stopped by its process id.
class BridgedLine : public PtyLine {
public:
    explicit BridgedLine(const std::string& transport) {
        MakeRaw();
        const int port = UnusedTcpPort();
        const std::string device = DevicePath();
        int errors = -1;
        if (transport == "socket") {
            // One connection after another, each opening the terminal afresh; the next is
            // taken only when the last one's process has gone, so two never share it.
            bridge_ = Spawn({"socat", "-d", "-d", "-t", "0.01",
                             "TCP-LISTEN:" + std::to_string(port) +
                                 ",bind=127.0.0.1,reuseaddr,fork,max-children=1",
                             "FILE:" + device + ",raw,echo=0"},
                            &errors);
            const bool ready = AwaitLine(errors, "listening on");
            close(errors);
            if (!ready) throw std::runtime_error("socat did not start");
        } else {
            // Process id and port together keep test programs that run side by side from sharing a
            // file.
            config_ = "/tmp/ecr-ser2net-" + std::to_string(getpid()) + "-" + std::to_string(port) + ".yaml";
            // The unnamed stream ends with this statement, so the file is written out and closed
            // before ser2net starts and reads it.
            std::ofstream(config_) << "connection: &line\n"
                                   << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port << "\n"
                                   << "  connector: serialdev," << device << ",9600n81,local\n"
                                   << "  options:\n    kickolduser: true\n";
            const bool inSbin = access("/usr/sbin/ser2net", X_OK) == 0;  // not on every PATH
            bridge_ = Spawn({inSbin ? "/usr/sbin/ser2net" : "ser2net", "-n", "-u", "-c", config_, "-P",
                             config_ + ".pid"}, &errors);
            close(errors);
            // Up to 500 looks 10 ms apart, about 5 seconds. Reading the kernel's table makes no
            // connection to the bridge.
            for (int i = 0; i < 500 && !Listening(port); ++i) usleep(10000);
            if (!Listening(port)) throw std::runtime_error("ser2net did not start");
        }
        Rename(transport + "://127.0.0.1:" + std::to_string(port));
    }
    ~BridgedLine() override {
        // The bridge has ended before its files are removed, so it cannot still be using them.
        StopBridge();
        if (!config_.empty()) {
            unlink(config_.c_str());
            unlink((config_ + ".pid").c_str());
        }
    }

    // The TCP peer goes away with the line.
    void HangUp() override {
        StopBridge();
        PtyLine::HangUp();
    }

private:
    void StopBridge() {
        // Guards the negated id below: -1 would turn into a signal to process 1, and 0 would
        // signal the test's own group.
        if (bridge_ <= 0) return;
        // The minus sign addresses the whole group that Spawn set up with setpgid; waitpid then
        // collects the bridge itself, so no zombie stays behind.
        kill(-bridge_, SIGTERM);
        waitpid(bridge_, nullptr, 0);
        bridge_ = -1;
    }

    pid_t bridge_ = -1;
    std::string config_;
};

}  // namespace

std::string LineTransport() {
    const char* transport = std::getenv("ECR_TEST_TRANSPORT");
    return transport != nullptr ? transport : "pty";
}

std::unique_ptr<TestLine> TestLine::Open() {
    const std::string transport = LineTransport();
    if (transport == "pty") return std::make_unique<PtyLine>();
    return std::make_unique<BridgedLine>(transport);
}

LineSettings ReadLineSettings(ecr::PortHandle port) {
    termios t{};
    LineSettings s;
    // A port that cannot be read returns the defaults, with baud 0; a readable one at a speed not
    // listed below gives -1.
    if (tcgetattr(static_cast<int>(port), &t) != 0) return s;
    // The B constants are codes and need not equal the speed, hence the mapping.
    switch (cfgetospeed(&t)) {
    case B9600: s.baud = 9600; break;
    case B19200: s.baud = 19200; break;
    case B115200: s.baud = 115200; break;
    default: s.baud = -1; break;
    }
    s.dataBits = (t.c_cflag & CSIZE) == CS8 ? 8 : 7;
    s.parity = (t.c_cflag & PARENB) != 0;
    s.stopBits = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
    s.raw = (t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) == 0 &&
            (t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP)) == 0 &&
            (t.c_oflag & OPOST) == 0;
    return s;
}

ecr::PortHandle OpenObserver(const std::string& portName) {
    // A network port's queue is the library's own socket's.
    if (portName.find("://") != std::string::npos) return dup(static_cast<int>(ecr::Link.Port));
    const int fd = open(portName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    if (fd >= 0 && tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);  // a line-editing terminal would count nothing before a newline
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

void CloseObserver(ecr::PortHandle observer) { close(static_cast<int>(observer)); }

int PendingInput(ecr::PortHandle observer) {
    // A failed ioctl leaves the -1 in place, so it differs from an empty queue.
    int count = -1;
    ioctl(static_cast<int>(observer), FIONREAD, &count);
    return count;
}

int ExclusiveMode(ecr::PortHandle observer) {
    int exclusive = -1;
    return ioctl(static_cast<int>(observer), TIOCGEXCL, &exclusive) == 0 ? exclusive : -1;
}

bool ReadsFailAfterHangUp() { return true; }

int RunProgramBeside(const std::string& program, const std::vector<std::string>& args, std::string* errors) {
    char self[4096];
    // readlink adds no terminating zero, so the string is built from the length it returns.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    std::string path(self, static_cast<std::size_t>(n));
    // The slash is kept: "/build/tests/run" gives "/build/tests/" plus the program's name.
    path = path.substr(0, path.rfind('/') + 1) + program;
    std::vector<char*> argv{path.data()};
    // execv wants writable strings while args is const; the copies must live until the child has
    // called it.
    std::vector<std::string> copies(args);
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    char errorsPath[] = "/tmp/ecr-program-errors-XXXXXX";
    // A file, not a pipe: the child can write any amount while the parent only waits.
    const int errorsFile = errors != nullptr ? mkstemp(errorsPath) : -1;
    const pid_t child = fork();
    if (child == 0) {
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        if (errorsFile >= 0) dup2(errorsFile, STDERR_FILENO);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    const bool ran = child > 0 && waitpid(child, &status, 0) == child;
    if (errorsFile >= 0) {
        errors->clear();
        char chunk[512];
        // Parent and child share one file offset, which stands after the child's last output.
        lseek(errorsFile, 0, SEEK_SET);
        for (ssize_t got; (got = read(errorsFile, chunk, sizeof chunk)) > 0;)
            errors->append(chunk, static_cast<std::size_t>(got));
        close(errorsFile);
        unlink(errorsPath);
    }
    if (!ran) return -1;
    // A program ended by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SetEnvironment(const std::string& name, const std::string& value) {
    if (value.empty()) unsetenv(name.c_str());
    else setenv(name.c_str(), value.c_str(), 1);
}

std::string MissingPortName() { return "ttyECR-no-such-port"; }
std::uint32_t MissingPortError() { return ENOENT; }

}  // namespace ecrtest
