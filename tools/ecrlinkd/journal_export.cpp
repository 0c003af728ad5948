/*
 * Turns journal entries into rows for people and programs to read, and the times a user types into
 * seconds. ParseWhen walks its text with one position that Digits and Take move on, then Offset
 * reads the rest; IsoUtc goes the other way. An export is streamed: the journal hands over one
 * entry at a time, ExportRow makes an ordered row of it, and the row goes to the sink as a JSON
 * line or through CsvLine and CsvField. The column tables and ExportRow have to agree on names and
 * order.
 */
#include "journal_export.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "calls.h"
#include "journal.h"

namespace ecrlinkd {
namespace {

// Reads `count` digits at `pos` into `out`; false when they are not all digits.
bool Digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
    // pos moves only on success; after a failure out may still hold the digits read so far.
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += count;
    return true;
}

// A mismatch leaves pos where it was, so a caller can try another character or treat this one as
// optional, as Offset does with the colon.
bool Take(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// Z, +HH:MM, -HH:MM, +HHMM or -HHMM to the end of the text: seconds east of UTC.
std::optional<int> Offset(std::string_view text, std::size_t pos) {
    if (pos + 1 == text.size() && text[pos] == 'Z') return 0;
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const int sign = text[pos++] == '-' ? -1 : 1;
    int hours = 0, minutes = 0;
    if (!Digits(text, pos, 2, hours)) return std::nullopt;
    Take(text, pos, ':');
    // Text left over after the minutes is refused. "+0330" gives 3 * 3600 + 30 * 60 = 12600,
    // "-03:30" gives -12600.
    if (!Digits(text, pos, 2, minutes) || pos != text.size() || hours > 23 || minutes > 59) return std::nullopt;
    return sign * (hours * 3600 + minutes * 60);
}

}  // namespace

std::optional<double> ParseWhen(std::string_view text, Bound bound) {
    using namespace std::chrono;
    std::size_t pos = 0;
    int y = 0, m = 0, d = 0;
    if (!Digits(text, pos, 4, y) || !Take(text, pos, '-') || !Digits(text, pos, 2, m) || !Take(text, pos, '-') ||
        !Digits(text, pos, 2, d))
        return std::nullopt;
    const year_month_day day{year{y}, month{static_cast<unsigned>(m)}, std::chrono::day{static_cast<unsigned>(d)}};
    // Digits lets 2026-13-01 and 2026-02-30 through; the calendar check has to come before the day
    // is counted.
    if (!day.ok()) return std::nullopt;
    const double midnight = static_cast<double>(sys_days{day}.time_since_epoch().count()) * 86400.0;
    // A bare date ends here: 1970-01-02 is 86400 as From and 172800 as To, so one day given at
    // both ends spans 24 hours.
    if (pos == text.size()) return bound == Bound::To ? midnight + 86400.0 : midnight;
    int hh = 0, mm = 0, ss = 0;
    if (!Take(text, pos, 'T') || !Digits(text, pos, 2, hh) || !Take(text, pos, ':') || !Digits(text, pos, 2, mm))
        return std::nullopt;
    double fraction = 0;
    if (Take(text, pos, ':')) {
        if (!Digits(text, pos, 2, ss)) return std::nullopt;
        if (Take(text, pos, '.') || Take(text, pos, ',')) {
            double scale = 0.1;
            const std::size_t first = pos;
            for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, scale /= 10)
                fraction += (text[pos] - '0') * scale;
            // A point or comma must be followed by 1 to 9 digits.
            if (pos == first || pos - first > 9) return std::nullopt;
        }
    }
    if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    const std::optional<int> offset = Offset(text, pos);
    if (!offset) return std::nullopt;
    // Clocks east of UTC are ahead, so the offset is taken off: 1970-01-01T03:00+03:00 is 3 * 3600
    // - 10800 = 0.
    return midnight + hh * 3600 + mm * 60 + ss + fraction - *offset;
}

std::string IsoUtc(double seconds) {
    using namespace std::chrono;
    // Rounding down, here and for the day, keeps times before 1970 in order: -0.5 becomes -500 ms
    // on day -1, so inDay is 86399500 and the text 1969-12-31T23:59:59.500Z. A plain cast to days
    // would leave inDay negative.
    const auto ms = static_cast<std::int64_t>(std::floor(seconds * 1000.0));
    const sys_days day{floor<days>(milliseconds{ms})};
    const year_month_day ymd{day};
    const std::int64_t inDay = ms - static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400000;
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(inDay / 3600000), static_cast<int>(inDay / 60000 % 60),
                  static_cast<int>(inDay / 1000 % 60), static_cast<int>(inDay % 1000));
    return text;
}

namespace {

// A time that is no number stays null, which CsvText then writes as an empty cell.
json IsoOrNull(const json& seconds) { return seconds.is_number() ? json(IsoUtc(seconds.get<double>())) : json(nullptr); }

// The columns of a row, in the order CSV gives them; with a profile, label and labelled too.
constexpr const char* Columns[] = {"seq", "accepted", "started", "ended", "register", "batch", "kind", "index", "call",
                                   "args", "state", "outcome", "attempts", "flags", "fields", "resolved"};
// CsvLine looks these names up in a const row, where a missing key is not allowed, so a column
// added here needs its put in ExportRow too.
constexpr const char* LabelledColumns[] = {"seq", "accepted", "started", "ended", "register", "batch", "kind",
                                           "index", "call", "label", "args", "state", "outcome", "attempts",
                                           "flags", "fields", "labelled", "resolved"};

// The spans point into constant tables and carry their lengths, 18 names with a profile and 16
// without.
std::span<const char* const> ColumnsOf(const Profile* profile) {
    if (profile) return LabelledColumns;
    return Columns;
}

// A string goes out without JSON quotes, since CsvField adds the CSV ones. Invalid UTF-8 inside a
// dumped value is replaced; dump would otherwise throw.
std::string CsvText(const ordered_json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    // Arguments and fields as JSON text: one cell, whatever they hold.
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A comma is added once the line holds text, so the first column must give a cell that is not
// empty.
std::string CsvLine(const ordered_json& row, std::span<const char* const> columns) {
    std::string line;
    for (const char* column : columns) {
        if (!line.empty()) line += ',';
        const ordered_json& v = row[column];
        // The flags are names without spaces: one cell, space-separated.
        if (std::string_view(column) == "flags") {
            // Each flag must be a string, or get throws. The array is empty when the answer had no
            // flags, which gives an empty cell.
            std::string names;
            for (const ordered_json& f : v) names += (names.empty() ? "" : " ") + f.get<std::string>();
            line += CsvField(names);
        } else {
            line += CsvField(CsvText(v));
        }
    }
    return line + "\r\n";
}

std::string HeaderLine(std::span<const char* const> columns) {
    std::string line;
    for (const char* column : columns) line += (line.empty() ? "" : ",") + std::string(column);
    return line + "\r\n";
}


}  // namespace

// Text without a comma, quote or line break stays as it is. Otherwise it is quoted and inner
// quotes are doubled: a"b becomes "a""b".
std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

ordered_json ExportRow(const json& e, const Profile* profile) {
    const json& record = e["record"];
    // Both stay empty arrays when the record is null or lacks them, so the two columns are there
    // in every row.
    json flags = json::array(), fields = json::array();
    if (record.is_object()) {
        if (record.contains("status") && record["status"].is_object() && record["status"].contains("flags"))
            flags = record["status"]["flags"];
        if (record.contains("fields") && record["fields"].is_array()) fields = record["fields"];
    }
    const std::string name = e["name"];
    const json args = NamedArgs(name, e["args"]);
    ordered_json row;
    // ordered_json keeps the order of these calls, and JSON Lines shows it directly; it matches
    // the CSV column tables.
    const auto put = [&row](const char* column, const ordered_json& value) { row[column] = value; };
    put("seq", e["seq"]);
    put("accepted", IsoOrNull(e["accepted"]));
    put("started", IsoOrNull(e["started"]));
    put("ended", IsoOrNull(e["ended"]));
    for (const char* column : {"register", "batch", "kind", "index"}) put(column, e[column]);
    put("call", name);
    if (profile) put("label", CallLabel(*profile, name));
    put("args", args);
    for (const char* column : {"state", "outcome", "attempts"}) put(column, e[column]);
    put("flags", flags);
    put("fields", fields);
    if (profile) put("labelled", Labelled(*profile, name, args, fields));
    put("resolved", e["resolved"]);
    return row;
}

// The match is exact and in lower case; the caller words the refusal.
std::optional<ExportFormat> ParseExportFormat(std::string_view word) {
    if (word == "jsonl") return ExportFormat::JsonLines;
    if (word == "csv") return ExportFormat::Csv;
    return std::nullopt;
}

// The journal is opened before the header goes out, so a failure to open it leaves no output. Rows
// are passed on one by one, and the text given to put lives only for that call: a sink that keeps
// it must copy it.
void ExportJournal(const std::string& path, double from, double to, ExportFormat format, const Profile* profile,
                   const ExportSink& put) {
    JournalFile journal(path);
    const std::span<const char* const> columns = ColumnsOf(profile);
    if (format == ExportFormat::Csv) put(HeaderLine(columns));
    journal.Steps(from, to, [&](const json& entry) {
        const ordered_json row = ExportRow(entry, profile);
        put(format == ExportFormat::Csv ? CsvLine(row, columns)
                                        : row.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    });
}

// A short write throws out of the sink and so ends the walk through the journal. The stream stays
// open for the caller.
void ExportJournal(const std::string& path, double from, double to, ExportFormat format, const Profile* profile,
                   std::FILE* out) {
    ExportJournal(path, from, to, format, profile, [out](std::string_view text) {
        if (std::fwrite(text.data(), 1, text.size(), out) != text.size())
            throw std::runtime_error("cannot write the export");
    });
    // Buffered text may fail only when it is flushed, for example on a full disk, so success is
    // not certain before this.
    if (std::fflush(out) != 0) throw std::runtime_error("cannot write the export");
}

}  // namespace ecrlinkd
