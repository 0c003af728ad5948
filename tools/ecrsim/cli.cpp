/*
 * Turns the argument list into an Options value or one error text, and produces the help and
 * version texts. DefineOptions is the single description of the options: parsing and help both run
 * it, so the two cannot drift apart. Parsing first looks for an empty "--name=", then lets CLI11
 * fill the bound fields, and converts the line rate last because it arrives as text. Parser
 * exceptions are turned into results here, and a caller should look at the error before using the
 * options.
 */
#include "tools/ecrsim/cli.h"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tools/common/cli_help.h"
#include "tools/common/line_rate.h"

namespace ecrsim {

namespace {

// Plain text that nothing derives from the code it describes. A change to the status bits, the
// exit codes or the script rules has to be repeated here by hand.
const char* const Footer = R"(A virtual fiscal register on a pseudo-terminal. The first line on stdout is the
port's path: open it with InitFPport. Runs until SIGINT or SIGTERM, then exits 0.
Exit codes: 0 stopped by a signal, 1 the port failed, 2 a usage error.

Status bytes: six, each 0x80 plus these bits.
  byte 0  bit 0  command not modelled (the answer has no data)
          bit 1  bad arguments: a field missing, extra, malformed or out of range
          bit 2  wrong state: e.g. a sale with no receipt open, a close before payment
          bit 4  not found: a number that names nothing stored
  byte 1  bit 0  a fiscal receipt is open
          bit 1  a non-fiscal receipt is open
          bit 2  the open receipt is paid in full
          bit 3  the day is open: receipts closed since the last Z report

Script: one rule a line, CUE: ACTION[, ACTION...]; '#' starts a comment.
  cues     next                the first request (once)
           request K           the K-th request (once)
           request K code C    the K-th request with code C (once)
           every K             requests K, 2K, 3K...
           code C              every request with code C
  actions  nak                 NAK instead of the answer
           wrong-checksum      checksum characters off by one
           silence             no answer
           cut N               only the first N bytes of the answer frame
           final XX            byte XX in place of the final ETX
           garbage XX...       these bytes before the answer
           delay D             the answer D later
           syn every D for D   SYN bytes meanwhile, then the answer
           split N [gap D]     the answer in pieces of N bytes, D apart
           split at N... [gap D]  pieces cut before these offsets
           answer "TEXT"       this data instead of the model's (which is not run)
           status XX*6         these six status bytes
           prefix "TEXT"       this prefix
  C and XX are hex (0x64, 16), K and N decimal, D a time (500ms, 2s).
  Examples:
    request 2 code 0x64: nak
    code 0x21: syn every 500ms for 7s
    every 10: wrong-checksum
    code 0x67: answer "1;2;" status 80 80 80 80 80 81
    next: garbage 16 16 41, split 3 gap 50ms)";

const char* const Usage =
    "usage: ecrsim [--link PATH] [--baud N] [--pace] [--script FILE] [--tape FILE]\n"
    "              [--trace] [--device DEV | --listen HOST:PORT]\n"
    "       ecrsim --version";

// CLI11 keeps references to the fields of o and to baudText and writes through them while parsing,
// so both must outlive the use of app.
void DefineOptions(CLI::App& app, Options& o, std::string& baudText) {
    ecrtools::UseToolHelp(app, Usage);
    CLI::Option* link = app.add_option("--link", o.link, "make PATH a symbolic link to the port (removed at exit)")->type_name("PATH");
    app.add_option("--baud", baudText, "line rate of --device and --pace (default 9600)")->type_name("N");
    // Without disable_flag_override a flag would also accept a value, as in "--pace=false".
    app.add_flag("--pace", o.pace, "send answers at the line rate, 10 bits a byte")->disable_flag_override();
    app.add_option("--script", o.script, "misbehave on cue, by the rules in FILE (see below)")->type_name("FILE");
    app.add_option("--tape", o.tape, "write the paper tape (UTF-8) to FILE instead of stderr")->type_name("FILE");
    app.add_flag("--trace", o.trace, "every frame to stderr: raw bytes and decoded fields")->disable_flag_override();
    CLI::Option* device = app.add_option("--device", o.device, "serve on the serial port DEV (raw 8N1 at --baud), not a pty")
        ->type_name("DEV");
    // The exclusions make --listen together with --device or --link a parse error, so at most one
    // kind of port is asked for.
    app.add_option("--listen", o.listen, "serve raw TCP on HOST:PORT, one client at a time, not a pty")
        ->type_name("HOST:PORT")
        ->excludes(device)
        ->excludes(link);
    app.add_flag("--version", o.version, "the version, and nothing else")->disable_flag_override();
    app.footer(Footer);
}

// "--name=" would take the next word for the value.
std::optional<std::string> EmptyValue(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        // The size test lets a bare "--=" through to the parser. For "--link=" the message is
        // "--link needs a value".
        if (a.size() > 3 && a.rfind("--", 0) == 0 && a.back() == '=') return a.substr(0, a.size() - 1) + " needs a value";
    }
    return std::nullopt;
}

}  // namespace

ParsedOptions ParseCommandLine(const std::vector<std::string>& args) {
    ParsedOptions parsed;
    std::string baudText;
    CLI::App app;
    DefineOptions(app, parsed.options, baudText);
    // Assigns and tests in one step: the branch is taken when EmptyValue found something. It has
    // to run before the parse, which would already have swallowed the next word.
    if ((parsed.error = EmptyValue(args))) return parsed;
    // CLI11's vector overload of parse takes the arguments last first and consumes them from the
    // back.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        parsed.options.help = true;
        return parsed;
    } catch (const CLI::ExtrasError&) {
        parsed.error = "unknown argument " + app.remaining().front() + " (see --help)";
        return parsed;
    } catch (const CLI::ParseError& e) {
        parsed.error = ecrtools::UsageMessage(e);
        return parsed;
    }
    // Empty text means --baud was not given, and the default in Options stands. On a bad rate the
    // default also stays, next to the error.
    if (!baudText.empty()) {
        const std::optional<std::int32_t> baud = ecrtools::ParseLineRate(baudText);
        if (!baud) parsed.error = "--baud: " + ecrtools::NotALineRate("'" + baudText + "'");
        else parsed.options.baud = *baud;
    }
    return parsed;
}

std::string HelpText() {
    // These two only give the option definitions something to bind to; their values are not read.
    Options o;
    std::string baud;
    return ecrtools::HelpOf("ecrsim", [&](CLI::App& app) { DefineOptions(app, o, baud); });
}

std::string VersionText() { return ecrtools::VersionLine("ecrsim"); }


}  // namespace ecrsim
