// Command data: a command's fields written out by a data template such as "%s;%i;%-#.2lf;".
//
// A template is literal text with conversion items; each item writes the next argument:
//   %s                    text, unchanged; a null pointer writes "(null)"
//   %i  %02i              signed decimal, at least 1 or 2 characters, zero-padded after the sign
//   %02X  %04X            the value as unsigned 32 bits, upper-case hex, at least 2 or 4 digits
//   %-#.2f  %-#.2lf       fixed-point, exactly 2 decimals; %-#.3lf: exactly 3
// Amounts are rounded exactly from their binary value, ties to even, with "." whatever
// the locale. The template is checked against the arguments' types when it is compiled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace ecr {

enum class ArgKind : std::uint8_t { Text, Integer, Amount, Unsupported };

enum class ItemForm : std::uint8_t { Text, Decimal, Hex, Fixed };

struct Conversion {
    std::string_view Item;
    ItemForm Form;
    int Digits;  // Decimal, Hex: at least this many characters; Fixed: exactly this many decimals
};

inline constexpr Conversion Conversions[] = {
    {"%s", ItemForm::Text, 0},
    {"%i", ItemForm::Decimal, 1},
    {"%02i", ItemForm::Decimal, 2},
    {"%02X", ItemForm::Hex, 2},
    {"%04X", ItemForm::Hex, 4},
    {"%-#.2f", ItemForm::Fixed, 2},
    {"%-#.2lf", ItemForm::Fixed, 2},
    {"%-#.3lf", ItemForm::Fixed, 3},
};

inline constexpr std::size_t NoConversion = std::size(Conversions);

// The index in Conversions of the item that `text` begins with, or NoConversion.
constexpr std::size_t ConversionAt(std::string_view text) {
    std::size_t index = 0;
    while (index < NoConversion && !text.starts_with(Conversions[index].Item)) ++index;
    return index;
}

constexpr ArgKind KindTaken(ItemForm form) {
    switch (form) {
    case ItemForm::Text: return ArgKind::Text;
    case ItemForm::Decimal:
    case ItemForm::Hex: return ArgKind::Integer;
    case ItemForm::Fixed: return ArgKind::Amount;
    }
    return ArgKind::Unsupported;
}

template <class T>
inline constexpr ArgKind KindOf = std::is_same_v<T, const char*> || std::is_same_v<T, char*> ? ArgKind::Text
                                  : std::is_same_v<T, std::int32_t>                           ? ArgKind::Integer
                                  : std::is_same_v<T, double>                                 ? ArgKind::Amount
                                                                                              : ArgKind::Unsupported;

// True when every '%' of `text` starts a known item and the items take `kinds` in order.
constexpr bool TemplateMatches(std::string_view text, const ArgKind* kinds, std::size_t count) {
    std::size_t taken = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') continue;
        const std::size_t conversion = ConversionAt(text.substr(at));
        if (conversion == NoConversion || taken == count || kinds[taken] != KindTaken(Conversions[conversion].Form))
            return false;
        ++taken;
        at += Conversions[conversion].Item.size() - 1;
    }
    return taken == count;
}

template <class... Args>
constexpr bool TemplateMatches(std::string_view text) {
    constexpr ArgKind kinds[] = {KindOf<Args>..., ArgKind::Unsupported};
    return TemplateMatches(text, kinds, sizeof...(Args));
}

// Not constexpr: a template that reaches this call does not compile.
void DataTemplateDoesNotMatchItsArguments();

// A data template, checked against the types of the arguments it is given with.
template <class... Args>
struct CheckedTemplate {
    const char* Text;

    template <std::size_t N>
    consteval CheckedTemplate(const char (&text)[N]) : Text(text) {
        if (!TemplateMatches<Args...>(std::string_view(text, N - 1))) DataTemplateDoesNotMatchItsArguments();
    }
};

// Keeps the template out of argument deduction: the arguments alone decide Args.
template <class... Args>
using DataTemplate = CheckedTemplate<std::type_identity_t<Args>...>;

struct DataArg {
    ArgKind Kind;
    const char* Text;
    std::int32_t Integer;
    double Amount;
};

constexpr DataArg ToDataArg(const char* text) { return {ArgKind::Text, text, 0, 0.0}; }
constexpr DataArg ToDataArg(std::int32_t integer) { return {ArgKind::Integer, nullptr, integer, 0.0}; }
constexpr DataArg ToDataArg(double amount) { return {ArgKind::Amount, nullptr, 0, amount}; }

enum class DataStatus : std::uint8_t {
    Complete,   // the whole data and its NUL are in the buffer
    Cut,        // it did not fit: the buffer holds its first size - 1 characters and a NUL
    NotFinite,  // an amount is infinite or NaN: nothing was written
};

struct FormattedData {
    std::size_t Length;  // characters in the buffer, before the NUL
    DataStatus Status;
};

// Writes `text` with `args` into out[0 .. size - 1], always NUL-terminated when size > 0.
FormattedData FormatDataArgs(char* out, std::size_t size, const char* text, const DataArg* args, std::size_t count);

template <std::size_t N, class... Args>
FormattedData FormatData(char (&out)[N], DataTemplate<Args...> format, Args... args) {
    const std::array<DataArg, sizeof...(Args)> list{ToDataArg(args)...};
    return FormatDataArgs(out, N, format.Text, list.data(), list.size());
}

}  // namespace ecr
