// The standard line rates in bits per second, on every platform: the one table a port's
// speed is checked against. line_speeds_posix.h gives each its terminal's code.
#pragma once

#include <cstdint>

namespace ecr {

inline constexpr std::int32_t StandardRates[] = {
    50,   75,   110,  134,   150,   200,   300,    600,    1200,   1800,   2400,   4800,
    9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000,
};

inline constexpr bool IsStandardRate(std::int32_t baud) {
    for (const std::int32_t rate : StandardRates) {
        if (rate == baud) return true;
    }
    return false;
}

}  // namespace ecr
