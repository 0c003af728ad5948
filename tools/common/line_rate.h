// The line rates the tools and the service take: the library's table of standard rates.
// Those it sets on every platform and port; a rate beyond them it only tries (Linux'
// custom speed, a Windows driver's DCB), and a driver that refuses it says nothing, so the
// line would run at another speed than the one asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ecrtools {

bool IsLineRate(long long baud);

// The rate a word names in decimal digits ("19200"); nullopt for any other word, and for
// a number that is not a line rate.
std::optional<std::int32_t> ParseLineRate(std::string_view word);

// "baud rate GIVEN is not a line rate (50, 75, ..., 1000000)", GIVEN as the caller shows
// it ('fast' from a command line, 12345 from a JSON file).
std::string NotALineRate(std::string_view given);

}  // namespace ecrtools
