#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform.h"

namespace ecrctl {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void PrepareStreams() {}

// Opens the port as the library does and reports the first step that fails.
std::string WhyPortDidNotOpen(const std::string& port) {
    const std::string path = !port.empty() && port[0] == '/' ? port : "/dev/" + port;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EBUSY) return "in use by another program";
        return std::string(std::strerror(error)) + (path == port ? "" : " (" + path + ")");
    }
    std::string why = "the library refused it (a name too long, or a rate the line does not take)";
    termios settings{};
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) why = "in use by another program";
    else if (tcgetattr(fd, &settings) != 0) why = "not a terminal";
    close(fd);
    return why;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace ecrctl
