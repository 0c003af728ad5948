// Command descriptions and the decoding of answers into the result record.
#include "link/cmd_result.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link/link_state.h"

// Callers read the record by fixed offsets: its layout must never move.
namespace {

constexpr bool Pointers32 = sizeof(void*) == 4;
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
static_assert(offsetof(::CmdResult, FieldCount) == 0);
static_assert(offsetof(::CmdResult, Command) == 4);
static_assert(offsetof(::CmdResult, Reserved) == 8);
static_assert(offsetof(::CmdResult, Status) == 12);
static_assert(offsetof(::CmdResult, Description) == 16);
static_assert(offsetof(::CmdResult, Request) == (Pointers32 ? 20 : 24));
static_assert(offsetof(::CmdResult, Answer) == (Pointers32 ? 24 : 32));
static_assert(offsetof(::CmdResult, Prefix) == (Pointers32 ? 28 : 40));
static_assert(offsetof(::CmdResult, Fields) == (Pointers32 ? 48 : 60));
static_assert(offsetof(::CmdResult, StatusBytes) == (Pointers32 ? 128 : 220));
static_assert(sizeof(::CmdResult) == (Pointers32 ? 134 : 226));
static_assert(sizeof(::CmdResult::Fields) / sizeof(char*) == ecr::FieldSlots);
static_assert(sizeof(::CmdResult::StatusBytes) == sizeof(ecr::LinkState::RxStatus));

}  // namespace

namespace ecr {
namespace {

// ---- command descriptions -----------------------------------------------------

constexpr std::int32_t FirstCode = 0x20;
constexpr std::int32_t LastCode = 0xFF;

struct Description {
    std::int32_t code;
    const char* text;
};

// Windows-1251 bytes; the comment above each entry shows how its text reads.
constexpr Description Descriptions[] = {
    // Команда 20h: Установка даты и времени
    {0x20, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 20h: \xD3\xF1\xF2\xE0\xED\xEE\xE2\xEA\xE0 \xE4\xE0\xF2\xFB \xE8 \xE2\xF0\xE5\xEC\xE5\xED\xE8"},
    // Команда 21h: Чтение даты и времени
    {0x21, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 21h: \xD7\xF2\xE5\xED\xE8\xE5 \xE4\xE0\xF2\xFB \xE8 \xE2\xF0\xE5\xEC\xE5\xED\xE8"},
    // Команда 22h: Программирование заголовка и окончания документа
    {0x22, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 22h: \xCF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE8\xF0\xEE\xE2\xE0\xED\xE8\xE5 \xE7\xE0\xE3\xEE\xEB\xEE\xE2\xEA\xE0 \xE8 \xEE\xEA\xEE\xED\xF7\xE0\xED\xE8\xFF \xE4\xEE\xEA\xF3\xEC\xE5\xED\xF2\xE0"},
    // Команда 23h: Чтение заголовка и окончания документа
    {0x23, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 23h: \xD7\xF2\xE5\xED\xE8\xE5 \xE7\xE0\xE3\xEE\xEB\xEE\xE2\xEA\xE0 \xE8 \xEE\xEA\xEE\xED\xF7\xE0\xED\xE8\xFF \xE4\xEE\xEA\xF3\xEC\xE5\xED\xF2\xE0"},
    // Команда 24h: Добавление товара
    {0x24, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 24h: \xC4\xEE\xE1\xE0\xE2\xEB\xE5\xED\xE8\xE5 \xF2\xEE\xE2\xE0\xF0\xE0"},
    // Команда 25h: Поиск индекса товара
    {0x25, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 25h: \xCF\xEE\xE8\xF1\xEA \xE8\xED\xE4\xE5\xEA\xF1\xE0 \xF2\xEE\xE2\xE0\xF0\xE0"},
    // Команда 26h: Чтение параметров товара по индексу
    {0x26, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 26h: \xD7\xF2\xE5\xED\xE8\xE5 \xEF\xE0\xF0\xE0\xEC\xE5\xF2\xF0\xEE\xE2 \xF2\xEE\xE2\xE0\xF0\xE0 \xEF\xEE \xE8\xED\xE4\xE5\xEA\xF1\xF3"},
    // Команда 27h: Программирование параметров регистратора
    {0x27, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 27h: \xCF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE8\xF0\xEE\xE2\xE0\xED\xE8\xE5 \xEF\xE0\xF0\xE0\xEC\xE5\xF2\xF0\xEE\xE2 \xF0\xE5\xE3\xE8\xF1\xF2\xF0\xE0\xF2\xEE\xF0\xE0"},
    // Команда 28h: Получение параметров регистратора
    {0x28, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 28h: \xCF\xEE\xEB\xF3\xF7\xE5\xED\xE8\xE5 \xEF\xE0\xF0\xE0\xEC\xE5\xF2\xF0\xEE\xE2 \xF0\xE5\xE3\xE8\xF1\xF2\xF0\xE0\xF2\xEE\xF0\xE0"},
    // Команда 29h: Установка логотипа пользователя
    {0x29, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 29h: \xD3\xF1\xF2\xE0\xED\xEE\xE2\xEA\xE0 \xEB\xEE\xE3\xEE\xF2\xE8\xEF\xE0 \xEF\xEE\xEB\xFC\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFF"},
    // Команда 2Bh: Установить пароли Режимов
    {0x2B, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 2Bh: \xD3\xF1\xF2\xE0\xED\xEE\xE2\xE8\xF2\xFC \xEF\xE0\xF0\xEE\xEB\xE8 \xD0\xE5\xE6\xE8\xEC\xEE\xE2"},
    // Команда 2Ch: Сбросить пароль Оператора
    {0x2C, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 2Ch: \xD1\xE1\xF0\xEE\xF1\xE8\xF2\xFC \xEF\xE0\xF0\xEE\xEB\xFC \xCE\xEF\xE5\xF0\xE0\xF2\xEE\xF0\xE0"},
    // Команда 2Dh: Установка параметров оплаты
    {0x2D, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 2Dh: \xD3\xF1\xF2\xE0\xED\xEE\xE2\xEA\xE0 \xEF\xE0\xF0\xE0\xEC\xE5\xF2\xF0\xEE\xE2 \xEE\xEF\xEB\xE0\xF2\xFB"},
    // Команда 2Eh: Чтение параметров оплаты
    {0x2E, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 2Eh: \xD7\xF2\xE5\xED\xE8\xE5 \xEF\xE0\xF0\xE0\xEC\xE5\xF2\xF0\xEE\xE2 \xEE\xEF\xEB\xE0\xF2\xFB"},
    // Команда 2Fh: Установка параметров оператора
    {0x2F, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 2Fh: \xD3\xF1\xF2\xE0\xED\xEE\xE2\xEA\xE0 \xEF\xE0\xF0\xE0\xEC\xE5\xF2\xF0\xEE\xE2 \xEE\xEF\xE5\xF0\xE0\xF2\xEE\xF0\xE0"},
    // Команда 30h: Чтение параметров оператора
    {0x30, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 30h: \xD7\xF2\xE5\xED\xE8\xE5 \xEF\xE0\xF0\xE0\xEC\xE5\xF2\xF0\xEE\xE2 \xEE\xEF\xE5\xF0\xE0\xF2\xEE\xF0\xE0"},
    // Команда 40h: Фискализация
    {0x40, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 40h: \xD4\xE8\xF1\xEA\xE0\xEB\xE8\xE7\xE0\xF6\xE8\xFF"},
    // Команда 41h: Программирование заводского номера
    {0x41, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 41h: \xCF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE8\xF0\xEE\xE2\xE0\xED\xE8\xE5 \xE7\xE0\xE2\xEE\xE4\xF1\xEA\xEE\xE3\xEE \xED\xEE\xEC\xE5\xF0\xE0"},
    // Команда 42h: Чтение заводского номера
    {0x42, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 42h: \xD7\xF2\xE5\xED\xE8\xE5 \xE7\xE0\xE2\xEE\xE4\xF1\xEA\xEE\xE3\xEE \xED\xEE\xEC\xE5\xF0\xE0"},
    // Команда 43h: Программирование фискального номера
    {0x43, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 43h: \xCF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE8\xF0\xEE\xE2\xE0\xED\xE8\xE5 \xF4\xE8\xF1\xEA\xE0\xEB\xFC\xED\xEE\xE3\xEE \xED\xEE\xEC\xE5\xF0\xE0"},
    // Команда 44h: Чтение фискального номера
    {0x44, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 44h: \xD7\xF2\xE5\xED\xE8\xE5 \xF4\xE8\xF1\xEA\xE0\xEB\xFC\xED\xEE\xE3\xEE \xED\xEE\xEC\xE5\xF0\xE0"},
    // Команда 45h: Программирование налогового/идентификационного номера
    {0x45, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 45h: \xCF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE8\xF0\xEE\xE2\xE0\xED\xE8\xE5 \xED\xE0\xEB\xEE\xE3\xEE\xE2\xEE\xE3\xEE/\xE8\xE4\xE5\xED\xF2\xE8\xF4\xE8\xEA\xE0\xF6\xE8\xEE\xED\xED\xEE\xE3\xEE \xED\xEE\xEC\xE5\xF0\xE0"},
    // Команда 46h: Чтение налогового/идентификационного номера
    {0x46, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 46h: \xD7\xF2\xE5\xED\xE8\xE5 \xED\xE0\xEB\xEE\xE3\xEE\xE2\xEE\xE3\xEE/\xE8\xE4\xE5\xED\xF2\xE8\xF4\xE8\xEA\xE0\xF6\xE8\xEE\xED\xED\xEE\xE3\xEE \xED\xEE\xEC\xE5\xF0\xE0"},
    // Команда 47h: Установка налоговых ставок
    {0x47, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 47h: \xD3\xF1\xF2\xE0\xED\xEE\xE2\xEA\xE0 \xED\xE0\xEB\xEE\xE3\xEE\xE2\xFB\xF5 \xF1\xF2\xE0\xE2\xEE\xEA"},
    // Команда 48h: Чтение налоговых ставок
    {0x48, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 48h: \xD7\xF2\xE5\xED\xE8\xE5 \xED\xE0\xEB\xEE\xE3\xEE\xE2\xFB\xF5 \xF1\xF2\xE0\xE2\xEE\xEA"},
    // Команда 60h: Открытие нефискального чека
    {0x60, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 60h: \xCE\xF2\xEA\xF0\xFB\xF2\xE8\xE5 \xED\xE5\xF4\xE8\xF1\xEA\xE0\xEB\xFC\xED\xEE\xE3\xEE \xF7\xE5\xEA\xE0"},
    // Команда 61h: Печать текста
    {0x61, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 61h: \xCF\xE5\xF7\xE0\xF2\xFC \xF2\xE5\xEA\xF1\xF2\xE0"},
    // Команда 62h: Закрытие нефискального чека
    {0x62, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 62h: \xC7\xE0\xEA\xF0\xFB\xF2\xE8\xE5 \xED\xE5\xF4\xE8\xF1\xEA\xE0\xEB\xFC\xED\xEE\xE3\xEE \xF7\xE5\xEA\xE0"},
    // Команда 63h: Открытие фискального чека
    {0x63, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 63h: \xCE\xF2\xEA\xF0\xFB\xF2\xE8\xE5 \xF4\xE8\xF1\xEA\xE0\xEB\xFC\xED\xEE\xE3\xEE \xF7\xE5\xEA\xE0"},
    // Команда 64h: Продажа запрограммированного товара
    {0x64, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 64h: \xCF\xF0\xEE\xE4\xE0\xE6\xE0 \xE7\xE0\xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE8\xF0\xEE\xE2\xE0\xED\xED\xEE\xE3\xEE \xF2\xEE\xE2\xE0\xF0\xE0"},
    // Команда 65h: Закрытие  фискального чека
    {0x65, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 65h: \xC7\xE0\xEA\xF0\xFB\xF2\xE8\xE5  \xF4\xE8\xF1\xEA\xE0\xEB\xFC\xED\xEE\xE3\xEE \xF7\xE5\xEA\xE0"},
    // Команда 66h: Копия чека
    {0x66, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 66h: \xCA\xEE\xEF\xE8\xFF \xF7\xE5\xEA\xE0"},
    // Команда 67h: Оплата
    {0x67, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 67h: \xCE\xEF\xEB\xE0\xF2\xE0"},
    // Команда 68h: Скидка/наценка на товар процентная
    {0x68, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 68h: \xD1\xEA\xE8\xE4\xEA\xE0/\xED\xE0\xF6\xE5\xED\xEA\xE0 \xED\xE0 \xF2\xEE\xE2\xE0\xF0 \xEF\xF0\xEE\xF6\xE5\xED\xF2\xED\xE0\xFF"},
    // Команда 69h: Скидка/наценка на товар абсолютная
    {0x69, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 69h: \xD1\xEA\xE8\xE4\xEA\xE0/\xED\xE0\xF6\xE5\xED\xEA\xE0 \xED\xE0 \xF2\xEE\xE2\xE0\xF0 \xE0\xE1\xF1\xEE\xEB\xFE\xF2\xED\xE0\xFF"},
    // Команда 6Ah: Дополнительный налог
    {0x6A, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 6Ah: \xC4\xEE\xEF\xEE\xEB\xED\xE8\xF2\xE5\xEB\xFC\xED\xFB\xE9 \xED\xE0\xEB\xEE\xE3"},
    // Команда 6Bh: Аннулирования
    {0x6B, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 6Bh: \xC0\xED\xED\xF3\xEB\xE8\xF0\xEE\xE2\xE0\xED\xE8\xFF"},
    // Команда 6Ch: Скидка/наценка на сумму процентная
    {0x6C, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 6Ch: \xD1\xEA\xE8\xE4\xEA\xE0/\xED\xE0\xF6\xE5\xED\xEA\xE0 \xED\xE0 \xF1\xF3\xEC\xEC\xF3 \xEF\xF0\xEE\xF6\xE5\xED\xF2\xED\xE0\xFF"},
    // Команда 6Dh: Напечатать итог
    {0x6D, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 6Dh: \xCD\xE0\xEF\xE5\xF7\xE0\xF2\xE0\xF2\xFC \xE8\xF2\xEE\xE3"},
    // Команда 6Eh: Внесение/выдача сумм
    {0x6E, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 6Eh: \xC2\xED\xE5\xF1\xE5\xED\xE8\xE5/\xE2\xFB\xE4\xE0\xF7\xE0 \xF1\xF3\xEC\xEC"},
    // Команда 6Fh: Печать штрих кода
    {0x6F, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 6Fh: \xCF\xE5\xF7\xE0\xF2\xFC \xF8\xF2\xF0\xE8\xF5 \xEA\xEE\xE4\xE0"},
    // Команда 80h: Диагностическая информация
    {0x80, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 80h: \xC4\xE8\xE0\xE3\xED\xEE\xF1\xF2\xE8\xF7\xE5\xF1\xEA\xE0\xFF \xE8\xED\xF4\xEE\xF0\xEC\xE0\xF6\xE8\xFF"},
    // Команда 81h: Вывод информации на дисплей
    {0x81, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 81h: \xC2\xFB\xE2\xEE\xE4 \xE8\xED\xF4\xEE\xF0\xEC\xE0\xF6\xE8\xE8 \xED\xE0 \xE4\xE8\xF1\xEF\xEB\xE5\xE9"},
    // Команда 82h: Звук
    {0x82, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 82h: \xC7\xE2\xF3\xEA"},
    // Команда 83h: Открытие денежного ящика
    {0x83, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 83h: \xCE\xF2\xEA\xF0\xFB\xF2\xE8\xE5 \xE4\xE5\xED\xE5\xE6\xED\xEE\xE3\xEE \xFF\xF9\xE8\xEA\xE0"},
    // Команда A0h: Информация о свободных ресурсах и статусе
    {0xA0, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 A0h: \xC8\xED\xF4\xEE\xF0\xEC\xE0\xF6\xE8\xFF \xEE \xF1\xE2\xEE\xE1\xEE\xE4\xED\xFB\xF5 \xF0\xE5\xF1\xF3\xF0\xF1\xE0\xF5 \xE8 \xF1\xF2\xE0\xF2\xF3\xF1\xE5"},
    // Команда A1h: Печать отчетов
    {0xA1, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 A1h: \xCF\xE5\xF7\xE0\xF2\xFC \xEE\xF2\xF7\xE5\xF2\xEE\xE2"},
    // Команда A2h: Поиск отчета по дате
    {0xA2, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 A2h: \xCF\xEE\xE8\xF1\xEA \xEE\xF2\xF7\xE5\xF2\xE0 \xEF\xEE \xE4\xE0\xF2\xE5"},
    // Команда A3h: Печать периодического отчета
    {0xA3, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 A3h: \xCF\xE5\xF7\xE0\xF2\xFC \xEF\xE5\xF0\xE8\xEE\xE4\xE8\xF7\xE5\xF1\xEA\xEE\xE3\xEE \xEE\xF2\xF7\xE5\xF2\xE0"},
    // Команда A4h: Отчет по проданным товарам
    {0xA4, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 A4h: \xCE\xF2\xF7\xE5\xF2 \xEF\xEE \xEF\xF0\xEE\xE4\xE0\xED\xED\xFB\xEC \xF2\xEE\xE2\xE0\xF0\xE0\xEC"},
    // Команда A5h: Печать копии чека
    {0xA5, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 A5h: \xCF\xE5\xF7\xE0\xF2\xFC \xEA\xEE\xEF\xE8\xE8 \xF7\xE5\xEA\xE0"},
    // Команда E0h: Информация о суммах за день
    {0xE0, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 E0h: \xC8\xED\xF4\xEE\xF0\xEC\xE0\xF6\xE8\xFF \xEE \xF1\xF3\xEC\xEC\xE0\xF5 \xE7\xE0 \xE4\xE5\xED\xFC"},
    // Команда E1h: Информация о суммах по чеку
    {0xE1, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 E1h: \xC8\xED\xF4\xEE\xF0\xEC\xE0\xF6\xE8\xFF \xEE \xF1\xF3\xEC\xEC\xE0\xF5 \xEF\xEE \xF7\xE5\xEA\xF3"},
    // Команда E2h: Информация о счетчиках дневных
    {0xE2, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 E2h: \xC8\xED\xF4\xEE\xF0\xEC\xE0\xF6\xE8\xFF \xEE \xF1\xF7\xE5\xF2\xF7\xE8\xEA\xE0\xF5 \xE4\xED\xE5\xE2\xED\xFB\xF5"},
    // Команда E6h: Обнуление баз продаж
    {0xE6, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 E6h: \xCE\xE1\xED\xF3\xEB\xE5\xED\xE8\xE5 \xE1\xE0\xE7 \xEF\xF0\xEE\xE4\xE0\xE6"},
    // Команда F3h: Выполнить перезапуск регистратора
    {0xF3, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 F3h: \xC2\xFB\xEF\xEE\xEB\xED\xE8\xF2\xFC \xEF\xE5\xF0\xE5\xE7\xE0\xEF\xF3\xF1\xEA \xF0\xE5\xE3\xE8\xF1\xF2\xF0\xE0\xF2\xEE\xF0\xE0"},
    // Команда F5h: Чтение пользовательской информации из регистратора
    {0xF5, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 F5h: \xD7\xF2\xE5\xED\xE8\xE5 \xEF\xEE\xEB\xFC\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFC\xF1\xEA\xEE\xE9 \xE8\xED\xF4\xEE\xF0\xEC\xE0\xF6\xE8\xE8 \xE8\xE7 \xF0\xE5\xE3\xE8\xF1\xF2\xF0\xE0\xF2\xEE\xF0\xE0"},
    // Команда F6h: Запись пользовательской информации в регистратор
    {0xF6, "\xCA\xEE\xEC\xE0\xED\xE4\xE0 F6h: \xC7\xE0\xEF\xE8\xF1\xFC \xEF\xEE\xEB\xFC\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFC\xF1\xEA\xEE\xE9 \xE8\xED\xF4\xEE\xF0\xEC\xE0\xF6\xE8\xE8 \xE2 \xF0\xE5\xE3\xE8\xF1\xF2\xF0\xE0\xF2\xEE\xF0"},
};

// Неверная команда
constexpr char InvalidCommand[] = "\xCD\xE5\xE2\xE5\xF0\xED\xE0\xFF \xEA\xEE\xEC\xE0\xED\xE4\xE0";
constexpr char NoText[] = "";

consteval bool CodesAscendInRange() {
    std::int32_t previous = FirstCode - 1;
    for (const Description& d : Descriptions) {
        if (d.code <= previous || d.code > LastCode) return false;
        previous = d.code;
    }
    return true;
}
static_assert(CodesAscendInRange());
static_assert(std::size(Descriptions) == 58);

using DescriptionTable = std::array<const char*, LastCode - FirstCode + 1>;

consteval DescriptionTable BuildDescriptionTable() {
    DescriptionTable table{};
    table.fill(NoText);
    for (const Description& d : Descriptions) table[d.code - FirstCode] = d.text;
    return table;
}

// One entry per command code from 0x20 to 0xFF; a code without a description holds
// an empty text.
constexpr DescriptionTable DescriptionByCode = BuildDescriptionTable();

}  // namespace
}  // namespace ecr

// Every code outside the table, or with an empty entry, gets the one fallback text.
// The full 32-bit value is compared: 0x120 is no alias of 0x20.
extern "C" ECR_API const char* ECR_CALL CmdDescription(std::int32_t code) {
    using namespace ecr;
    if (code < FirstCode || code > LastCode) return InvalidCommand;
    const char* text = DescriptionByCode[static_cast<std::size_t>(code - FirstCode)];
    return text[0] != '\0' ? text : InvalidCommand;
}

namespace ecr {
namespace {

// ---- the status flag word -----------------------------------------------------

constexpr std::uint8_t StatusBitsKept = 0x7F;
constexpr std::size_t StatusByteCount = sizeof(LinkState::RxStatus);

// Bits 0 to 5 of the status bytes that the flag word carries. Status byte 3, bits 6
// and 7 of every byte, bit 3 of byte 0 and bits 1, 2 and 4 of byte 2 carry nothing.
struct DeviceFlag {
    std::uint8_t statusByte;
    std::uint8_t bit;
    std::uint32_t flag;
};

constexpr DeviceFlag DeviceFlags[] = {
    {0, 0, ECR_S0_B0}, {0, 1, ECR_S0_B1}, {0, 2, ECR_S0_B2}, {0, 4, ECR_S0_B4},
    {0, 5, ECR_S0_B5},
    {1, 0, ECR_S1_B0}, {1, 1, ECR_S1_B1}, {1, 2, ECR_S1_B2}, {1, 3, ECR_S1_B3},
    {1, 4, ECR_S1_B4}, {1, 5, ECR_S1_B5},
    {2, 0, ECR_S2_B0}, {2, 3, ECR_S2_B3}, {2, 5, ECR_S2_B5},
    {4, 0, ECR_S4_B0}, {4, 2, ECR_S4_B2}, {4, 3, ECR_S4_B3}, {4, 4, ECR_S4_B4},
    {4, 5, ECR_S4_B5},
    {5, 0, ECR_S5_B0}, {5, 1, ECR_S5_B1}, {5, 2, ECR_S5_B2}, {5, 3, ECR_S5_B3},
    {5, 4, ECR_S5_B4}, {5, 5, ECR_S5_B5},
};

consteval std::uint32_t AllDeviceFlags() {
    std::uint32_t all = 0;
    for (const DeviceFlag& f : DeviceFlags) all |= f.flag;
    return all;
}
static_assert(AllDeviceFlags() == ECR_DEVICE_FLAGS);
static_assert((ECR_DEVICE_FLAGS & ECR_LINK_FLAGS) == 0);

// Only when an answer was terminated (Idle set again by the receiver) is there a
// checksum to compare.
// A frame that an ETX ended early has no checksum of its own: whatever the two sums
// hold then (zero at load, or the last answer's), it is not a good answer.
void CheckChecksum() {
    const bool unchecked = Link.RxFrameWhole == 0 || Link.RxChecksum != Link.RxSum;
    if (Link.Idle != 0 && unchecked) Link.LinkErrors |= ChecksumBit;
}

void CopyStatusBytes() {
    for (std::size_t i = 0; i < StatusByteCount; ++i) {
        Link.CmdResult.StatusBytes[i] = static_cast<std::uint8_t>(Link.RxStatus[i] & StatusBitsKept);
    }
}

std::uint32_t DeviceFlagsOf(const std::uint8_t (&status)[StatusByteCount]) {
    std::uint32_t flags = 0;
    for (const DeviceFlag& f : DeviceFlags) {
        if ((status[f.statusByte] >> f.bit) & 1u) flags |= f.flag;
    }
    return flags;
}

// At most one link flag, and device flags only when the link had nothing to report.
std::uint32_t StatusWord() {
    if (Link.Idle == 0) return ECR_NO_ANSWER;
    if (Link.LinkErrors & NakBit) return ECR_NAK_RECEIVED;
    if (Link.LinkErrors & ChecksumBit) return ECR_CHECKSUM_ERROR;
    return DeviceFlagsOf(Link.RxStatus);
}

// ---- the answer text ----------------------------------------------------------

// Leaves room for the text's terminator and for the character a fix-up inserts.
constexpr std::size_t MaxAnswerText = RxDataSize - 2;
constexpr std::size_t MaxPrefixText = sizeof(::CmdResult::Prefix) - 1;
constexpr std::size_t MaxAnswerCopy = AnswerCopySize - 1;

std::size_t BoundedLength(const char* text, std::size_t limit) {
    const void* end = std::memchr(text, '\0', limit);
    return end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - text) : limit;
}

// The receiver ends the data with its terminator only once all of it has come. An
// answer cut off inside its data leaves the receiver in InData with the RxCount bytes
// that arrived at the start of RxData, and after them whatever the buffer held before:
// the text ends after the bytes that arrived. However stale the buffer, the text ends
// inside it. Returns the text's length.
std::size_t EndAnswerText() {
    std::size_t limit = MaxAnswerText;
    if (Link.RxState == InData) limit = std::min<std::size_t>(Link.RxCount, limit);
    const std::size_t length = BoundedLength(Link.RxData, limit);
    Link.RxData[length] = '\0';
    return length;
}

// Answer shows the data as it arrived, before fix-ups and cuts. The copy's last byte
// is never written, so it always reads as a text of at most 128 characters.
void CopyAnswer(std::size_t length) {
    const std::size_t n = std::min(length, MaxAnswerCopy);
    std::memcpy(Link.AnswerCopy, Link.RxData, n);
    if (n < MaxAnswerCopy) Link.AnswerCopy[n] = '\0';
}

// ---- fix-ups of some commands' answers, chosen by the code that was sent ----------

constexpr std::int32_t CommaAfterFirstA = 0x32;
constexpr std::int32_t CommaAfterFirstB = 0x35;
constexpr std::int32_t CommaAtNinth = 0x3E;
constexpr std::int32_t SpacesToCommas = 0x5A;
constexpr std::size_t NinthIndex = 8;
constexpr std::size_t SpacesScanned = 20;
constexpr std::size_t MinFixUpLength = 2;

std::size_t InsertCommaAfterFirst(std::size_t length) {
    std::memmove(Link.RxData + 2, Link.RxData + 1, length);  // the rest and its terminator
    Link.RxData[1] = ',';
    return length + 1;
}

// Data of exactly 8 characters has no ninth to replace and stays as it is.
void PutCommaAtNinth(std::size_t length) {
    if (length > NinthIndex) Link.RxData[NinthIndex] = ',';
}

void ReplaceLeadingSpaces(std::size_t length) {
    const std::size_t n = std::min(length, SpacesScanned);
    for (std::size_t i = 0; i < n; ++i) {
        if (Link.RxData[i] == ' ') Link.RxData[i] = ',';
    }
}

// Returns the text's new length.
std::size_t ApplyFixUp(std::size_t length) {
    if (length < MinFixUpLength) return length;
    switch (Link.LastCmd) {
    case CommaAfterFirstA:
    case CommaAfterFirstB:
        return InsertCommaAfterFirst(length);
    case CommaAtNinth:
        PutCommaAtNinth(length);
        break;
    case SpacesToCommas:
        ReplaceLeadingSpaces(length);
        break;
    default:
        break;
    }
    return length;
}

// ---- prefix and fields --------------------------------------------------------

// Like the data, a prefix cut off before its ';' has no terminator yet: it ends after
// the RxPrefixLen characters that came.
void CopyPrefix() {
    std::size_t limit = MaxPrefixText;
    if (Link.RxState == InPrefix) limit = std::min<std::size_t>(Link.RxPrefixLen, limit);
    const std::size_t n = BoundedLength(Link.RxPrefix, limit);
    std::memcpy(Link.CmdResult.Prefix, Link.RxPrefix, n);
    std::memset(Link.CmdResult.Prefix + n, 0, sizeof(::CmdResult::Prefix) - n);
}

constexpr char Separator = ';';

void DropTrailingSeparator(std::size_t& length) {
    if (length > 0 && Link.RxData[length - 1] == Separator) Link.RxData[--length] = '\0';
}

// Cuts RxData in place at each ';' that has a character after it; a ';' that ends the
// text never starts a field. The record holds 20 fields: after 19 cuts the last entry
// keeps the rest of the data unsplit. Empty data leaves Fields as they were.
// Returns the field count.
std::int32_t SplitFields(std::size_t length) {
    if (length == 0) return 0;
    ::CmdResult& result = Link.CmdResult;
    for (std::size_t i = 0; i < FieldSlots; ++i) result.Fields[i] = nullptr;
    result.Fields[0] = Link.RxData;
    DropTrailingSeparator(length);
    std::size_t cuts = 0;
    for (std::size_t i = 0; i < length && cuts < FieldSlots - 1; ++i) {
        if (Link.RxData[i] != Separator || i + 1 >= length) continue;
        Link.RxData[i] = '\0';
        result.Fields[++cuts] = Link.RxData + i + 1;
        DropTrailingSeparator(length);
    }
    return static_cast<std::int32_t>(cuts + 1);
}

}  // namespace

void DecodeAnswer() {
    ::CmdResult& result = Link.CmdResult;
    CheckChecksum();
    CopyStatusBytes();
    const std::uint32_t status = StatusWord();
    std::size_t length = EndAnswerText();
    CopyAnswer(length);
    length = ApplyFixUp(length);
    CopyPrefix();
    result.Status = status;
    result.Description = CmdDescription(Link.LastCmd);
    result.Request = Link.LastData;
    result.Answer = Link.AnswerCopy;
    result.FieldCount = SplitFields(length);
}

}  // namespace ecr
