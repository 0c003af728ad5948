// What the command entry points keep between calls, a part of the link state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ecrlink/ecrlink.h"

namespace ecr {

inline constexpr std::size_t TextBufferSize = 300;  // CmdBuffer and LastData

// Written by commands/ and by SendLastEx, which returns the record as they do.
struct CommandState {
    char CmdBuffer[TextBufferSize] = {};
    ::CmdResult* LastResult = nullptr;
    std::int32_t MessageNum = 4249;
    std::int32_t Decimals = 2;
};

}  // namespace ecr
