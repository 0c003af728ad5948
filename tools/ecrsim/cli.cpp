#include "tools/ecrsim/cli.h"

#include <cstddef>

namespace ecrsim {

namespace {

constexpr long MaxBaud = 4000000;

std::optional<long> ParseBaud(const std::string& text) {
    if (text.empty() || text.size() > 7) return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value <= 0 || value > MaxBaud) return std::nullopt;
    return value;
}

}  // namespace

ParsedOptions ParseCommandLine(const std::vector<std::string>& args) {
    ParsedOptions parsed;
    Options& o = parsed.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 < args.size()) return args[++i];
            parsed.error = name + " needs a value";
            return std::nullopt;
        };
        auto flag = [&](bool& target) {
            if (inlineValue) {
                parsed.error = name + " takes no value";
                return;
            }
            target = true;
        };
        if (name == "--help" || name == "-h") {
            flag(o.help);
        } else if (name == "--pace") {
            flag(o.pace);
        } else if (name == "--trace") {
            flag(o.trace);
        } else if (name == "--link" || name == "--script" || name == "--tape" || name == "--device") {
            const auto v = value();
            if (!v) return parsed;
            if (v->empty()) parsed.error = name + " needs a value";
            std::string& target = name == "--link" ? o.link : name == "--script" ? o.script
                                 : name == "--tape" ? o.tape : o.device;
            target = *v;
        } else if (name == "--baud") {
            const auto v = value();
            if (!v) return parsed;
            const auto baud = ParseBaud(*v);
            if (!baud) parsed.error = "--baud " + *v + ": not a line rate (1 to 4000000)";
            else o.baud = *baud;
        } else {
            parsed.error = "unknown argument " + args[i] + " (see --help)";
        }
        if (parsed.error) return parsed;
    }
    return parsed;
}

const char* HelpText() {
    return R"(usage: ecrsim [--link PATH] [--baud N] [--pace] [--script FILE] [--tape FILE]
              [--trace] [--device DEV]

A virtual fiscal register on a pseudo-terminal. The first line on stdout is the
port's path: open it with InitFPport. Runs until SIGINT or SIGTERM, then exits 0.

  --link PATH    make PATH a symbolic link to the port (removed at exit)
  --baud N       line rate of --device and --pace (default 9600)
  --pace         send answers at the line rate, 10 bits a byte
  --script FILE  misbehave on cue, by the rules in FILE (see below)
  --tape FILE    write the paper tape (UTF-8) to FILE instead of stderr
  --trace        every frame to stderr: raw bytes and decoded fields
  --device DEV   serve on the serial port DEV (raw 8N1 at --baud), not a pty
  -h, --help     this text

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
    next: garbage 16 16 41, split 3 gap 50ms
)";
}

}  // namespace ecrsim
