#include "scan.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "serial_ports.h"

namespace ecrtools {
namespace {

// The wait for an answer at one speed. A register answers GetDateTime within a few
// milliseconds; the library's own wait for a silent line (5 s) would make a scan of
// ports without registers take minutes.
constexpr std::chrono::milliseconds ProbeWait{300};
// More than any answer with the SYN and noise before it: a line that floods is no register.
constexpr std::size_t MostGathered = 4096;

std::vector<std::string> PortsInFolder(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (std::string& name : names) name = PortOfFolderEntry(folder, name);
    return names;
}

std::vector<std::string> PortsToScan() {
    const char* folder = std::getenv(ScanFolderVariable);
    return folder != nullptr && *folder != '\0' ? PortsInFolder(folder) : SerialPortNames();
}

std::vector<std::int32_t> SpeedsAnswered(const std::string& port) {
    std::vector<std::int32_t> speeds;
    ProbePort line(port);
    if (!line.IsOpen()) return speeds;
    const std::vector<std::uint8_t> request = ProbeRequest();
    const auto enough = [](std::span<const std::uint8_t> got) {
        return got.size() >= MostGathered || AnswersProbe(got);
    };
    for (const std::int32_t baud : ScanSpeeds)
        if (AnswersProbe(line.Exchange(baud, request, ProbeWait, enough))) speeds.push_back(baud);
    return speeds;
}

}  // namespace

std::vector<FoundRegister> FindRegisters() {
    const std::vector<std::string> ports = PortsToScan();
    std::vector<std::vector<std::int32_t>> answered(ports.size());
    {
        std::vector<std::jthread> probes;
        for (std::size_t i = 0; i < ports.size(); ++i)
            probes.emplace_back([&, i] { answered[i] = SpeedsAnswered(ports[i]); });
    }
    std::vector<FoundRegister> found;
    for (std::size_t i = 0; i < ports.size(); ++i)
        for (const std::int32_t baud : answered[i]) found.push_back({ports[i], baud});
    return found;
}

}  // namespace ecrtools
