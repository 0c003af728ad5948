// The register model without a line: requests in, answers and tape lines out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/frames.h"
#include "tools/ecrsim/amount.h"
#include "tools/ecrsim/barcode.h"
#include "tools/ecrsim/register_model.h"
#include "tools/common/masking.h"
#include "tools/ecrsim/trace.h"

namespace ecrsim {
namespace {

// Seconds since 1970, 45000 of them (12 h 30 min) past midnight UTC; the model prints the same
// time, with no shift for a time zone.
constexpr std::int64_t March15At1230 = 1710505800;  // 15.03.24 12:30:00

// Builds a request directly from its data, with no frame to encode or parse. The prefix is the
// text before the first ';', so "1;7;Coffee;" gives "1"; data without a ';' is its own prefix in
// whole.
Request MakeRequest(std::uint8_t cmd, const std::string& data) {
    Request r;
    r.seq = 0x21;
    r.cmd = cmd;
    r.data = data;
    r.fields = SplitFields(data);
    r.prefix = data.substr(0, data.find(';'));
    return r;
}

class Register : public ::testing::Test {
protected:
    Reply Send(std::uint8_t cmd, const std::string& data) { return model.Respond(MakeRequest(cmd, data)); }

    // The data, checking that the command went through.
    std::string Ok(std::uint8_t cmd, const std::string& data) {
        // Checks with EXPECT, since an ASSERT cannot be used in a function that returns a value. A
        // failed command is therefore reported, and the test goes on with the reply's data.
        const Reply reply = Send(cmd, data);
        EXPECT_EQ(reply.status[0], status::Base) << "code " << int{cmd} << " data " << data;
        return reply.data;
    }

    std::string Tape() const {
        std::string all;
        for (const std::string& line : tape) all += line + "\n";
        return all;
    }

    // The model reads this through its clock function, so a test moves time by changing it. Both
    // now and tape are declared before the model, whose functions reach them through this fixture,
    // and so they outlive it.
    std::int64_t now = March15At1230;
    std::vector<std::string> tape;
    RegisterModel model{[this] { return now; }, [this](const std::string& line) { tape.push_back(line); }};
};

TEST_F(Register, AReceiptWithTwoSalesADiscountAndChange) {
    Ok(0x22, "1;1;SHOP;0;");
    Ok(0x22, "1;9;THANK YOU;0;");
    Ok(0x24, "1;7;Coffee;1;1;00;2.50;");
    EXPECT_EQ(Ok(0x63, "1;1;0;0;"), "1;");
    // A sale answers with its own amount and the running sum: 2 x 2.50 = 5.00, then 0.5 x 12.50 =
    // 6.25 on top makes 11.25.
    EXPECT_EQ(Ok(0x64, "1;7;2.000;2.50;"), "5.00;5.00;");
    EXPECT_EQ(Ok(0x64, "1;9;0.5;12.5;"), "6.25;11.25;");  // the SellItem form, an article not programmed
    EXPECT_EQ(Ok(0x68, "1;10.00;"), "0.63;10.62;");       // 10% of 6.25 is 0.625: half a cent up
    EXPECT_EQ(Ok(0x6D, "1;1;"), "10.62;");
    // A payment answers with what is still due and the change: 10.62 - 5.00 leaves 5.62, and the
    // 10.00 that follows covers it with 4.38 over.
    EXPECT_EQ(Ok(0x67, "1;0;5.00;"), "5.62;0.00;");
    EXPECT_EQ(Ok(0x67, "1;1;10.00;"), "0.00;4.38;");
    EXPECT_EQ(Ok(0x65, "1;0;"), "1;");
    EXPECT_FALSE(model.OpenReceipt());

    EXPECT_EQ(Tape(),
              "SHOP\n"
              "RECEIPT 1      15.03.24 12:30:00\n"
              "OPERATOR 1\n"
              "Coffee\n"
              "  2.000 x 2.50             =5.00\n"
              "ARTICLE 9\n"
              "  0.500 x 12.50            =6.25\n"
              "  DISCOUNT 10.00%          -0.63\n"
              "SUBTOTAL                   10.62\n"
              "TOTAL                      10.62\n"
              "CASH                        5.00\n"
              "CARD                       10.00\n"
              "CHANGE                      4.38\n"
              "THANK YOU\n"
              "--------------------------------\n");

    const DayTotals& day = model.Day();
    EXPECT_EQ(day.receipts, 1);
    // Totals are kept in thousandths: 11250 is 11.25, before the discount of 0.63.
    EXPECT_EQ(day.sales, 11250);
    EXPECT_EQ(day.discounts, 630);
    EXPECT_EQ(day.byPayment.at(0), 5000);
    // 10.00 less 4.38 change is 5.62. Both payments together, 5000 + 5620, equal sales less
    // discounts, 11250 - 630 = 10620.
    EXPECT_EQ(day.byPayment.at(1), 5620);  // the change went back out as card money
}

// One tea at 3.00 and two cakes at 4.00 make 11.00, and each step works on the sum left by the one
// before: +0.50 gives 11.50, -1.50 gives 10.00, -1.00 gives 9.00, 5% of 9.00 takes 0.45 to reach
// 8.55, and -0.55 ends at 8.00. Changing the order would change the percentage's amount.
TEST_F(Register, DiscountsOnTheSubtotalAndATaxGroupAndMarkups) {
    Ok(0x24, "1;1;Tea;1;2;00;3.00;");
    Ok(0x24, "1;2;Cake;1;3;00;4.00;");
    Ok(0x63, "1;1;0;0;");
    Ok(0x64, "1;1;1;;");  // no price: the programmed one
    Ok(0x64, "1;2;2;;");
    EXPECT_EQ(Ok(0x69, "1;-0.50;"), "-0.50;11.50;");  // a markup on the last item
    EXPECT_EQ(Ok(0x75, "1;50.00;2;"), "1.50;10.00;");  // half of tax group 2 (the tea)
    EXPECT_EQ(Ok(0x74, "1;1.00;"), "1.00;9.00;");
    EXPECT_EQ(Ok(0x73, "1;5.00;"), "0.45;8.55;");
    EXPECT_EQ(Ok(0x76, "1;0.55;3;"), "0.55;8.00;");
    EXPECT_EQ(Ok(0x67, "1;0;0;"), "0.00;0.00;");  // 0 pays what is due
    Ok(0x65, "1;0;");
    const std::string tape = Tape();
    EXPECT_NE(tape.find("  MARKUP                   +0.50\n"), std::string::npos) << tape;
    EXPECT_NE(tape.find("DISCOUNT ON TAX 2 50.00%   -1.50\n"), std::string::npos) << tape;
    EXPECT_NE(tape.find("DISCOUNT ON SUBTOTAL 5.00% -0.45\n"), std::string::npos) << tape;
    EXPECT_NE(tape.find("TOTAL                       8.00\n"), std::string::npos) << tape;
    // The day's net takes in the markup as well as the discounts: 11.00 + 0.50 - 3.50 = 8.00.
    EXPECT_EQ(model.Day().Net(), 8000);
}

TEST_F(Register, CommandsRefusedWithTheirStatusBit) {
    struct Case {
        const char* name;
        // Commands that bring the model into the state the case needs; their own replies are not
        // checked here.
        std::vector<std::pair<std::uint8_t, std::string>> before;
        std::uint8_t cmd;
        std::string data;
        std::uint8_t bits;
    };
    const std::vector<std::pair<std::uint8_t, std::string>> open = {{0x63, "1;1;0;0;"}};
    // The one item costs 2.00, which makes the discount of 2.01 below a single cent too much.
    const std::vector<std::pair<std::uint8_t, std::string>> sold = {{0x63, "1;1;0;0;"}, {0x64, "1;1;1;2.00;"}};
    const Case cases[] = {
        {"a code without a model", {}, 0x80, "1;", status::NotModelled},
        {"another one", {}, 0x99, "1;2;", status::NotModelled},
        {"a field too many", {}, 0x21, "1;x;", status::BadArguments},
        {"a field too few", {}, 0x20, "1;15.03.24;", status::BadArguments},
        {"no such date", {}, 0x20, "1;30.02.24;10:00:00;", status::BadArguments},
        {"a sale with no receipt", {}, 0x64, "1;1;1;2.00;", status::WrongState},
        {"a payment with no receipt", {}, 0x67, "1;0;1.00;", status::WrongState},
        {"a close with no receipt", {}, 0x65, "1;0;", status::WrongState},
        {"a second receipt", open, 0x63, "1;1;0;0;", status::WrongState},
        {"a quantity that is no number", open, 0x64, "1;1;abc;2.00;", status::BadArguments},
        {"a quantity of 0", open, 0x64, "1;1;0;2.00;", status::BadArguments},
        {"four decimals", open, 0x64, "1;1;1.0005;2.00;", status::BadArguments},
        {"no price for an unknown article", open, 0x64, "1;1;1;;", status::NotFound},
        {"a discount before any sale", open, 0x68, "1;5.00;", status::WrongState},
        {"a discount over 100%", sold, 0x68, "1;150.00;", status::BadArguments},
        {"a discount over the item", sold, 0x69, "1;2.01;", status::BadArguments},
        {"a discount on a tax group not sold", sold, 0x75, "1;5.00;4;", status::NotFound},
        {"a close before payment", sold, 0x65, "1;0;", status::WrongState},
        {"a report in a receipt", sold, 0xA1, "1;1;", status::WrongState},
        {"a report of no kind", {}, 0xA1, "1;2;", status::BadArguments},
        {"an article never programmed", {}, 0x25, "1;5;", status::NotFound},
        {"an index past the articles", {}, 0x26, "1;1;", status::NotFound},
        {"a header line out of range", {}, 0x22, "1;17;X;0;", status::BadArguments},
        {"a barcode that is not hex", {}, 0x6F, "1;2;XYZ;", status::BadArguments},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own model, so no receipt or article carries over from the one
        // before. The null tape function means that nothing is collected from printing.
        RegisterModel fresh{[] { return March15At1230; }, nullptr};
        for (const auto& [cmd, data] : c.before) fresh.Respond(MakeRequest(cmd, data));
        const Reply reply = fresh.Respond(MakeRequest(c.cmd, c.data));
        // Compares the whole byte: the expected bit must be set and no other error bit beside it.
        EXPECT_EQ(reply.status[0], status::Base | c.bits);
        EXPECT_EQ(reply.data, "");
        // Starts at 2 because byte 1 tells the receipt's state and rightly differs in the cases
        // that have one open.
        for (std::size_t i = 2; i < reply.status.size(); ++i) EXPECT_EQ(reply.status[i], status::Base);
    }
}

// Follows byte 1 through a receipt's life. The paid bit joins the open bit once the 2.00 is
// covered, closing drops both and sets the day-open bit, and that bit then stays while a
// non-fiscal receipt is open.
TEST_F(Register, StatusByteOneFollowsTheReceipt) {
    EXPECT_EQ(Send(0x21, "1;").status[1], status::Base);
    EXPECT_EQ(Send(0x63, "1;1;0;0;").status[1], status::Base | status::FiscalOpen);
    Send(0x64, "1;1;1;2.00;");
    EXPECT_EQ(Send(0x67, "1;0;2.00;").status[1], status::Base | status::FiscalOpen | status::Paid);
    EXPECT_EQ(Send(0x65, "1;0;").status[1], status::Base | status::DayOpen);
    EXPECT_EQ(Send(0x60, "1;").status[1], status::Base | status::DayOpen | status::NonFiscalOpen);
}

TEST_F(Register, SettingsReadBack) {
    struct Case {
        std::uint8_t set;
        std::string setData;
        std::uint8_t get;
        std::string getData;
        std::string answer;
    };
    // Most answers repeat what was set, without the leading "1;". Three points differ: 0x25
    // confirms article 7 with a bare "1;", 0x26 finds it by its position in the list, 1, and not
    // by its number, and the last field given to 0x47 is not sent back.
    const Case cases[] = {
        {0x22, "1;3;Hello;1;", 0x23, "1;3;", "Hello;1;"},
        {0x24, "1;7;Coffee;2;3;0A;2.50;", 0x25, "1;7;", "1;"},
        {0x24, "1;7;Coffee;2;3;0A;2.50;", 0x26, "1;1;", "7;Coffee;2;3;0A;2.50;"},
        {0x27, "1;0;-5;0064;0A;FF;100;07;", 0x28, "1;", "0;-5;0064;0A;FF;100;07;"},
        {0x2D, "1;2;01;Voucher;", 0x2E, "1;2;", "01;Voucher;"},
        {0x2F, "1;3;Ivan;5;", 0x30, "1;3;", "Ivan;5;"},
        {0x32, "1;4;\xD5\xEB\xE5\xE1;", 0x33, "1;4;", "\xD5\xEB\xE5\xE1;"},  // bytes kept as sent
        {0x41, "1;AB123;", 0x42, "1;", "AB123;"},
        {0x43, "1;FN0042;", 0x44, "1;", "FN0042;"},
        {0x45, "1;1234567890;1;", 0x46, "1;", "1234567890;1;"},
        {0x47, "1;2;0A;20.00;VAT;-1;", 0x48, "1;2;", "0A;20.00;VAT;"},
        {0xFB, "1;1;10.0.0.2;255.0.0.0;10.0.0.1;8.8.8.8;a;b;c;", 0xFA, "1;",
         "1;10.0.0.2;255.0.0.0;10.0.0.1;8.8.8.8;a;b;c;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setData);
        // A fresh model makes article 7 the first in the list, which the lookup by index 1 relies
        // on.
        RegisterModel fresh{[] { return March15At1230; }, nullptr};
        const Reply set = fresh.Respond(MakeRequest(c.set, c.setData));
        EXPECT_EQ(set.status[0], status::Base);
        const Reply got = fresh.Respond(MakeRequest(c.get, c.getData));
        EXPECT_EQ(got.status[0], status::Base);
        EXPECT_EQ(got.data, c.answer);
    }
}

TEST_F(Register, DefaultsBeforeAnySetting) {
    EXPECT_EQ(Ok(0x2E, "1;0;"), "00;CASH;");
    EXPECT_EQ(Ok(0x28, "1;"), "0;0;0000;00;00;00;00;");
    EXPECT_EQ(Ok(0x42, "1;"), "SIM00000001;");
    EXPECT_EQ(Ok(0xFA, "1;"), "0;;;;;;;;");
    // A header line never set is refused as not found, unlike the other settings here, which
    // answer with a default.
    EXPECT_EQ(Send(0x23, "1;2;").status[0], status::Base | status::NotFound);
}

TEST_F(Register, TheClockKeepsItsOffsetToTheHostClock) {
    EXPECT_EQ(Ok(0x21, "1;"), "15.03.24;12:30:00;");
    // Setting the clock leaves the host's alone and keeps the difference: five seconds after
    // 23:59:58 is 00:00:03 on the first day of the next year. The year is taken with four digits
    // and shown with two.
    Ok(0x20, "1;31.12.2025;23:59:58;");
    now += 5;
    EXPECT_EQ(Ok(0x21, "1;"), "01.01.26;00:00:03;");
    // 2028 is a leap year, so the date is accepted; a time without seconds starts at :00.
    Ok(0x20, "1;29.02.28;08:15;");
    EXPECT_EQ(Ok(0x21, "1;"), "29.02.28;08:15:00;");
}

TEST_F(Register, ModePasswordsAreStoredButNeverShown) {
    const std::string data = "1;QQQ;WWW;ZZZ;";
    EXPECT_EQ(Ok(ecrtools::SetModePswCode, data), "");
    EXPECT_TRUE(tape.empty());

    const Request request = MakeRequest(ecrtools::SetModePswCode, data);
    EXPECT_EQ(ShownData(request), "1;***;***;***;");
    const auto lines = RequestLines(BuildRequestFrame(0x21, ecrtools::SetModePswCode, data), 4);
    // ASSERT, because the lines are indexed next.
    ASSERT_EQ(lines.size(), 2u);
    // The last bytes shown, 31 3B, are the prefix "1;"; hiding starts right after it. The checksum
    // is derived from the hidden bytes and would tell something about them.
    EXPECT_EQ(lines[0], "host> #4 01 32 21 2B 31 3B ***");  // not even the checksum
    EXPECT_EQ(lines[1], "       = SEQ 0x21 CMD 0x2B data \"1;***;***;***;\"");
    // Other commands show everything.
    EXPECT_EQ(ShownData(MakeRequest(0x2F, "1;3;QQQ;5;")), "1;3;QQQ;5;");
}

TEST_F(Register, ReportsPrintTheDayAndZClosesIt) {
    // The day to be reported: one receipt of 3 x 1.10 = 3.30 paid with 5.00, then one opened and
    // cancelled, then the drawer opened. The 1.70 change leaves 3.30 in cash.
    Ok(0x63, "1;1;0;0;");
    Ok(0x64, "1;1;3;1.10;");
    Ok(0x67, "1;0;5.00;");
    Ok(0x65, "1;0;");
    Ok(0x63, "1;1;0;0;");
    Ok(0x6B, "1;0;");
    Ok(0x83, "1;");
    // Drops the receipts' lines, so the tape holds only the two reports.
    tape.clear();
    // Both kinds answer with the number of the day they report on. Only Z resets the totals and
    // moves on to the next day.
    EXPECT_EQ(Ok(0xA1, "1;1;"), "1;");  // X: the day goes on
    EXPECT_EQ(model.Day().receipts, 1);
    EXPECT_EQ(Ok(0xA1, "1;0;"), "1;");  // Z: day 1 closed
    EXPECT_EQ(model.Day().receipts, 0);
    EXPECT_EQ(model.LastZ(), 1);
    // The X report stands first on the tape, so the text is cut from the Z heading on. Without
    // that heading substr would throw and the test would fail.
    const std::string zReport(Tape().substr(Tape().find("Z REPORT")));
    EXPECT_EQ(zReport,
              "Z REPORT\n"
              "DAY 1          15.03.24 12:30:00\n"
              "RECEIPTS                       1\n"
              "CANCELLED                      1\n"
              "SALES                       3.30\n"
              "DISCOUNTS                   0.00\n"
              "TOTAL                       3.30\n"
              "CASH                        3.30\n"
              "DRAWER OPENED                  1\n"
              "--------------------------------\n");
    tape.clear();
    // The new day has number 2 and starts from zero.
    EXPECT_EQ(Ok(0xA1, "1;1;"), "2;");
    EXPECT_NE(Tape().find("RECEIPTS                       0\n"), std::string::npos);
}

TEST_F(Register, TextsAndBarcodesOnTheTape) {
    Ok(0x60, "1;");
    Ok(0x61, "1;Hello; world;");  // the ';' inside the text is printed
    Ok(0x6F, "1;2;00526F4EB10A45523A72CDB245000000;");
    Ok(0x6F, "1;2;00526F4EB10A45523A72CDB245000001;");  // a module in the margin: no symbol
    // The same command that closes a fiscal receipt ends the non-fiscal one too.
    Ok(0x65, "1;0;");
    EXPECT_EQ(Tape(),
              "NON-FISCAL RECEIPT\n"
              "Hello; world\n"
              "[EAN-13 1234567890128]\n"
              "[barcode 00526F4EB10A45523A72CDB245000001]\n"
              "--------------------------------\n");
}

TEST(Ean13Image, DigitsComeBackFromTheImagesTheLibrarySends) {
    struct Case { const char* image; const char* digits; };
    // An image is 32 hex digits, 128 modules of one bit each: 9 blank, the 95 of the symbol, then
    // 24 blank. In the first, 00 52 holds the nine zeros and then the opening guard 101. The last
    // case shows that lower-case hex is read alike.
    const Case cases[] = {
        {"00526F4EB10A45523A72CDB245000000", "1234567890128"},
        {"0051A3468D1A355CB972E5CB95000000", "0000000000000"},
        {"005165CB8B2E2D5D3A74E9D2E5000000", "9999999999994"},
        {"0051A9D7BD12CD50A142E90B35000000", "4006381333931"},
        {"005169D9937A7559B642B93A25000000", "5901234123457"},
        {"00526f4eb10a45523a72cdb245000000", "1234567890128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        // A failed decode turns into "none", which shows up as a plain mismatch without touching
        // an empty optional.
        EXPECT_EQ(DecodeEan13Image(c.image).value_or("none"), c.digits);
    }
    // Neither image may be guessed at: the first is a digit short, and the second has one module
    // flipped, 2 having become 3, so its pattern matches no digit.
    EXPECT_FALSE(DecodeEan13Image("00526F4EB10A45523A72CDB24500000"));   // 31 digits
    EXPECT_FALSE(DecodeEan13Image("00526F4EB10A45523A72CDB345000000"));  // a right-half digit broken
}

TEST(Amounts, ParsedAsThousandths) {
    struct Case { const char* text; std::optional<Milli> value; };
    // At most three decimals and twelve digits before the point are taken, with digits needed on
    // both sides of a point. Only a minus may lead: 12.5 gives 12500, while "+1", " 1" and "1,5"
    // give no value.
    const Case cases[] = {
        {"12.50", 12500}, {"12.5", 12500}, {"3", 3000}, {"0.125", 125}, {"-1.5", -1500},
        {"999999999999.999", 999999999999999}, {"", std::nullopt}, {".5", std::nullopt},
        {"1.", std::nullopt}, {"1.2345", std::nullopt}, {"+1", std::nullopt}, {"1,5", std::nullopt},
        {" 1", std::nullopt}, {"-", std::nullopt}, {"1000000000000", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseMilli(c.text), c.value);
    }
}

TEST(Amounts, ProductsRoundToTheCentHalvesAwayFromZero) {
    // Multiplies the first two, divides by the third and rounds to a multiple of 10 thousandths:
    // 333 x 1000 / 1000 = 333 becomes 330.
    EXPECT_EQ(MulDivToCents(333, 1000, 1000), 330);     // 0.333 x 1.00
    EXPECT_EQ(MulDivToCents(2500, 2500, 1000), 6250);   // 2.5 x 2.50
    // Percentages are in thousandths too, so 10% is 10000 and the divisor for a whole is 100000:
    // 6250 x 10000 / 100000 = 625, a half, goes up to 630. The negative amount mirrors it.
    EXPECT_EQ(MulDivToCents(6250, 10000, 100000), 630);  // 10% of 6.25
    EXPECT_EQ(MulDivToCents(-6250, 10000, 100000), -630);
    // The result, about 10 to the 27th, does not fit 64 bits, so there is no value instead of a
    // wrapped one.
    EXPECT_EQ(MulDivToCents(999999999999999, 999999999999999, 1000), std::nullopt);
    EXPECT_EQ(FormatMilli(12500, 2), "12.50");
    // Formatting rounds in the same way: -0.005 is a half and goes away from zero to -0.01, while
    // 0.004 falls to 0.00.
    EXPECT_EQ(FormatMilli(-5, 2), "-0.01");
    EXPECT_EQ(FormatMilli(4, 2), "0.00");
    EXPECT_EQ(FormatMilli(500, 3), "0.500");
    EXPECT_EQ(FormatMilli(-1234567, 2), "-1234.57");
}

}  // namespace
}  // namespace ecrsim
