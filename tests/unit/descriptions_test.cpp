// The description texts: every command code gets its text or the one fallback text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "ecrlink/ecrlink.h"

namespace {

// Checks CmdDescription against a table of expected texts and one fallback text. The table is
// written in UTF-8, so ToWindows1251 converts each row to the library's bytes before it is
// compared. The fallback is kept as raw bytes and therefore does not depend on that converter. The
// tests look at pointers as well as contents: a code with a text must give other storage than the
// fallback, and a code without one must give the fallback's own pointer. 0x2A serves as the sample
// code without a text.
struct Text {
    // Must be unique in the table: a repeated code would overwrite a row of the expected map and
    // fail its size check.
    std::int32_t code;
    // ToWindows1251 decodes these bytes, so the literals must reach the program as UTF-8.
    const char* utf8;
};

// As the texts read; the library holds them in Windows-1251.
const Text Texts[] = {
    {0x20, "Команда 20h: Установка даты и времени"},
    {0x21, "Команда 21h: Чтение даты и времени"},
    {0x22, "Команда 22h: Программирование заголовка и окончания документа"},
    {0x23, "Команда 23h: Чтение заголовка и окончания документа"},
    {0x24, "Команда 24h: Добавление товара"},
    {0x25, "Команда 25h: Поиск индекса товара"},
    {0x26, "Команда 26h: Чтение параметров товара по индексу"},
    {0x27, "Команда 27h: Программирование параметров регистратора"},
    {0x28, "Команда 28h: Получение параметров регистратора"},
    {0x29, "Команда 29h: Установка логотипа пользователя"},
    {0x2B, "Команда 2Bh: Установить пароли Режимов"},
    {0x2C, "Команда 2Ch: Сбросить пароль Оператора"},
    {0x2D, "Команда 2Dh: Установка параметров оплаты"},
    {0x2E, "Команда 2Eh: Чтение параметров оплаты"},
    {0x2F, "Команда 2Fh: Установка параметров оператора"},
    {0x30, "Команда 30h: Чтение параметров оператора"},
    {0x40, "Команда 40h: Фискализация"},
    {0x41, "Команда 41h: Программирование заводского номера"},
    {0x42, "Команда 42h: Чтение заводского номера"},
    {0x43, "Команда 43h: Программирование фискального номера"},
    {0x44, "Команда 44h: Чтение фискального номера"},
    {0x45, "Команда 45h: Программирование налогового/идентификационного номера"},
    {0x46, "Команда 46h: Чтение налогового/идентификационного номера"},
    {0x47, "Команда 47h: Установка налоговых ставок"},
    {0x48, "Команда 48h: Чтение налоговых ставок"},
    {0x60, "Команда 60h: Открытие нефискального чека"},
    {0x61, "Команда 61h: Печать текста"},
    {0x62, "Команда 62h: Закрытие нефискального чека"},
    {0x63, "Команда 63h: Открытие фискального чека"},
    {0x64, "Команда 64h: Продажа запрограммированного товара"},
    {0x65, "Команда 65h: Закрытие  фискального чека"},
    {0x66, "Команда 66h: Копия чека"},
    {0x67, "Команда 67h: Оплата"},
    {0x68, "Команда 68h: Скидка/наценка на товар процентная"},
    {0x69, "Команда 69h: Скидка/наценка на товар абсолютная"},
    {0x6A, "Команда 6Ah: Дополнительный налог"},
    {0x6B, "Команда 6Bh: Аннулирования"},
    {0x6C, "Команда 6Ch: Скидка/наценка на сумму процентная"},
    {0x6D, "Команда 6Dh: Напечатать итог"},
    {0x6E, "Команда 6Eh: Внесение/выдача сумм"},
    {0x6F, "Команда 6Fh: Печать штрих кода"},
    {0x80, "Команда 80h: Диагностическая информация"},
    {0x81, "Команда 81h: Вывод информации на дисплей"},
    {0x82, "Команда 82h: Звук"},
    {0x83, "Команда 83h: Открытие денежного ящика"},
    {0xA0, "Команда A0h: Информация о свободных ресурсах и статусе"},
    {0xA1, "Команда A1h: Печать отчетов"},
    {0xA2, "Команда A2h: Поиск отчета по дате"},
    {0xA3, "Команда A3h: Печать периодического отчета"},
    {0xA4, "Команда A4h: Отчет по проданным товарам"},
    {0xA5, "Команда A5h: Печать копии чека"},
    {0xE0, "Команда E0h: Информация о суммах за день"},
    {0xE1, "Команда E1h: Информация о суммах по чеку"},
    {0xE2, "Команда E2h: Информация о счетчиках дневных"},
    {0xE6, "Команда E6h: Обнуление баз продаж"},
    {0xF3, "Команда F3h: Выполнить перезапуск регистратора"},
    {0xF5, "Команда F5h: Чтение пользовательской информации из регистратора"},
    {0xF6, "Команда F6h: Запись пользовательской информации в регистратор"},
};

// Cyrillic letters and ASCII are all these texts hold.
std::string ToWindows1251(const std::string& utf8) {
    std::string out;
    // The loop header has no step, because a character takes one byte or two and each branch
    // advances by its own amount.
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // ASCII has the same byte in both encodings, so digits, spaces, colons and slashes are
        // copied.
        if (lead < 0x80) {
            out += utf8[i++];
            continue;
        }
        // Joins five bits of the lead byte with six of the next one. "К" is D0 9A: 0x10 << 6 gives
        // 0x400, and adding 0x1A gives U+041A. Only two-byte sequences decode properly here, which
        // covers Cyrillic.
        const unsigned cp = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
        i += 2;
        if (cp >= 0x410 && cp <= 0x44F) {
            // The 64 letters from U+0410 to U+044F keep their order in Windows-1251, so one offset
            // serves them all: U+041A becomes 0xC0 + 0x0A = 0xCA.
            out += static_cast<char>(0xC0 + (cp - 0x410));
        } else if (cp == 0x401) {
            // Ё and ё lie outside the contiguous run in both encodings, so each needs a byte of
            // its own.
            out += '\xA8';
        } else if (cp == 0x451) {
            out += '\xB8';
        } else {
            // Records a failure and goes on without the character, so a new table text with an
            // unsupported letter is reported by its code point.
            ADD_FAILURE() << "no Windows-1251 letter for U+" << std::hex << cp;
        }
    }
    return out;
}

// "Неверная команда"
const unsigned char FallbackBytes[] = {0xCD, 0xE5, 0xE2, 0xE5, 0xF0, 0xED, 0xE0, 0xFF,
                                       0x20, 0xEA, 0xEE, 0xEC, 0xE0, 0xED, 0xE4, 0xE0};

std::string FallbackText() {
    // The length is passed explicitly because the array has no terminating zero.
    return std::string(reinterpret_cast<const char*>(FallbackBytes), sizeof FallbackBytes);
}

TEST(CmdDescription, FallbackTextIsItsSixteenBytes) {
    // 0x2A is the gap between 0x29 and 0x2B in the table.
    const char* text = CmdDescription(0x2A);
    ASSERT_NE(text, nullptr);
    // Stops the test on a wrong length, so that memcmp below stays within both texts.
    ASSERT_EQ(std::strlen(text), sizeof FallbackBytes);
    EXPECT_EQ(0, std::memcmp(text, FallbackBytes, sizeof FallbackBytes));
}

TEST(CmdDescription, EveryCodeGetsItsTextOrTheOneFallback) {
    std::map<std::int32_t, std::string> expected;
    for (const Text& t : Texts) expected[t.code] = ToWindows1251(t.utf8);
    // Counts distinct codes, so it catches a duplicated row as well as a lost one. Adding a
    // command text means raising this number.
    ASSERT_EQ(expected.size(), 58u);

    const char* fallback = CmdDescription(0x2A);
    // ASSERT_NE returns from the lambda only, so a null text for one code does not keep the loops
    // below from checking the rest. This also requires the lambda to return void.
    auto check = [&](std::int32_t code) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << code);
        const char* text = CmdDescription(code);
        ASSERT_NE(text, nullptr);
        const auto it = expected.find(code);
        if (it != expected.end()) {
            EXPECT_EQ(std::string(text), it->second);
            // Compares addresses, not characters: a known code must not be served from the
            // fallback's storage.
            EXPECT_NE(text, fallback);
        } else {
            EXPECT_EQ(text, fallback);
        }
    };
    // Runs through 1537 codes: the whole one-byte range with its gaps, negative values, and values
    // above 0xFF such as 0x120 whose low byte is a known code.
    for (std::int32_t code = -0x200; code <= 0x400; ++code) check(code);
    // The extremes of the type, then codes whose low byte has a text: 0x10020 ends in 20,
    // 0x7FFFFF65 in 65.
    for (std::int32_t code : {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                              0x10020, 0x7FFFFF65, -0xE0 /* low byte 0x20 */}) {
        check(code);
    }
    // The loops prove only that codes without a text share one pointer; this pins what it points
    // to.
    EXPECT_EQ(std::string(fallback), FallbackText());
}

// Only the full 32-bit value selects a text: no code is reduced to its low 8 bits.
TEST(CmdDescription, CodesOutsideTheRangeAreNoAliases) {
    const struct {
        std::int32_t code;
        // The code that would be found if only the low byte counted. -0xE0 is 0xFFFFFF20 in 32
        // bits, hence 0x20.
        std::int32_t lowByteCode;
    } cases[] = {{0x120, 0x20}, {0x165, 0x65}, {0x1F6, 0xF6}, {-0xE0, 0x20}, {0x132A0, 0xA0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << c.code);
        // A pointer comparison, so it would notice an alias even before the contents are looked
        // at.
        EXPECT_NE(CmdDescription(c.code), CmdDescription(c.lowByteCode));
        EXPECT_EQ(std::string(CmdDescription(c.code)), FallbackText());
    }
}

// The first two pairs repeat a known code and show that its pointer is stable between calls. The
// others pair different codes without a text, which must share the fallback's pointer.
TEST(CmdDescription, SameTextSamePointer) {
    const struct {
        std::int32_t a;
        std::int32_t b;
    } cases[] = {{0x20, 0x20}, {0xF6, 0xF6}, {0x2A, 0x300}, {0x1F, 0xFF}, {-1, 0x120}, {0, 0x31}, {0x70, 0x100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.a << " and 0x" << c.b);
        EXPECT_EQ(CmdDescription(c.a), CmdDescription(c.b));
    }
}

// 0x65 keeps the double space after its first word; 0x62, otherwise alike, has one.
TEST(CmdDescription, ClosingAFiscalReceiptHasTwoSpaces) {
    const std::string closeFiscal = CmdDescription(0x65);
    // Windows-1251 uses one byte per letter, so the size equals the number of characters, both
    // spaces included.
    EXPECT_EQ(closeFiscal.size(), 39u);
    EXPECT_EQ(closeFiscal, ToWindows1251("Команда 65h: Закрытие  фискального чека"));
    EXPECT_NE(closeFiscal.find("\xE5  \xF4"), std::string::npos);  // "е  ф"

    const std::string closeNonFiscal = CmdDescription(0x62);
    EXPECT_EQ(closeNonFiscal, ToWindows1251("Команда 62h: Закрытие нефискального чека"));
    EXPECT_EQ(closeNonFiscal.find("  "), std::string::npos);
}

}  // namespace
