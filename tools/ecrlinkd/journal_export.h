// The journal for people: times as ISO 8601, and `ecrlinkd journal export`'s rows as JSON
// Lines or CSV (RFC 4180), one per call step.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "profile.h"

namespace ecrlinkd {

using nlohmann::json;
using nlohmann::ordered_json;

// Which end of a period a date gives: a day begins it, or ends it with the whole day in.
enum class Bound { From, To };

// A date (YYYY-MM-DD, a day in UTC) or a time (YYYY-MM-DDTHH:MM[:SS[.fraction]] with Z or
// an offset such as +03:00) as seconds since 1970; nullopt for anything else. For
// Bound::To a date is the end of that day (the next midnight, not included).
std::optional<double> ParseWhen(std::string_view text, Bound bound);
// What ParseWhen takes, for messages.
inline constexpr const char* WhenForms =
    "a date YYYY-MM-DD (UTC) or a time YYYY-MM-DDTHH:MM[:SS[.fff]] with Z or an offset such as +03:00";

// Seconds since 1970 as 2026-12-19T06:37:51.123Z.
std::string IsoUtc(double seconds);

// A journal entry (as GET /v1/journal shows it) as an export row: ISO 8601 times,
// arguments by name, the answer's flags and fields; with a profile also the call's
// `label` (after `call`) and `labelled` (after `fields`): the arguments and fields by
// their profile labels.
ordered_json ExportRow(const json& entry, const Profile* profile = nullptr);

enum class ExportFormat { JsonLines, Csv };
std::optional<ExportFormat> ParseExportFormat(std::string_view word);

// The rows of the batches accepted from `from` to `to` in the journal at `path`, read
// while the service may be writing it, to `out` (or `put`, piece by piece). Throws
// std::runtime_error when the journal cannot be read or the export written.
using ExportSink = std::function<void(std::string_view)>;
void ExportJournal(const std::string& path, double from, double to, ExportFormat format, const Profile* profile,
                   const ExportSink& put);
void ExportJournal(const std::string& path, double from, double to, ExportFormat format, const Profile* profile,
                   std::FILE* out);

// For tests of the format: one CSV field as RFC 4180 writes it.
std::string CsvField(std::string_view text);

}  // namespace ecrlinkd
