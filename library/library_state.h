// The whole static state of the library, composed above its two layers: the link's
// (link/link_state.h) and the commands' (commands/command_state.h, commands/ean13.h).
// Each layer declares its part; library_state.cpp defines them all, so this is the one
// list of what the library keeps from load to unload.
#pragma once

#include "commands/command_state.h"
#include "commands/ean13.h"
#include "link/link_state.h"

namespace ecr {

// Puts every part back as it is when the library is loaded: no port, nothing sent, the
// settings at their defaults. For the tests, fuzz targets and benchmarks, which run many
// cases in one process; it closes nothing, so a port still open is forgotten, not closed.
void ResetLibraryState();

}  // namespace ecr
