// Bytes as the trace and the tests' messages show them: "01 33 21".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ecrtest {

inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace ecrtest
