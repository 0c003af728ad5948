// The serial ports of the machine for the port scan: their names, and a port opened apart
// from the library (which holds one port a process). Each platform's side is in
// serial_ports_posix.cpp / serial_ports_win32.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace ecrtools {

// The serial ports of the machine, by the names InitFPport takes, without the same port
// twice under two names; whether each one opens is the scan's business.
std::vector<std::string> SerialPortNames();
// The port an entry of the tests' scan folder stands for: the entry itself where a port
// is a path (a link to a pseudo-terminal), its name where ports have names (COM31, which
// Wine maps to a pseudo-terminal but does not list).
std::string PortOfFolderEntry(const std::string& folder, const std::string& name);

// A serial port opened for the scan, raw 8N1 and exclusive like the library's. Closed
// when it goes, with the settings it had before the scan.
class ProbePort {
public:
    explicit ProbePort(const std::string& name);
    ~ProbePort();
    ProbePort(const ProbePort&) = delete;
    ProbePort& operator=(const ProbePort&) = delete;

    bool IsOpen() const;
    // Sets the speed (one of ScanSpeeds), empties both directions, sends `request`, and
    // gathers what arrives until `complete` takes it or `wait` has passed. Empty when the
    // line failed.
    std::vector<std::uint8_t> Exchange(std::int32_t baud, std::span<const std::uint8_t> request,
                                       std::chrono::milliseconds wait,
                                       const std::function<bool(std::span<const std::uint8_t>)>& complete);

private:
    std::intptr_t handle_;
    std::vector<std::uint8_t> before_;  // the port's settings as the scan found them
};

}  // namespace ecrtools
