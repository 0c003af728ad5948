// Texts between the terminal's UTF-8 and the register's Windows-1251.
#include <gtest/gtest.h>

#include <string>

#include "tools/common/codepage.h"

namespace {

// Byte 0 is left out of both loops. The whole string is converted first, then each byte alone, so
// that a failure can be traced to the byte that caused it.
TEST(Codepage, EveryByteSurvivesTheRoundTrip) {
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string utf8 = ecrtools::Cp1251ToUtf8(all);
    EXPECT_EQ(ecrtools::Utf8ToCp1251(utf8), all);
    for (int b = 1; b < 256; ++b) {
        SCOPED_TRACE(b);
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(ecrtools::Utf8ToCp1251(ecrtools::Cp1251ToUtf8(one)), one);
    }
}

TEST(Codepage, KnownCharacters) {
    struct Case {
        const char* Cp1251;
        const char* Utf8;
    };
    // Each pair is checked in both directions, which a round trip alone cannot replace: two tables
    // that are wrong in the same way would still agree with each other.
    const Case cases[] = {
        {"ASCII 0-9;", "ASCII 0-9;"},
        {"\xCA\xEE\xEC\xE0\xED\xE4\xE0 20h", "Команда 20h"},
        {"\xC0\xDF\xE0\xFF", "АЯая"},
        {"\xA8\xB8", "Ёё"},
        {"\xB9\x88\x96\x97", "№€–—"},
        {"\xA5\xB4\xAA\xBA\xB2\xB3\xAF\xBF", "ҐґЄєІіЇї"},
        {"\x80\x81\x8A\x8F\x90\x9F", "ЂЃЉЏђџ"},
        {"\xA0\xAB\xBB\xA7\xB0", "\u00A0«»§°"},
        {"\x98", "\u0098"},  // unassigned in the code page: kept as the same number
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Utf8);
        EXPECT_EQ(ecrtools::Cp1251ToUtf8(c.Cp1251), c.Utf8);
        EXPECT_EQ(ecrtools::Utf8ToCp1251(c.Utf8), c.Cp1251);
    }
}

TEST(Codepage, RefusesWhatItCannotWriteAndSaysWhere) {
    struct Case {
        std::string Utf8;
        const char* Problem;
    };
    // The offset is that of the first byte of the character at fault. In "ab日" two one-byte
    // letters come before it, hence byte 2; in "\xD0\x41" the lead byte is reported, not the byte
    // that fails to continue it.
    const Case cases[] = {
        {"ab日", "no Windows-1251 character for U+65E5 at byte 2"},
        {"é", "no Windows-1251 character for U+00E9 at byte 0"},
        {"\xF0\x9F\x98\x80", "no Windows-1251 character for U+1F600 at byte 0"},
        {"a\x80", "malformed UTF-8 at byte 1"},          // stray continuation byte
        {"\xD0", "malformed UTF-8 at byte 0"},           // cut off
        {"\xD0\x41", "malformed UTF-8 at byte 0"},       // not a continuation
        {"\xC0\xAF", "malformed UTF-8 at byte 0"},       // overlong '/'
        {"\xE0\x80\xAF", "malformed UTF-8 at byte 0"},   // overlong '/'
        {"\xED\xA0\x80", "malformed UTF-8 at byte 0"},   // a surrogate
        {"\xF4\x90\x80\x80", "malformed UTF-8 at byte 0"},  // beyond U+10FFFF
        {"\xFF", "malformed UTF-8 at byte 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Problem);
        // Declared inside the loop so that each row starts empty and a message left from the row
        // before cannot satisfy the check.
        std::string problem;
        EXPECT_EQ(ecrtools::Utf8ToCp1251(c.Utf8, &problem), std::nullopt);
        EXPECT_EQ(problem, c.Problem);
    }
}

}  // namespace
