// Money and quantities as whole thousandths: "12.50" is 12500. Never floating point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ecrsim {

using Milli = std::int64_t;

inline constexpr Milli MilliPerUnit = 1000;
inline constexpr Milli MilliPerCent = 10;

// "-12.5", "3", "0.125": an optional '-', 1 to 12 digits, optionally '.' and 1 to 3
// digits. Anything else (spaces, '+', a comma, a fourth decimal) is nothing.
std::optional<Milli> ParseMilli(std::string_view text);

// a × b / divisor, rounded to a whole cent, halves away from zero; nothing when the
// result does not fit. Sums of sales (qty × price / 1000) and percentages.
std::optional<Milli> MulDivToCents(Milli a, Milli b, Milli divisor);

// Fixed point with 2 or 3 decimals, rounded halves away from zero: 12500 -> "12.50".
std::string FormatMilli(Milli value, int decimals);

}  // namespace ecrsim
