// The port scan's exchange, apart from the library: the request it sends to every port
// and speed, and what counts as a register's answer to it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ecrtools {

// The speeds tried on every port, slowest first: the first one a register answers at is
// the one `--port auto` takes.
inline constexpr std::int32_t ScanSpeeds[] = {9600, 19200, 38400, 57600, 115200};

// GetDateTime: it changes nothing on the register, so a scan can send it anywhere.
std::vector<std::uint8_t> ProbeRequest();

// Whether `received` holds a whole, well-formed answer frame to ProbeRequest (its
// sequence value and command, a LEN that fits, the right checksum) among whatever else
// the line brought: SYN while the register works, noise, an echo of the request.
bool AnswersProbe(std::span<const std::uint8_t> received);

struct FoundRegister {
    std::string Port;
    std::int32_t Baud = 0;
};

// "PORT BAUD\n", or with json one object {"port":...,"baud":...} a line.
std::string FoundText(const FoundRegister& found, bool json);

}  // namespace ecrtools
