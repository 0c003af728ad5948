#include "worker.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include "calls.h"
#include "log.h"
#include "platform.h"
#include "scan/scan.h"
#include "worker_messages.h"

namespace ecrlinkd {
namespace {

using namespace std::chrono_literals;

// The pauses between attempts to open a port that does not open: 1 s, 2 s, 4 s ... 30 s.
constexpr std::chrono::seconds FirstOpenPause = 1s;
constexpr std::chrono::seconds LongestOpenPause = 30s;
// A register that is silent costs the library its whole wait (5 s) before NoAnswer; a
// NoAnswer much sooner is the line itself failing: a hung-up terminal, a closed peer.
constexpr auto LineFailedWithin = 1s;

void Say(const json& message) {
    std::cout << message.dump() << '\n' << std::flush;
}

// The port name that asks for the first register the port scan finds, at its speed.
constexpr const char* AutoPort = "auto";

struct Line {
    std::string Port;
    std::int32_t Baud = 0;
};

// The register this worker serves, as the log names it.
std::string RegisterId;

// The configured port, or for "auto" the first register that answers the scan now (a
// port another worker holds is not scanned); false when none does.
bool Locate(const Line& configured, Line& line) {
    if (configured.Port != AutoPort) {
        line = configured;
        return true;
    }
    const std::vector<ecrtools::FoundRegister> found = ecrtools::FindRegisters();
    if (found.empty()) return false;
    line = {found.front().Port, found.front().Baud};
    return true;
}

// Why the register is not ready after an attempt to open the port and prime it.
enum class NotReady { PortClosed, Unanswered };

// Opens the port and primes the register with one harmless read. A fresh process starts
// its sequence values afresh, and the register takes a request with the same sequence
// value and code as its last one for a repeat: only once the read was answered is the
// register's last request ours, so that no call of ours can be taken for a repeat of an
// older process's. Each read is a new request with a new sequence value.
std::optional<NotReady> OpenAndPrime(const Line& configured, Line& line, json& primed) {
    if (!(Locate(configured, line) && OpenPort(line.Port, line.Baud))) return NotReady::PortClosed;
    primed = RunCall("GetDateTime", json::array({"0"}));
    if (AttemptOf(primed).Outcome == AttemptOutcome::Answered) return std::nullopt;
    ClosePort();  // a line that failed under the read needs a new open; a silent register loses nothing by it
    return NotReady::Unanswered;
}

double Now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The last time the register answered this worker (or the worker's start, before it has).
double LastAnswered = Now();

// Why the register is offline, in words for its description.
std::string OfflineReason(NotReady notReady, const Line& configured) {
    if (notReady == NotReady::Unanswered) return "no answer since " + IsoTime(LastAnswered);
    if (configured.Port == AutoPort) return "no register found on any port";
    const std::string os = PortOpenError(LastPortError());
    return "port " + configured.Port + " does not open" + (os.empty() ? "" : ": " + os);
}

// Waits `pause` for the parent: false when stdin closed. A line cuts the pause short (a
// request to try again now); it is read here, since nothing else is asked while offline.
bool PauseForParent(std::chrono::seconds pause) {
    const InputWait w = AwaitInput(pause);
    if (w == InputWait::Closed) return false;
    if (w == InputWait::Line) {
        std::string line;
        if (!std::getline(std::cin, line)) return false;
    }
    return true;
}

// Opens and primes, retrying with a growing pause while the parent is there. False when
// stdin closed.
bool OpenWhenPossible(const Line& configured, Line& line, json& primed) {
    for (std::chrono::seconds pause = FirstOpenPause;; pause = std::min(pause * 2, LongestOpenPause)) {
        const std::optional<NotReady> notReady = OpenAndPrime(configured, line, primed);
        if (!notReady) {
            LastAnswered = Now();
            return true;
        }
        const std::string reason = OfflineReason(*notReady, configured);
        Say({{"event", "offline"}, {"reason", reason}, {"next_attempt", Now() + static_cast<double>(pause.count())}});
        const std::string what = *notReady == NotReady::Unanswered
                                     ? "the register on port " + line.Port + " did not answer its first read (" +
                                           std::string(OutcomeName(AttemptOf(primed).Outcome)) + ")"
                                     : reason;
        const long long retryIn = pause.count();
        Log(LogLevel::Warning, LogEvent::OpenRetry,
            {{"register", RegisterId}, {"port", configured.Port}, {"retry_in_s", retryIn},
             {"message", what + "; trying again in " + std::to_string(retryIn) + " s"}});
        if (!PauseForParent(pause)) return false;
    }
}

// The device open is no longer the one the port's name names (gone, or a new one after a
// power cycle): whatever would be written to it now reaches no register.
bool DeviceReplaced(const std::string& port, std::optional<std::uint64_t> opened) {
    return opened && PortDevice(port) != opened;
}

// The port is gone, or its line failed under the call: the register can only come back
// through a new open. A silent register is neither: the repeats are for it.
bool LineLost(const std::string& port, const json& record, std::chrono::steady_clock::duration took) {
    return AttemptOf(record).Outcome == AttemptOutcome::NoAnswer && (took < LineFailedWithin || !PortPresent(port));
}

}  // namespace

int RunWorker(const std::string& configuredPort, std::int32_t configuredBaud, const std::string& registerId) {
    RegisterId = registerId;
    // A stop of the whole process group (systemd, Ctrl-C) is the parent's to handle: it
    // lets the call in progress finish, then closes our stdin.
    IgnoreStopSignals();
    const Line configured{configuredPort, configuredBaud};
    for (;;) {
        Line opened;
        json primed;
        if (!OpenWhenPossible(configured, opened, primed)) return 0;
        const std::string& port = opened.Port;
        const std::optional<std::uint64_t> device = PortDevice(port);
        Say({{"event", "ready"}, {"line", {{"port", opened.Port}, {"baud", opened.Baud}}}, {"record", primed}});
        std::string line;
        bool portLost = false;
        while (std::getline(std::cin, line)) {
            const std::optional<WorkerRequest> request = ParseRequestLine(line);
            // The parent has seen the port go, or the register fall silent under its probe,
            // and asks us to open it again and prime it.
            if (request && request->Op == WorkerOp::Reopen) {
                portLost = true;
                break;
            }
            if (!portLost && DeviceReplaced(port, device)) portLost = true;  // nothing goes out on it
            if (portLost) {
                std::cout << RecordLine({{"refused", PortGoneRefusal}}) << '\n' << std::flush;
                continue;
            }
            const auto began = std::chrono::steady_clock::now();
            json record = !request                           ? json{{"refused", "unknown request"}}
                          : request->Op == WorkerOp::Repeat ? RepeatLast()
                                                            : RunCall(request->Name, request->Args);
            if (AttemptOf(record).Outcome == AttemptOutcome::Answered) LastAnswered = Now();
            if (LineLost(port, record, std::chrono::steady_clock::now() - began)) {
                record["port_gone"] = true;  // a repeat could not reach the register either
                portLost = true;
            }
            std::cout << RecordLine(record) << '\n' << std::flush;
        }
        ClosePort();
        if (!portLost) return 0;
    }
}

}  // namespace ecrlinkd
