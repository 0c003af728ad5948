// The one rule for a line rate, which ecrctl, ecrsim and ecrlinkd share: the library's
// table of standard rates, written in decimal digits.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/common/line_rate.h"

namespace {

TEST(LineRate, OnlyTheStandardRatesInDigits) {
    struct Case {
        const char* Word;
        std::optional<std::int32_t> Rate;
    };
    const Case cases[] = {
        {"9600", 9600},
        {"50", 50},            // the slowest of the table
        {"1000000", 1000000},  // the fastest
        {"134", 134},
        {"12345", std::nullopt},    // a number between rates
        {"4000000", std::nullopt},  // beyond the table, which a driver may not set
        {"0", std::nullopt},
        {"-9600", std::nullopt},
        {"+9600", std::nullopt},
        {" 9600", std::nullopt},
        {"9600 ", std::nullopt},
        {"9600.0", std::nullopt},
        {"0x2580", std::nullopt},
        {"fast", std::nullopt},
        {"", std::nullopt},
        {"4294977896", std::nullopt},           // 9600 past 2^32
        {"99999999999999999999", std::nullopt},  // past every integer type
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.Word + "'");
        EXPECT_EQ(ecrtools::ParseLineRate(c.Word), c.Rate);
    }
    EXPECT_TRUE(ecrtools::IsLineRate(115200));
    EXPECT_FALSE(ecrtools::IsLineRate(115200LL + (1LL << 32)));
}

TEST(LineRate, TheMessageListsEveryRate) {
    EXPECT_EQ(ecrtools::NotALineRate("'fast'"),
              "baud rate 'fast' is not a line rate (50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, "
              "4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000)");
}

}  // namespace
