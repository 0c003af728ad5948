// What the virtual register remembers and prints: its clock, the settings the host
// programs, one receipt at a time with exact sums, the day's totals and the paper
// tape. It answers one request at a time and does no I/O: printed lines go to a sink,
// the time comes from a clock function.
//
// The answer's six status bytes are 0x80 plus ecrsim's own bits (see status:: below):
// byte 0 says what went wrong with this command, byte 1 what state the register is in.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/virtual_register.h"
#include "tools/ecrsim/amount.h"

namespace ecrsim {

namespace status {
// Byte 0: this command's outcome.
inline constexpr std::uint8_t NotModelled = 0x01;   // the register does not know the command
inline constexpr std::uint8_t BadArguments = 0x02;  // a field missing, extra, malformed or out of range
inline constexpr std::uint8_t WrongState = 0x04;    // not now: e.g. a sale with no receipt open
inline constexpr std::uint8_t NotFound = 0x10;      // a number that names nothing stored
// Byte 1: the register's state after the command.
inline constexpr std::uint8_t FiscalOpen = 0x01;     // a fiscal receipt is open
inline constexpr std::uint8_t NonFiscalOpen = 0x02;  // a non-fiscal receipt is open
inline constexpr std::uint8_t Paid = 0x04;           // the open receipt is paid in full
inline constexpr std::uint8_t DayOpen = 0x08;        // receipts closed since the last Z report
// Every byte carries bit 7.
inline constexpr std::uint8_t Base = 0x80;
}  // namespace status

struct Article {
    long code = 0;
    std::string name;
    long department = 0;
    long taxGroup = 0;
    unsigned flags = 0;
    Milli price = 0;
};

struct ReceiptItem {
    std::string name;
    long taxGroup = 0;
    Milli quantity = 0;
    Milli price = 0;
    Milli sum = 0;
    Milli discount = 0;  // positive: taken off; negative: a markup

    Milli Net() const { return sum - discount; }
};

struct Receipt {
    enum class Kind { Fiscal, NonFiscal };
    Kind kind = Kind::Fiscal;
    long number = 0;
    std::vector<ReceiptItem> items;
    Milli receiptDiscount = 0;  // discounts on the subtotal or a tax group
    std::vector<std::pair<long, Milli>> payments;  // payment type, amount
    bool totalPrinted = false;

    Milli Total() const;
    Milli Paid() const;
};

struct DayTotals {
    long receipts = 0;
    long cancelled = 0;
    Milli sales = 0;      // items before discounts
    Milli discounts = 0;  // net of markups
    std::map<long, Milli> byPayment;  // what stayed in the till: change taken off
    long drawerOpenings = 0;

    Milli Net() const { return sales - discounts; }
};

class RegisterModel {
public:
    // Seconds since 1970-01-01 00:00 of the host's local wall time.
    using Clock = std::function<std::int64_t()>;
    // One printed line, in Windows-1251 like everything the register holds.
    using Tape = std::function<void(const std::string& line)>;

    RegisterModel(Clock clock, Tape tape);

    Reply Respond(const Request& request);

    const std::optional<Receipt>& OpenReceipt() const { return receipt_; }
    const DayTotals& Day() const { return day_; }
    long LastZ() const { return lastZ_; }

    // The local wall time as the host's clock reads it.
    static std::int64_t HostLocalSeconds();

    using Fields = std::vector<std::string>;  // the request's fields after the first

    // One command's work: the answer data and the bits of status byte 0.
    struct Outcome {
        std::string data;
        std::uint8_t error = 0;
    };

private:
    struct Handler;
    static const Handler* FindHandler(std::uint8_t code);

    // Settings
    Outcome SetClock(const Fields&);
    Outcome ReadClock(const Fields&);
    Outcome SetHeaderLine(const Fields&);
    Outcome GetHeaderLine(const Fields&);
    Outcome ProgramArticle(const Fields&);
    Outcome FindArticle(const Fields&);
    Outcome ArticleByIndex(const Fields&);
    Outcome SetRegistratorParams(const Fields&);
    Outcome GetRegistratorParams(const Fields&);
    Outcome SetModePasswords(const Fields&);
    Outcome SetPayment(const Fields&);
    Outcome GetPayment(const Fields&);
    Outcome SetOperator(const Fields&);
    Outcome GetOperator(const Fields&);
    Outcome SetDepartment(const Fields&);
    Outcome GetDepartment(const Fields&);
    Outcome SetSerial(const Fields&);
    Outcome GetSerial(const Fields&);
    Outcome SetFiscal(const Fields&);
    Outcome GetFiscal(const Fields&);
    Outcome SetTaxId(const Fields&);
    Outcome GetTaxId(const Fields&);
    Outcome SetTax(const Fields&);
    Outcome GetTax(const Fields&);
    Outcome SetNetwork(const Fields&);
    Outcome GetNetwork(const Fields&);
    // The receipt
    Outcome OpenNonFiscal(const Fields&);
    Outcome PrintText(const Fields&);
    Outcome OpenFiscal(const Fields&);
    Outcome Sell(const Fields&);
    Outcome Close(const Fields&);
    Outcome Pay(const Fields&);
    Outcome PercentOnItem(const Fields&);
    Outcome AmountOnItem(const Fields&);
    Outcome Cancel(const Fields&);
    Outcome PrintSubtotal(const Fields&);
    Outcome Barcode(const Fields&);
    Outcome PercentOnSubtotal(const Fields&);
    Outcome AmountOnSubtotal(const Fields&);
    Outcome PercentOnTax(const Fields&);
    Outcome AmountOnTax(const Fields&);
    // Reports and the drawer
    Outcome OpenDrawer(const Fields&);
    Outcome Report(const Fields&);

    Outcome DiscountOnItem(std::optional<Milli> percent, std::optional<Milli> amount);
    Outcome DiscountOnReceipt(std::optional<Milli> percent, std::optional<Milli> amount,
                              std::optional<long> taxGroup);
    bool SellingNow() const;
    std::uint8_t StateBits() const;
    std::int64_t Now() const;
    std::string DateTimeText() const;
    void Print(const std::string& line) const;
    void PrintColumns(const std::string& left, const std::string& right) const;
    void PrintHeader() const;
    void PrintFooter() const;
    void PrintTotalOnce();
    std::string PaymentName(long type) const;
    void AddToDay(const Receipt& receipt);

    struct TextLine {
        std::string text;
        std::string attributes;
    };
    struct Payment {
        unsigned flags = 0;
        std::string name;
    };
    struct Operator {
        std::string name;
        std::string rights;
    };
    struct Tax {
        unsigned flags = 0;
        std::string rate;
        std::string name;
    };

    Clock clock_;
    Tape tape_;
    std::int64_t clockOffset_ = 0;  // register time minus host time, in seconds

    std::map<long, TextLine> headerLines_;
    std::vector<Article> articles_;  // in the order first programmed; index from 1
    std::vector<std::string> registratorParams_;
    std::array<std::string, 3> modePasswords_;  // stored, never shown
    std::map<long, Payment> payments_;
    std::map<long, Operator> operators_;
    std::map<long, std::string> departments_;
    std::string serialNumber_ = "SIM00000001";
    std::string fiscalNumber_;
    std::array<std::string, 2> taxId_;
    std::map<long, Tax> taxes_;
    std::vector<std::string> network_;

    std::optional<Receipt> receipt_;
    long lastReceiptNumber_ = 0;
    DayTotals day_;
    long lastZ_ = 0;
};

}  // namespace ecrsim
