/*
 * Formats log events as one line each and hands the line to stderr, an optional file that rotates,
 * and an optional report function. Log is the way in: it builds the line with LogLine before it
 * takes the lock, then writes to each place while holding it. The events table gives every event
 * its name and report number and is checked against the enum at build time. The file, its size and
 * the report function are shared state that only changes under the same lock; the format is atomic
 * because it is read outside it.
 */
#include "log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace ecrlinkd {
namespace {

// Reported: the event's number in the Event Log (0: there only as a failure, at level error).
struct EventEntry {
    LogEvent Event;
    const char* Name;
    int Reported;
};

// Log also uses this number for any event logged at level error, whatever its table row says.
constexpr int FailureNumber = 3;

// EntryOf indexes this table by the enum's value, so a new event needs its row at the same place
// as in LogEvent.
constexpr EventEntry Events[] = {
    {LogEvent::ServiceStart, "service_start", 1},
    {LogEvent::ServiceStop, "service_stop", 2},
    {LogEvent::ServiceFailed, "service_failed", FailureNumber},
    {LogEvent::RegisterState, "register_state", 0},
    {LogEvent::CallFailed, "call_failed", 0},
    {LogEvent::CallInDoubt, "call_in_doubt", 0},
    {LogEvent::BatchInDoubtAtStart, "batch_in_doubt_at_start", 0},
    {LogEvent::BatchStoppedAtStart, "batch_stopped_at_start", 0},
    {LogEvent::WorkerRestart, "worker_restart", 0},
    {LogEvent::WorkerKilled, "worker_killed", 0},
    {LogEvent::WorkerStartFailed, "worker_start_failed", 0},
    {LogEvent::OpenRetry, "open_retry", 0},
    {LogEvent::JournalError, "journal_error", 0},
    {LogEvent::JournalBack, "journal_back", 0},
    {LogEvent::JournalUpgraded, "journal_upgraded", 0},
    {LogEvent::NotifyFailed, "notify_failed", 0},
    {LogEvent::LogFileFailed, "log_file_failed", 0},
    {LogEvent::UpstreamUp, "upstream_up", 0},
    {LogEvent::UpstreamDown, "upstream_down", 0},
};

// Row 3, for example, must hold RegisterState, whose value is 3. A swapped row, or one missing
// before the last, stops the build instead of giving events the wrong name.
constexpr bool InEnumOrder() {
    for (std::size_t i = 0; i < std::size(Events); ++i) {
        if (static_cast<std::size_t>(Events[i].Event) != i) return false;
    }
    return true;
}
static_assert(InEnumOrder(), "Events lists every LogEvent in its order");

const EventEntry& EntryOf(LogEvent event) { return Events[static_cast<std::size_t>(event)]; }

std::atomic<LogFormat> Format{LogFormat::Text};

// Where the lines go besides stderr; under `Lock`, which also keeps the lines whole.
struct Places {
    std::mutex Lock;
    std::FILE* File = nullptr;
    std::string Path;
    std::uint64_t Size = 0;
    std::uint64_t RotateAt = 0;
    LogReport Report;
};

// Built on first use, which C++ makes thread-safe, so logging does not depend on the order in
// which static objects start.
Places& ThePlaces() {
    static Places places;
    return places;
}

// A file that is missing or cannot be measured counts as empty.
std::uint64_t SizeOf(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Text mode: the Windows file has the CR LF line ends its readers expect.
std::FILE* OpenForAppending(const std::string& path) { return std::fopen(path.c_str(), "a"); }

// The full file becomes the one old file. A rename that fails (another program holds the
// file) leaves it growing, and it is tried again after the next `RotateAt` bytes.
void Rotate(Places& p) {
    // Closed first, because Windows does not normally rename a file that is open. If reopening
    // fails, File is null and Log leaves the file out from then on.
    std::fclose(p.File);
    std::error_code ec;
    const std::string old = p.Path + ".1";
    std::filesystem::remove(old, ec);
    std::filesystem::rename(p.Path, old, ec);
    p.File = OpenForAppending(p.Path);
    p.Size = 0;
}

// Rotation comes after the write, so a line is never split between two files and the file may pass
// RotateAt by part of one line. The flush lets a reader see each line at once.
void WriteToFile(Places& p, const std::string& line) {
    if (std::fwrite(line.data(), 1, line.size(), p.File) == line.size()) p.Size += line.size();
    std::fflush(p.File);
    if (p.Size >= p.RotateAt) Rotate(p);
}

// The bytes are read as unsigned, so UTF-8 letters above 0x7f count as plain; as signed chars they
// would be negative and fall under the space test. A backslash alone does not force quotes.
bool Plain(const std::string& value) {
    if (value.empty()) return false;
    for (const unsigned char c : value) {
        if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return false;
    }
    return true;
}

// Numbers and booleans stay bare. A list or object is dumped as JSON and then quoted as text:
// ["a"] becomes "[\"a\"]". Nulls do not get here, since LogLine skips them.
std::string TextOf(const nlohmann::json& value) {
    if (value.is_string()) return TextValue(value.get<std::string>());
    if (value.is_number() || value.is_boolean()) return value.dump();
    return TextValue(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

const char* EventName(LogEvent event) { return EntryOf(event).Name; }

const char* LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Info: return "info";
        case LogLevel::Warning: return "warning";
        case LogLevel::Error: return "error";
    }
    return "";
}

// Compares with LogFormatName, so the spelling is kept in one place; a new format must be added to
// this list as well.
std::optional<LogFormat> ParseLogFormat(const std::string& text) {
    for (const LogFormat f : {LogFormat::Text, LogFormat::Json}) {
        if (text == LogFormatName(f)) return f;
    }
    return std::nullopt;
}

const char* LogFormatName(LogFormat format) { return format == LogFormat::Json ? "json" : "text"; }

void SetLogFormat(LogFormat format) { Format = format; }
LogFormat CurrentLogFormat() { return Format; }

// Without escaped line breaks, a value holding one would split its event over two lines. The text
// say "hi" becomes "say \"hi\"".
std::string TextValue(const std::string& value) {
    if (Plain(value)) return value;
    std::string out = "\"";
    for (const unsigned char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string LogTime(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Rounded down to the millisecond and then to the day, so the rest is never negative, even
    // before 1970.
    const auto ms = floor<milliseconds>(when);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{ms - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

// Null fields are left out in both formats. In JSON a field named time, level or event would
// replace the standard one, while the text form would show both.
std::string LogLine(LogFormat format, const std::string& time, LogLevel level, LogEvent event,
                    const LogFields& fields) {
    if (format == LogFormat::Json) {
        nlohmann::ordered_json line{{"time", time}, {"level", LevelName(level)}, {"event", EventName(event)}};
        for (const auto& [key, value] : fields) {
            if (!value.is_null()) line[key] = value;
        }
        return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::string line = "time=" + time + " level=" + LevelName(level) + " event=" + EventName(event);
    for (const auto& [key, value] : fields) {
        if (!value.is_null()) line += " " + key + "=" + TextOf(value);
    }
    return line;
}

// The report function runs while the lock is held, so it must not call Log itself: the mutex is
// not recursive.
void Log(LogLevel level, LogEvent event, const LogFields& fields) {
    const std::string line = LogLine(CurrentLogFormat(), LogTime(std::chrono::system_clock::now()), level, event, fields);
    const std::string whole = line + "\n";
    Places& p = ThePlaces();
    std::lock_guard<std::mutex> g(p.Lock);
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
    if (p.File) WriteToFile(p, whole);
    // An error is always reported, as 3. Otherwise the table decides: ServiceStop at info gives 2,
    // RegisterState at warning gives 0 and is not reported.
    const int number = level == LogLevel::Error ? FailureNumber : EntryOf(event).Reported;
    if (p.Report && number != 0) p.Report(level, number, line);
}

// The new file is opened before anything is changed, so a failure leaves the current file in use.
bool AlsoLogToFile(const std::string& path, std::uint64_t rotateAt, std::string& why) {
    std::FILE* file = path.empty() ? nullptr : OpenForAppending(path);
    if (!file && !path.empty()) {
        why = std::string(std::strerror(errno));
        return false;
    }
    Places& p = ThePlaces();
    std::lock_guard<std::mutex> g(p.Lock);
    if (p.File) std::fclose(p.File);
    p.File = file;
    p.Path = path;
    // Starts from what the file already holds, so its size carries over a restart.
    p.Size = SizeOf(path);
    p.RotateAt = rotateAt;
    return true;
}

// An empty function turns reporting off again.
void AlsoReportTo(LogReport report) {
    Places& p = ThePlaces();
    std::lock_guard<std::mutex> g(p.Lock);
    p.Report = std::move(report);
}

}  // namespace ecrlinkd
