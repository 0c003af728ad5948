// ecrctl: calls the register's command entry points from a terminal or a script.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "arguments.h"
#include "call_table.h"
#include "ecrlink/ecrlink.h"
#include "platform.h"
#include "record_print.h"

namespace ecrctl {
namespace {

void Print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void Complain(const std::string& text) {
    const std::string line = "ecrctl: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string ReadScript(const std::string& path) {
    if (path == "-") {
        return std::string((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    }
    std::optional<std::string> text = ReadWholeFile(path);
    if (!text) throw UsageError("script: cannot read '" + path + "'");
    return *text;
}

// One open port and what the calls on it have left.
class Session {
public:
    explicit Session(const Options& opts) : opts_(opts) {}

    // Runs one call and prints what it left; returns its exit code.
    int Run(const Invocation& inv) {
        switch (inv.What) {
        case Action::Describe:
            Print(DescriptionText(inv.Code, CmdDescription(inv.Code), opts_.Json, opts_.Raw));
            return 0;
        case Action::List:
            Print(ListText(opts_.Json));
            return 0;
        case Action::Repeat:
            return Repeat(inv.SameSeq);
        case Action::Send:
            return Show({"send", last_ = SendCmdAll(inv.Code, inv.Data.c_str()), std::nullopt});
        case Action::Call: {
            std::int32_t err = ECR_OK;
            CmdResult* record = Invoke(*inv.Entry, inv.Args, &err);
            if (record) last_ = record;
            return Show({inv.Entry->Name, record, err});
        }
        case Action::Script:
            break;  // never nested; RunScript takes it apart
        }
        return 2;
    }

private:
    int Show(const Outcome& o) {
        Print(opts_.Json ? RecordJson(o, opts_.Raw) : RecordText(o, opts_.Raw));
        return ExitCodeOf(o);
    }

    int Repeat(bool sameSeq) {
        if (last_ == nullptr) {
            Complain("repeat: nothing has been sent before it");
            return 1;
        }
        if (SendLast(sameSeq ? 0 : 1) != 0) {
            Complain("repeat: refused, the port is not ready");
            return 1;
        }
        return Show({"repeat", last_, std::nullopt});
    }

    const Options& opts_;
    const CmdResult* last_ = nullptr;  // the record, once any call has returned it
};

// A script stops at the first call that fails, unless the next line repeats it: the
// repeat's outcome then stands for both.
int RunScript(Session& session, const std::vector<ScriptLine>& lines, bool json) {
    int code = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0 && !json) Print("\n");
        code = session.Run(lines[i].Call);
        const bool repeatFollows = i + 1 < lines.size() && lines[i + 1].Call.What == Action::Repeat;
        if (code != 0 && !repeatFollows) {
            Complain("script stopped at line " + std::to_string(lines[i].Number) + " (" +
                     std::string(InvocationName(lines[i].Call)) + ")");
            return code;
        }
    }
    return code;
}

int Main(const std::vector<std::string>& args) {
    try {
        const CommandLine cl = ParseCommandLine(args);
        if (cl.Opts.Help) {
            Print(UsageText());
            return 0;
        }
        const Invocation inv = ParseInvocation(cl.Words, cl.Opts.Raw);
        std::vector<ScriptLine> script;
        bool needsPort = NeedsPort(inv);
        if (inv.What == Action::Script) {
            script = ParseScript(ReadScript(inv.ScriptPath), cl.Opts.Raw);
            needsPort = std::any_of(script.begin(), script.end(),
                                    [](const ScriptLine& l) { return NeedsPort(l.Call); });
        }
        if (inv.What == Action::Repeat)
            throw UsageError("repeat: a new run has nothing to repeat; use it in a script after a call");
        if (needsPort && cl.Opts.Port.empty()) throw UsageError("missing --port");

        if (needsPort && InitFPport(cl.Opts.Port.c_str(), cl.Opts.Baud) == -1) {
            Complain("cannot open port '" + cl.Opts.Port + "'");
            return 1;
        }
        Session session(cl.Opts);
        const int code = inv.What == Action::Script ? RunScript(session, script, cl.Opts.Json)
                                                    : session.Run(inv);
        if (needsPort) CloseFPport();
        return code;
    } catch (const UsageError& e) {
        Complain(e.what());
        return 2;
    }
}

}  // namespace
}  // namespace ecrctl

int main(int argc, char** argv) {
    ecrctl::PrepareStreams();
    return ecrctl::Main(ecrctl::ProgramArguments(argc, argv));
}
