#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/test_line.h"

namespace ecrtest {
namespace {

class PtyLine : public TestLine {
public:
    PtyLine() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        name_ = ptsname(master_);
    }
    ~PtyLine() override { HangUp(); }

    const std::string& PortName() const override { return name_; }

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

    void HangUp() override {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string name_;
};

}  // namespace

std::unique_ptr<TestLine> TestLine::Open() { return std::make_unique<PtyLine>(); }

LineSettings ReadLineSettings(ecr::PortHandle port) {
    termios t{};
    LineSettings s;
    if (tcgetattr(static_cast<int>(port), &t) != 0) return s;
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
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    std::string path(self, static_cast<std::size_t>(n));
    path = path.substr(0, path.rfind('/') + 1) + program;
    std::vector<char*> argv{path.data()};
    std::vector<std::string> copies(args);
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    char errorsPath[] = "/tmp/ecr-program-errors-XXXXXX";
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
        lseek(errorsFile, 0, SEEK_SET);
        for (ssize_t got; (got = read(errorsFile, chunk, sizeof chunk)) > 0;)
            errors->append(chunk, static_cast<std::size_t>(got));
        close(errorsFile);
        unlink(errorsPath);
    }
    if (!ran) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SetEnvironment(const std::string& name, const std::string& value) {
    if (value.empty()) unsetenv(name.c_str());
    else setenv(name.c_str(), value.c_str(), 1);
}

std::string MissingPortName() { return "ttyECR-no-such-port"; }
std::uint32_t MissingPortError() { return ENOENT; }

}  // namespace ecrtest
