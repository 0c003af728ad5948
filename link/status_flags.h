// The flags of the status word with their names: the decoder sets them, tools print them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ecrlink/ecrlink.h"

namespace ecr {

inline constexpr std::int8_t NoStatusByte = -1;

struct StatusFlag {
    std::uint32_t Flag;
    std::string_view Name;
    std::int8_t StatusByte;  // the status byte a device flag copies, NoStatusByte for a link flag
    std::int8_t Bit;
};

#define ECR_LINK_FLAG(flag, name) StatusFlag{flag, name, NoStatusByte, NoStatusByte}
#define ECR_DEVICE_FLAG(byte, bit) StatusFlag{ECR_S##byte##_B##bit, "S" #byte ".B" #bit, byte, bit}

// The link flags first, then bits 0 to 5 of the status bytes that the word carries.
// Status byte 3, bits 6 and 7 of every byte, bit 3 of byte 0, bits 1, 2 and 4 of byte 2
// and bit 1 of byte 4 carry nothing.
inline constexpr StatusFlag StatusFlags[] = {
    ECR_LINK_FLAG(ECR_CHECKSUM_ERROR, "ChecksumError"), ECR_LINK_FLAG(ECR_NAK_RECEIVED, "NakReceived"),
    ECR_LINK_FLAG(ECR_NO_ANSWER, "NoAnswer"),
    ECR_DEVICE_FLAG(0, 0), ECR_DEVICE_FLAG(0, 1), ECR_DEVICE_FLAG(0, 2), ECR_DEVICE_FLAG(0, 4), ECR_DEVICE_FLAG(0, 5),
    ECR_DEVICE_FLAG(1, 0), ECR_DEVICE_FLAG(1, 1), ECR_DEVICE_FLAG(1, 2), ECR_DEVICE_FLAG(1, 3), ECR_DEVICE_FLAG(1, 4),
    ECR_DEVICE_FLAG(1, 5),
    ECR_DEVICE_FLAG(2, 0), ECR_DEVICE_FLAG(2, 3), ECR_DEVICE_FLAG(2, 5),
    ECR_DEVICE_FLAG(4, 0), ECR_DEVICE_FLAG(4, 2), ECR_DEVICE_FLAG(4, 3), ECR_DEVICE_FLAG(4, 4), ECR_DEVICE_FLAG(4, 5),
    ECR_DEVICE_FLAG(5, 0), ECR_DEVICE_FLAG(5, 1), ECR_DEVICE_FLAG(5, 2), ECR_DEVICE_FLAG(5, 3), ECR_DEVICE_FLAG(5, 4),
    ECR_DEVICE_FLAG(5, 5),
};

#undef ECR_DEVICE_FLAG
#undef ECR_LINK_FLAG

inline constexpr std::size_t LinkFlagCount = 3;

// The device flags alone, which the decoder copies from the status bytes.
constexpr std::span<const StatusFlag> DeviceFlags() { return std::span(StatusFlags).subspan(LinkFlagCount); }

consteval std::uint32_t FlagsOf(std::span<const StatusFlag> flags, bool device) {
    std::uint32_t all = 0;
    for (const StatusFlag& f : flags) {
        if ((f.StatusByte != NoStatusByte) != device) return 0;  // out of its place
        all |= f.Flag;
    }
    return all;
}
static_assert(FlagsOf(DeviceFlags(), true) == ECR_DEVICE_FLAGS);
static_assert(FlagsOf(std::span(StatusFlags).first(LinkFlagCount), false) == ECR_LINK_FLAGS);
static_assert((ECR_DEVICE_FLAGS & ECR_LINK_FLAGS) == 0);

}  // namespace ecr
