/*
 * Lists the serial ports under /dev and holds one open for asking a question and collecting the
 * answer at a chosen speed. A ProbePort claims the device and saves its terminal settings;
 * Exchange sets the line, drops stale bytes, writes the request and gathers the reply; the
 * destructor puts the saved settings back. Writing and reading share one deadline and do their
 * waiting in poll, as the descriptor is non-blocking. Failures are not told apart: a port that
 * cannot be had leaves handle_ at -1, and an exchange that fails returns what had arrived, perhaps
 * nothing.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>
#include <system_error>
#include <tuple>

#include "probe.h"
#include "serial_ports.h"

namespace ecrtools {

namespace {

namespace fs = std::filesystem;

// "ttyS10" after "ttyS9": names that differ only in their number, by the number.
bool NaturalLess(const std::string& a, const std::string& b) {
    // The key is the text before the trailing digits, then how many digits, then the digits.
    // "ttyS9" gives ("ttyS", 1, "9") and "ttyS10" gives ("ttyS", 2, "10"), so 1 < 2 decides.
    // Nothing is converted to an integer, so a long run of digits cannot overflow.
    const auto split = [](const std::string& name) {
        std::size_t digits = name.size();
        while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
        const std::string number = name.substr(digits);
        return std::make_tuple(name.substr(0, digits), number.size(), number);
    };
    return split(a) < split(b);
}

// The entries of `folder` whose names start with `prefix` (all when it is empty), in order.
std::vector<std::string> EntriesOf(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing or unreadable folder sets ec instead of throwing, and the result is then empty.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), NaturalLess);
    for (std::string& name : names) name = folder + "/" + name;
    return names;
}

// The terminal's code of each speed the scan tries.
struct SpeedCode {
    std::int32_t Baud;
    speed_t Code;
};
// A speed added to ScanSpeeds needs a row here, or the static_assert below stops the build.
constexpr SpeedCode ScanSpeedCodes[] = {{9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600},
                                        {115200, B115200}};

constexpr bool HasCode(std::int32_t baud) {
    return std::any_of(std::begin(ScanSpeedCodes), std::end(ScanSpeedCodes),
                       [baud](const SpeedCode& s) { return s.Baud == baud; });
}
static_assert(std::all_of(std::begin(ScanSpeeds), std::end(ScanSpeeds), HasCode), "a scan speed without its code");

bool SpeedCodeOf(std::int32_t baud, speed_t* code) {
    for (const SpeedCode& s : ScanSpeedCodes) {
        if (s.Baud == baud) {
            *code = s.Code;
            return true;
        }
    }
    return false;
}

// Raw bytes both ways, 8N1, reads that never wait: the probe waits in poll.
bool SetRawLine(int fd, std::int32_t baud) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
    // CLOCAL ignores the carrier line, so a device that does not drive it can still be read; CREAD
    // turns the receiver on.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t code = B0;
    if (!SpeedCodeOf(baud, &code) || cfsetispeed(&t, code) != 0 || cfsetospeed(&t, code) != 0)
        return false;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A passed deadline must become 0, because poll takes a negative time-out as "wait for ever".
    // Parts of a millisecond are cut off: 12.7 ms left waits 12.
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Waits for `events` on fd until the deadline; false on time-out, hang-up or error.
bool AwaitLine(int fd, short events, Clock::time_point deadline) {
    pollfd watch{fd, events, 0};
    const int ready = poll(&watch, 1, MillisecondsLeft(deadline));
    return ready > 0 && (watch.revents & events) != 0;
}

bool WriteAll(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    // write may take only part: of 8 bytes it accepts 5, and the span shrinks to the last 3. The
    // deadline is looked at only when a write makes no progress.
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0) bytes = bytes.subspan(static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        else if (!AwaitLine(fd, POLLOUT, deadline)) return false;
    }
    return true;
}

}  // namespace

// By-id names first: they stay the same when the adapter moves to another socket. The
// device each one points at is not listed again under its own name.
std::vector<std::string> SerialPortNames() {
    std::vector<std::string> names;
    std::set<fs::path> seen;
    const auto add = [&](const std::string& name) {
        std::error_code ec;
        // Links are resolved before comparing, so a by-id link to /dev/ttyUSB0 records that device
        // and the later /dev/ttyUSB0 is skipped. A dangling link sets ec and is left out.
        const fs::path device = fs::canonical(name, ec);
        if (!ec && seen.insert(device).second) names.push_back(name);
    };
    for (const std::string& name : EntriesOf("/dev/serial/by-id", "")) add(name);
    for (const char* prefix : {"ttyUSB", "ttyACM", "ttyS"})
        for (const std::string& name : EntriesOf("/dev", prefix)) add(name);
    return names;
}

std::string PortOfFolderEntry(const std::string& folder, const std::string& name) { return folder + "/" + name; }

ProbePort::ProbePort(const std::string& name) : handle_(-1) {
    // O_NONBLOCK keeps open from waiting for a carrier, and O_NOCTTY keeps the port from becoming
    // the controlling terminal of the process.
    const int fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    termios settings{};
    // A port another program holds is left alone; a ttyS without a chip fails tcgetattr.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0 || tcgetattr(fd, &settings) != 0) {
        close(fd);
        return;
    }
    // Set only after the checks above, so an open port also has its settings in before_, which the
    // destructor relies on.
    handle_ = fd;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&settings);
    before_.assign(bytes, bytes + sizeof settings);
}

ProbePort::~ProbePort() {
    if (handle_ < 0) return;
    termios settings{};
    std::memcpy(&settings, before_.data(), sizeof settings);
    tcsetattr(static_cast<int>(handle_), TCSANOW, &settings);
    close(static_cast<int>(handle_));
}

bool ProbePort::IsOpen() const { return handle_ >= 0; }

std::vector<std::uint8_t> ProbePort::Exchange(std::int32_t baud, std::span<const std::uint8_t> request,
                                              std::chrono::milliseconds wait,
                                              const std::function<bool(std::span<const std::uint8_t>)>& complete) {
    std::vector<std::uint8_t> received;
    const int fd = static_cast<int>(handle_);
    const Clock::time_point deadline = Clock::now() + wait;
    if (fd < 0 || !SetRawLine(fd, baud)) return received;
    // Must follow the speed change and precede the write: bytes left from an earlier exchange
    // would otherwise be taken for the start of this answer.
    tcflush(fd, TCIOFLUSH);
    if (!WriteAll(fd, request, deadline)) return received;
    // complete is asked before each wait, the first time with no bytes, and ends the loop as soon
    // as it accepts what has come. On time-out the partial answer is returned.
    while (!complete(received) && AwaitLine(fd, POLLIN, deadline)) {
        std::uint8_t chunk[256];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) received.insert(received.end(), chunk, chunk + n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;  // hung up
    }
    return received;
}

}  // namespace ecrtools
