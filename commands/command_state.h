// What the command entry points keep between calls.
#pragma once

#include <cstdint>

#include "ecrlink/ecrlink.h"
#include "link/link_state.h"

namespace ecr {

// Written by commands/ alone: the data of the call being formatted, the record the last
// call returned, and the two settings.
struct CommandState {
    char CmdBuffer[TextBufferSize] = {};
    ::CmdResult* LastResult = nullptr;
    std::int32_t MessageNum = 4249;
    std::int32_t Decimals = 2;
};

// Defined with the rest of the library's state in library/library_state.cpp.
extern constinit CommandState Commands;

}  // namespace ecr
