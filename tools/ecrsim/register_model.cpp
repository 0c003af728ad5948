/*
 * Models the register behind the protocol: a request goes in, state changes, lines go to the tape,
 * and a reply with data and status bytes comes out. Respond finds the handler by command code,
 * checks the number of fields and runs it; the handler returns data or error bits. At most one
 * receipt is open at a time, held in receipt_. A fiscal one goes through opening, sales and
 * discounts, payment and closing, and closing adds it to the day's totals, which a Z report prints
 * and clears. Settings are kept in memory and read back by matching commands.
 */
#include "tools/ecrsim/register_model.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "tools/ecrsim/barcode.h"

namespace ecrsim {

namespace {

// Counted in bytes, which equals characters as long as the text is Windows-1251.
constexpr std::size_t TapeWidth = 32;
constexpr long FirstHeaderLine = 1;
constexpr long LastHeaderLine = 8;
constexpr long LastFooterLine = 16;
// Percentages are thousandths too: 12.5% is 12500, and dividing by 100000 gives the share.
constexpr Milli HundredPercent = 100 * MilliPerUnit;
constexpr const char* Separator = "--------------------------------";

using Outcome = RegisterModel::Outcome;

// The bits end up in status byte 0. Respond takes nonzero bits as failure and sends no data with
// them.
Outcome Fail(std::uint8_t bits) { return {std::string{}, bits}; }
Outcome Done(std::string data = {}) { return {std::move(data), 0}; }

// Nine digits fit a 32-bit long, so a number of permitted length cannot overflow.
constexpr std::size_t MostDigits = 9;  // a register's number fields

// The sign is not counted as a digit, and "-" alone is refused. Spaces, a '+' or trailing text
// fail because from_chars must consume the whole string. Leading zeros are accepted: "007" is 7.
std::optional<long> ParseLong(const std::string& text) {
    const std::size_t digits = text.size() - (!text.empty() && text[0] == '-' ? 1 : 0);
    if (digits == 0 || digits > MostDigits) return std::nullopt;
    long value = 0;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, value, 10);
    if (ec != std::errc{} || end != last) return std::nullopt;
    return value;
}

std::optional<long> ParseNumber(const std::string& text) {  // not negative
    const auto value = ParseLong(text);
    if (!value || *value < 0) return std::nullopt;
    return value;
}

std::optional<unsigned> ParseHex(const std::string& text) {
    // The result of from_chars below is not looked at, so this line has to rule out failure: eight
    // hex digits fit 32 bits, and a "0x" prefix is refused because x is not a hex digit.
    if (text.empty() || text.size() > 8 || !IsHexText(text)) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return value;
}

// Two is the minimum width, not the maximum: 0x5 gives "05" and 0x1FF gives "1FF".
std::string Hex2(unsigned value) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "%02X", value);
    return buf;
}

// The last field gets its ';' as well, so "1" and "2" become "1;2;".
std::string Answer(std::initializer_list<std::string> fields) {
    std::string out;
    for (const std::string& f : fields) out += f + ';';
    return out;
}

std::string Money(Milli value) { return FormatMilli(value, 2); }

// ---- civil dates on the register's own seconds, no time zones ----------------------

struct Civil {
    std::chrono::year_month_day date;
    std::chrono::hh_mm_ss<std::chrono::seconds> time;
};

Civil CivilFromSeconds(std::int64_t seconds) {
    using namespace std::chrono;
    const sys_seconds at{std::chrono::seconds{seconds}};
    // floor rounds down also before 1970, which keeps the time of day from going negative: -1
    // second is 23:59:59 on 31.12.1969.
    const sys_days day = floor<days>(at);
    return {year_month_day{day}, hh_mm_ss<std::chrono::seconds>{at - day}};
}

// The decimal digits at text[from, from + count), or nothing.
std::optional<unsigned> DigitsAt(const std::string& text, std::size_t from, std::size_t count) {
    if (from + count > text.size()) return std::nullopt;
    unsigned value = 0;
    const char* first = text.data() + from;
    const char* last = first + count;
    const auto [end, ec] = std::from_chars(first, last, value, 10);
    // All count characters must be digits, so "1:" fails. A '-' fails too, because from_chars
    // takes no sign for an unsigned type.
    if (ec != std::errc{} || end != last) return std::nullopt;
    return value;
}

// "DD.MM.YY" (20YY) or "DD.MM.YYYY"; "HH:MM:SS" or "HH:MM".
std::optional<std::int64_t> ParseDateTime(const std::string& date, const std::string& time) {
    using namespace std::chrono;
    const bool longYear = date.size() == 10;
    // The length is tested first, which makes the fixed positions used from here on valid.
    if ((date.size() != 8 && !longYear) || date[2] != '.' || date[5] != '.') return std::nullopt;
    if ((time.size() != 8 && time.size() != 5) || time[2] != ':' || (time.size() == 8 && time[5] != ':'))
        return std::nullopt;
    const auto d = DigitsAt(date, 0, 2), mo = DigitsAt(date, 3, 2), y = DigitsAt(date, 6, longYear ? 4 : 2);
    const auto h = DigitsAt(time, 0, 2), mi = DigitsAt(time, 3, 2);
    const auto s = time.size() == 8 ? DigitsAt(time, 6, 2) : std::optional<unsigned>(0);
    if (!d || !mo || !y || !h || !mi || !s) return std::nullopt;
    const year_month_day ymd{year{static_cast<int>(longYear ? *y : 2000 + *y)}, month{*mo}, day{*d}};
    // ok() checks the day against month and leap year: "29.02.24" passes and "29.02.23" does not.
    if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    const sys_seconds at = sys_days{ymd} + hours{*h} + minutes{*mi} + std::chrono::seconds{*s};
    return at.time_since_epoch().count();
}

std::string Two(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02u", v % 100);
    return buf;
}

std::string DateText(const Civil& c) {
    // The year is shortened to two digits, so a clock set to 1999 reads back as "99". The extra +
    // 100 keeps the remainder positive for years below zero.
    const int year = static_cast<int>(c.date.year());
    return Two(static_cast<unsigned>(c.date.day())) + "." + Two(static_cast<unsigned>(c.date.month())) + "." +
           Two(static_cast<unsigned>((year % 100 + 100) % 100));
}
std::string TimeText(const Civil& c) {
    return Two(static_cast<unsigned>(c.time.hours().count())) + ":" +
           Two(static_cast<unsigned>(c.time.minutes().count())) + ":" +
           Two(static_cast<unsigned>(c.time.seconds().count()));
}

// Puts back the ';' at which the text was split into fields, with none at the end, unlike Answer.
std::string Join(const RegisterModel::Fields& fields, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < fields.size(); ++i) {
        if (i > from) out += ';';
        out += fields[i];
    }
    return out;
}

// The word comes from the sign of the amount, so the percentage is shown without its own: -5% with
// a negative discount is "MARKUP 5.00%".
std::string DiscountLabel(Milli discount, std::optional<Milli> percent, const std::string& what) {
    std::string label = discount >= 0 ? "DISCOUNT" : "MARKUP";
    if (!what.empty()) label += " " + what;
    if (percent) label += " " + FormatMilli(*percent < 0 ? -*percent : *percent, 2) + "%";
    return label;
}

// A discount as it changes the sum: "-2.50" taken off, "+1.25" a markup.
std::string SignedMoney(Milli discount) {
    // Zero gets no sign; the line below would print it as "+0.00".
    if (discount == 0) return Money(0);
    return discount > 0 ? "-" + Money(discount) : "+" + Money(-discount);
}

}  // namespace

// ---- receipts ------------------------------------------------------------------

Milli Receipt::Total() const {
    // A markup is stored as a negative discount, so subtracting it raises the total. Items netting
    // 10.00 and 5.00 with a receipt discount of 1.50 give 13.50.
    Milli total = -receiptDiscount;
    for (const ReceiptItem& item : items) total += item.Net();
    return total;
}

// May exceed Total(): an overpayment is recorded as given, and the difference is the change.
Milli Receipt::Paid() const {
    Milli paid = 0;
    for (const auto& p : payments) paid += p.second;
    return paid;
}

// ---- the command table ---------------------------------------------------------

struct RegisterModel::Handler {
    std::uint8_t code;
    int fields;  // the fields after the first; -1: at least one
    Outcome (RegisterModel::*run)(const Fields&);
};

// Null for a code that is not in the table. A new command needs a row here as well as its method.
const RegisterModel::Handler* RegisterModel::FindHandler(std::uint8_t code) {
    static constexpr Handler Handlers[] = {
        {0x20, 2, &RegisterModel::SetClock},
        {0x21, 0, &RegisterModel::ReadClock},
        {0x22, 3, &RegisterModel::SetHeaderLine},
        {0x23, 1, &RegisterModel::GetHeaderLine},
        {0x24, 6, &RegisterModel::ProgramArticle},
        {0x25, 1, &RegisterModel::FindArticle},
        {0x26, 1, &RegisterModel::ArticleByIndex},
        {0x27, 7, &RegisterModel::SetRegistratorParams},
        {0x28, 0, &RegisterModel::GetRegistratorParams},
        {0x2B, 3, &RegisterModel::SetModePasswords},
        {0x2D, 3, &RegisterModel::SetPayment},
        {0x2E, 1, &RegisterModel::GetPayment},
        {0x2F, 3, &RegisterModel::SetOperator},
        {0x30, 1, &RegisterModel::GetOperator},
        {0x32, 2, &RegisterModel::SetDepartment},
        {0x33, 1, &RegisterModel::GetDepartment},
        {0x41, 1, &RegisterModel::SetSerial},
        {0x42, 0, &RegisterModel::GetSerial},
        {0x43, 1, &RegisterModel::SetFiscal},
        {0x44, 0, &RegisterModel::GetFiscal},
        {0x45, 2, &RegisterModel::SetTaxId},
        {0x46, 0, &RegisterModel::GetTaxId},
        {0x47, 5, &RegisterModel::SetTax},
        {0x48, 1, &RegisterModel::GetTax},
        {0x60, 0, &RegisterModel::OpenNonFiscal},
        {0x61, -1, &RegisterModel::PrintText},
        {0x63, 3, &RegisterModel::OpenFiscal},
        {0x64, 3, &RegisterModel::Sell},
        {0x65, 1, &RegisterModel::Close},
        {0x67, 2, &RegisterModel::Pay},
        {0x68, 1, &RegisterModel::PercentOnItem},
        {0x69, 1, &RegisterModel::AmountOnItem},
        {0x6B, 1, &RegisterModel::Cancel},
        {0x6D, 1, &RegisterModel::PrintSubtotal},
        {0x6F, 2, &RegisterModel::Barcode},
        {0x73, 1, &RegisterModel::PercentOnSubtotal},
        {0x74, 1, &RegisterModel::AmountOnSubtotal},
        {0x75, 2, &RegisterModel::PercentOnTax},
        {0x76, 2, &RegisterModel::AmountOnTax},
        {0x83, 0, &RegisterModel::OpenDrawer},
        {0xA1, 1, &RegisterModel::Report},
        {0xFA, 0, &RegisterModel::GetNetwork},
        {0xFB, 8, &RegisterModel::SetNetwork},
    };
    for (const Handler& h : Handlers)
        if (h.code == code) return &h;
    return nullptr;
}

// The defaults have seven and eight fields, the same counts that commands 0x27 and 0xFB demand, so
// reading them back gives the same shape before and after they are set.
RegisterModel::RegisterModel(Clock clock, Tape tape)
    : clock_(std::move(clock)),
      tape_(std::move(tape)),
      registratorParams_{"0", "0", "0000", "00", "00", "00", "00"},
      network_{"0", "", "", "", "", "", "", ""} {
    // CASH and CARD exist from the start but are ordinary entries: SetPayment can replace them.
    payments_[0] = {0, "CASH"};
    payments_[1] = {0, "CARD"};
}

Reply RegisterModel::Respond(const Request& request) {
    // The first field is dropped, so f[0] in a handler is the second field of the request. A
    // request with no fields gives an empty list.
    const Fields args(request.fields.begin() + (request.fields.empty() ? 0 : 1), request.fields.end());
    const Handler* handler = FindHandler(request.cmd);
    Outcome outcome;
    if (handler == nullptr)
        outcome = Fail(status::NotModelled);
    else if (handler->fields >= 0 ? args.size() != static_cast<std::size_t>(handler->fields) : args.empty())
        outcome = Fail(status::BadArguments);
    else
        outcome = (this->*handler->run)(args);
    Reply reply;
    // Data longer than MaxAnswerData is cut without an error.
    reply.data = outcome.error != 0 ? std::string{} : outcome.data.substr(0, MaxAnswerData);
    reply.status = QuietStatus;
    reply.status[0] = static_cast<std::uint8_t>(status::Base | outcome.error);
    // Read after the handler has run, so the answer to a successful open already shows the receipt
    // as open.
    reply.status[1] = static_cast<std::uint8_t>(status::Base | StateBits());
    return reply;
}

std::uint8_t RegisterModel::StateBits() const {
    // Counts closed fiscal receipts, so a day with nothing but cancelled ones does not show as
    // open.
    std::uint8_t bits = day_.receipts > 0 ? status::DayOpen : 0;
    if (!receipt_) return bits;
    if (receipt_->kind == Receipt::Kind::NonFiscal) return bits | status::NonFiscalOpen;
    bits |= status::FiscalOpen;
    // A payment is required because an empty receipt, with 0 paid of 0 due, would otherwise show
    // as paid.
    if (!receipt_->payments.empty() && receipt_->Paid() >= receipt_->Total()) bits |= status::Paid;
    return bits;
}

std::int64_t RegisterModel::HostLocalSeconds() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Adding the zone offset lets code that knows no time zones show local time: at UTC+2 the
    // result is 7200 ahead of the real time.
    return static_cast<std::int64_t>(now) + local.tm_gmtoff;
}

std::int64_t RegisterModel::Now() const { return clock_() + clockOffset_; }

std::string RegisterModel::DateTimeText() const {
    const Civil c = CivilFromSeconds(Now());
    return DateText(c) + " " + TimeText(c);
}

void RegisterModel::Print(const std::string& line) const {
    // The callback may be empty; printing then does nothing.
    if (tape_) tape_(line);
}

void RegisterModel::PrintColumns(const std::string& left, const std::string& right) const {
    const std::size_t used = left.size() + right.size();
    // "TOTAL" and "12.50" use 10 bytes, so 22 spaces go between them. Columns that already fill
    // the line still get one space, and the line then runs past the tape width.
    Print(left + std::string(used < TapeWidth ? TapeWidth - used : 1, ' ') + right);
}

void RegisterModel::PrintHeader() const {
    for (auto it = headerLines_.lower_bound(FirstHeaderLine);
         it != headerLines_.end() && it->first <= LastHeaderLine; ++it)
        Print(it->second.text);
}

void RegisterModel::PrintFooter() const {
    for (auto it = headerLines_.upper_bound(LastHeaderLine);
         it != headerLines_.end() && it->first <= LastFooterLine; ++it)
        Print(it->second.text);
}

// Names are looked up when printing, so renaming a payment type also changes later reports. A type
// that is not programmed, such as 7, prints as "PAYMENT 7".
std::string RegisterModel::PaymentName(long type) const {
    const auto it = payments_.find(type);
    return it != payments_.end() ? it->second.name : "PAYMENT " + std::to_string(type);
}

// ---- clock and settings --------------------------------------------------------

Outcome RegisterModel::SetClock(const Fields& f) {
    const auto wanted = ParseDateTime(f[0], f[1]);
    if (!wanted) return Fail(status::BadArguments);
    // Keeps the difference to the clock, not the time itself, so the register keeps running: set
    // to 5000 when clock_ gives 1000, it reads 5010 when clock_ gives 1010. A second setting
    // replaces the first.
    clockOffset_ = *wanted - clock_();
    return Done();
}

Outcome RegisterModel::ReadClock(const Fields&) {
    const Civil c = CivilFromSeconds(Now());
    return Done(Answer({DateText(c), TimeText(c)}));
}

Outcome RegisterModel::SetHeaderLine(const Fields& f) {
    const auto line = ParseLong(f[0]);
    // Headers and footers share this range, and keeping it here is what lets the print methods
    // walk the map without further checks.
    if (!line || *line < FirstHeaderLine || *line > LastFooterLine) return Fail(status::BadArguments);
    headerLines_[*line] = {f[1], f[2]};
    return Done();
}

Outcome RegisterModel::GetHeaderLine(const Fields& f) {
    const auto line = ParseLong(f[0]);
    if (!line || *line < FirstHeaderLine || *line > LastFooterLine) return Fail(status::BadArguments);
    const auto it = headerLines_.find(*line);
    // A valid number that was not set is "not found", while one outside 1 to 16 is a bad argument.
    if (it == headerLines_.end()) return Fail(status::NotFound);
    return Done(Answer({it->second.text, it->second.attributes}));
}

Outcome RegisterModel::ProgramArticle(const Fields& f) {
    const auto code = ParseNumber(f[0]);
    const auto department = ParseLong(f[2]);
    const auto tax = ParseLong(f[3]);
    const auto flags = ParseHex(f[4]);
    const auto price = ParseMilli(f[5]);
    if (!code || !department || !tax || !flags || !price || *price < 0) return Fail(status::BadArguments);
    const Article article{*code, f[1], *department, *tax, *flags, *price};
    const auto it = std::find_if(articles_.begin(), articles_.end(),
                                 [&](const Article& a) { return a.code == *code; });
    // Reprogramming a code replaces the article in place, so its index for ArticleByIndex stays
    // the same; a new code goes to the end. Items already on a receipt keep the name and price
    // they were sold with.
    if (it != articles_.end())
        *it = article;
    else
        articles_.push_back(article);
    return Done();
}

// Answers the position counted from 1, which is what ArticleByIndex takes: the first article
// programmed gives "1;".
Outcome RegisterModel::FindArticle(const Fields& f) {
    const auto code = ParseNumber(f[0]);
    if (!code) return Fail(status::BadArguments);
    for (std::size_t i = 0; i < articles_.size(); ++i)
        if (articles_[i].code == *code) return Done(Answer({std::to_string(i + 1)}));
    return Fail(status::NotFound);
}

Outcome RegisterModel::ArticleByIndex(const Fields& f) {
    const auto index = ParseNumber(f[0]);
    if (!index) return Fail(status::BadArguments);
    // The lower bound is tested first; index 0 would otherwise reach the subtraction below and
    // wrap to a huge position.
    if (*index < 1 || static_cast<std::size_t>(*index) > articles_.size()) return Fail(status::NotFound);
    const Article& a = articles_[static_cast<std::size_t>(*index - 1)];
    // The price is rounded to cents for the answer: one stored as 1.255 reads back as "1.26",
    // while Sell still multiplies by 1.255.
    return Done(Answer({std::to_string(a.code), a.name, std::to_string(a.department),
                        std::to_string(a.taxGroup), Hex2(a.flags), Money(a.price)}));
}

Outcome RegisterModel::SetRegistratorParams(const Fields& f) {
    // Kept as received, without looking at the values; Respond has already made sure there are
    // seven.
    registratorParams_ = f;
    return Done();
}

Outcome RegisterModel::GetRegistratorParams(const Fields&) {
    std::string out;
    for (const std::string& p : registratorParams_) out += p + ';';
    return Done(out);
}

Outcome RegisterModel::SetModePasswords(const Fields& f) {
    // std::copy does not check the destination, so this relies on the table's count of three
    // fields.
    std::copy(f.begin(), f.end(), modePasswords_.begin());
    return Done();
}

Outcome RegisterModel::SetPayment(const Fields& f) {
    const auto number = ParseNumber(f[0]);
    const auto flags = ParseHex(f[1]);
    // Name and number are not otherwise restricted, and an existing number is overwritten.
    if (!number || !flags) return Fail(status::BadArguments);
    payments_[*number] = {*flags, f[2]};
    return Done();
}

Outcome RegisterModel::GetPayment(const Fields& f) {
    const auto number = ParseNumber(f[0]);
    if (!number) return Fail(status::BadArguments);
    const auto it = payments_.find(*number);
    if (it == payments_.end()) return Fail(status::NotFound);
    return Done(Answer({Hex2(it->second.flags), it->second.name}));
}

Outcome RegisterModel::SetOperator(const Fields& f) {
    const auto number = ParseNumber(f[0]);
    if (!number) return Fail(status::BadArguments);
    operators_[*number] = {f[1], f[2]};
    return Done();
}

Outcome RegisterModel::GetOperator(const Fields& f) {
    const auto number = ParseNumber(f[0]);
    if (!number) return Fail(status::BadArguments);
    const auto it = operators_.find(*number);
    if (it == operators_.end()) return Fail(status::NotFound);
    return Done(Answer({it->second.name, it->second.rights}));
}

Outcome RegisterModel::SetDepartment(const Fields& f) {
    const auto number = ParseNumber(f[0]);
    if (!number) return Fail(status::BadArguments);
    // Departments stand alone: ProgramArticle does not check that the department it is given
    // exists here.
    departments_[*number] = f[1];
    return Done();
}

Outcome RegisterModel::GetDepartment(const Fields& f) {
    const auto number = ParseNumber(f[0]);
    if (!number) return Fail(status::BadArguments);
    const auto it = departments_.find(*number);
    if (it == departments_.end()) return Fail(status::NotFound);
    return Done(Answer({it->second}));
}

Outcome RegisterModel::SetSerial(const Fields& f) {
    // Stored as text, so leading zeros survive.
    serialNumber_ = f[0];
    return Done();
}
Outcome RegisterModel::GetSerial(const Fields&) { return Done(Answer({serialNumber_})); }

Outcome RegisterModel::SetFiscal(const Fields& f) {
    fiscalNumber_ = f[0];
    return Done();
}
Outcome RegisterModel::GetFiscal(const Fields&) { return Done(Answer({fiscalNumber_})); }

Outcome RegisterModel::SetTaxId(const Fields& f) {
    taxId_ = {f[0], f[1]};
    return Done();
}
Outcome RegisterModel::GetTaxId(const Fields&) { return Done(Answer({taxId_[0], taxId_[1]})); }

// The fifth field is the constant "-1" that every host sends; it is not kept.
Outcome RegisterModel::SetTax(const Fields& f) {
    const auto group = ParseNumber(f[0]);
    const auto flags = ParseHex(f[1]);
    // The rate is parsed just to check it. The text itself is stored, so "20" reads back as "20"
    // and not as "20.00".
    if (!group || !flags || !ParseMilli(f[2])) return Fail(status::BadArguments);
    taxes_[*group] = {*flags, f[2], f[3]};
    return Done();
}

Outcome RegisterModel::GetTax(const Fields& f) {
    const auto group = ParseNumber(f[0]);
    if (!group) return Fail(status::BadArguments);
    const auto it = taxes_.find(*group);
    if (it == taxes_.end()) return Fail(status::NotFound);
    return Done(Answer({Hex2(it->second.flags), it->second.rate, it->second.name}));
}

Outcome RegisterModel::SetNetwork(const Fields& f) {
    // The first field must be a number; the other seven are stored unchecked.
    if (!ParseLong(f[0])) return Fail(status::BadArguments);
    network_ = f;
    return Done();
}

Outcome RegisterModel::GetNetwork(const Fields&) {
    std::string out;
    for (const std::string& p : network_) out += p + ';';
    return Done(out);
}

// ---- the receipt ---------------------------------------------------------------

bool RegisterModel::SellingNow() const {
    // The first payment freezes the receipt: from then on sales and discounts are refused, so the
    // total that was printed stays true.
    return receipt_ && receipt_->kind == Receipt::Kind::Fiscal && receipt_->payments.empty();
}

Outcome RegisterModel::OpenNonFiscal(const Fields&) {
    // One receipt slot serves both kinds, so neither can be opened over the other. No receipt
    // number is used up here.
    if (receipt_) return Fail(status::WrongState);
    receipt_.emplace();
    receipt_->kind = Receipt::Kind::NonFiscal;
    PrintHeader();
    Print("NON-FISCAL RECEIPT");
    return Done();
}

// The text is everything after the first field: a ';' inside it is printed.
Outcome RegisterModel::PrintText(const Fields& f) {
    // No receipt has to be open. The join starts at 0 because Respond has already dropped the
    // first field.
    Print(Join(f, 0));
    return Done();
}

Outcome RegisterModel::OpenFiscal(const Fields& f) {
    const auto cashier = ParseNumber(f[0]);
    // The second and third fields must be numbers but are not used further. Arguments are tested
    // before the state, so a malformed open on an open receipt reports bad arguments.
    if (!cashier || !ParseLong(f[1]) || !ParseLong(f[2])) return Fail(status::BadArguments);
    if (receipt_) return Fail(status::WrongState);
    receipt_.emplace();
    // The number is taken at opening, so a cancelled receipt leaves a gap: if 7 is cancelled, the
    // next is 8.
    receipt_->number = ++lastReceiptNumber_;
    PrintHeader();
    PrintColumns("RECEIPT " + std::to_string(receipt_->number), DateTimeText());
    const auto op = operators_.find(*cashier);
    // An operator that was not programmed is accepted and printed by number.
    Print("OPERATOR " + (op != operators_.end() ? op->second.name : std::to_string(*cashier)));
    return Done(Answer({std::to_string(receipt_->number)}));
}

Outcome RegisterModel::Sell(const Fields& f) {
    // The state comes first here, so a sale without an open receipt reports wrong state even when
    // its fields are malformed.
    if (!SellingNow()) return Fail(status::WrongState);
    const auto code = ParseNumber(f[0]);
    const auto quantity = ParseMilli(f[1]);
    if (!code || !quantity || *quantity <= 0) return Fail(status::BadArguments);
    const auto article = std::find_if(articles_.begin(), articles_.end(),
                                      [&](const Article& a) { return a.code == *code; });
    const bool known = article != articles_.end();
    std::optional<Milli> price;
    // An empty price means the programmed one, which needs a known article. With an explicit price
    // an unknown code can be sold too, under a made-up name and tax group 0.
    if (f[2].empty()) {
        if (!known) return Fail(status::NotFound);
        price = article->price;
    } else {
        price = ParseMilli(f[2]);
    }
    if (!price || *price < 0) return Fail(status::BadArguments);
    // Both factors are in thousandths, so one factor of 1000 is divided out: 1.5 x 2.35 is 1500 x
    // 2350 / 1000 = 3525, rounded to 3530, or 3.53. A result that does not fit is answered as bad
    // arguments.
    const auto sum = MulDivToCents(*quantity, *price, MilliPerUnit);
    if (!sum) return Fail(status::BadArguments);
    ReceiptItem item;
    // Name, tax group and price are copied into the item, so the receipt does not depend on later
    // changes to the article.
    item.name = known ? article->name : "ARTICLE " + std::to_string(*code);
    item.taxGroup = known ? article->taxGroup : 0;
    item.quantity = *quantity;
    item.price = *price;
    item.sum = *sum;
    receipt_->items.push_back(item);
    Print(item.name);
    PrintColumns("  " + FormatMilli(*quantity, 3) + " x " + Money(*price), "=" + Money(*sum));
    return Done(Answer({Money(*sum), Money(receipt_->Total())}));
}

// Changes the item sold last. Callers set exactly one of percent and amount; a negative value is a
// markup.
Outcome RegisterModel::DiscountOnItem(std::optional<Milli> percent, std::optional<Milli> amount) {
    if (!SellingNow() || receipt_->items.empty()) return Fail(status::WrongState);
    ReceiptItem& item = receipt_->items.back();
    std::optional<Milli> discount = amount;
    if (percent) {
        if (*percent > HundredPercent || *percent < -HundredPercent) return Fail(status::BadArguments);
        // The percentage is of what earlier discounts left: 10% on an item with a net of 90.00
        // takes 9.00.
        discount = MulDivToCents(item.Net(), *percent, HundredPercent);
    }
    // The limit keeps a discount from exceeding what is left of the item. An empty value here
    // means the percentage did not fit.
    if (!discount || *discount > item.Net()) return Fail(status::BadArguments);
    item.discount += *discount;
    PrintColumns("  " + DiscountLabel(*discount, percent, ""), SignedMoney(*discount));
    return Done(Answer({Money(*discount), Money(receipt_->Total())}));
}

Outcome RegisterModel::DiscountOnReceipt(std::optional<Milli> percent, std::optional<Milli> amount,
                                         std::optional<long> taxGroup) {
    if (!SellingNow() || receipt_->items.empty()) return Fail(status::WrongState);
    // Without a tax group the base already reflects earlier receipt discounts, so 10% twice on
    // 100.00 takes 10.00 and then 9.00.
    Milli base = receipt_->Total();
    if (taxGroup) {
        // With a tax group the base is the net of its items alone. Discounts on the receipt are
        // not shared out to items, so 10% twice on a group of 50.00 takes 5.00 both times.
        base = 0;
        bool any = false;
        for (const ReceiptItem& item : receipt_->items) {
            if (item.taxGroup != *taxGroup) continue;
            base += item.Net();
            any = true;
        }
        // The flag tells a group with no items on the receipt from one whose items net to zero.
        if (!any) return Fail(status::NotFound);
    }
    std::optional<Milli> discount = amount;
    if (percent) {
        if (*percent > HundredPercent || *percent < -HundredPercent) return Fail(status::BadArguments);
        discount = MulDivToCents(base, *percent, HundredPercent);
    }
    // The second limit is needed for tax groups: with a group of 50.00 but just 20.00 left to pay
    // after earlier discounts, 100% of the group would push the total below zero.
    if (!discount || *discount > base || *discount > receipt_->Total()) return Fail(status::BadArguments);
    receipt_->receiptDiscount += *discount;
    const std::string what = taxGroup ? "ON TAX " + std::to_string(*taxGroup) : "ON SUBTOTAL";
    PrintColumns(DiscountLabel(*discount, percent, what), SignedMoney(*discount));
    return Done(Answer({Money(*discount), Money(receipt_->Total())}));
}

Outcome RegisterModel::PercentOnItem(const Fields& f) {
    const auto percent = ParseMilli(f[0]);
    if (!percent) return Fail(status::BadArguments);
    return DiscountOnItem(percent, std::nullopt);
}

Outcome RegisterModel::AmountOnItem(const Fields& f) {
    const auto amount = ParseMilli(f[0]);
    if (!amount) return Fail(status::BadArguments);
    return DiscountOnItem(std::nullopt, amount);
}

Outcome RegisterModel::PercentOnSubtotal(const Fields& f) {
    const auto percent = ParseMilli(f[0]);
    if (!percent) return Fail(status::BadArguments);
    return DiscountOnReceipt(percent, std::nullopt, std::nullopt);
}

Outcome RegisterModel::AmountOnSubtotal(const Fields& f) {
    const auto amount = ParseMilli(f[0]);
    if (!amount) return Fail(status::BadArguments);
    return DiscountOnReceipt(std::nullopt, amount, std::nullopt);
}

Outcome RegisterModel::PercentOnTax(const Fields& f) {
    const auto percent = ParseMilli(f[0]);
    const auto group = ParseNumber(f[1]);
    if (!percent || !group) return Fail(status::BadArguments);
    // Percentages on a tax group and on the subtotal share one path; the group being present is
    // what selects the smaller base.
    return DiscountOnReceipt(percent, std::nullopt, group);
}

Outcome RegisterModel::AmountOnTax(const Fields& f) {
    const auto amount = ParseMilli(f[0]);
    const auto group = ParseNumber(f[1]);
    if (!amount || !group) return Fail(status::BadArguments);
    return DiscountOnReceipt(std::nullopt, amount, group);
}

// Needs an open receipt. The first payment prints the total, and Close calls this again for a
// receipt that was closed without a payment.
void RegisterModel::PrintTotalOnce() {
    if (receipt_->totalPrinted) return;
    receipt_->totalPrinted = true;
    PrintColumns("TOTAL", Money(receipt_->Total()));
}

// An amount of 0 pays what is still due.
Outcome RegisterModel::Pay(const Fields& f) {
    if (!receipt_ || receipt_->kind != Receipt::Kind::Fiscal) return Fail(status::WrongState);
    // Refuses a payment once the total is covered. A receipt with a total of 0 can still take one
    // payment, since its list is empty.
    if (!receipt_->payments.empty() && receipt_->Paid() >= receipt_->Total()) return Fail(status::WrongState);
    const auto type = ParseNumber(f[0]);
    auto amount = ParseMilli(f[1]);
    if (!type || !amount || *amount < 0) return Fail(status::BadArguments);
    if (*amount == 0) amount = receipt_->Total() - receipt_->Paid();
    PrintTotalOnce();
    // The amount goes in as handed over, not cut to what is due; Close and AddToDay work out the
    // change from it.
    receipt_->payments.emplace_back(*type, *amount);
    PrintColumns(PaymentName(*type), Money(*amount));
    // Positive is still due, negative is change. On a total of 10.00, paying 4.00 answers
    // "6.00;0.00;" and paying 20.00 answers "0.00;10.00;".
    const Milli left = receipt_->Total() - receipt_->Paid();
    return Done(Answer({Money(std::max<Milli>(left, 0)), Money(std::max<Milli>(-left, 0))}));
}

Outcome RegisterModel::PrintSubtotal(const Fields& f) {
    if (!receipt_ || receipt_->kind != Receipt::Kind::Fiscal) return Fail(status::WrongState);
    if (f[0] != "0" && f[0] != "1") return Fail(status::BadArguments);
    // Both values answer the total; "1" also prints it. This works after payment has started as
    // well.
    if (f[0] == "1") PrintColumns("SUBTOTAL", Money(receipt_->Total()));
    return Done(Answer({Money(receipt_->Total())}));
}

Outcome RegisterModel::Close(const Fields& f) {
    if (!ParseLong(f[0])) return Fail(status::BadArguments);
    if (!receipt_) return Fail(status::WrongState);
    // A non-fiscal receipt has nothing to pay, so it ends without footer, number or effect on the
    // day.
    if (receipt_->kind == Receipt::Kind::NonFiscal) {
        Print(Separator);
        receipt_.reset();
        return Done();
    }
    const Milli change = receipt_->Paid() - receipt_->Total();
    // Not yet paid in full. A total of 0 passes without a payment.
    if (change < 0) return Fail(status::WrongState);
    PrintTotalOnce();
    if (change > 0) PrintColumns("CHANGE", Money(change));
    PrintFooter();
    Print(Separator);
    // Totals and number must be taken before the reset, which destroys the receipt.
    AddToDay(*receipt_);
    const long number = receipt_->number;
    receipt_.reset();
    return Done(Answer({std::to_string(number)}));
}

void RegisterModel::AddToDay(const Receipt& receipt) {
    ++day_.receipts;
    // Sales are summed before discounts, and item and receipt discounts are gathered in one figure
    // beside them.
    day_.discounts += receipt.receiptDiscount;
    for (const ReceiptItem& item : receipt.items) {
        day_.sales += item.sum;
        day_.discounts += item.discount;
    }
    // With 10.00 due, 4.00 by card and then 10.00 in cash leave 4.00 change; cash is booked as
    // 6.00, and the kinds together come to the 10.00 sold.
    for (const auto& [type, amount] : receipt.payments) day_.byPayment[type] += amount;
    // The change goes back out of the till in the kind that paid too much.
    if (!receipt.payments.empty()) day_.byPayment[receipt.payments.back().first] -= receipt.Paid() - receipt.Total();
}

Outcome RegisterModel::Cancel(const Fields& f) {
    if (!ParseLong(f[0])) return Fail(status::BadArguments);
    if (!receipt_) return Fail(status::WrongState);
    // A cancelled fiscal receipt is counted but adds nothing to sales or payments, even if it was
    // already paid.
    if (receipt_->kind == Receipt::Kind::Fiscal) ++day_.cancelled;
    Print("*** CANCELLED ***");
    Print(Separator);
    receipt_.reset();
    return Done();
}

// The image travels as hex; a well-formed EAN-13 symbol is printed as its digits.
Outcome RegisterModel::Barcode(const Fields& f) {
    // The test for empty is needed because IsHexText accepts empty text.
    if (!ParseLong(f[0]) || f[1].empty() || !IsHexText(f[1])) return Fail(status::BadArguments);
    const auto digits = DecodeEan13Image(f[1]);
    // Hex that does not decode is not an error: it is printed as it came.
    Print(digits ? "[EAN-13 " + *digits + "]" : "[barcode " + f[1] + "]");
    return Done();
}

// ---- the drawer and reports ----------------------------------------------------

Outcome RegisterModel::OpenDrawer(const Fields&) {
    // Counts toward the day's report, with or without an open receipt.
    ++day_.drawerOpenings;
    Print("(cash drawer opened)");
    return Done();
}

// 0: Z report, which closes the day; 1: X report, which only shows it.
Outcome RegisterModel::Report(const Fields& f) {
    if (f[0] != "0" && f[0] != "1") return Fail(status::BadArguments);
    // An open receipt is in no total yet, so a report would miss it.
    if (receipt_) return Fail(status::WrongState);
    const bool closesDay = f[0] == "0";
    // An X report shows the number the next Z report will carry: after Z number 4 both say 5.
    const long dayNumber = lastZ_ + 1;
    Print(closesDay ? "Z REPORT" : "X REPORT");
    PrintColumns("DAY " + std::to_string(dayNumber), DateTimeText());
    PrintColumns("RECEIPTS", std::to_string(day_.receipts));
    PrintColumns("CANCELLED", std::to_string(day_.cancelled));
    PrintColumns("SALES", Money(day_.sales));
    PrintColumns("DISCOUNTS", SignedMoney(day_.discounts));
    PrintColumns("TOTAL", Money(day_.Net()));
    for (const auto& [type, amount] : day_.byPayment) PrintColumns(PaymentName(type), Money(amount));
    PrintColumns("DRAWER OPENED", std::to_string(day_.drawerOpenings));
    Print(Separator);
    // The totals are cleared after printing, along with the counts of cancelled receipts and
    // drawer openings. Receipt numbers run on into the next day. A day without receipts can be
    // closed too and still takes a number.
    if (closesDay) {
        lastZ_ = dayNumber;
        day_ = DayTotals{};
    }
    return Done(Answer({std::to_string(dayNumber)}));
}

}  // namespace ecrsim
