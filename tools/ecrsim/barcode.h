// Reads back the digits of an EAN-13 module image as the host sends it to be printed:
// 32 hex digits, 4 modules each, most significant bit leftmost.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ecrsim {

// The 13 digits, or nothing when the image is not a well-formed EAN-13 symbol
// (wrong length, guards, patterns or check digit).
std::optional<std::string> DecodeEan13Image(std::string_view hex);

bool IsHexText(std::string_view text);

}  // namespace ecrsim
