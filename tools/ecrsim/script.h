// Misbehaviour on cue: the --script file. One rule a line, "CUE: ACTION[, ACTION...]",
// '#' starts a comment. The rules become the register core's faults, and rules that
// fix an answer's data or status bytes become AnswerRules that ScriptedAnswers applies
// in place of (data) or on top of (status) the model's answer.
//
//   cues:    next | request K | request K code C | every K | code C
//   actions: nak | wrong-checksum | silence | cut N | final XX | garbage XX...
//            delay D | syn every D for D | split N [gap D] | split at N... [gap D]
//            answer "TEXT" | status XX XX XX XX XX XX | prefix "TEXT"
//
// K and N are decimal, C and XX hex bytes (0x64, 16), D a time (500ms, 2s, 1.5s).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/virtual_register.h"

namespace ecrsim {

// A fixed answer, or a part of one, for the requests a cue picks. Texts are held as
// the device sends them (Windows-1251).
struct AnswerRule {
    Cue cue;
    std::optional<std::string> data;
    std::optional<StatusBytes> status;
    std::optional<std::string> prefix;
};

struct Script {
    std::vector<Fault> faults;
    std::vector<AnswerRule> answers;
};

struct ScriptError {
    std::size_t line = 0;
    std::string message;
};

struct ParsedScript {
    Script script;
    std::optional<ScriptError> error;  // the first bad line; the script is then empty
};

ParsedScript ParseScript(std::string_view text);

// Readable forms, for tests and for the trace: "request 2 code 0x64", "syn every 500ms for 7000ms".
std::string Describe(const Cue& cue);
std::string Describe(const Misbehaviour& what);

// The answer rules in force: each request asks what they fix for it. A rule with a
// one-shot cue (next, request K, request K code C) is used up by the request it fits.
class ScriptedAnswers {
public:
    explicit ScriptedAnswers(std::vector<AnswerRule> rules) : rules_(std::move(rules)) {}

    struct Override {
        std::optional<std::string> data;
        std::optional<StatusBytes> status;
        std::optional<std::string> prefix;

        bool Empty() const { return !data && !status && !prefix; }
    };

    // `number` counts every request so far, this one included, `numberOfCommand`
    // those with its code. Where several rules fix the same part, the first rule wins.
    Override Take(std::size_t number, std::size_t numberOfCommand, std::uint8_t code);

private:
    std::vector<AnswerRule> rules_;
};

}  // namespace ecrsim
