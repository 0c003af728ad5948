// Arbitrary code strings to PrintEAN13Code. Twelve decimal digits must give the image
// of their symbol, read back here module by module into 13 digits (the check digit
// worked out on its own); anything else must be refused with -100 and nothing sent.
//
// Input: the code, up to its first NUL (at most 64 bytes); the single byte FF stands
// for a null pointer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "commands/ean13.h"
#include "fuzz/fuzz_input.h"
#include "library/library_state.h"

namespace {

using ecr::Link;
using ecrfuzz::Require;

constexpr std::int32_t SentinelCmd = 0x5EED;
constexpr char SentinelData[] = "before;";
constexpr std::uint8_t SentinelSeq = 7;
constexpr std::size_t Modules = 128;

// Set A, leftmost module first; set C is its complement and set B set C read backwards.
constexpr const char* SetA[10] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                  "0110001", "0101111", "0111011", "0110111", "0001011"};

std::string SetC(int digit) {
    std::string p = SetA[digit];
    for (char& c : p) c = c == '0' ? '1' : '0';
    return p;
}

std::string SetB(int digit) {
    const std::string c = SetC(digit);
    return std::string(c.rbegin(), c.rend());
}

// The sets of the six left-half digits ('A' or 'B') that encode each leading digit.
constexpr const char* LeadingDigitSets[10] = {"AAAAAA", "AABABB", "AABBAB", "AABBBA", "ABAABB",
                                              "ABBAAB", "ABBBAA", "ABABAB", "ABABBA", "ABBABA"};

int CheckDigit(const std::string& twelve) {
    int sum = 0;
    for (int i = 0; i < 12; ++i) sum += (twelve[static_cast<std::size_t>(i)] - '0') * (i % 2 == 0 ? 1 : 3);
    return (10 - sum % 10) % 10;
}

bool TwelveDigits(const char* code) {
    if (code == nullptr || std::strlen(code) != 12) return false;
    for (int i = 0; i < 12; ++i) {
        if (code[i] < '0' || code[i] > '9') return false;
    }
    return true;
}

// The 128 modules of an image text, as '0' and '1'.
std::string ModulesOf(const std::string& image) {
    Require(image.size() == 32, "image of 32 hex digits");
    std::string modules;
    for (char c : image) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            ecrfuzz::Fail("upper-case hex digits only");
        for (int bit = 3; bit >= 0; --bit) modules.push_back(((v >> bit) & 1) ? '1' : '0');
    }
    return modules;
}

// The digit whose pattern in `set` the modules at `start` hold; -1 for none.
int DigitAt(const std::string& modules, std::size_t start, char set) {
    const std::string seven = modules.substr(start, 7);
    for (int d = 0; d < 10; ++d) {
        const std::string pattern = set == 'A' ? std::string(SetA[d]) : set == 'B' ? SetB(d) : SetC(d);
        if (seven == pattern) return d;
    }
    return -1;
}

// Reads the symbol's 13 digits back out of the modules, checking every fixed region.
std::string ReadSymbol(const std::string& m) {
    Require(m.size() == Modules, "128 modules");
    Require(m.substr(0, 9) == "000000000", "left margin");
    Require(m.substr(9, 3) == "101", "start guard");
    Require(m.substr(54, 5) == "01010", "centre guard");
    Require(m.substr(101, 3) == "101", "end guard");
    Require(m.substr(104) == std::string(24, '0'), "right margin and the unwritten modules");

    std::string sets, digits;
    for (std::size_t k = 0; k < 6; ++k) {
        const std::size_t start = 12 + 7 * k;
        const int a = DigitAt(m, start, 'A');
        const int b = DigitAt(m, start, 'B');
        Require((a >= 0) != (b >= 0), "each left-half digit in set A or set B");
        sets.push_back(a >= 0 ? 'A' : 'B');
        digits.push_back(static_cast<char>('0' + (a >= 0 ? a : b)));
    }
    int leading = -1;
    for (int d = 0; d < 10; ++d) {
        if (sets == LeadingDigitSets[d]) leading = d;
    }
    Require(leading >= 0, "left-half sets encode a leading digit");
    for (std::size_t k = 0; k < 6; ++k) {
        const int c = DigitAt(m, 59 + 7 * k, 'C');
        Require(c >= 0, "each right-half digit in set C");
        digits.push_back(static_cast<char>('0' + c));
    }
    return static_cast<char>('0' + leading) + digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ecrfuzz::Input in(data, size);
    const bool nullCode = size == 1 && data[0] == 0xFF;
    const std::string text = in.Text(64);
    const char* code = nullCode ? nullptr : text.c_str();

    ecr::ResetLibraryState();
    Link.Port = ecr::InvalidPort;
    Link.Idle = 1;
    Link.LastCmd = SentinelCmd;
    std::strcpy(Link.LastData, SentinelData);
    Link.Seq = SentinelSeq;
    std::int32_t modulesBefore[ecr::BarModuleCount];
    std::memcpy(modulesBefore, ecr::BarModules, sizeof modulesBefore);

    std::int32_t err = 12345;
    CmdResult* const result = PrintEAN13Code("1", 7, code, &err);

    if (!TwelveDigits(code)) {
        Require(err == ECR_ERR_BAD_EAN13, "-100 for a code that is not 12 digits");
        Require(result == nullptr && ecr::Commands.LastResult == nullptr, "LastResult returned unchanged");
        Require(Link.LastCmd == SentinelCmd && std::strcmp(Link.LastData, SentinelData) == 0 &&
                    Link.Seq == SentinelSeq,
                "nothing sent for a refused code");
        Require(std::memcmp(modulesBefore, ecr::BarModules, sizeof modulesBefore) == 0, "modules untouched");
        return 0;
    }

    Require(err == ECR_OK, "error word 0");
    Require(result == &Link.CmdResult && ecr::Commands.LastResult == result, "returns the record");
    Require(Link.LastCmd == 0x6F && Link.Seq == SentinelSeq + 1, "one exchange of code 0x6F");
    const std::string sent = Link.LastData;
    Require(sent.size() == 4 + 32 + 1 && sent.compare(0, 4, "1;7;") == 0 && sent.back() == ';',
            "data s1;i1;image;");
    const std::string digits = ReadSymbol(ModulesOf(sent.substr(4, 32)));
    Require(digits.compare(0, 12, code) == 0, "the symbol holds the code");
    Require(digits[12] - '0' == CheckDigit(code), "the check digit");
    return 0;
}
