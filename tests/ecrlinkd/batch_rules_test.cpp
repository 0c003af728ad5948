// The rules of a batch as tables: attempt outcomes in, step and batch states out; a batch
// run over a scripted line; what a resolution may say; what a call's end answers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "batch_rules.h"
#include "call_answers.h"
#include "ecrlink/ecrlink.h"

namespace ecrlinkd {
namespace {

using O = AttemptOutcome;
using S = StepState;
using B = BatchState;

// RefusalFlags() has to hold WrongState and must not hold ReceiptOpen: that is why an answer with
// the first ends a step as Refused and one with the second as Answered, under the same mask.
constexpr std::uint32_t WrongState = ECR_S0_B2;  // a flag of status byte 0: a refusal
constexpr std::uint32_t ReceiptOpen = ECR_S1_B0;  // a flag of byte 1: information only

// Status 0 sets no flag, so A(O::Answered) is an answer that no stop mask can turn into a refusal.
// The outcomes without an answer leave it at 0 too.
Attempt A(O o, std::uint32_t status = 0) { return {o, status}; }

// Lists the outcomes of a history for a failure message. The comma is put in only once something
// is in the string, so an empty history gives an empty string.
std::string Words(const std::vector<Attempt>& attempts) {
    std::string out;
    for (const Attempt& a : attempts) out += std::string(out.empty() ? "" : ",") + std::string(OutcomeName(a.Outcome));
    return out;
}

// One row: the whole history of a step, oldest attempt first, and the verdict on it. Repeats
// counts the sends allowed after the first one, so with 2 the third attempt is the last.
struct StepCase {
    std::vector<Attempt> Attempts;
    int Repeats;
    // The mask laid over the status of an answer. With 0 no flag stops the step, and even
    // WrongState ends as Answered.
    std::uint32_t StopOn;
    Move Next;
    S State;  // for End
};

// The verdict comes from the whole history, not from the last attempt alone. Three NAKs with 2
// repeats end as Failed, but NoAnswer, Nak, Nak ends as InDoubt, because the first send may have
// been run. In the same way NotWritten alone puts the step back, while NotWritten after a NAK ends
// it as Failed and after a silence as InDoubt.
TEST(DecideStep, EachOutcomeAfterItsAttempts) {
    const std::uint32_t all = RefusalFlags();
    const StepCase cases[] = {
        // answered: the status word decides between answered and refused
        {{A(O::Answered)}, 2, all, Move::End, S::Answered},
        {{A(O::Answered, ReceiptOpen)}, 2, all, Move::End, S::Answered},
        {{A(O::Answered, WrongState)}, 2, all, Move::End, S::Refused},
        {{A(O::Answered, WrongState)}, 2, 0, Move::End, S::Answered},  // "stop_on_flags": []
        {{A(O::Answered, ECR_S0_B5)}, 2, all, Move::End, S::Refused},
        {{A(O::NoAnswer), A(O::Answered, WrongState)}, 2, all, Move::End, S::Refused},
        // repeats while some are left
        {{A(O::NoAnswer)}, 2, all, Move::Repeat, S::Sending},
        {{A(O::Nak)}, 2, all, Move::Repeat, S::Sending},
        {{A(O::ChecksumError)}, 2, all, Move::Repeat, S::Sending},
        {{A(O::NoAnswer), A(O::NoAnswer)}, 2, all, Move::Repeat, S::Sending},
        {{A(O::NoAnswer), A(O::Answered)}, 2, all, Move::End, S::Answered},
        // out of repeats: failed only when the register cannot have run it
        {{A(O::Nak), A(O::Nak), A(O::Nak)}, 2, all, Move::End, S::Failed},
        {{A(O::Nak)}, 0, all, Move::End, S::Failed},
        {{A(O::NoAnswer), A(O::NoAnswer), A(O::NoAnswer)}, 2, all, Move::End, S::InDoubt},
        {{A(O::ChecksumError), A(O::ChecksumError), A(O::ChecksumError)}, 2, all, Move::End, S::InDoubt},
        {{A(O::NoAnswer), A(O::Nak), A(O::Nak)}, 2, all, Move::End, S::InDoubt},
        {{A(O::Nak), A(O::Nak), A(O::NoAnswer)}, 2, all, Move::End, S::InDoubt},
        {{A(O::NoAnswer)}, 0, all, Move::End, S::InDoubt},
        // the line or the worker lost: no repeat can reach the register; it may have run
        {{A(O::LineLost)}, 2, all, Move::End, S::InDoubt},
        {{A(O::WorkerLost)}, 2, all, Move::End, S::InDoubt},
        {{A(O::Nak), A(O::WorkerLost)}, 2, all, Move::End, S::InDoubt},
        {{A(O::NoAnswer), A(O::LineLost)}, 2, all, Move::End, S::InDoubt},
        // nothing written
        {{A(O::NotWritten)}, 2, all, Move::PutBack, S::Pending},
        {{A(O::LibraryRefused)}, 2, all, Move::End, S::Failed},
        // a repeat that could not be made: the attempts before it decide
        {{A(O::NoAnswer), A(O::NotWritten)}, 2, all, Move::End, S::InDoubt},
        {{A(O::Nak), A(O::NotWritten)}, 2, all, Move::End, S::Failed},
    };
    for (const StepCase& c : cases) {
        const StepVerdict v = DecideStep(c.Attempts, c.Repeats, c.StopOn);
        EXPECT_EQ(v.Next, c.Next) << Words(c.Attempts) << " repeats " << c.Repeats;
        // Rows that expect Repeat or PutBack carry a state only to fill the field; it is not
        // compared.
        if (c.Next == Move::End) {
            // The names are compared instead of the enum values so that a failure shows the words.
            EXPECT_EQ(StateName(v.State), StateName(c.State)) << Words(c.Attempts) << " repeats " << c.Repeats;
        }
    }
}

// Being the last step matters for an answered one: it decides between going on and Done. A refused
// step or one in doubt ends the batch the same way wherever it stands.
TEST(BatchAfter, EachStepEnd) {
    const struct {
        S Step;
        bool Last;
        // Empty means that the batch does not end here and the next step is due.
        std::optional<B> Batch;
    } cases[] = {
        {S::Answered, false, std::nullopt}, {S::Answered, true, B::Done},    {S::Ran, true, B::Done},
        {S::Refused, false, B::Stopped},    {S::Refused, true, B::Stopped},  // never done
        {S::Failed, false, B::Stopped},     {S::InDoubt, false, B::InDoubt}, {S::InDoubt, true, B::InDoubt},
    };
    // The same state stands in the table with Last both false and true, so the message gives the
    // state followed by 0 or 1.
    for (const auto& c : cases) EXPECT_EQ(BatchAfter(c.Step, c.Last), c.Batch) << StateName(c.Step) << c.Last;
}

// Goes from value to word and back. Two values of one enum sharing a word would fail here, because
// parsing can give back only one of them.
TEST(Words, EveryStateHasOneWordBothWays) {
    // The lists are written by hand: a value added to one of the enums is not checked until it is
    // added here too.
    for (S s : {S::Pending, S::Sending, S::Answered, S::Refused, S::Failed, S::InDoubt, S::Skipped, S::Ran})
        EXPECT_EQ(ParseStepState(StateName(s)), s);
    for (B b : {B::Queued, B::Running, B::Done, B::Stopped, B::InDoubt}) EXPECT_EQ(ParseBatchState(StateName(b)), b);
    for (O o : {O::Answered, O::Nak, O::NoAnswer, O::ChecksumError, O::NotWritten, O::LineLost, O::WorkerLost,
                O::LibraryRefused})
        EXPECT_EQ(ParseOutcome(OutcomeName(o)), o);
    // An unknown word gives an empty result and does not fall back to some default state.
    EXPECT_EQ(ParseBatchState("lost"), std::nullopt);
    EXPECT_EQ(ParseStepState("no-answer"), std::nullopt);  // no longer an end of its own
}

// A line whose attempts come from a script, one list per step, and that writes down what
// the runner asked of the journal.
class ScriptedLine : public BatchLine {
public:
    // The default of 1000 is far above the steps of any batch here, so the line stays up unless a
    // test passes a smaller number.
    explicit ScriptedLine(std::map<std::size_t, std::vector<Attempt>> script, int sendableSteps = 1000)
        : script_(std::move(script)), sendable_(sendableSteps) {}

    // Counts steps and not attempts: Send takes one off, Repeat does not. Once it is used up, the
    // runner has to put back what is left.
    bool CanSend() override { return sendable_ > 0; }
    // Constant, so in these tests only the outcomes and CanSend can cut a batch short.
    bool Stopping() override { return false; }
    // marked says that the journal already has this step as sending. The log then shows only "1;
    // ", while "sending 1; " stands for a mark that had to be made on its own.
    Attempt Send(std::size_t step, bool marked) override {
        log_ += (marked ? "" : "sending ") + std::to_string(step) + "; ";
        --sendable_;
        return Next(step);
    }
    // Takes the next attempt from the same list as Send. It writes nothing to the log, so repeats
    // show only in attemptCounts.
    Attempt Repeat(std::size_t step, int, const Attempt&) override { return Next(step); }
    // end is set when this step also ends the batch, and nextMarked when the following step is
    // marked as sending in the same commit. An answered step 1 with a successor logs "1 answered
    // +sending; ", and an answered last step 2 logs "2 answered batch done; ".
    void StepEnded(std::size_t step, S state, const std::vector<Attempt>& attempts, std::optional<B> end,
                   bool nextMarked) override {
        states[step] = state;
        attemptCounts[step] = static_cast<int>(attempts.size());
        log_ += std::to_string(step) + " " + std::string(StateName(state)) + (end ? " batch " + std::string(StateName(*end)) : "") +
                (nextMarked ? " +sending" : "") + "; ";
    }
    // marked means that the step had been marked as sending and the mark has to be taken back; the
    // log shows this as "(unmarked)".
    void PutBack(std::size_t step, bool marked) override {
        log_ += "put back " + std::to_string(step) + (marked ? " (unmarked)" : "") + "; ";
    }

    // Ordered by step index, so walking it gives the states from the first step on. Only StepEnded
    // writes to it: a step that was put back has no entry.
    std::map<std::size_t, S> states;
    std::map<std::size_t, int> attemptCounts;
    const std::string& Log() const { return log_; }

private:
    // Uses up the script of a step from the front and answers with status 0 once it is empty. A
    // script of one NoAnswer therefore gives a silence on Send and an answer on the first Repeat.
    // A step without a script gets an empty list from operator[] and is answered at once.
    Attempt Next(std::size_t step) {
        std::vector<Attempt>& left = script_[step];
        if (left.empty()) return A(O::Answered);
        // A copy, because erase moves the later attempts down and a reference would then name the
        // wrong one or none.
        const Attempt a = left.front();
        left.erase(left.begin());
        return a;
    }
    std::map<std::size_t, std::vector<Attempt>> script_;
    int sendable_;
    std::string log_;
};

struct RunCase {
    const char* What;
    std::size_t Steps;
    std::map<std::size_t, std::vector<Attempt>> Script;  // steps not named are answered at once
    // Empty when the batch has not ended and its rest went back to wait.
    std::optional<B> Batch;
    // The first step that has not ended. A step that stops the batch counts as ended, so a refusal
    // at index 1 gives 2, while a step 1 that was put back gives 1.
    std::size_t NextStep;
    std::vector<S> States;  // of the steps that ended, from the first
};

// Runs whole batches with 2 repeats. In "silence after the repeats" steps 0 and 1 are answered,
// step 2 gets three silences and ends in doubt, and step 3 is not sent: three states, and NextStep
// is 3.
TEST(RunBatch, AttemptsInStepAndBatchStatesOut) {
    const RunCase cases[] = {
        {"all answered", 3, {}, B::Done, 3, {S::Answered, S::Answered, S::Answered}},
        {"a lost answer repeated", 3, {{1, {A(O::NoAnswer)}}}, B::Done, 3, {S::Answered, S::Answered, S::Answered}},
        {"a refusal stops it", 3, {{1, {A(O::Answered, WrongState)}}}, B::Stopped, 2, {S::Answered, S::Refused}},
        {"a refusal on the last step", 2, {{1, {A(O::Answered, WrongState)}}}, B::Stopped, 2, {S::Answered, S::Refused}},
        {"every attempt NAKed", 3, {{0, {A(O::Nak), A(O::Nak), A(O::Nak)}}}, B::Stopped, 1, {S::Failed}},
        {"silence after the repeats", 4, {{2, {A(O::NoAnswer), A(O::NoAnswer), A(O::NoAnswer)}}}, B::InDoubt, 3,
         {S::Answered, S::Answered, S::InDoubt}},
        {"the line lost", 3, {{1, {A(O::LineLost)}}}, B::InDoubt, 2, {S::Answered, S::InDoubt}},
        {"the worker lost", 1, {{0, {A(O::WorkerLost)}}}, B::InDoubt, 1, {S::InDoubt}},
        {"nothing written: put back", 3, {{1, {A(O::NotWritten)}}}, std::nullopt, 1, {S::Answered}},
    };
    for (const RunCase& c : cases) {
        // A new line for each case, since a run uses up the script and fills the records.
        ScriptedLine line(c.Script);
        // Starts at step 0 with a first step that is not yet marked as sending.
        const RunEnd end = RunBatch(0, c.Steps, false, 2, RefusalFlags(), line);
        EXPECT_EQ(end.State, c.Batch) << c.What << ": " << line.Log();
        EXPECT_EQ(end.NextStep, c.NextStep) << c.What;
        std::vector<S> states;
        for (const auto& [i, s] : line.states) states.push_back(s);
        EXPECT_EQ(states, c.States) << c.What << ": " << line.Log();
    }
}

// The order in the log is the point: a step's mark comes before its send, either on its own or
// with the end of the step before. A step sent without a mark would look untouched in the journal
// if the service stopped before the answer came.
TEST(RunBatch, JournalsEachStepBeforeItGoesOutAndSharesTheNextCommit) {
    ScriptedLine line({{1, {A(O::NoAnswer)}}});
    EXPECT_EQ(RunBatch(0, 3, true, 2, RefusalFlags(), line).State, B::Done);
    // The first step was marked when it was accepted; each later one shares the commit of
    // the step before.
    EXPECT_EQ(line.Log(), "0; 0 answered +sending; 1; 1 answered +sending; 2; 2 answered batch done; ");
    // Step 1 stands once in the log but took two attempts: the scripted silence and the answer to
    // the repeat.
    EXPECT_EQ(line.attemptCounts[1], 2);
}

// The line has to be asked before the next step is marked. Here it is gone by then, so step 0 ends
// without "+sending" and step 1 is put back with no mark to take off.
TEST(RunBatch, ALineThatGoesAwayBetweenStepsPutsTheRestBack) {
    ScriptedLine line({}, 1);  // one step can go out, then the port is gone
    const RunEnd end = RunBatch(0, 3, false, 2, RefusalFlags(), line);
    EXPECT_EQ(end.State, std::nullopt);
    EXPECT_EQ(end.NextStep, 1u);
    EXPECT_EQ(line.Log(), "sending 0; 0 answered; put back 1; ");
    // It goes on from there, and the step is sent once.
    ScriptedLine again({});
    // Going on from NextStep with an unmarked step makes its mark first, hence "sending 1" in the
    // new log.
    EXPECT_EQ(RunBatch(end.NextStep, 3, false, 2, RefusalFlags(), again).State, B::Done);
    EXPECT_EQ(again.Log(), "sending 1; 1 answered +sending; 2; 2 answered batch done; ");
}

// One row: the states before, what was said about them, and the states after. In rows that are not
// valid, After, State and NextStep only fill their places.
struct ResolveCase {
    const char* What;
    std::vector<S> Steps;
    // The first number says how many steps ran, counted from the start. With the step at index 2
    // in doubt, 2 means that it did not run and 3 that it did. The last field, when given, names
    // the end of the whole batch.
    Resolution Said;
    bool Valid;
    std::vector<S> After;
    B State;
    std::size_t NextStep;
};

// The step in doubt becomes Ran, or else Skipped or Pending, and the Pending ones after it are
// skipped on Stop and kept on Continue. When the last step ran, nothing is left and the batch is
// Done whichever of the two was said. With B::Done given, the batch is Done even though its last
// step was skipped.
TEST(Resolve, WhatIsKnownPerStep) {
    const std::vector<S> doubt = {S::Answered, S::Answered, S::InDoubt, S::Pending};
    const std::vector<S> lastInDoubt = {S::Answered, S::InDoubt};
    const ResolveCase cases[] = {
        {"it ran, stop", doubt, {3, Then::Stop, {}}, true, {S::Answered, S::Answered, S::Ran, S::Skipped}, B::Stopped, 3},
        {"it ran, go on", doubt, {3, Then::Continue, {}}, true, {S::Answered, S::Answered, S::Ran, S::Pending}, B::Running, 3},
        {"it did not run, stop", doubt, {2, Then::Stop, {}}, true, {S::Answered, S::Answered, S::Skipped, S::Skipped},
         B::Stopped, 2},
        {"it did not run, run it and the rest", doubt, {2, Then::Continue, {}}, true,
         {S::Answered, S::Answered, S::Pending, S::Pending}, B::Running, 2},
        {"the last step ran: nothing left", lastInDoubt, {2, Then::Stop, {}}, true, {S::Answered, S::Ran}, B::Done, 2},
        {"the last step ran, go on: nothing left", lastInDoubt, {2, Then::Continue, {}}, true, {S::Answered, S::Ran},
         B::Done, 2},
        {"whole batch done", doubt, {3, Then::Stop, B::Done}, true, {S::Answered, S::Answered, S::Ran, S::Skipped}, B::Done, 3},
        {"whole batch stopped", doubt, {2, Then::Stop, B::Stopped}, true,
         {S::Answered, S::Answered, S::Skipped, S::Skipped}, B::Stopped, 2},
        {"a step that was answered cannot be unrun", doubt, {1, Then::Stop, {}}, false, {}, B::Stopped, 0},
        {"a step never sent cannot have run", doubt, {4, Then::Stop, {}}, false, {}, B::Stopped, 0},
        {"nothing in doubt", {S::Answered}, {1, Then::Stop, {}}, false, {}, B::Stopped, 0},
    };
    for (const ResolveCase& c : cases) {
        const ResolveCheck r = Resolve(c.Steps, c.Said);
        // An ASSERT, because the lines below read through Result, which must not be done while it
        // is empty.
        ASSERT_EQ(r.Result.has_value(), c.Valid) << c.What << ": " << r.Error;
        if (!c.Valid) {
            EXPECT_FALSE(r.Error.empty()) << c.What;
            continue;
        }
        EXPECT_EQ(r.Result->Steps, c.After) << c.What;
        EXPECT_EQ(StateName(r.Result->State), StateName(c.State)) << c.What;
        // Only a batch that runs on has a next step to check.
        if (c.State == B::Running) {
            EXPECT_EQ(r.Result->NextStep, c.NextStep) << c.What;
        }
    }
    // The error has to name what would be accepted, beginning with 2, the number of steps before
    // the one in doubt.
    EXPECT_NE(Resolve(doubt, {4, Then::Stop, {}}).Error.find("ran_through must be 2"), std::string::npos);
}

// The state alone does not settle the answer: InDoubt gives 504 when the register stayed silent or
// garbled its answer, and 503 when the line, the worker or the service went away.
TEST(CallAnswers, StatusAndMessageOfEachEnd) {
    const struct {
        S State;
        // Empty where no attempt's outcome explains the end, as with a step resolved by hand or a
        // stop of the service.
        std::optional<O> Outcome;
        int Status;
        // A piece that the message must contain; not looked at for status 200.
        const char* Says;
    } cases[] = {
        {S::Answered, O::Answered, 200, ""},
        {S::Ran, std::nullopt, 200, ""},
        {S::Refused, O::Answered, 422, "SellItem: the register refused it: S0.B2"},
        {S::Failed, O::Nak, 502, "did not run"},
        {S::Failed, O::LibraryRefused, 400, "nothing was sent"},
        {S::InDoubt, O::NoAnswer, 504, "may have run"},
        {S::InDoubt, O::ChecksumError, 504, "may have run"},
        {S::InDoubt, O::Nak, 504, "may have run"},  // an earlier attempt got no answer
        {S::InDoubt, O::LineLost, 503, "line to the register was lost"},
        {S::InDoubt, O::WorkerLost, 503, "worker stopped"},
        {S::InDoubt, std::nullopt, 503, "service stopped"},
        {S::Skipped, std::nullopt, 409, "resolved as not run"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusOfStep(c.State, c.Outcome), c.Status) << StateName(c.State);
        // The problem's kind says the same status as the answer it is named in.
        const std::optional<Problem> problem = ProblemOfStep(c.State, c.Outcome);
        // A step that went well has no problem, which counts as 200 here. This keeps the two
        // functions from drifting apart.
        EXPECT_EQ(problem ? TypeOf(*problem).Status : 200, c.Status) << StateName(c.State);
        if (c.Status == 200) continue;
        // Every row gets the same flag text and library error name, so the state and the outcome
        // alone choose the wording.
        const std::string message = OutcomeMessage("SellItem", c.State, c.Outcome, 3, "S0.B2", "ECR_ERR_NOT_FINITE");
        EXPECT_NE(message.find(c.Says), std::string::npos) << message;
        // rfind from position 0 can match only at the very start, so this checks that the message
        // begins with the call's name.
        EXPECT_EQ(message.rfind("SellItem: ", 0), 0u) << message;
    }
}

}  // namespace
}  // namespace ecrlinkd
