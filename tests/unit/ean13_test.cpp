// EAN-13: check digit, module image and its text, decoded back by a reader of its own;
// and the PrintEAN13Code command, its refusals and its data.
#include "commands/ean13.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "ecrlink/ecrlink.h"
#include "library/library_state.h"

namespace {

// ---- a reader of the symbol, from the standard's tables -------------------------------

const char* const SetA[10] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                              "0110001", "0101111", "0111011", "0110111", "0001011"};
// Each pattern here is the mirror image of the one for the same digit in SetC. They all have an
// even number of ones and those of SetA an odd number, so a left-hand pattern can match only one
// of the two sets.
const char* const SetB[10] = {"0100111", "0110011", "0011011", "0100001", "0011101",
                              "0111001", "0000101", "0010001", "0001001", "0010111"};
// Each pattern is SetA's with ones and zeros swapped; the six digits right of the centre guard use
// this set alone.
const char* const SetC[10] = {"1110010", "1100110", "1101100", "1000010", "1011100",
                              "1001110", "1010000", "1000100", "1001000", "1110100"};
// The first digit has no bars of its own. It is read from which set each of the six left digits
// uses: a leading 1 gives AABABB.
const char* const LeadingDigitSets[10] = {"AAAAAA", "AABABB", "AABBAB", "AABBBA", "ABAABB",
                                          "ABBAAB", "ABBBAA", "ABABAB", "ABABBA", "ABBABA"};

// Taking the table as a reference to exactly ten strings makes a table of another size a compile
// error. Returns -1 when no digit matches.
int FindPattern(const char* const (&set)[10], const std::string& modules) {
    for (int digit = 0; digit < 10; ++digit) {
        if (modules == set[digit]) return digit;
    }
    return -1;
}

// Expands each hex digit into four modules, highest bit first, so '5' becomes 0101. std::stoi
// throws on a character that is not a hex digit, so ReadSymbol checks the text before calling
// this.
std::string ModulesOf(const std::string& imageText) {
    std::string modules;
    for (char c : imageText) {
        const int value = std::stoi(std::string(1, c), nullptr, 16);
        for (int bit = 3; bit >= 0; --bit) modules += (value >> bit & 1) ? '1' : '0';
    }
    return modules;
}

// The 13 digits an image text shows, or a text that says what is wrong with it.
std::string ReadSymbol(const std::string& imageText) {
    if (imageText.size() != 32 || imageText.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        return "not 32 upper-case hex digits";
    const std::string m = ModulesOf(imageText);
    // The fixed positions add up as 9 margin, 3 guard, 42 for six left digits, 5 centre guard, 42
    // for six right digits and 3 guard, which ends at module 104.
    if (m.substr(0, 9) != std::string(9, '0')) return "left margin";
    if (m.substr(9, 3) != "101") return "start guard";
    if (m.substr(54, 5) != "01010") return "centre guard";
    if (m.substr(101, 3) != "101") return "end guard";
    // Nine modules of right margin and fifteen zeros that fill the image up to 128 modules, or 32
    // hex digits.
    if (m.substr(104) != std::string(24, '0')) return "right margin";

    // The '?' holds the place of the leading digit, which is known only after all six left digits
    // have shown their sets.
    std::string digits(1, '?'), sets;
    for (int k = 0; k < 6; ++k) {
        const std::string pattern = m.substr(12 + 7 * k, 7);
        // Both sets are tried because the set that matches is itself information: it goes into the
        // letter string looked up below.
        const int a = FindPattern(SetA, pattern), b = FindPattern(SetB, pattern);
        if (a < 0 && b < 0) return "left digit " + std::to_string(k);
        digits += static_cast<char>('0' + (a >= 0 ? a : b));
        sets += a >= 0 ? 'A' : 'B';
    }
    for (int lead = 0; lead < 10; ++lead) {
        if (sets == LeadingDigitSets[lead]) digits[0] = static_cast<char>('0' + lead);
    }
    if (digits[0] == '?') return "set pattern " + sets;
    for (int k = 0; k < 6; ++k) {
        // Right-hand digits start at module 59, after the centre guard.
        const int c = FindPattern(SetC, m.substr(59 + 7 * k, 7));
        if (c < 0) return "right digit " + std::to_string(k);
        digits += static_cast<char>('0' + c);
    }
    int sum = 0;
    // Weights alternate 1 and 3 from the left, check digit included, and the sum must be a
    // multiple of ten. For 1234567890128 the weight-1 digits give 34 and the others 3 * 22 = 66,
    // together 100.
    for (int i = 0; i < 13; ++i) sum += (digits[i] - '0') * (i % 2 == 0 ? 1 : 3);
    if (sum % 10 != 0) return "check digit of " + digits;
    return digits;
}

// Returns "refused" instead of failing by itself, so the caller's comparison shows it; ReadSymbol
// rejects that word for its length.
std::string ImageOf(const char* code) {
    std::int32_t modules[ecr::BarModuleCount] = {};
    char text[ecr::ImageTextLength + 1];
    if (!ecr::BuildEan13Image(code, modules, text)) return "refused";
    return text;
}

// ---- the image -------------------------------------------------------------------------

struct SymbolCase {
    // The twelve digits handed to the library, without the check digit.
    const char* code;
    int checkDigit;
    // Written out as a literal so that the builder and this file's reader are each compared with
    // it and not merely with each other.
    const char* imageText;
};

// The all-zero code covers a sum that is already a multiple of ten, where the check digit is 0 and
// not 10.
const SymbolCase SymbolCases[] = {
    {"123456789012", 8, "00526F4EB10A45523A72CDB245000000"},
    {"000000000000", 0, "0051A3468D1A355CB972E5CB95000000"},
    {"999999999999", 4, "005165CB8B2E2D5D3A74E9D2E5000000"},
    {"400638133393", 1, "0051A9D7BD12CD50A142E90B35000000"},
    {"590123412345", 7, "005169D9937A7559B642B93A25000000"},
};

TEST(Ean13Image, KnownSymbols) {
    for (const SymbolCase& c : SymbolCases) {
        SCOPED_TRACE(c.code);
        std::uint8_t digits[13];
        // An assertion, because digits is uninitialised until the call succeeds.
        ASSERT_TRUE(ecr::ReadEan13Digits(c.code, digits));
        EXPECT_EQ(digits[12], c.checkDigit);
        EXPECT_EQ(ImageOf(c.code), c.imageText);
        // Decodes the literal, not the built image, which tests the reader on its own.
        EXPECT_EQ(ReadSymbol(c.imageText), std::string(c.code) + std::to_string(c.checkDigit));
    }
}

TEST(Ean13Image, WorkedExampleModuleByModule) {
    std::int32_t modules[ecr::BarModuleCount] = {};
    char text[ecr::ImageTextLength + 1];
    ASSERT_TRUE(ecr::BuildEan13Image("123456789012", modules, text));
    // The leading 1 selects AABABB for the digits 2 to 7, so 4, 6 and 7 come from SetB. Then 8, 9,
    // 0, 1, 2 and the check digit 8 come from SetC. The total of 128 modules also fixes
    // BarModuleCount.
    const std::string expected = std::string("000000000") + "101" + "0010011" + "0111101" + "0011101" + "0110001" +
                                 "0000101" + "0010001" + "01010" + "1001000" + "1110100" + "1110010" +
                                 "1100110" + "1101100" + "1001000" + "101" + "000000000" + std::string(15, '0');
    std::string image;
    for (std::int32_t module : modules) image += static_cast<char>('0' + module);
    EXPECT_EQ(image, expected);
}

TEST(Ean13Image, EveryLeadingDigitAndManyCodesReadBack) {
    // A fixed seed, so each run tests the same codes and a failure can be repeated.
    std::mt19937 random(13);
    for (int n = 0; n < 2000; ++n) {
        std::string code(12, '0');
        for (char& c : code) c = static_cast<char>('0' + random() % 10);
        // Replaces the random first digit, so each of the ten set patterns is used 200 times.
        code[0] = static_cast<char>('0' + n % 10);
        SCOPED_TRACE(code);
        const std::string image = ImageOf(code.c_str());
        const std::string read = ReadSymbol(image);
        // Only twelve digits are compared, since ReadSymbol has already verified the thirteenth.
        // An error text from it fails here and is printed in full.
        ASSERT_EQ(read.substr(0, 12), code) << read;
        // Nine margin zeros and the start guard 101 make 0000 0000 0101.
        EXPECT_EQ(image.substr(0, 3), "005");
        // The last digit's pattern ends in 0 whichever digit it is; with the end guard 101 it
        // makes 0101, and 24 zeros follow.
        EXPECT_EQ(image.substr(25), "5000000");
    }
}

TEST(Ean13Image, RefusedCodesWriteNothing) {
    // '/' and ':' are the neighbours of '0' and '9' in ASCII, so they test both ends of the digit
    // check. The literal with \xB9 is split because the escape would otherwise take in the digits
    // after it.
    const char* const refused[] = {nullptr, "", "12345678901", "1234567890123", "12345678901a", "a23456789012",
                                   "1234 6789012", "12345678901/", "12345678901:", "-12345678901", "1234\xB9" "6789012"};
    for (const char* code : refused) {
        SCOPED_TRACE(code == nullptr ? "null" : code);
        std::int32_t modules[ecr::BarModuleCount];
        // Sets each element to 0x5A5A5A5A, which is no module value, so even a written 0 would
        // show.
        std::memset(modules, 0x5A, sizeof modules);
        char text[ecr::ImageTextLength + 1] = "untouched";
        std::uint8_t digits[13] = {};
        EXPECT_FALSE(ecr::ReadEan13Digits(code, digits));
        EXPECT_FALSE(ecr::BuildEan13Image(code, modules, text));
        EXPECT_STREQ(text, "untouched");
        for (std::int32_t module : modules) ASSERT_EQ(module, 0x5A5A5A5A);
    }
}

// ---- the command -------------------------------------------------------------------------

// An opened link whose port fails every operation: each exchange ends at once with NoAnswer.
class PrintEan13 : public ::testing::Test {
protected:
    // The reset comes first because it puts the link back into the state that refuses exchanges;
    // Idle = 1 then lets them be accepted.
    void SetUp() override {
        ecr::ResetLibraryState();
        ecr::Link.Idle = 1;
        ecr::Link.Port = ecr::InvalidPort;
    }
    void TearDown() override { ecr::ResetLibraryState(); }
};

TEST_F(PrintEan13, SendsTheImageAsTheThirdField) {
    struct Case {
        const char* s1;
        std::int32_t i1;
        const char* code;
        // The whole command data, with a ';' after each field including the last. A null first
        // argument is written as "(null)".
        const char* data;
    } cases[] = {
        {"1", 2, "123456789012", "1;2;00526F4EB10A45523A72CDB245000000;"},
        {"7", -1, "999999999999", "7;-1;005165CB8B2E2D5D3A74E9D2E5000000;"},
        {"", 0, "000000000000", ";0;0051A3468D1A355CB972E5CB95000000;"},
        {nullptr, INT32_MIN, "400638133393", "(null);-2147483648;0051A9D7BD12CD50A142E90B35000000;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        std::int32_t err = 12345;
        CmdResult* result = PrintEAN13Code(c.s1, c.i1, c.code, &err);
        EXPECT_EQ(err, ECR_OK);
        // The result is the link's own record and not a copy, so the next exchange changes what an
        // earlier pointer shows.
        EXPECT_EQ(result, &ecr::Link.CmdResult);
        EXPECT_EQ(ecr::Commands.LastResult, result);
        EXPECT_EQ(ecr::Link.LastCmd, 0x6F);
        EXPECT_STREQ(ecr::Link.LastData, c.data);
        // The error word is ECR_OK although nothing answered: the outcome of the exchange is
        // reported in Status alone.
        EXPECT_EQ(std::uint32_t{result->Status}, ECR_NO_ANSWER);
        // BarModules holds this call's image and nothing of the previous one
        std::int32_t expected[ecr::BarModuleCount] = {};
        char text[ecr::ImageTextLength + 1];
        ASSERT_TRUE(ecr::BuildEan13Image(c.code, expected, text));
        // Compares the whole array, so ones left over from the previous case's image would be
        // found.
        EXPECT_EQ(0, std::memcmp(ecr::BarModules, expected, sizeof expected));
    }
}

TEST_F(PrintEan13, RefusedCodeSendsNothingAndReturnsLastResult) {
    const char* const refused[] = {"", "12345678901", "1234567890123", nullptr, "12345678901X"};
    // Covers both values the refused call can hand back: null before the first command, and the
    // link's record after one.
    for (bool afterACommand : {false, true}) {
        // Called by hand so that each pass starts from a reset link.
        SetUp();
        std::int32_t err = 0;
        if (afterACommand) {
            ASSERT_NE(PrintEAN13Code("1", 2, "123456789012", &err), nullptr);
        }
        // A full copy of the link, taken after the optional command, to compare with after each
        // refusal.
        const ecr::LinkState before = ecr::Link;
        ::CmdResult* const lastResultBefore = ecr::Commands.LastResult;
        auto expectLinkUnchanged = [&before, lastResultBefore] {
            EXPECT_EQ(ecr::Link.Seq, before.Seq);
            EXPECT_EQ(ecr::Link.LastCmd, before.LastCmd);
            EXPECT_STREQ(ecr::Link.LastData, before.LastData);
            EXPECT_EQ(ecr::Commands.LastResult, lastResultBefore);
            EXPECT_EQ(0, std::memcmp(&ecr::Link.CmdResult, &before.CmdResult, sizeof before.CmdResult));
        };
        // A refused code must also leave the image of the last accepted one in place.
        std::int32_t modulesBefore[ecr::BarModuleCount];
        std::memcpy(modulesBefore, ecr::BarModules, sizeof modulesBefore);
        for (const char* code : refused) {
            SCOPED_TRACE(std::string(afterACommand ? "after a command, " : "first call, ") +
                         (code == nullptr ? "null" : code));
            err = 12345;
            CmdResult* result = PrintEAN13Code("1", 2, code, &err);
            EXPECT_EQ(err, ECR_ERR_BAD_EAN13);
            EXPECT_EQ(result, afterACommand ? &ecr::Link.CmdResult : nullptr);
            expectLinkUnchanged();  // nothing sent
            EXPECT_EQ(0, std::memcmp(ecr::BarModules, modulesBefore, sizeof modulesBefore));
            EXPECT_EQ(PrintEAN13Code("1", 2, code, nullptr), result);  // a null error word is skipped
        }
    }
}

TEST_F(PrintEan13, DataOverOneFrameEndsWithoutSendingAndReportsIt) {
    struct Case {
        // The rest of the data is 36 bytes: ";2;" is 3, the image 32 and the last ';' 1. So 183
        // characters give 219 bytes and 184 give 220.
        std::size_t s1Length;
        std::int32_t err;
    } cases[] = {
        {219 - 36, ECR_OK},                    // "x...;2;<32>;" is 219 bytes: fits
        {220 - 36, ECR_ERR_DATA_TOO_LONG},     // 220 bytes
        {400, ECR_ERR_DATA_TOO_LONG},          // over the 300-byte buffer: cut at 299
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.s1Length);
        const std::string s1(c.s1Length, 'x');
        // substr leaves shorter data whole and cuts the longest case to 299 characters, which are
        // then all 'x'.
        const std::string data = (s1 + ";2;00526F4EB10A45523A72CDB245000000;").substr(0, 299);
        std::int32_t err = 12345;
        CmdResult* result = PrintEAN13Code(s1.c_str(), 2, "123456789012", &err);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(result, &ecr::Link.CmdResult);
        EXPECT_EQ(ecr::Commands.LastResult, result);
        EXPECT_EQ(ecr::Link.LastCmd, 0x6F);
        // The data is recorded even when it is too long to be sent.
        EXPECT_EQ(ecr::Link.LastData, data);
        // The status is the same as for a port that fails, so only the error word tells the two
        // cases apart.
        EXPECT_EQ(std::uint32_t{result->Status}, ECR_NO_ANSWER);
    }
}

}  // namespace
