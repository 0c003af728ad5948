/*
 * Decides what happens to a step and its batch from the outcomes of the attempts made, touching
 * the outside world only through the BatchLine it is handed. RunBatch drives the rest: it collects
 * a step's attempts, asks DecideStep after each one whether to repeat, put back or end, and passes
 * the ended state to BatchAfter to learn whether the batch goes on. Resolve works separately on a
 * batch left in doubt and gives the step from which it can run again. Nothing is kept between
 * calls.
 */
#include "batch_rules.h"

#include <algorithm>
#include <utility>

#include "ecrlink/ecrlink.h"

namespace ecrlinkd {
namespace {

template <typename E>
using Words = std::pair<E, std::string_view>;

// One table per enum, read both ways.
constexpr Words<StepState> StepWords[] = {
    {StepState::Pending, "pending"}, {StepState::Sending, "sending"}, {StepState::Answered, "answered"},
    {StepState::Refused, "refused"}, {StepState::Failed, "failed"},   {StepState::InDoubt, "in-doubt"},
    {StepState::Skipped, "skipped"}, {StepState::Ran, "ran"},
};
// "in-doubt" stands in both state tables, so a word has meaning only together with the table it is
// looked up in.
constexpr Words<BatchState> BatchWords[] = {
    {BatchState::Queued, "queued"},   {BatchState::Running, "running"},  {BatchState::Done, "done"},
    {BatchState::Stopped, "stopped"}, {BatchState::InDoubt, "in-doubt"},
};
constexpr Words<AttemptOutcome> OutcomeWords[] = {
    {AttemptOutcome::Answered, "answered"},
    {AttemptOutcome::Nak, "nak"},
    {AttemptOutcome::NoAnswer, "no-answer"},
    {AttemptOutcome::ChecksumError, "checksum-error"},
    {AttemptOutcome::NotWritten, "not-written"},
    {AttemptOutcome::LineLost, "line-lost"},
    {AttemptOutcome::WorkerLost, "worker-lost"},
    {AttemptOutcome::LibraryRefused, "library-refused"},
};
constexpr Words<Then> ThenWords[] = {{Then::Stop, "stop"}, {Then::Continue, "continue"}};

template <typename E, std::size_t N>
std::string_view NameIn(const Words<E> (&table)[N], E value) {
    for (const auto& [e, word] : table) {
        if (e == value) return word;
    }
    // A value without a row gets "?", which no table holds, so ParseIn does not read it back.
    return "?";
}

template <typename E, std::size_t N>
std::optional<E> ParseIn(const Words<E> (&table)[N], std::string_view word) {
    for (const auto& [e, w] : table) {
        if (w == word) return e;
    }
    return std::nullopt;
}

// An attempt after which the register may have run the request.
bool MayHaveRun(const Attempt& a) {
    switch (a.Outcome) {
        case AttemptOutcome::NoAnswer:
        case AttemptOutcome::ChecksumError:
        case AttemptOutcome::LineLost:
        case AttemptOutcome::WorkerLost:
            return true;
        default:
            return false;
    }
}

// A lost line or worker is left out although the request may have run: there is nothing to repeat
// it over.
bool Repeatable(AttemptOutcome o) {
    return o == AttemptOutcome::Nak || o == AttemptOutcome::NoAnswer || o == AttemptOutcome::ChecksumError;
}

StepVerdict EndAs(StepState s) { return {Move::End, s}; }

// No answer came: in doubt if any attempt may have reached the register, else failed.
StepVerdict Unanswered(const std::vector<Attempt>& attempts) {
    // One doubtful attempt outweighs later clear ones: no-answer then NAK ends in doubt, while NAK
    // then NAK ends failed.
    return EndAs(std::any_of(attempts.begin(), attempts.end(), MayHaveRun) ? StepState::InDoubt : StepState::Failed);
}

}  // namespace

std::string_view StateName(StepState s) { return NameIn(StepWords, s); }
std::string_view StateName(BatchState s) { return NameIn(BatchWords, s); }
std::string_view OutcomeName(AttemptOutcome o) { return NameIn(OutcomeWords, o); }
std::string_view ThenName(Then t) { return NameIn(ThenWords, t); }
std::optional<StepState> ParseStepState(std::string_view w) { return ParseIn(StepWords, w); }
std::optional<BatchState> ParseBatchState(std::string_view w) { return ParseIn(BatchWords, w); }
std::optional<AttemptOutcome> ParseOutcome(std::string_view w) { return ParseIn(OutcomeWords, w); }
std::optional<Then> ParseThen(std::string_view w) { return ParseIn(ThenWords, w); }

bool Ended(BatchState s) { return s == BatchState::Done || s == BatchState::Stopped || s == BatchState::InDoubt; }

std::vector<StepState> SentStepEnds() {
    // Pending and sending are not ends; skipped and ran come from a batch's end or a
    // resolution, never from the step's own attempts.
    const auto sentEnd = [](StepState s) {
        return s == StepState::Answered || s == StepState::Refused || s == StepState::Failed || s == StepState::InDoubt;
    };
    std::vector<StepState> out;
    for (const auto& [state, word] : StepWords) {
        if (sentEnd(state)) out.push_back(state);
    }
    return out;
}

// An answer with none of these five bits set ends answered when this is the stop mask, whatever
// its other status bits say.
std::uint32_t RefusalFlags() { return ECR_S0_B0 | ECR_S0_B1 | ECR_S0_B2 | ECR_S0_B4 | ECR_S0_B5; }

StepVerdict DecideStep(const std::vector<Attempt>& attempts, int repeats, std::uint32_t stopOnFlags) {
    if (attempts.empty()) return {Move::PutBack, StepState::Pending};
    const Attempt& last = attempts.back();
    const bool first = attempts.size() == 1;
    // The last attempt is cut off for the cases where it sent nothing and so tells nothing about
    // the register.
    const std::vector<Attempt> before(attempts.begin(), attempts.end() - 1);
    switch (last.Outcome) {
        case AttemptOutcome::Answered:
            // An answer settles the step whatever came before it, even earlier attempts that may
            // have run. A stopOnFlags of 0 makes every answer count as answered.
            return EndAs((last.Status & stopOnFlags) != 0 ? StepState::Refused : StepState::Answered);
        case AttemptOutcome::NotWritten:
            // Nothing went out this time: a first attempt waits for the line; a repeat
            // that could not be made leaves what the attempts before it said.
            return first ? StepVerdict{Move::PutBack, StepState::Pending} : Unanswered(before);
        case AttemptOutcome::LibraryRefused:
            return first ? EndAs(StepState::Failed) : Unanswered(before);
        case AttemptOutcome::LineLost:
        case AttemptOutcome::WorkerLost:
            return EndAs(StepState::InDoubt);  // a repeat cannot reach the register
        default:
            break;
    }
    // The count includes the first attempt: with repeats = 2, sizes 1 and 2 still repeat and size
    // 3 ends the step, so at most three attempts are made.
    if (Repeatable(last.Outcome) && static_cast<int>(attempts.size()) <= repeats) return {Move::Repeat, StepState::Sending};
    return Unanswered(attempts);
}

std::optional<BatchState> BatchAfter(StepState step, bool lastStep) {
    switch (step) {
        case StepState::Answered:
        case StepState::Ran:
            // Only a good end depends on the position: a refusal or failure stops the batch even
            // on its last step.
            return lastStep ? std::optional(BatchState::Done) : std::nullopt;
        case StepState::Refused:
        case StepState::Failed:
            return BatchState::Stopped;
        case StepState::InDoubt:
            return BatchState::InDoubt;
        default:
            return std::nullopt;
    }
}

RunEnd RunBatch(std::size_t first, std::size_t count, bool firstMarked, int repeats, std::uint32_t stopOnFlags,
                BatchLine& line) {
    bool marked = firstMarked;  // this step is already journaled as going out
    for (std::size_t i = first; i < count; ++i) {
        // Nothing in flight between two steps: the batch goes on at the next start, or
        // once the worker and the port are back.
        if (!marked && line.Stopping()) return {std::nullopt, i};
        // This is asked for a marked step too, unlike Stopping(): its journal entry already says
        // "sending", so it must either go out or be put back, or a restart would find it in doubt.
        if (!line.CanSend()) {
            line.PutBack(i, marked);
            return {std::nullopt, i};
        }
        std::vector<Attempt> attempts{line.Send(i, marked)};
        StepVerdict v = DecideStep(attempts, repeats, stopOnFlags);
        while (v.Next == Move::Repeat) {
            // The size is read before the new attempt is added, so the first repeat passes 1.
            attempts.push_back(line.Repeat(i, static_cast<int>(attempts.size()), attempts.back()));
            v = DecideStep(attempts, repeats, stopOnFlags);
        }
        if (v.Next == Move::PutBack) {
            // True whatever `marked` was, because Send has journaled the step by now.
            line.PutBack(i, true);
            return {std::nullopt, i};
        }
        const std::optional<BatchState> end = BatchAfter(v.State, i + 1 == count);
        // The next step's "sending" shares this step's commit when it goes out right away.
        marked = !end && !line.Stopping() && line.CanSend();
        line.StepEnded(i, v.State, attempts, end, marked);
        // NextStep is one past the ended step even when the batch stopped: a refusal at step 1 of
        // 3 gives Stopped and 2.
        if (end) return {end, i + 1};
    }
    // Reached only when first >= count, as with an empty batch: the last step's end always gives a
    // batch state and returns above.
    return {BatchState::Done, count};
}

ResolveCheck Resolve(const std::vector<StepState>& steps, const Resolution& r) {
    const auto doubt = std::find(steps.begin(), steps.end(), StepState::InDoubt);
    if (doubt == steps.end()) return {std::nullopt, "the batch has no step in doubt"};
    // Steps count from 0, so d is also the number of steps before the doubtful one. With answered,
    // in-doubt, pending, d is 1: ran_through 1 says it did not run, 2 says it did.
    const std::size_t d = static_cast<std::size_t>(doubt - steps.begin());
    if (r.RanThrough != d && r.RanThrough != d + 1) {
        return {std::nullopt, "ran_through must be " + std::to_string(d) + " (step " + std::to_string(d) +
                                  ", the one in doubt, did not run) or " + std::to_string(d + 1) +
                                  " (it ran): the steps before it were answered, those after it never sent"};
    }
    Resolved out{steps, BatchState::Stopped, r.RanThrough};
    const bool ran = r.RanThrough == d + 1;
    // Continuing needs a step left to run: if the doubtful step was the last and it ran, Continue
    // ends the batch just as Stop does.
    const bool goesOn = r.After == Then::Continue && r.RanThrough < steps.size();
    // A step that did not run becomes pending again when the batch goes on, and NextStep then
    // points at it, so it is sent anew.
    out.Steps[d] = ran ? StepState::Ran : goesOn ? StepState::Pending : StepState::Skipped;
    if (goesOn) {
        out.State = BatchState::Running;
        return {out, ""};
    }
    for (std::size_t i = d + 1; i < out.Steps.size(); ++i) {
        if (out.Steps[i] == StepState::Pending) out.Steps[i] = StepState::Skipped;
    }
    // r.As overrides the derived state only here, for a batch that does not go on. Without it, the
    // batch is done if the doubtful step was the last and ran, otherwise stopped.
    out.State = r.As ? *r.As : r.RanThrough == steps.size() ? BatchState::Done : BatchState::Stopped;
    return {out, ""};
}

}  // namespace ecrlinkd
