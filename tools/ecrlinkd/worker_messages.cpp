/*
 * Turns the pipe's messages between parent and worker into JSON lines and back, and judges what a
 * record says of its attempt. Each writer has its reader here, except that the worker's events are
 * only read, so a key changed on one side must change on the other. Lines that cannot be
 * understood give an empty or Other result instead of an exception for malformed JSON.
 */
#include "worker_messages.h"

#include <ctime>

#include "ecrlink/ecrlink.h"

namespace ecrlinkd {

std::string RequestLine(const WorkerRequest& r) {
    switch (r.Op) {
        case WorkerOp::Call:
            return json{{"op", "call"}, {"name", r.Name}, {"args", r.Args}}.dump();
        case WorkerOp::Repeat:
            return json{{"op", "repeat"}}.dump();
        case WorkerOp::Reopen:
            return json{{"op", "reopen"}}.dump();
    }
    // Reached only by a value outside the enum; ParseRequestLine reads the line as unknown.
    return "{}";
}

std::optional<WorkerRequest> ParseRequestLine(const std::string& line) {
    // The false turns exceptions off: malformed text gives a discarded value, which is no object,
    // so `op` stays empty and the result is nullopt.
    const json m = json::parse(line, nullptr, false);
    const std::string op = m.is_object() && m.contains("op") && m["op"].is_string() ? m["op"].get<std::string>() : "";
    if (op == "repeat") return WorkerRequest{WorkerOp::Repeat, "", json::array()};
    if (op == "reopen") return WorkerRequest{WorkerOp::Reopen, "", json::array()};
    if (op != "call" || !m.contains("name") || !m["name"].is_string()) return std::nullopt;
    return WorkerRequest{WorkerOp::Call, m["name"].get<std::string>(), m.value("args", json::array())};
}

std::string RecordLine(const json& record) { return json{{"record", record}}.dump(); }

WorkerMessage ParseWorkerLine(const std::string& line) {
    json m = json::parse(line, nullptr, false);
    if (!m.is_object()) return {};
    // An event may carry a record too (the priming read's): the event is what it is.
    const std::string event = m.contains("event") && m["event"].is_string() ? m["event"].get<std::string>() : "";
    if (event == "offline") {
        WorkerMessage offline;
        offline.What = WorkerMessage::Kind::Offline;
        if (m.contains("reason") && m["reason"].is_string()) offline.Reason = m["reason"].get<std::string>();
        if (m.contains("next_attempt") && m["next_attempt"].is_number()) offline.NextAttempt = m["next_attempt"].get<double>();
        return offline;
    }
    if (event == "ready")
        return {WorkerMessage::Kind::Ready, m.value("record", json(nullptr)), m.value("line", json(nullptr)), "", 0};
    // A record under an unknown event is not taken for the answer to a call; it falls through to
    // Other.
    if (event.empty() && m.contains("record") && m["record"].is_object())
        return {WorkerMessage::Kind::Record, std::move(m["record"]), nullptr, "", 0};
    return {};
}

std::string IsoTime(double unixSeconds) {
    // Drops the fraction: 1.9 becomes 1970-01-01T00:00:01Z.
    const auto seconds = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The order of the tests matters: refusals come first because they carry no status word, then no
// answer, then NAK, then checksum. With several bits set, the first test that matches decides.
Attempt AttemptOf(const json& record) {
    // The worker could not make the exchange: nothing reached the line. Its port gone,
    // the call waits for the line; any other refusal is final.
    if (!record.is_object()) return {AttemptOutcome::NotWritten, 0};
    if (record.contains("refused"))
        return {record["refused"] == PortGoneRefusal ? AttemptOutcome::NotWritten : AttemptOutcome::LibraryRefused, 0};
    if (record.value("error_word", ECR_OK) != ECR_OK || !record.contains("status"))
        return {AttemptOutcome::LibraryRefused, 0};
    const std::uint32_t status = record["status"].value("word", 0u);
    // RunWorker adds port_gone when the line failed under the call, which sets a lost line apart
    // from a silent register.
    if (status & ECR_NO_ANSWER)
        return {record.value("port_gone", false) ? AttemptOutcome::LineLost : AttemptOutcome::NoAnswer, status};
    if (status & ECR_NAK_RECEIVED) return {AttemptOutcome::Nak, status};
    if (status & ECR_CHECKSUM_ERROR) return {AttemptOutcome::ChecksumError, status};
    return {AttemptOutcome::Answered, status};
}

}  // namespace ecrlinkd
