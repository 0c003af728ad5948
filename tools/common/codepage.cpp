/*
 * Converts strings between Windows-1251 and UTF-8 by going through Unicode code points, one
 * character at a time. Towards UTF-8 each byte is looked up in UpperHalf, or taken as ASCII, and
 * then encoded. The way back decodes and validates a character, then searches the same table for
 * its byte. One table serves both directions, so they cannot drift apart. The first bad character
 * ends the backward conversion with no partial result.
 */
#include "common/codepage.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace ecrtools {
namespace {

// The characters of bytes 0x80 to 0xFF; below 0x80 the code page is ASCII.
constexpr std::array<char32_t, 128> UpperHalf = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// U+0410 takes the two-byte branch and gives 0xD0 0x90; U+20AC takes the three-byte branch and
// gives 0xE2 0x82 0xAC.
void AppendUtf8(std::string& out, char32_t c) {
    auto put = [&out](std::uint32_t v) { out.push_back(static_cast<char>(v)); };
    const std::uint32_t v = c;
    if (v < 0x80) {
        put(v);
    } else if (v < 0x800) {
        put(0xC0 | (v >> 6));
        put(0x80 | (v & 0x3F));
    } else {
        // Windows-1251 has nothing beyond the Basic Multilingual Plane.
        put(0xE0 | (v >> 12));
        put(0x80 | ((v >> 6) & 0x3F));
        put(0x80 | (v & 0x3F));
    }
}

std::optional<char> Cp1251ByteOf(char32_t c) {
    if (c < 0x80) return static_cast<char>(c);
    // The index is the byte's distance from 0x80: U+0410 stands at index 64, so it becomes 0xC0.
    for (std::size_t i = 0; i < UpperHalf.size(); ++i) {
        if (UpperHalf[i] == c) return static_cast<char>(0x80 + i);
    }
    return std::nullopt;
}

// Decodes the character that starts at `pos` and moves `pos` past it; nullopt for a
// malformed sequence (stray continuation byte, cut-off, overlong form, surrogate,
// beyond U+10FFFF).
std::optional<char32_t> DecodeUtf8(std::string_view s, std::size_t& pos) {
    const auto byte = [&s](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    // The caller must pass a position inside the text, since this read is not checked; the loop in
    // Utf8ToCp1251 sees to that.
    const std::uint8_t lead = byte(pos);
    std::size_t length = 0;
    char32_t c = 0;
    // The lowest code point that needs this many bytes. A smaller result is an overlong form: 0xC0
    // 0xAF would decode to 0x2F, below 0x80, and is rejected.
    char32_t smallest = 0;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, c = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, c = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, c = lead & 0x07, smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    // Checked before the loop so that a character cut off at the end of the text is never read
    // past it.
    if (pos + length > s.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(pos + i);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (next & 0x3F);
    }
    if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    pos += length;
    return c;
}

std::string Describe(const char* what, std::size_t offset, char32_t c = 0) {
    char text[96];
    // Zero stands for "no character to show". U+0000 itself is ASCII and always has a byte, so it
    // is never reported this way.
    if (c != 0) {
        std::snprintf(text, sizeof text, "%s U+%04X at byte %zu", what, static_cast<unsigned>(c), offset);
    } else {
        std::snprintf(text, sizeof text, "%s at byte %zu", what, offset);
    }
    return text;
}

}  // namespace

std::string Cp1251ToUtf8(std::string_view bytes) {
    std::string out;
    // Two bytes per character suits Cyrillic letters; characters such as U+20AC take three, and
    // the string then grows as needed.
    out.reserve(bytes.size() * 2);
    for (const char b : bytes) {
        const auto u = static_cast<std::uint8_t>(b);
        AppendUtf8(out, u < 0x80 ? char32_t{u} : UpperHalf[u - 0x80]);
    }
    return out;
}

std::optional<std::string> Utf8ToCp1251(std::string_view utf8, std::string* problem) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        // DecodeUtf8 moves the position past a good character, so the start is kept for the
        // message. Offsets count UTF-8 bytes, not characters.
        const std::size_t start = pos;
        const std::optional<char32_t> c = DecodeUtf8(utf8, pos);
        if (!c) {
            if (problem) *problem = Describe("malformed UTF-8", start);
            return std::nullopt;
        }
        const std::optional<char> b = Cp1251ByteOf(*c);
        if (!b) {
            if (problem) *problem = Describe("no Windows-1251 character for", start, *c);
            return std::nullopt;
        }
        out.push_back(*b);
    }
    return out;
}

}  // namespace ecrtools
