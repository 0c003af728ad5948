/*
 * Turns the hex image of a barcode back into its 13 digits. The hex is unpacked to one module per
 * array element, the guard bars and light margins are checked at fixed places, then both halves
 * are matched seven modules at a time against the digit sets. The first digit has no bars of its
 * own and follows from which left-half digits used set B. The check digit is tested last, on the
 * assembled text.
 */
#include "tools/ecrsim/barcode.h"

#include <array>
#include <cstdint>

namespace ecrsim {
namespace {

constexpr std::size_t ImageDigits = 32;
constexpr std::size_t ModuleCount = ImageDigits * 4;
constexpr std::size_t DigitWidth = 7;
// The symbol sits at a fixed offset: guard at modules 9 to 11, six digits at 12 to 53, centre
// guard at 54 to 58, six digits at 59 to 100, guard at 101 to 103.
constexpr std::size_t LeftHalfStart = 12;
constexpr std::size_t RightHalfStart = 59;

// Set A of each digit, leftmost module as the highest of seven bits. Set C is its
// complement and set B set C read backwards.
constexpr std::array<unsigned, 10> SetA = {0x0D, 0x19, 0x13, 0x3D, 0x23,
                                           0x31, 0x2F, 0x3B, 0x37, 0x0B};
// Which left-half digits use set B, by leading digit (bit 5 = the first of the six).
constexpr std::array<unsigned, 10> SetBDigits = {0x00, 0x0B, 0x0D, 0x0E, 0x13,
                                                 0x19, 0x1C, 0x15, 0x16, 0x1A};

// The mask drops the high bits that ~ sets: digit 0 is 0x0D in set A and 0x72 here.
unsigned SetC(unsigned digit) { return ~SetA[digit] & 0x7F; }

unsigned Reversed7(unsigned bits) {
    unsigned out = 0;
    for (std::size_t i = 0; i < DigitWidth; ++i) out |= ((bits >> i) & 1u) << (DigitWidth - 1 - i);
    return out;
}

unsigned SetB(unsigned digit) { return Reversed7(SetC(digit)); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

using Modules = std::array<std::uint8_t, ModuleCount>;

unsigned Bits(const Modules& m, std::size_t from, std::size_t count) {
    unsigned bits = 0;
    for (std::size_t i = 0; i < count; ++i) bits = (bits << 1) | m[from + i];
    return bits;
}

std::optional<unsigned> FindIn(unsigned (*set)(unsigned), unsigned pattern) {
    for (unsigned d = 0; d < 10; ++d)
        if (set(d) == pattern) return d;
    return std::nullopt;
}

unsigned SetAOf(unsigned digit) { return SetA[digit]; }

// Weights alternate 1 and 3. For 1234567890128 the first twelve digits sum to 92, and 10 - 2 gives
// the final 8. The outer % 10 turns a 10 into 0 when the sum ends in 0.
bool CheckDigitHolds(const std::string& digits) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 12; ++i) sum += static_cast<unsigned>(digits[i] - '0') * (i % 2 ? 3 : 1);
    return (10 - sum % 10) % 10 == static_cast<unsigned>(digits[12] - '0');
}

}  // namespace

// Empty text passes, so a caller that needs digits has to test the length itself.
bool IsHexText(std::string_view text) {
    for (char c : text)
        if (HexValue(c) < 0) return false;
    return true;
}

std::optional<std::string> DecodeEan13Image(std::string_view hex) {
    if (hex.size() != ImageDigits || !IsHexText(hex)) return std::nullopt;
    Modules m{};
    for (std::size_t i = 0; i < ImageDigits; ++i)
        for (std::size_t b = 0; b < 4; ++b)
            m[4 * i + b] = static_cast<std::uint8_t>((HexValue(hex[i]) >> (3 - b)) & 1);
    if (Bits(m, 9, 3) != 0x5 || Bits(m, 54, 5) != 0x0A || Bits(m, 101, 3) != 0x5) return std::nullopt;
    // The light margins, and the modules after the right one, which the image pads with.
    for (std::size_t i = 0; i < ModuleCount; ++i)
        if ((i < 9 || i >= 104) && m[i] != 0) return std::nullopt;

    std::string digits(13, '0');
    unsigned setB = 0;
    for (std::size_t k = 0; k < 6; ++k) {
        const unsigned pattern = Bits(m, LeftHalfStart + DigitWidth * k, DigitWidth);
        auto d = FindIn(SetAOf, pattern);
        // The lookup order does not matter: set A patterns have an odd number of dark modules and
        // set B patterns an even one, so none is in both.
        if (!d) {
            d = FindIn(SetB, pattern);
            if (!d) return std::nullopt;
            setB |= 1u << (5 - k);
        }
        digits[k + 1] = static_cast<char>('0' + *d);
    }
    std::optional<unsigned> lead;
    for (unsigned d = 0; d < 10; ++d)
        if (SetBDigits[d] == setB) lead = d;
    // No table entry has bit 5, so a symbol whose first left-half digit is in set B ends here.
    if (!lead) return std::nullopt;
    digits[0] = static_cast<char>('0' + *lead);
    for (std::size_t k = 0; k < 6; ++k) {
        const auto d = FindIn(SetC, Bits(m, RightHalfStart + DigitWidth * k, DigitWidth));
        if (!d) return std::nullopt;
        digits[k + 7] = static_cast<char>('0' + *d);
    }
    if (!CheckDigitHolds(digits)) return std::nullopt;
    return digits;
}

}  // namespace ecrsim
