// The register's texts are Windows-1251 bytes; people read UTF-8. Both directions,
// by table, without iconv.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ecrsim {

// Every byte converts; 0x98, the one byte Windows-1251 leaves undefined, becomes U+FFFD.
std::string Cp1251ToUtf8(std::string_view text);

// Nothing when the text is not valid UTF-8 or holds a character Windows-1251 lacks.
std::optional<std::string> Utf8ToCp1251(std::string_view text);

}  // namespace ecrsim
