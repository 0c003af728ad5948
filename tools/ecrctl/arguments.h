// The command line and script lines of ecrctl, turned into calls with converted
// arguments. Nothing here touches the port: every mistake is found before anything
// is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "calls/call_table.h"

namespace ecrctl {

// A mistake of the caller's, with a one-line message that names it; exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::int32_t DefaultBaud = 9600;

// The port name that asks for the first register the port scan finds.
inline constexpr const char* AutoPort = "auto";

struct Options {
    std::string Port;
    std::int32_t Baud = DefaultBaud;
    bool Json = false;
    bool Raw = false;   // text arguments and answers pass as bytes, without code-page conversion
    bool Strict = false;  // a refusal by the register (a flag of status byte 0) exits 1
    bool Help = false;
    bool Version = false;
};

// The exit codes, the same for every call and every mistake.
inline constexpr int ExitOk = 0;
inline constexpr int ExitFailed = 1;  // the port, the link, an error word, or a refusal with --strict
inline constexpr int ExitUsage = 2;   // the caller's mistake: nothing was sent

struct CommandLine {
    Options Opts;
    std::vector<std::string> Words;  // the call and its arguments
};

enum class Action { Call, Send, Repeat, Describe, List, Script, Detect };

struct Invocation {
    Action What = Action::Call;
    const ecrtools::Call* Entry = nullptr;  // Call
    std::vector<ecrtools::Value> Args;      // Call: one per kind, converted
    std::int32_t Code = 0;        // Send, Describe
    std::string Data;             // Send: the command data as it goes to the line
    bool SameSeq = true;          // Repeat: false for --new-seq
    std::string ScriptPath;       // Script: a file, or "-" for standard input
};

// `args` are the program's arguments without its name.
CommandLine ParseCommandLine(std::span<const std::string> args);
// Whether the options before the call ask for --json: messages of a command line that
// does not parse follow it too.
bool WantsJson(std::span<const std::string> args);

// `words` are a call's name and its arguments, from the command line or a script line.
Invocation ParseInvocation(std::span<const std::string> words, bool raw);

// A name for the call in messages and output: the entry point's name or the tool's word.
std::string_view InvocationName(const Invocation& inv);
bool NeedsPort(const Invocation& inv);
bool Exchanges(const Invocation& inv);  // talks to the register

// Signed decimal, or 0x hex read as an unsigned 32-bit value.
std::optional<std::int32_t> ParseInteger(std::string_view text);
// A finite decimal number with '.' as the point, optionally with an exponent.
std::optional<double> ParseAmount(std::string_view text);

// Splits a script line as a shell would: blanks separate words, '…' and "…" quote,
// a backslash escapes the next character, and an unquoted '#' starts a comment.
std::vector<std::string> SplitWords(std::string_view line);

struct ScriptLine {
    int Number = 0;  // 1-based line number in the script
    Invocation Call;
};

// Every call of a script, checked in full before the first one runs. Errors name the line.
std::vector<ScriptLine> ParseScript(std::string_view text, bool raw);

std::string UsageText();
std::string VersionText();

}  // namespace ecrctl
