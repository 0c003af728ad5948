/*
 * Accepts a baud rate only if it is in the library's table of standard rates, whether it comes as
 * a number or as a word, and words the refusal from that same table.
 */
#include "line_rate.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "link/line_rates.h"

namespace ecrtools {

bool IsLineRate(long long baud) {
    // The range is checked before the narrowing cast, which would otherwise turn 4294976896 into
    // 9600.
    return baud > 0 && baud <= std::numeric_limits<std::int32_t>::max() &&
           ecr::IsStandardRate(static_cast<std::int32_t>(baud));
}

std::optional<std::int32_t> ParseLineRate(std::string_view word) {
    long long value = 0;
    const char* end = word.data() + word.size();
    const auto [stop, ec] = std::from_chars(word.data(), end, value, 10);
    // Stopping short of the end rejects words such as "9600x".
    if (word.empty() || word.front() == '-' || ec != std::errc{} || stop != end || !IsLineRate(value))
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::string NotALineRate(std::string_view given) {
    std::string rates;
    for (const std::int32_t rate : ecr::StandardRates) rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
    return "baud rate " + std::string(given) + " is not a line rate (" + rates + ")";
}

}  // namespace ecrtools
