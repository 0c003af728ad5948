/*
 * Turns the way a single call ended into what the HTTP client gets: a status, a kind of problem
 * and a sentence. The functions hold no state and switch over the same step state, looking at the
 * last attempt's outcome only where the state leaves more than one answer. The kind for a call in
 * doubt is derived from the status, so a change to that split in the first function carries over
 * to the second; the sentence makes its own split and has to be kept in step by hand.
 */
#include "call_answers.h"

namespace ecrlinkd {

int StatusOfStep(StepState state, std::optional<AttemptOutcome> outcome) {
    switch (state) {
        case StepState::Answered:
        case StepState::Ran:
            return 200;
        case StepState::Refused:
            return 422;
        case StepState::Failed:
            // An empty outcome equals no enumerator, so a failed step without one gives 502, the
            // same as an attempt answered with NAK.
            return outcome == AttemptOutcome::LibraryRefused ? 400 : 502;
        case StepState::InDoubt:
            // The line or the worker lost (or the service itself) is 503; unanswered repeats 504.
            return !outcome || outcome == AttemptOutcome::LineLost || outcome == AttemptOutcome::WorkerLost ? 503 : 504;
        case StepState::Skipped:
            return 409;
        default:
            return 500;  // not an end: never answered as one
    }
}

std::optional<Problem> ProblemOfStep(StepState state, std::optional<AttemptOutcome> outcome) {
    switch (state) {
        case StepState::Answered:
        case StepState::Ran:
            return std::nullopt;
        case StepState::Refused:
            return Problem::CallRefused;
        case StepState::Failed:
            return outcome == AttemptOutcome::LibraryRefused ? Problem::CallRefusedByLibrary : Problem::CallFailed;
        case StepState::InDoubt:
            return StatusOfStep(state, outcome) == 503 ? Problem::CallInterrupted : Problem::CallInDoubt;
        case StepState::Skipped:
            return Problem::CallNotRun;
        default:
            return Problem::InternalError;
    }
}

std::string OutcomeMessage(const std::string& name, StepState state, std::optional<AttemptOutcome> outcome,
                           std::int64_t attempts, const std::string& refusedFlags, const std::string& libraryWord) {
    // Starts with a space so it can follow a phrase directly: 1 gives " after 1 attempt", 3 gives
    // " after 3 attempts".
    const std::string tries = " after " + std::to_string(attempts) + " attempt" + (attempts == 1 ? "" : "s");
    const std::string mayHaveRun = "; it may have run (in doubt: look at the register, then resolve the batch)";
    switch (state) {
        case StepState::Refused:
            return name + ": the register refused it: " + refusedFlags;
        case StepState::Skipped:
            return name + ": was in doubt and was resolved as not run";
        case StepState::Failed:
            if (outcome == AttemptOutcome::LibraryRefused)
                return name + ": refused by the library (" + libraryWord + "), nothing was sent";
            if (outcome == AttemptOutcome::Nak) return name + ": the register answered NAK" + tries + "; it did not run";
            return name + ": nothing reached the register" + tries + "; it did not run";
        case StepState::InDoubt:
            // Tested before the switch below, which reads the optional's value and needs it to
            // hold one.
            if (!outcome) return name + ": the service stopped during the call" + mayHaveRun;
            switch (*outcome) {
                case AttemptOutcome::ChecksumError:
                    return name + ": the answer's checksum was wrong" + tries + mayHaveRun;
                case AttemptOutcome::LineLost:
                    return name + ": the line to the register was lost during the call" + mayHaveRun;
                case AttemptOutcome::WorkerLost:
                    return name + ": the worker stopped during the call" + mayHaveRun;
                default:
                    return name + ": no answer from the register" + tries + mayHaveRun;
            }
        // Answered and Ran land here too, since they have no error to tell: the text is then just
        // the name and the state's name.
        default:
            return name + ": " + std::string(StateName(state));
    }
}

}  // namespace ecrlinkd
