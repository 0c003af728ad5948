// EAN-13 barcodes: the check digit, the module image of the symbol with its light
// margins, and that image as 32 hexadecimal digits for the printer's barcode command.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ecr {

inline constexpr std::size_t BarModuleCount = 128;
inline constexpr std::size_t ImageTextLength = 32;  // four modules a hex digit

// The image of the last code printed; 1 is a bar, 0 a space. Modules 113 to 127 stay 0.
extern constinit std::int32_t BarModules[BarModuleCount];

// Reads 12 decimal digits and appends their check digit. False, with `digits` untouched,
// for a null code or one that is not exactly 12 decimal digits.
bool ReadEan13Digits(const char* code12, std::uint8_t (&digits)[13]);

// Lays out the symbol of a 12-digit code in modules 0 to 112 and writes its image text
// (32 upper-case hex digits and a NUL). Modules 113 to 127 are not written: pass an image
// that holds 0 there. False, with nothing written, when the code is refused as above.
bool BuildEan13Image(const char* code12, std::int32_t (&modules)[BarModuleCount], char (&text)[ImageTextLength + 1]);

}  // namespace ecr
