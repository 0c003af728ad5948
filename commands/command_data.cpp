/*
 * Writes command data by walking a template once from left to right, copying literal characters
 * and replacing each known item with the next argument. All output passes through Append, which
 * keeps a TextSink within the caller's buffer and notes any loss. FormatDataArgs checks the
 * amounts before it writes and turns the sink's state into the returned status.
 */
#include "commands/command_data.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace ecr {

namespace {

// The text written so far into a caller's buffer; what does not fit is dropped and noted.
struct TextSink {
    char* Out;
    // Length never exceeds Room, so Room - Length cannot wrap and the NUL has a place.
    std::size_t Room;  // characters the buffer takes besides the NUL
    std::size_t Length;
    bool Cut;
};

void Append(TextSink& sink, std::string_view text) {
    // With Room 5 and Length 3, a text of 4 characters has 2 copied and sets Cut.
    const std::size_t fits = text.size() < sink.Room - sink.Length ? text.size() : sink.Room - sink.Length;
    std::memcpy(sink.Out + sink.Length, text.data(), fits);
    sink.Length += fits;
    if (fits < text.size()) sink.Cut = true;
}

void AppendDigits(TextSink& sink, std::uint32_t value, std::uint32_t base, int minDigits) {
    char digits[32];
    std::size_t start = sizeof digits;
    // Digits are filled in from the end; the do loop makes 0 give one digit. Value 10 in base 16
    // with minDigits 2 becomes "0A".
    do {
        digits[--start] = "0123456789ABCDEF"[value % base];
        value /= base;
    } while (value != 0);
    while (start > 0 && static_cast<int>(sizeof digits - start) < minDigits) digits[--start] = '0';
    Append(sink, {digits + start, sizeof digits - start});
}

// As printf's %i with a zero-padded width: the sign counts towards the width.
void AppendDecimal(TextSink& sink, std::int32_t value, int width) {
    const bool negative = value < 0;
    // Negating as unsigned avoids overflow for the smallest int32, whose magnitude is 2147483648.
    const std::uint32_t magnitude = negative ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    if (negative) Append(sink, "-");
    AppendDigits(sink, magnitude, 10, negative ? width - 1 : width);
}

// The largest finite double has 309 integer digits; with sign, point and 3 decimals it fits.
constexpr std::size_t FixedTextSize = 320;

void AppendFixed(TextSink& sink, double value, int decimals) {
    char text[FixedTextSize];
    const std::to_chars_result written =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (written.ec != std::errc{}) {
        sink.Cut = true;
        return;
    }
    Append(sink, {text, static_cast<std::size_t>(written.ptr - text)});
}

// The item's form alone picks the field read, so the arguments must already match the template's
// kinds.
void AppendArg(TextSink& sink, const Conversion& conversion, const DataArg& arg) {
    switch (conversion.Form) {
    case ItemForm::Text: Append(sink, arg.Text != nullptr ? arg.Text : "(null)"); break;
    case ItemForm::Decimal: AppendDecimal(sink, arg.Integer, conversion.Digits); break;
    case ItemForm::Hex: AppendDigits(sink, static_cast<std::uint32_t>(arg.Integer), 16, conversion.Digits); break;
    case ItemForm::Fixed: AppendFixed(sink, arg.Amount, conversion.Digits); break;
    }
}

bool AmountsAreFinite(const DataArg* args, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (args[i].Kind == ArgKind::Amount && !std::isfinite(args[i].Amount)) return false;
    }
    return true;
}

}  // namespace

FormattedData FormatDataArgs(char* out, std::size_t size, const char* text, const DataArg* args, std::size_t count) {
    if (!AmountsAreFinite(args, count)) return {0, DataStatus::NotFinite};
    // Without this, size - 1 would wrap to a huge room.
    if (size == 0) return {0, DataStatus::Cut};

    TextSink sink{out, size - 1, 0, false};
    std::string_view rest(text);
    std::size_t taken = 0;
    while (!rest.empty()) {
        // A '%' that starts no known item, or comes after the last argument, is copied as plain
        // text.
        const std::size_t conversion = rest.front() == '%' && taken < count ? ConversionAt(rest) : NoConversion;
        if (conversion == NoConversion) {
            Append(sink, rest.substr(0, 1));
            rest.remove_prefix(1);
            continue;
        }
        AppendArg(sink, Conversions[conversion], args[taken++]);
        rest.remove_prefix(Conversions[conversion].Item.size());
    }
    // In bounds even when cut: "%02i;" with 7 and size 3 leaves "07" and the NUL.
    out[sink.Length] = '\0';
    return {sink.Length, sink.Cut ? DataStatus::Cut : DataStatus::Complete};
}

}  // namespace ecr
