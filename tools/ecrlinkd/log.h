// The service's log: one line per event on stderr (journald reads it under systemd), with
// the time (ISO 8601, UTC), a level and the event's fields, as `key=value` text or as JSON
// lines. As the Windows service the same lines also go to a file beside its journal, and
// its start, stop and failures to the Event Log. Any thread may log: a line is formatted
// first and then written whole, under one lock, once to each place.
//
// Only what a person keeping the service running needs: start and stop, each register's
// state change, calls that end failed or in doubt, what a start finds in the journal,
// worker restarts and journal errors. Never a call's arguments: they may be secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_level.h"

namespace ecrlinkd {

enum class LogFormat { Text, Json };

enum class LogEvent {
    ServiceStart,         // version, listen, journal, pid
    ServiceStop,          // status
    ServiceFailed,        // error: the service cannot go on (or start)
    RegisterState,        // register, state, reason and next_attempt when offline
    CallFailed,           // a step that did not run: register, batch, step, call, state, outcome, attempts
    CallInDoubt,          // a step that may have run: the same fields
    BatchInDoubtAtStart,  // register, batch: found in doubt at start, it holds its register
    BatchStoppedAtStart,  // register, batch, reason: accepted before, cannot go on
    WorkerRestart,        // register, message
    WorkerKilled,         // register, limit_s: silent under a call past the limit
    WorkerStartFailed,    // register
    OpenRetry,            // the worker's: register, port, retry_in_s, message
    JournalError,         // error, and what it cost
    JournalBack,          // journal: its file is there again
    JournalUpgraded,      // journal, message
    NotifyFailed,         // systemd could not be told: message
    LogFileFailed,        // the Windows service's log file: path, error
    UpstreamUp,           // upstream (its password masked), site: shipping to the central database
    UpstreamDown,         // upstream, site, error: the central database cannot be reached or refused a shipment
};

// The event's name as the lines give it ("register_state").
const char* EventName(LogEvent event);
const char* LevelName(LogLevel level);
std::optional<LogFormat> ParseLogFormat(const std::string& text);
const char* LogFormatName(LogFormat format);

// A field's value: a string, a number or a bool; a null value leaves the field out.
using LogFields = std::vector<std::pair<std::string, nlohmann::json>>;

void SetLogFormat(LogFormat format);
LogFormat CurrentLogFormat();

// Writes the event's line.
void Log(LogLevel level, LogEvent event, const LogFields& fields);

// The line as it is written, without its newline; `time` is the ISO 8601 stamp.
std::string LogLine(LogFormat format, const std::string& time, LogLevel level, LogEvent event,
                    const LogFields& fields);
// A text value as `key=value` gives it: as it is when it holds no space, quote, '=' or
// control character and is not empty, else in double quotes with \ " and controls escaped.
std::string TextValue(const std::string& value);
// The time as the lines give it: 2026-12-19T06:40:00.123Z.
std::string LogTime(std::chrono::system_clock::time_point when);

// The same lines also go to `path`, which is renamed to `path`.1 (one old file is kept)
// once it reaches `rotateAt` bytes. False, with the reason, when it cannot be opened. An
// empty path closes the file: the lines go to stderr only again.
bool AlsoLogToFile(const std::string& path, std::uint64_t rotateAt, std::string& why);
constexpr std::uint64_t ServiceLogRotateAt = 10ull << 20;

// The start, the stop and every error also go to `report` (the Event Log) with their line
// and a number: 1 the start, 2 the stop, 3 a failure.
using LogReport = std::function<void(LogLevel level, int number, const std::string& line)>;
void AlsoReportTo(LogReport report);

}  // namespace ecrlinkd
