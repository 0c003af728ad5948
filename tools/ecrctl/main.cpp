// ecrctl: calls the register's command entry points from a terminal or a script.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "arguments.h"
#include "calls/call_table.h"
#include "calls/record_print.h"
#include "ecrlink/ecrlink.h"
#include "ecrlink/ecrlink_tools.h"
#include "platform.h"
#include "scan/scan.h"
#include "tools/common/read_file.h"

namespace ecrctl {
namespace {

void Print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A message of ecrctl's own: a line on stderr, or with --json one object on stdout
// among the calls' objects, so that a program reading them sees it too.
class Messages {
public:
    explicit Messages(bool json) : json_(json) {}
    void Complain(const std::string& text) const {
        if (json_) {
            Print(ecrtools::ErrorJson(text));
            return;
        }
        const std::string line = "ecrctl: " + text + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

private:
    bool json_;
};

std::string ReadScript(const std::string& path) {
    if (path == "-") {
        return std::string((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    }
    std::optional<std::string> text = ecrtools::ReadWholeFile(path);
    if (!text) throw UsageError("script: cannot read '" + path + "'");
    return *text;
}

// One open port and what the calls on it have left.
class Session {
public:
    Session(const Options& opts, const Messages& messages) : opts_(opts), messages_(messages) {}

    // The register takes a request with the sequence value and code of the one before
    // it for a repeat, and answers it without running it. This process numbers its
    // requests from 1 like every other, so its first command could match the last
    // request of the program before it (the same one-shot sale twice: one sale). A read
    // sent first, whose answer nobody needs, becomes that last request instead.
    // False when the register did not answer it: then nothing else is sent.
    bool SettleLastRequest() {
        std::int32_t err = ECR_OK;
        const CmdResult* record = GetDateTime("1", &err);
        if (record != nullptr && (record->Status & ECR_LINK_FLAGS) == 0) return true;
        std::string why;
        for (const std::string& flag : ecrtools::FlagNames(record ? record->Status & ECR_LINK_FLAGS : ECR_NO_ANSWER))
            why += (why.empty() ? "" : " ") + flag;
        messages_.Complain("the register did not answer the GetDateTime sent before the first command (" +
                           why + "); nothing else was sent");
        return false;
    }

    // Runs one call and prints what it left; returns its exit code.
    int Run(const Invocation& inv) {
        switch (inv.What) {
        case Action::Describe:
            Print(ecrtools::DescriptionText(inv.Code, CmdDescription(inv.Code), opts_.Json, opts_.Raw));
            return 0;
        case Action::List:
            Print(ecrtools::ListText(opts_.Json));
            return 0;
        case Action::Repeat:
            return Repeat(inv.SameSeq);
        case Action::Send:
            return ShowUnworded({"send", last_ = SendCmdAll(inv.Code, inv.Data.c_str()), ECR_OK});
        case Action::Call: {
            std::int32_t err = ECR_OK;
            CmdResult* record = ecrtools::Invoke(*inv.Entry, inv.Args, &err);
            if (record) last_ = record;
            return Show({inv.Entry->Name, record, err});
        }
        case Action::Script:
        case Action::Detect:
            break;  // never nested; Main runs them
        }
        return ExitUsage;
    }

    const Messages& Say() const { return messages_; }

private:
    int Show(const ecrtools::Outcome& o) {
        Print(opts_.Json ? ecrtools::RecordJson(o, opts_.Raw) : ecrtools::RecordText(o, opts_.Raw));
        return ecrtools::ExitCodeOf(o, opts_.Strict);
    }

    // SendCmdAll and SendLast have no error word for data they do not send: ecrctl says
    // why itself.
    int ShowUnworded(const ecrtools::Outcome& o) {
        const int code = Show(o);
        const std::string why = ecrtools::ControlByteText(o.Record->Request ? o.Record->Request : "");
        if (!why.empty()) messages_.Complain(std::string(o.Call) + ": " + why);
        return code;
    }

    int Repeat(bool sameSeq) {
        if (last_ == nullptr) {
            messages_.Complain("repeat: nothing has been sent before it");
            return ExitFailed;
        }
        if (SendLast(sameSeq ? 0 : 1) != 0) {
            messages_.Complain("repeat: refused, the port is not ready");
            return ExitFailed;
        }
        return ShowUnworded({"repeat", last_, ECR_OK});
    }

    const Options& opts_;
    const Messages& messages_;
    const CmdResult* last_ = nullptr;  // the record, once any call has returned it
};

// A script stops at the first call that fails, unless the next line repeats it: the
// repeat's outcome then stands for both.
int RunScript(Session& session, const std::vector<ScriptLine>& lines, bool json) {
    int code = ExitOk;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0 && !json) Print("\n");
        code = session.Run(lines[i].Call);
        const bool repeatFollows = i + 1 < lines.size() && lines[i + 1].Call.What == Action::Repeat;
        if (code != ExitOk && !repeatFollows) {
            session.Say().Complain("script stopped at line " + std::to_string(lines[i].Number) + " (" +
                                   std::string(InvocationName(lines[i].Call)) + ")");
            return code;
        }
    }
    return code;
}

int Detect(const Options& opts, const Messages& messages) {
    const std::vector<ecrtools::FoundRegister> found = ecrtools::FindRegisters();
    for (const ecrtools::FoundRegister& f : found) Print(ecrtools::FoundText(f, opts.Json));
    if (!found.empty()) return ExitOk;
    messages.Complain("detect: no register answered on any serial port");
    return ExitFailed;
}

// --port auto: the first port and speed of the scan; false when it found nothing.
bool ChooseFoundPort(Options& opts, const Messages& messages) {
    const std::vector<ecrtools::FoundRegister> found = ecrtools::FindRegisters();
    if (found.empty()) {
        messages.Complain("--port auto: no register answered on any serial port");
        return false;
    }
    opts.Port = found.front().Port;
    opts.Baud = found.front().Baud;
    return true;
}

int Main(const std::vector<std::string>& args) {
    const bool json = WantsJson(args);
    const Messages messages(json);
    try {
        CommandLine cl = ParseCommandLine(args);
        if (cl.Opts.Help) {
            Print(UsageText());
            return ExitOk;
        }
        if (cl.Opts.Version) {
            Print(VersionText());
            return ExitOk;
        }
        const Invocation inv = ParseInvocation(cl.Words, cl.Opts.Raw);
        std::vector<ScriptLine> script;
        bool needsPort = NeedsPort(inv);
        bool exchanges = Exchanges(inv);
        if (inv.What == Action::Script) {
            script = ParseScript(ReadScript(inv.ScriptPath), cl.Opts.Raw);
            const auto anyExchanges = [](const ScriptLine& l) { return Exchanges(l.Call); };
            needsPort = exchanges = std::any_of(script.begin(), script.end(), anyExchanges);
        }
        if (inv.What == Action::Repeat)
            throw UsageError("repeat: a new run has nothing to repeat; use it in a script after a call");
        if (needsPort && cl.Opts.Port.empty()) throw UsageError("missing --port");
        if (inv.What == Action::Detect) return Detect(cl.Opts, messages);
        if (needsPort && cl.Opts.Port == AutoPort && !ChooseFoundPort(cl.Opts, messages)) return ExitFailed;

        if (needsPort && InitFPport(cl.Opts.Port.c_str(), cl.Opts.Baud) == -1) {
            const std::string why = WhyPortDidNotOpen(cl.Opts.Port, EcrLastPortError());
            messages.Complain("cannot open port '" + cl.Opts.Port + "': " + why);
            return ExitFailed;
        }
        Session session(cl.Opts, messages);
        int code = ExitFailed;
        if (!exchanges || session.SettleLastRequest())
            code = inv.What == Action::Script ? RunScript(session, script, cl.Opts.Json) : session.Run(inv);
        if (needsPort) CloseFPport();
        return code;
    } catch (const UsageError& e) {
        messages.Complain(e.what());
        return ExitUsage;
    }
}

}  // namespace
}  // namespace ecrctl

int main(int argc, char** argv) {
    ecrctl::PrepareStreams();
    return ecrctl::Main(ecrctl::ProgramArguments(argc, argv));
}
