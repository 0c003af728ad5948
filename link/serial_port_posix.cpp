// The port operations on a POSIX terminal device.
//
// A read takes whatever the line already holds in one read(); the bytes are then handed
// out one at a time, so every byte still counts as one read of the link. Discarding the
// input queue discards these bytes too.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "link/line_speeds_posix.h"
#include "link/serial_port.h"

namespace ecr {
namespace {

// The part of the port's state this file writes.
constinit ReadAhead& Pending = Link.Ahead;

void ForgetReadAhead() { Pending.Next = Pending.End = 0; }

PortHandle OpenFailed(int code, std::uint32_t* error) {
    *error = static_cast<std::uint32_t>(code);
    return InvalidPort;
}

bool TimeoutsRefused(int code, std::uint32_t* error) {
    *error = static_cast<std::uint32_t>(code);
    return false;
}

// Linux takes any other speed through the termios2 request with BOTHER.
struct Termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
constexpr unsigned long GetTermios2 = _IOR('T', 0x2A, Termios2);
constexpr unsigned long SetTermios2 = _IOW('T', 0x2B, Termios2);
constexpr tcflag_t BaudOther = 0010000;

void SetCustomSpeed(PortHandle port, std::int32_t baud) {
    Termios2 t{};
    if (ioctl(static_cast<int>(port), GetTermios2, &t) != 0) return;
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CBAUD)) | BaudOther;
    t.c_ispeed = t.c_ospeed = static_cast<speed_t>(baud);
    ioctl(static_cast<int>(port), SetTermios2, &t);
}

// Raw bytes both ways: ETX, EOT and NAK must pass untouched, and nothing may echo.
void MakeRaw(termios* t) {
    t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                         ICRNL | IXON | IXOFF | IXANY | INPCK);
    t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    t->c_cflag |= CS8 | CREAD | CLOCAL;
}

// A descriptor below 3 would pass for stdin/out/err, and 0 for "no port".
int AboveStandardStreams(int fd) {
    if (fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

void BuildDevicePath(const char* portName, char (&path)[MaxPortNameLength + 6]) {
    const char* prefix = portName[0] == '/' ? "" : "/dev/";
    std::strcpy(path, prefix);
    std::strcat(path, portName);
}

// A read that brought nothing: the time-out, or a line that hung up, which reads as
// empty without waiting. Asked of the line without waiting.
std::uint32_t HangUpError(PortHandle port) {
    pollfd watch{static_cast<int>(port), POLLIN, 0};
    if (poll(&watch, 1, 0) <= 0) return 0;
    if ((watch.revents & POLLNVAL) != 0) return EBADF;
    return (watch.revents & (POLLHUP | POLLERR)) != 0 ? EIO : 0;
}

PortHandle OpenTerminal(const char* portName, std::uint32_t* error) {
    char path[MaxPortNameLength + 6];
    BuildDevicePath(portName, path);
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return OpenFailed(errno, error);
    fd = AboveStandardStreams(fd);
    if (fd < 0) return OpenFailed(errno, error);
    termios probe{};
    const bool exclusive = flock(fd, LOCK_EX | LOCK_NB) == 0 && ioctl(fd, TIOCEXCL) == 0;
    if (!exclusive || tcgetattr(fd, &probe) != 0) {
        const int reason = errno;
        close(fd);
        return OpenFailed(reason, error);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // synchronous from here on
    ForgetReadAhead();
    return fd;
}

void KeepDriverBuffers(PortHandle, std::uint32_t, std::uint32_t) {
    // A terminal's queues have the size its driver gives them.
}

void SetTerminalLine(PortHandle port, std::int32_t baudRate) {
    const int fd = static_cast<int>(port);
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    MakeRaw(&t);
    speed_t code = B0;
    const bool standard = StandardSpeed(baudRate, &code);
    if (standard) {
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
    }
    tcsetattr(fd, TCSANOW, &t);
    if (!standard && baudRate > 0) SetCustomSpeed(port, baudRate);
}

// Reads wait in the terminal itself: VMIN 0 and VTIME 1 make a read return within
// 100 ms, with or without bytes.
bool ApplyTerminalTimeouts(PortHandle port, std::uint32_t* error) {
    const int fd = static_cast<int>(port);
    termios t{};
    if (tcgetattr(fd, &t) != 0) return TimeoutsRefused(errno, error);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = ReadTimeoutMs / 100;
    if (tcsetattr(fd, TCSANOW, &t) != 0 || tcgetattr(fd, &t) != 0) return TimeoutsRefused(errno, error);
    // The terminal took other values than those asked for.
    if (t.c_cc[VMIN] != 0 || t.c_cc[VTIME] != ReadTimeoutMs / 100) return TimeoutsRefused(EINVAL, error);
    return true;
}

// A terminal's reads and writes are synchronous: nothing is under way to abort, and
// both kinds empty both queues.
void FlushTerminal(PortHandle port, PendingData) {
    ForgetReadAhead();
    tcflush(static_cast<int>(port), TCIOFLUSH);
}

void DrainTerminal(PortHandle port) { tcdrain(static_cast<int>(port)); }

int ReadTerminalByte(PortHandle port, std::uint8_t* byte, std::uint32_t* error) {
    *error = 0;
    if (Pending.Next < Pending.End) {
        *byte = Pending.Bytes[Pending.Next++];
        return 1;
    }
    // VMIN 0 and VTIME 1: the read itself waits up to 100 ms for the first byte, and
    // takes whatever the line holds then.
    const ssize_t got = read(static_cast<int>(port), Pending.Bytes, ReadAheadSize);
    if (got > 0) {
        Pending.Next = 1;
        Pending.End = static_cast<std::size_t>(got);
        *byte = Pending.Bytes[0];
        return 1;
    }
    if (got < 0) {
        if (errno != EINTR && errno != EAGAIN) *error = static_cast<std::uint32_t>(errno);
    } else {
        *error = HangUpError(port);  // a line that hung up reads as empty at once
    }
    return 0;
}

void WriteTerminal(PortHandle port, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t put = write(static_cast<int>(port), bytes, count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
}

void NothingToClear(PortHandle) {
    // A terminal keeps no error state to clear.
}

std::int32_t CloseTerminal(PortHandle port) {
    ForgetReadAhead();
    // The exclusive mode belongs to the terminal, not to this descriptor: a terminal
    // that outlives it (a pty, an adapter another program still holds) would refuse
    // every later open, ours included.
    ioctl(static_cast<int>(port), TIOCNXCL);
    return close(static_cast<int>(port)) == 0 ? 1 : 0;
}

}  // namespace

constinit const PortOperations SerialLine{
    .Open = OpenTerminal,
    .RequestDriverBuffers = KeepDriverBuffers,
    .SetLine8N1 = SetTerminalLine,
    .ApplyTimeouts = ApplyTerminalTimeouts,
    .DiscardPending = FlushTerminal,
    .DrainOutput = DrainTerminal,
    .ReadOneByte = ReadTerminalByte,
    .WriteAll = WriteTerminal,
    .ClearPortError = NothingToClear,
    .Close = CloseTerminal,
};

void LockCodeInMemory(const void* start, std::size_t bytes) { mlock(start, bytes); }

}  // namespace ecr
