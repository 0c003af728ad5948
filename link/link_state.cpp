#include "link/link_state.h"

namespace ecr {

constinit LinkState Link{};

}  // namespace ecr
