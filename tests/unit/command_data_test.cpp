// The data template formatter: every conversion item, literal text, and the bounded buffer.
#include "commands/command_data.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace {

using ecr::DataStatus;
using ecr::FormatData;

// Templates that do not fit their arguments are refused by the compiler.
static_assert(ecr::TemplateMatches<const char*, std::int32_t, double>("%s;%02X;%-#.3lf;"));
// The digits and the minus sign here are literal text, so a template without items matches an
// empty argument list.
static_assert(ecr::TemplateMatches<>("0;-1;"));
static_assert(!ecr::TemplateMatches<std::int32_t>("%s;"));
static_assert(!ecr::TemplateMatches<double>("%i;"));
// An integer is refused for an amount item even though C++ would convert it to double silently
// elsewhere; the argument's own type decides.
static_assert(!ecr::TemplateMatches<std::int32_t>("%-#.2f;"));
// The counts must agree in both directions: this line has an item without an argument, the next an
// argument without an item.
static_assert(!ecr::TemplateMatches<const char*>("%s;%s;"));
static_assert(!ecr::TemplateMatches<const char*, const char*>("%s;"));
static_assert(!ecr::TemplateMatches<const char*>("%d;"));
// Variadic C functions promote float to double, but here the type must be double itself.
static_assert(!ecr::TemplateMatches<float>("%-#.2f;"));
static_assert(!ecr::TemplateMatches<std::int64_t>("%i;"));

// The template parameter takes no part in deducing Args; the types come from the arguments, so a
// literal such as "1" arrives as const char*. The caller's template is therefore still checked
// against those types at compile time.
template <class... Args>
std::string Format(ecr::DataTemplate<Args...> format, Args... args) {
    // The longest text formatted here is the largest double: 309 digits plus ".000", or a sign,
    // 309 digits and ".00". Either is 313 characters, so Complete is the right expectation for
    // every call.
    char out[400];
    const ecr::FormattedData result = FormatData(out, format, args...);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns a string.
    EXPECT_EQ(result.Status, DataStatus::Complete);
    EXPECT_EQ(result.Length, std::strlen(out));
    return out;
}

// The width in a conversion is a minimum and never cuts: 100 under %02i stays "100" and 256 under
// %02X gives "100". The sign counts towards the width, so -5 is already two characters and gets no
// zero. Hex shows the 32-bit two's complement pattern, which makes -5 FFFFFFFB.
struct IntegerCase {
    std::int32_t value;
    const char* decimal;  // %i
    const char* decimal2; // %02i
    const char* hex2;     // %02X
    const char* hex4;     // %04X
};

const IntegerCase IntegerCases[] = {
    {0, "0", "00", "00", "0000"},
    {7, "7", "07", "07", "0007"},
    {10, "10", "10", "0A", "000A"},
    {100, "100", "100", "64", "0064"},
    {123, "123", "123", "7B", "007B"},
    {255, "255", "255", "FF", "00FF"},
    {256, "256", "256", "100", "0100"},
    {65536, "65536", "65536", "10000", "10000"},
    {-1, "-1", "-1", "FFFFFFFF", "FFFFFFFF"},
    {-5, "-5", "-5", "FFFFFFFB", "FFFFFFFB"},
    {-10, "-10", "-10", "FFFFFFF6", "FFFFFFF6"},
    {INT32_MAX, "2147483647", "2147483647", "7FFFFFFF", "7FFFFFFF"},
    {INT32_MIN, "-2147483648", "-2147483648", "80000000", "80000000"},
};

TEST(CommandData, IntegerConversions) {
    for (const IntegerCase& c : IntegerCases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Format("%i", c.value), c.decimal);
        EXPECT_EQ(Format("%02i", c.value), c.decimal2);
        EXPECT_EQ(Format("%02X", c.value), c.hex2);
        EXPECT_EQ(Format("%04X", c.value), c.hex4);
    }
}

// The expected texts follow from the exact binary value of the double, not from the decimal
// literal in the source. 0.375 is exactly representable and halfway between 0.37 and 0.38, so it
// goes to the even digit 8, while 1e23 has no exact double and prints the neighbour that is
// stored.
struct AmountCase {
    double value;
    const char* twoDecimals;
    const char* threeDecimals;
};

const AmountCase AmountCases[] = {
    {0.0, "0.00", "0.000"},
    {1.0, "1.00", "1.000"},
    {1.5, "1.50", "1.500"},
    {-3.25, "-3.25", "-3.250"},
    {1234.5, "1234.50", "1234.500"},
    // exactly halfway in binary: to the even last digit
    {0.125, "0.12", "0.125"},
    {0.375, "0.38", "0.375"},
    {0.625, "0.62", "0.625"},
    {0.875, "0.88", "0.875"},
    {-0.125, "-0.12", "-0.125"},
    {-0.375, "-0.38", "-0.375"},
    {1.0625, "1.06", "1.062"},
    {1.1875, "1.19", "1.188"},
    {2.0005, "2.00", "2.001"},  // 2.000500000000000166...: just above the tie
    // decimal ties that are not ties in binary round by the exact binary value
    {0.005, "0.01", "0.005"},   // 0.005000000000000000104...
    {0.015, "0.01", "0.015"},   // 0.014999999999999999444...
    {2.675, "2.67", "2.675"},   // 2.67499999999999982236...
    {1.005, "1.00", "1.005"},   // 1.00499999999999989342...
    // a negative value that rounds to zero keeps its sign, as the C runtime writes it
    {-0.001, "-0.00", "-0.001"},
    {1e-10, "0.00", "0.000"},
    {std::numeric_limits<double>::denorm_min(), "0.00", "0.000"},
    // large amounts are written in full, never with an exponent
    {1e15, "1000000000000000.00", "1000000000000000.000"},
    {2251799813685248.5, "2251799813685248.50", "2251799813685248.500"},
    {1099511627776.125, "1099511627776.12", "1099511627776.125"},  // a tie far from zero
    {-9007199254740992.0, "-9007199254740992.00", "-9007199254740992.000"},
    {1e20, "100000000000000000000.00", "100000000000000000000.000"},
    {1e23, "99999999999999991611392.00", "99999999999999991611392.000"},
};

TEST(CommandData, AmountConversions) {
    for (const AmountCase& c : AmountCases) {
        // The three-decimal text names the row, since a streamed double would be shortened and
        // 2.0005 or 1e20 would be harder to recognise.
        SCOPED_TRACE(c.threeDecimals);
        EXPECT_EQ(Format("%-#.2f", c.value), c.twoDecimals);
        // The "l" changes nothing: both spellings take a double and must give the same text.
        EXPECT_EQ(Format("%-#.2lf", c.value), c.twoDecimals);
        EXPECT_EQ(Format("%-#.3lf", c.value), c.threeDecimals);
    }
}

// The exact value of the largest double, 2^1024 - 2^971.
const std::string LargestDouble = std::string("1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586327668781")
                                  + "7154045895351438246423432132688946418276846754670353751698604991057655128207624549009038932894407586"
                                  + "8508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368";

TEST(CommandData, LargestAmountIsWrittenInFull) {
    // Checks the constant itself first, so a digit lost where its three pieces join is not
    // mistaken for a formatter error.
    ASSERT_EQ(LargestDouble.size(), 309u);
    EXPECT_EQ(Format("%-#.3lf", std::numeric_limits<double>::max()), LargestDouble + ".000");
    EXPECT_EQ(Format("%-#.2f", -std::numeric_limits<double>::max()), "-" + LargestDouble + ".00");
}

TEST(CommandData, TextAndLiterals) {
    // A typed variable is needed, because a bare nullptr would be deduced as std::nullptr_t and
    // not as a text argument.
    const char* null = nullptr;
    EXPECT_EQ(Format("%s;", null), "(null);");
    EXPECT_EQ(Format("%s;", ""), ";");
    EXPECT_EQ(Format("%s;0;", "1"), "1;0;");
    EXPECT_EQ(Format("%s;%i;%02X;%s;%s;-1;", "1", 2, 10, "A", "B"), "1;2;0A;A;B;-1;");
    EXPECT_EQ(Format("%s;", "a;b"), "a;b;");                   // copied unchanged
    EXPECT_EQ(Format("%s;", "\xCA\xEE\xEC%i"), "\xCA\xEE\xEC%i;");  // bytes and '%' in the text
    EXPECT_EQ(Format("no items"), "no items");
    EXPECT_EQ(Format("<%i|%s|%-#.2lf>", -1, "x", 0.5), "<-1|x|0.50>");
}

// The bad amount comes last, after two items that could be written. The buffer must still hold its
// old text, so "1;2;" may not be left behind as a half-built command.
TEST(CommandData, NonFiniteAmountWritesNothing) {
    const double values[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (double value : values) {
        SCOPED_TRACE(value);
        char out[32] = "untouched";
        const ecr::FormattedData result = FormatData(out, "%s;%i;%-#.2lf;", "1", 2, value);
        EXPECT_EQ(result.Status, DataStatus::NotFinite);
        EXPECT_EQ(result.Length, 0u);
        EXPECT_STREQ(out, "untouched");
    }
}

// A buffer followed by a guard that must never be written.
template <std::size_t N>
struct GuardedBuffer {
    // Both members are char arrays, so there is no padding between them and the first byte written
    // past out lands in guard.
    char out[N];
    char guard[16];
};

struct OverflowCase {
    const char* name;
    std::size_t textLength;  // length of s1
    DataStatus status;
    std::size_t length;
};

// A buffer of 300 holds 299 characters and the NUL. A text of 298 plus ";" just fits; a text of
// 299 loses its ";" and is reported as Cut, although the text itself is whole.
TEST(CommandData, DataThatDoesNotFitIsCutAtTheBuffer) {
    const OverflowCase cases[] = {
        {"fills all but the NUL", 298, DataStatus::Complete, 299},
        {"one over", 299, DataStatus::Cut, 299},
        {"far over", 1000, DataStatus::Cut, 299},
    };
    for (const OverflowCase& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedBuffer<300> buffer;
        // Fills the buffer as well as the guard, so a missing NUL shows up as a wrong length.
        std::memset(&buffer, '#', sizeof buffer);
        const std::string text(c.textLength, 'a');
        const ecr::FormattedData result = FormatData(buffer.out, "%s;", text.c_str());
        EXPECT_EQ(result.Status, c.status);
        // Length counts what was written, unlike the return value of snprintf, which is the length
        // that would have been needed.
        EXPECT_EQ(result.Length, c.length);
        EXPECT_EQ(std::strlen(buffer.out), c.length);
        EXPECT_EQ(std::string(buffer.out), (text + ";").substr(0, c.length));
        EXPECT_EQ(std::string(buffer.guard, sizeof buffer.guard), std::string(16, '#'));
    }
}

// Six bytes leave room for five characters and the NUL, so each call is cut in the middle of an
// item or of literal text.
TEST(CommandData, EveryItemStopsAtTheBuffer) {
    GuardedBuffer<6> buffer;
    // The FormatData call is an argument, so it has finished writing before the body reads the
    // buffer through the reference.
    auto expectCut = [&buffer](ecr::FormattedData result, const char* expected) {
        EXPECT_EQ(result.Status, DataStatus::Cut);
        EXPECT_STREQ(buffer.out, expected);
        EXPECT_EQ(std::string(buffer.guard, sizeof buffer.guard), std::string(16, '#'));
    };
    std::memset(&buffer, '#', sizeof buffer);
    expectCut(FormatData(buffer.out, "%i", INT32_MIN), "-2147");
    std::memset(&buffer, '#', sizeof buffer);
    expectCut(FormatData(buffer.out, "%04X", -1), "FFFFF");
    std::memset(&buffer, '#', sizeof buffer);
    // The whole text would be "-1234.500". What is left reads as a valid but different number, so
    // a caller has to look at the status and not at the text.
    expectCut(FormatData(buffer.out, "%-#.3lf", -1234.5), "-1234");
    std::memset(&buffer, '#', sizeof buffer);
    // The literal "ab" uses two of the five characters, which leaves three for the argument.
    expectCut(FormatData(buffer.out, "ab%s", "cdefgh"), "abcde");
    std::memset(&buffer, '#', sizeof buffer);
    expectCut(FormatData(buffer.out, "abcdefgh"), "abcde");
}

}  // namespace
