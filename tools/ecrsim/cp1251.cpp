/*
 * Converts text between Windows-1251 and UTF-8 by way of Unicode code points. One direction maps
 * each byte to a code point and writes that as UTF-8; the other reads a code point and looks for
 * its byte, giving up at the first one that fails. Both use the same layout: ASCII unchanged, a
 * table for 0x80 to 0xBF, and plain arithmetic for the letters above.
 */
#include "tools/ecrsim/cp1251.h"

#include <array>
#include <cstdint>

namespace ecrsim {
namespace {

constexpr char32_t Undefined = 0xFFFD;

// 0x80 to 0xBF; from 0xC0 on the letters run in order from U+0410.
constexpr std::array<char32_t, 64> UpperHalf = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    Undefined, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};
constexpr std::uint8_t FirstLetter = 0xC0;
constexpr char32_t FirstLetterCode = 0x0410;

char32_t CodePoint(std::uint8_t byte) {
    if (byte < 0x80) return byte;
    if (byte >= FirstLetter) return FirstLetterCode + (byte - FirstLetter);
    return UpperHalf[byte - 0x80];
}

// Three bytes are enough because the largest code point CodePoint returns is U+FFFD. U+0410
// becomes D0 90.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::optional<char> ByteOf(char32_t c) {
    if (c < 0x80) return static_cast<char>(c);
    // The 64 letters U+0410 to U+044F fill 0xC0 to 0xFF exactly.
    if (c >= FirstLetterCode && c < FirstLetterCode + 64)
        return static_cast<char>(FirstLetter + (c - FirstLetterCode));
    // The position in the table gives the byte: U+2116 is at index 57, so 0x80 + 57 is 0xB9.
    // U+FFFD is refused, so the replacement for 0x98 does not turn back into 0x98.
    for (std::size_t i = 0; i < UpperHalf.size(); ++i)
        if (UpperHalf[i] == c && c != Undefined) return static_cast<char>(0x80 + i);
    return std::nullopt;
}

// The next code point of UTF-8 text, or nothing for a malformed sequence.
std::optional<char32_t> NextCodePoint(std::string_view text, std::size_t& at) {
    // Needs at < text.size(). The index moves past the bytes read, also when the sequence turns
    // out to be malformed.
    const auto lead = static_cast<std::uint8_t>(text[at++]);
    if (lead < 0x80) return lead;
    std::size_t more = 0;
    char32_t c = 0;
    if ((lead & 0xE0) == 0xC0) {
        more = 1;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        more = 2;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        more = 3;
        c = lead & 0x07;
    } else {
        // A continuation byte with no lead before it, or a lead of 0xF8 and above.
        return std::nullopt;
    }
    for (; more > 0; --more) {
        if (at >= text.size()) return std::nullopt;
        const auto next = static_cast<std::uint8_t>(text[at++]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (next & 0x3F);
    }
    return c;
}

}  // namespace

std::string Cp1251ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    // The cast matters where char is signed: 0xC0 would otherwise arrive as a negative number.
    for (char ch : text) AppendUtf8(out, CodePoint(static_cast<std::uint8_t>(ch)));
    return out;
}

std::optional<std::string> Utf8ToCp1251(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = NextCodePoint(text, at);
        if (!c) return std::nullopt;
        const auto byte = ByteOf(*c);
        if (!byte) return std::nullopt;
        out += *byte;
    }
    return out;
}

}  // namespace ecrsim
