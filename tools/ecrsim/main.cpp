// ecrsim: a virtual fiscal register on a pseudo-terminal. See --help and docs/ecrsim.md.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>

#include "tools/common/cli_help.h"
#include "tools/ecrsim/cli.h"
#include "tools/common/codepage.h"
#include "tools/common/read_file.h"
#include "tools/ecrsim/register_model.h"
#include "tools/ecrsim/responder.h"
#include "tools/ecrsim/script.h"
#include "tools/ecrsim/serve.h"
#include "tools/ecrsim/trace.h"

namespace {

// Also the exit status for a script that cannot be read or parsed, not just for bad arguments.
constexpr int UsageError = ecrtools::UsageExitCode;

// Local time of day as HH:MM:SS.mmm. Seconds and milliseconds come from one clock reading, so they
// cannot straddle a second boundary.
std::string Timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    return buf;
}

// On failure text is left as it was.
bool ReadFile(const std::string& path, std::string& text) {
    std::optional<std::string> all = ecrtools::ReadWholeFile(path);
    if (!all) return false;
    text = std::move(*all);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ecrsim;
    const ParsedOptions parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    // Has to come before the options are used: after an error they may be only partly filled.
    if (parsed.error) {
        std::fprintf(stderr, "ecrsim: %s\n", parsed.error->c_str());
        return UsageError;
    }
    const Options& o = parsed.options;
    if (o.help) {
        std::fputs(HelpText().c_str(), stdout);
        return 0;
    }
    if (o.version) {
        std::fputs(VersionText().c_str(), stdout);
        return 0;
    }

    // Stays empty without --script, so there are then no faults or fixed answers.
    Script script;
    if (!o.script.empty()) {
        std::string text;
        if (!ReadFile(o.script, text)) {
            std::fprintf(stderr, "ecrsim: cannot read script %s: %s\n", o.script.c_str(), std::strerror(errno));
            return UsageError;
        }
        // The script is checked before the tape is opened, because mode "w" empties an existing
        // file and a script error should not cost the old tape.
        ParsedScript loaded = ParseScript(text);
        if (loaded.error) {
            std::fprintf(stderr, "ecrsim: script line %zu: %s\n", loaded.error->line, loaded.error->message.c_str());
            return UsageError;
        }
        script = std::move(loaded.script);
    }

    // Owns just a file opened here. With no --tape it stays null, the deleter is not called, and
    // stderr is not closed.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> tapeFile(nullptr, std::fclose);
    if (!o.tape.empty()) {
        tapeFile.reset(std::fopen(o.tape.c_str(), "w"));
        if (!tapeFile) {
            std::fprintf(stderr, "ecrsim: cannot write tape %s: %s\n", o.tape.c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::FILE* tape = tapeFile ? tapeFile.get() : stderr;

    BlockStopSignals();
    // The callback holds the raw FILE pointer, so tapeFile must outlive model; its earlier
    // declaration ensures that, since locals are destroyed in reverse order.
    RegisterModel model(RegisterModel::HostLocalSeconds, [tape](const std::string& line) {
        // The model prints Windows-1251 lines without a line end; both are dealt with here.
        const std::string text = ecrtools::Cp1251ToUtf8(line) + "\n";
        std::fputs(text.c_str(), tape);
        // Flushing after each line lets a reader follow the tape while the program runs, and keeps
        // what was printed if it is killed.
        std::fflush(tape);
    });
    ScriptedAnswers answers(script.answers);
    VirtualRegister reg;
    ServeWithModel(reg, script, answers, model);

    // Traces share stderr with the tape when no tape file is given; the leading time tells the two
    // apart.
    const TraceOut trace = [](const std::string& line) {
        std::fprintf(stderr, "%s %s\n", Timestamp().c_str(), line.c_str());
    };
    if (o.trace) {
        // The loaded rules are logged before serving starts, so a trace shows which misbehaviour
        // was asked for. An optional part is listed just when its rule sets it.
        for (const Fault& f : script.faults) trace("script: " + Describe(f.cue) + ": " + Describe(f.what));
        for (const AnswerRule& a : script.answers)
            trace("script: " + Describe(a.cue) + ": fixed" + (a.data ? " data " + ShowText(*a.data) : "") +
                  (a.status ? " status " + HexBytes(a.status->data(), a.status->size()) : "") +
                  (a.prefix ? " prefix " + ShowText(*a.prefix) : ""));
    }
    // The fields are filled by position, so their order here must match the struct that Serve
    // takes. Its result becomes the exit status.
    return Serve({o.link, o.device, o.listen, o.baud, o.pace, o.trace}, reg, trace);
}
