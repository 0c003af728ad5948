// The rules of a batch, free of processes, pipes and SQL: what an attempt's outcome means
// for its step (repeat it, put it back, or end it answered, refused, failed or in doubt),
// what a step's end means for its batch, and what a resolution of a batch in doubt may
// say. A single call is a batch of one. States are enums; their words exist only at the
// JSON and SQL edges, through the one table each enum has (StateName / ParseState).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ecrlinkd {

// How one attempt at a step ended, as the worker (or its absence) tells it.
enum class AttemptOutcome {
    Answered,        // a well-formed answer; its status word says what the register did
    Nak,             // the register answered NAK: it did not run the request
    NoAnswer,        // nothing came back within the library's wait: it may have run
    ChecksumError,   // an answer came, damaged: the request reached the register
    NotWritten,      // nothing reached the line (the port was gone, the worker's pipe closed)
    LineLost,        // the line failed under the call (the worker's port_gone record)
    WorkerLost,      // the worker died, or stayed silent past the service's limit
    LibraryRefused,  // the library refused the data with an error word: nothing was sent
};

struct Attempt {
    AttemptOutcome Outcome = AttemptOutcome::Answered;
    std::uint32_t Status = 0;  // the status word, for Answered
};

enum class StepState {
    Pending,   // not sent yet
    Sending,   // journaled as going out: a restart finds it in doubt
    Answered,
    Refused,   // answered with a stop flag (by default any flag of status byte 0)
    Failed,    // the register cannot have run it: every attempt NAKed, or nothing was written
    InDoubt,   // it may have run: no answer, a damaged answer, the line or the worker lost
    Skipped,   // never sent and never to be: its batch ended before it
    Ran,       // was in doubt; a resolution said it ran
};

enum class BatchState { Queued, Running, Done, Stopped, InDoubt };

// The words of the JSON and the journal; Parse* is nullopt for an unknown word.
std::string_view StateName(StepState s);
std::string_view StateName(BatchState s);
std::string_view OutcomeName(AttemptOutcome o);
std::optional<StepState> ParseStepState(std::string_view word);
std::optional<BatchState> ParseBatchState(std::string_view word);
std::optional<AttemptOutcome> ParseOutcome(std::string_view word);

bool Ended(BatchState s);  // done, stopped or in doubt: nothing more runs by itself

// The ends a step that went out can come to by itself (answered, refused, failed, in
// doubt), in the order of the words' table: what counts of calls by their end start from.
std::vector<StepState> SentStepEnds();

// After an attempt: send the same request again with the same sequence value, put the
// step back (nothing went out: it runs once the port is open again), or end it.
enum class Move { Repeat, PutBack, End };
struct StepVerdict {
    Move Next = Move::End;
    StepState State = StepState::Pending;  // for End
};
// `attempts` are the step's attempts so far, in order; `repeats` how many repeats a step
// gets after the first attempt; `stopOnFlags` the status bits that make an answer a refusal.
StepVerdict DecideStep(const std::vector<Attempt>& attempts, int repeats, std::uint32_t stopOnFlags);

// The batch after one of its steps ended in `step`: nullopt while it goes on with the next.
std::optional<BatchState> BatchAfter(StepState step, bool lastStep);

// The default stop flags: every device flag of status byte 0 (the register refused the
// command and changed nothing).
std::uint32_t RefusalFlags();

// ---- running a batch ------------------------------------------------------------------

// What the runner needs from the world: a line to the register and a journal. The
// register implements it over its worker's pipe and the SQLite journal; the tests over a
// table of attempts.
class BatchLine {
public:
    virtual ~BatchLine() = default;
    // Whether a step can go out now (the worker is there and its port open).
    virtual bool CanSend() = 0;
    // Whether the service is stopping: nothing new goes out.
    virtual bool Stopping() = 0;
    // Journals the step as going out (unless `marked`: it already is), then sends it.
    virtual Attempt Send(std::size_t step, bool marked) = 0;
    // Journals the attempt just made, then repeats it with the same sequence value.
    virtual Attempt Repeat(std::size_t step, int attemptsSoFar, const Attempt& last) = 0;
    // The step ended: its state, its attempts, the batch's end (nullopt: it goes on) and
    // whether the next step is journaled as going out in the same commit.
    virtual void StepEnded(std::size_t step, StepState state, const std::vector<Attempt>& attempts,
                           std::optional<BatchState> batchEnd, bool nextMarked) = 0;
    // Nothing went out for the step: it is pending again (un-marked when it was marked).
    virtual void PutBack(std::size_t step, bool marked) = 0;
};

struct RunEnd {
    std::optional<BatchState> State;  // nullopt: put back at NextStep, or left for the next start
    std::size_t NextStep = 0;
};

// Runs steps first..count-1 in order until the batch ends or a step is put back.
RunEnd RunBatch(std::size_t first, std::size_t count, bool firstMarked, int repeats, std::uint32_t stopOnFlags,
                BatchLine& line);

// ---- resolving a batch in doubt --------------------------------------------------------

enum class Then { Stop, Continue };
std::string_view ThenName(Then t);
std::optional<Then> ParseThen(std::string_view word);

struct Resolution {
    std::size_t RanThrough = 0;  // steps before it ran, it and those after did not
    Then After = Then::Stop;
    std::optional<BatchState> As;  // the whole-batch form {"as": ...}: the state it gives
};

struct Resolved {
    std::vector<StepState> Steps;  // every step's state after the resolution
    BatchState State = BatchState::Stopped;  // Running when it goes on
    std::size_t NextStep = 0;                // for Running: the first step to run
};

// The steps' states after what is known; an error message (naming the allowed range of
// ran_through) when the resolution does not fit the batch. Steps before the one in doubt
// were answered, steps after it were never sent: only it can have run or not.
struct ResolveCheck {
    std::optional<Resolved> Result;
    std::string Error;
};
ResolveCheck Resolve(const std::vector<StepState>& steps, const Resolution& r);

}  // namespace ecrlinkd
