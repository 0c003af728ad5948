/*
 * Defines the library's static state and restores its load-time values.
 */
#include "library/library_state.h"

#include <cstring>

namespace ecr {

// Constant-initialized, so no dynamic initializer can see it unset.
constinit LinkState Link{};
constinit CommandState Commands{};
constinit std::int32_t BarModules[BarModuleCount] = {};

void ResetLibraryState() {
    Link = LinkState{};
    Commands = CommandState{};
    std::memset(BarModules, 0, sizeof BarModules);
}

}  // namespace ecr
