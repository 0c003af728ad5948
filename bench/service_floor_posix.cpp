/*
 * Times two operating system costs, a 4096-byte overwrite forced to storage and a 200-byte line
 * sent through pipes and back, and reports the CPU time used so far. Both timing loops discard
 * their warm-up rounds and append the rest to the caller's vector. For the pipes, a forked child
 * runs Echo until its input ends.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "service_floor.h"

namespace service_floor {
namespace {

bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads up to and with the newline: its length, 0 at the end or when it is too long.
std::size_t ReadLine(int fd, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t r = read(fd, buffer + got, size - got);
        if (r <= 0) return 0;
        got += static_cast<std::size_t>(r);
        // A pipe may deliver a line in pieces; testing only the last byte works because one line
        // is in flight at a time.
        if (buffer[got - 1] == '\n') return got;
    }
    return 0;
}

void Echo(int in, int out) {
    char line[256];
    while (const std::size_t n = ReadLine(in, line, sizeof line)) {
        if (!WriteAll(out, line, n)) break;
    }
}

}  // namespace

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool DurableWrites(const std::string& dir, int count, int warmUp, std::vector<double>& us) {
    const std::string path = dir + "/fdatasync-floor";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    char block[4096];
    std::memset(block, 'x', sizeof block);
    // Allocates the block and stores the file's size first, so the timed rounds only overwrite
    // existing data.
    bool ok = pwrite(fd, block, sizeof block, 0) == static_cast<ssize_t>(sizeof block) && fsync(fd) == 0;
    // With warmUp 2 and count 3, i runs from -2 to 2 and only rounds 0, 1 and 2 are recorded.
    for (int i = -warmUp; ok && i < count; ++i) {
        block[0] = static_cast<char>('a' + (i & 15));
        const Clock::time_point t = Clock::now();
        ok = pwrite(fd, block, sizeof block, 0) == static_cast<ssize_t>(sizeof block) && fdatasync(fd) == 0;
        if (i >= 0) us.push_back(Micros(t));
    }
    close(fd);
    unlink(path.c_str());
    return ok;
}

bool PipeRoundTrips(const char*, int count, int warmUp, std::vector<double>& us) {
    int there[2], back[2];
    if (pipe(there) != 0 || pipe(back) != 0) return false;
    const pid_t child = fork();
    if (child == 0) {
        // A write end left open here would keep Echo from ever seeing the end of its input.
        close(there[1]);
        close(back[0]);
        Echo(there[0], back[1]);
        // Skips the exit handlers and stdio buffers copied from the parent.
        _exit(0);
    }
    close(there[0]);
    close(back[1]);
    std::string request(199, 'r');
    request += '\n';
    char line[256];
    bool ok = true;
    for (int i = -warmUp; ok && i < count; ++i) {
        const Clock::time_point t = Clock::now();
        ok = WriteAll(there[1], request.data(), request.size()) && ReadLine(back[0], line, sizeof line) == request.size();
        if (i >= 0) us.push_back(Micros(t));
    }
    // Must precede waitpid: closing this end is what stops the child's loop.
    close(there[1]);
    waitpid(child, nullptr, 0);
    return ok;
}

int PipeEcho() {
    Echo(STDIN_FILENO, STDOUT_FILENO);
    return 0;
}

}  // namespace service_floor
