/*
 * Does exact decimal arithmetic on amounts held as whole thousandths: reads them from text,
 * multiplies and divides them to whole cents, and prints them. No floating point is involved, and
 * each rounding goes through one helper that takes halves away from zero. Bad text or a result out
 * of range gives nullopt.
 */
#include "tools/ecrsim/amount.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <limits>

namespace ecrsim {
namespace {

// `__extension__` keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ using Wide = __int128;

constexpr std::size_t MaxIntegerDigits = 12;
constexpr std::size_t MaxDecimals = 3;

// Decimal digits and nothing else: no sign, no blank.
std::optional<std::uint64_t> Digits(std::string_view text) {
    std::uint64_t value = 0;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, value, 10);
    // Stopping early means a foreign character: "12a" parses as 12 but ends before `last`.
    if (ec != std::errc{} || end != last) return std::nullopt;
    return value;
}

// n / d rounded to the nearest integer, halves away from zero; d > 0.
Wide RoundedQuotient(Wide n, Wide d) {
    // Works on the magnitude so that both signs round alike: -15 / 10 gives (15 + 5) / 10 = 2,
    // then -2.
    const Wide magnitude = (n < 0 ? -n : n);
    const Wide q = (magnitude + d / 2) / d;
    return n < 0 ? -q : q;
}

}  // namespace

std::optional<Milli> ParseMilli(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    if (whole.empty() || whole.size() > MaxIntegerDigits) return std::nullopt;
    // "5." and "1.2345" are refused, not completed or rounded.
    if (point != std::string_view::npos && (fraction.empty() || fraction.size() > MaxDecimals))
        return std::nullopt;
    const std::optional<std::uint64_t> units = Digits(whole);
    const std::optional<std::uint64_t> decimals = fraction.empty() ? 0 : Digits(fraction);
    if (!units || !decimals) return std::nullopt;
    std::uint64_t thousandths = *decimals;
    // Scales by the digits given: "-1.5" has 5, becomes 500, and ends as -1500.
    for (std::size_t i = fraction.size(); i < MaxDecimals; ++i) thousandths *= 10;
    const Milli value = static_cast<Milli>(*units) * MilliPerUnit + static_cast<Milli>(thousandths);
    return negative ? -value : value;
}

std::optional<Milli> MulDivToCents(Milli a, Milli b, Milli divisor) {
    if (divisor <= 0) return std::nullopt;
    // Rounds once, after the 128-bit product: 1500 * 2330 / 1000 is 3495 thousandths, or 349.5
    // cents, which gives 350 and returns 3500.
    const Wide cents = RoundedQuotient(Wide{a} * b, Wide{divisor} * MilliPerCent);
    const Wide value = cents * MilliPerCent;
    if (value > std::numeric_limits<Milli>::max() || value < std::numeric_limits<Milli>::min())
        return std::nullopt;
    return static_cast<Milli>(value);
}

std::string FormatMilli(Milli value, int decimals) {
    const Milli step = decimals >= 3 ? 1 : decimals == 2 ? 10 : decimals == 1 ? 100 : 1000;
    const Wide rounded = RoundedQuotient(Wide{value}, step);
    // Taken after rounding, so -4 at two decimals prints "0.00" without a minus.
    const bool negative = rounded < 0;
    Wide magnitude = negative ? -rounded : rounded;
    const Milli perUnit = MilliPerUnit / step;
    std::string fraction;
    Wide rest = magnitude % perUnit;
    // 1995 at two decimals rounds to 200 hundredths and prints "2.00", zeros kept; at no decimals
    // the loop does not run and no point is added.
    for (Milli digit = perUnit / 10; digit > 0; digit /= 10) {
        fraction += static_cast<char>('0' + static_cast<int>(rest / digit));
        rest %= digit;
    }
    magnitude /= perUnit;
    std::string whole;
    do {
        whole.insert(whole.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude > 0);
    std::string out = negative ? "-" + whole : whole;
    if (!fraction.empty()) out += "." + fraction;
    return out;
}

}  // namespace ecrsim
