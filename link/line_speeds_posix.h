// The line rates a POSIX terminal knows by name, with their codes: one table for the
// library's port and for the virtual register serving a real serial port.
#pragma once

#include <termios.h>

#include <cstdint>

namespace ecr {

struct SpeedCode {
    std::int32_t baud;
    speed_t code;
};

inline constexpr SpeedCode StandardSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

// The terminal's code for a standard rate; false for any other.
inline bool StandardSpeed(std::int32_t baud, speed_t* code) {
    for (const SpeedCode& s : StandardSpeeds) {
        if (s.baud == baud) {
            *code = s.code;
            return true;
        }
    }
    return false;
}

}  // namespace ecr
