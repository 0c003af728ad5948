// The codes a POSIX terminal knows the standard line rates by: for the library's port and
// for the virtual register serving a real serial port.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "link/line_rates.h"

namespace ecr {

// The terminal's code of each of StandardRates, in its order.
inline constexpr speed_t StandardCodes[] = {
    B50,   B75,    B110,   B134,    B150,    B200,    B300,    B600,    B1200,   B1800,    B2400,   B4800,
    B9600, B19200, B38400, B57600, B115200, B230400, B460800, B500000, B576000, B921600, B1000000,
};
static_assert(std::size(StandardCodes) == std::size(StandardRates));

// The terminal's code for a standard rate; false for any other.
inline bool StandardSpeed(std::int32_t baud, speed_t* code) {
    for (std::size_t i = 0; i < std::size(StandardRates); ++i) {
        if (StandardRates[i] == baud) {
            *code = StandardCodes[i];
            return true;
        }
    }
    return false;
}

}  // namespace ecr
