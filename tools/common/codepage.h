// Text between the terminal's UTF-8 and the register's Windows-1251, by a table of
// the upper half (mingw has no iconv). One converter for every tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ecrtools {

// Every byte has a character, so this never fails. 0x98, which Windows-1251 leaves
// unassigned, becomes U+0098 and comes back as 0x98, so any byte string survives the
// round trip.
std::string Cp1251ToUtf8(std::string_view bytes);

// Fails on text that is not well-formed UTF-8 or holds a character that Windows-1251
// cannot write; `problem` then says which and where.
std::optional<std::string> Utf8ToCp1251(std::string_view utf8, std::string* problem = nullptr);

}  // namespace ecrtools
