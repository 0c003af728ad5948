#include <cerrno>
#include <cstring>

#include "platform.h"

namespace ecrctl {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void PrepareStreams() {}

// The library's reason in words: its open takes the port's lock (EWOULDBLOCK while another
// program holds it, EBUSY while another holds it exclusive) and then asks for a terminal.
std::string WhyPortDidNotOpen(const std::string& port, std::uint32_t error) {
    const int code = static_cast<int>(error);
    if (code == 0) return "the library refused it (a name too long, or a rate the line does not take)";
    if (code == EBUSY || code == EWOULDBLOCK) return "in use by another program";
    if (code == ENOTTY) return "not a terminal";
    const std::string path = !port.empty() && port[0] == '/' ? port : "/dev/" + port;
    return std::string(std::strerror(code)) + (path == port ? "" : " (" + path + ")");
}

}  // namespace ecrctl
