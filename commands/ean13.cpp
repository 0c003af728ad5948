/*
 * Turns a 12-digit code into an EAN-13 symbol and sends it to the register as a print command. The
 * digits are checked and completed with a check digit, laid out as 0/1 modules, then packed four
 * at a time into hex text that becomes the command's last field. The modules land in the shared
 * BarModules, which each accepted code overwrites up to module 112. A refused code ends the call
 * before anything is laid out or sent.
 */
#include "commands/ean13.h"

#include <type_traits>

#include "commands/command_list.h"
#include "commands/entry_points.h"
#include "commands/command_state.h"

namespace ecr {
namespace {

using DigitPattern = std::int32_t[7];

// The standard's number sets A, B and C, leftmost module first.
constexpr DigitPattern CodeL[10] = {
    {0, 0, 0, 1, 1, 0, 1}, {0, 0, 1, 1, 0, 0, 1}, {0, 0, 1, 0, 0, 1, 1}, {0, 1, 1, 1, 1, 0, 1},
    {0, 1, 0, 0, 0, 1, 1}, {0, 1, 1, 0, 0, 0, 1}, {0, 1, 0, 1, 1, 1, 1}, {0, 1, 1, 1, 0, 1, 1},
    {0, 1, 1, 0, 1, 1, 1}, {0, 0, 0, 1, 0, 1, 1},
};
// Each pattern is the CodeR pattern of the same digit read backwards: 0 is 0100111 here and
// 1110010 there.
constexpr DigitPattern CodeG[10] = {
    {0, 1, 0, 0, 1, 1, 1}, {0, 1, 1, 0, 0, 1, 1}, {0, 0, 1, 1, 0, 1, 1}, {0, 1, 0, 0, 0, 0, 1},
    {0, 0, 1, 1, 1, 0, 1}, {0, 1, 1, 1, 0, 0, 1}, {0, 0, 0, 0, 1, 0, 1}, {0, 0, 1, 0, 0, 0, 1},
    {0, 0, 0, 1, 0, 0, 1}, {0, 0, 1, 0, 1, 1, 1},
};
// Each pattern is the CodeL pattern of the same digit with bars and spaces swapped.
constexpr DigitPattern CodeR[10] = {
    {1, 1, 1, 0, 0, 1, 0}, {1, 1, 0, 0, 1, 1, 0}, {1, 1, 0, 1, 1, 0, 0}, {1, 0, 0, 0, 0, 1, 0},
    {1, 0, 1, 1, 1, 0, 0}, {1, 0, 0, 1, 1, 1, 0}, {1, 0, 1, 0, 0, 0, 0}, {1, 0, 0, 0, 1, 0, 0},
    {1, 0, 0, 1, 0, 0, 0}, {1, 1, 1, 0, 1, 0, 0},
};

// A selects CodeL and B selects CodeG; CodeR needs no value because the right half uses nothing
// else.
enum NumberSet : std::uint8_t { A, B };

// The sets of the six left-half digits, chosen by the leading digit.
constexpr NumberSet LeftHalfSets[10][6] = {
    {A, A, A, A, A, A}, {A, A, B, A, B, B}, {A, A, B, B, A, B}, {A, A, B, B, B, A}, {A, B, A, A, B, B},
    {A, B, B, A, A, B}, {A, B, B, B, A, A}, {A, B, A, B, A, B}, {A, B, A, B, B, A}, {A, B, B, A, B, A},
};

struct FixedRun {
    std::size_t Start;
    std::size_t Count;
    std::int32_t Modules[9];
};

// The runs leave modules 12 to 53 and 59 to 100 free, six digits of seven modules each, and end at
// module 112.
constexpr FixedRun FixedRuns[] = {
    {0, 9, {0, 0, 0, 0, 0, 0, 0, 0, 0}},  // left light margin
    {9, 3, {1, 0, 1}},                    // start guard
    {54, 5, {0, 1, 0, 1, 0}},             // centre guard
    {101, 3, {1, 0, 1}},                  // end guard
    {104, 9, {0, 0, 0, 0, 0, 0, 0, 0, 0}},  // right light margin
};

constexpr std::size_t LeftHalfStart = 12;
constexpr std::size_t RightHalfStart = 59;
constexpr std::size_t DigitWidth = 7;

// Weights alternate 1 and 3 from the left. For 123456789012 the sum is 26 + 3 * 22 = 92, so the
// check digit is 8.
std::uint8_t CheckDigit(const std::uint8_t (&digits)[13]) {
    int sum = 0;
    for (std::size_t i = 0; i < 12; ++i) sum += digits[i] * (i % 2 == 0 ? 1 : 3);
    // The outer remainder turns 10 into 0 when the sum is already a multiple of 10.
    return static_cast<std::uint8_t>((10 - sum % 10) % 10);
}

void WriteDigit(std::int32_t (&modules)[BarModuleCount], std::size_t start, const DigitPattern& pattern) {
    for (std::size_t j = 0; j < DigitWidth; ++j) modules[start + j] = pattern[j];
}

void LayOutSymbol(const std::uint8_t (&digits)[13], std::int32_t (&modules)[BarModuleCount]) {
    for (const FixedRun& run : FixedRuns) {
        for (std::size_t j = 0; j < run.Count; ++j) modules[run.Start + j] = run.Modules[j];
    }
    // The leading digit gets no modules of its own; only this choice of sets carries it.
    const NumberSet(&sets)[6] = LeftHalfSets[digits[0]];
    for (std::size_t k = 0; k < 6; ++k) {
        const std::uint8_t digit = digits[k + 1];
        WriteDigit(modules, LeftHalfStart + DigitWidth * k, sets[k] == A ? CodeL[digit] : CodeG[digit]);
    }
    for (std::size_t k = 0; k < 6; ++k) WriteDigit(modules, RightHalfStart + DigitWidth * k, CodeR[digits[k + 7]]);
}

// Modules must be 0 or 1, or the index leaves the 16-character table. Modules 8 to 11 hold 0, 1,
// 0, 1 and give '5'.
void WriteImageText(const std::int32_t (&modules)[BarModuleCount], char (&text)[ImageTextLength + 1]) {
    for (std::size_t i = 0; i < ImageTextLength; ++i) {
        const std::int32_t* four = modules + 4 * i;
        text[i] = "0123456789ABCDEF"[8 * four[0] + 4 * four[1] + 2 * four[2] + four[3]];
    }
    text[ImageTextLength] = '\0';
}

}  // namespace

bool ReadEan13Digits(const char* code12, std::uint8_t (&digits)[13]) {
    if (code12 == nullptr) return false;
    std::uint8_t read[13] = {};
    for (std::size_t i = 0; i < 12; ++i) {
        if (code12[i] < '0' || code12[i] > '9') return false;  // also stops at a NUL
        read[i] = static_cast<std::uint8_t>(code12[i] - '0');
    }
    // A 13-digit code that already carries its check digit is refused here.
    if (code12[12] != '\0') return false;
    read[12] = CheckDigit(read);
    for (std::size_t i = 0; i < 13; ++i) digits[i] = read[i];
    return true;
}

bool BuildEan13Image(const char* code12, std::int32_t (&modules)[BarModuleCount], char (&text)[ImageTextLength + 1]) {
    std::uint8_t digits[13];
    if (!ReadEan13Digits(code12, digits)) return false;
    LayOutSymbol(digits, modules);
    WriteImageText(modules, text);
    return true;
}

}  // namespace ecr

namespace {

constexpr const ecr::CommandEntry& Ean13Entry = ecr::CommandAt(ecr::CommandIndex::PrintEAN13Code);
constexpr char Ean13Template[] = "%s;%i;%s;";
// This entry point has its own body, so the build checks it against the command list.
static_assert(Ean13Entry.Template == Ean13Template, "PrintEAN13Code's template differs from its line in the list");
static_assert(std::is_same_v<decltype(&PrintEAN13Code), CmdResult*(ECR_CALL*)(const char*, std::int32_t, const char*, std::int32_t*)>);

}  // namespace

// Prints the EAN-13 symbol of s2, the first 12 digits: the data is s1;i1;<image text>;.
extern "C" ECR_API CmdResult* ECR_CALL PrintEAN13Code(const char* s1, std::int32_t i1, const char* s2, std::int32_t* err) {
    char image[ecr::ImageTextLength + 1];
    if (!ecr::BuildEan13Image(s2, ecr::BarModules, image)) {
        ecr::SetErrorWord(err, ECR_ERR_BAD_EAN13);
        // No command went out, so the caller gets the previous call's record, which is null if
        // there was none.
        return ecr::Commands.LastResult;
    }
    char data[ecr::TextBufferSize];
    const char* imageText = image;
    return ecr::SendCommandData(Ean13Entry.Code, data, ecr::FormatData(data, Ean13Template, s1, i1, imageText), err);
}
