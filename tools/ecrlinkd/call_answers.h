// What a single call's end means for its HTTP answer: the status and the message. A call
// is a batch of one; its step's state and last attempt's outcome decide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "batch_rules.h"
#include "problems.h"

namespace ecrlinkd {

// 200 answered (or resolved as ran); 422 refused by the register; 502 failed (every
// attempt NAKed); 400 refused by the library; 504 in doubt after no or damaged answers;
// 503 in doubt after the line or the worker was lost; 409 resolved as not run.
int StatusOfStep(StepState state, std::optional<AttemptOutcome> outcome);

// The kind of problem an end other than 200 is (its status is StatusOfStep's); none for 200.
std::optional<Problem> ProblemOfStep(StepState state, std::optional<AttemptOutcome> outcome);

// The error message for a status other than 200: names the call, what happened and, for
// a call in doubt, that it may have run. `refusedFlags` are the stop flags the answer
// carried (for a refusal), `libraryWord` the library's error word name.
std::string OutcomeMessage(const std::string& name, StepState state, std::optional<AttemptOutcome> outcome,
                           std::int64_t attempts, const std::string& refusedFlags, const std::string& libraryWord);

}  // namespace ecrlinkd
