// What the parent and a worker say to each other over the worker's pipe, one JSON object
// a line. Parent to worker: a call, a repeat of the last call with the same sequence
// value, or a request to open the port again (after the line was lost or a probe went
// unanswered; while offline: at once). Worker to parent: one record per call or repeat,
// and the events "ready" (the port is open and primed, with the line it opened) and
// "offline" (the port does not open or the register did not answer its first read: why,
// in words, and the Unix time of the next attempt). Their JSON is in worker_messages.cpp
// only.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "batch_rules.h"

namespace ecrlinkd {

using nlohmann::json;

enum class WorkerOp { Call, Repeat, Reopen };

// The worker's refusal after its line was lost: it waits for Reopen and sends nothing.
inline constexpr const char* PortGoneRefusal = "the port is gone";

struct WorkerRequest {
    WorkerOp Op = WorkerOp::Call;
    std::string Name;            // for Call
    json Args = json::array();  // for Call: as CheckCall made them
};
std::string RequestLine(const WorkerRequest& request);
// The worker's reading of a line from the parent; nullopt for one it does not know.
std::optional<WorkerRequest> ParseRequestLine(const std::string& line);
// The worker's answer to a call or repeat.
std::string RecordLine(const json& record);

struct WorkerMessage {
    enum class Kind { Record, Ready, Offline, Other };
    Kind What = Kind::Other;
    json Record;  // Record; Ready: the priming read's, when there was one
    json Line;    // Ready: {"port": ..., "baud": ...}
    std::string Reason;       // Offline: why
    double NextAttempt = 0;   // Offline: Unix time of the next attempt to open
};
WorkerMessage ParseWorkerLine(const std::string& line);

// A Unix time as ISO 8601 in UTC, to the second: the "since" of an offline reason.
std::string IsoTime(double unixSeconds);

// What a record from the worker says of the attempt: an answer with its status word, a
// NAK, no answer, a damaged answer, a lost line, a refusal by the library (or by the
// worker: nothing sent), or nothing written because the port is gone.
Attempt AttemptOf(const json& record);

}  // namespace ecrlinkd
