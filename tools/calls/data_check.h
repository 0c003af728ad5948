// Whether a call's command data can go to the register, asked of the library's own
// formatter (EcrFormatCallData) before anything is sent: no port, no state, no lock, so
// any thread may check any call at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calls/call_table.h"

namespace ecrtools {

struct CallData {
    std::int32_t ErrorWord = 0;  // what the entry point would set: ECR_OK when it goes out
    std::string Data;            // as the entry point would record it (at most ECR_DATA_KEPT)
    bool Longer = false;         // it runs past what the library keeps
};

// The data `call` would send with `args` (one value of its kind per parameter).
CallData FormatCallData(const ecrtools::Call& call, const std::vector<ecrtools::Value>& args);

// Why the call cannot go as it is, in words that name it; nullopt when it can.
std::optional<std::string> DataProblem(const ecrtools::Call& call, const std::vector<ecrtools::Value>& args);

}  // namespace ecrtools
