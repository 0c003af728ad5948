// The line protocol's own constants, the same for the host and for the register:
// the control bytes and how much data a frame can carry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ecr::wire {

inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t ENQ = 0x05;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t SYN = 0x16;
inline constexpr char FieldEnd = ';';  // ends the prefix and every field

// The control bytes above: command data holds none of them, since the register would
// take one for framing.
inline constexpr std::uint8_t ControlBytes[] = {SOH, ETX, EOT, ENQ, NAK, SYN};

constexpr bool IsControlByte(std::uint8_t byte) {
    for (const std::uint8_t control : ControlBytes) {
        if (byte == control) return true;
    }
    return false;
}

inline constexpr std::size_t MaxRequestData = 219;  // LEN = n + 0x24 must fit one byte
inline constexpr std::size_t MaxAnswerData = 207;   // LEN = n + 0x30 must fit one byte
inline constexpr std::size_t RequestOverhead = 10;  // SOH LEN SEQ CMD ENQ, 4 checksum chars, ETX

}  // namespace ecr::wire
