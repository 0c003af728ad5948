// The command entry points without a port: the code and data each hands to the exchange,
// the error word, the result pointer, and the data that does not fit or cannot be written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "commands/command_list.h"
#include "ecrlink/ecrlink.h"
#include "library/library_state.h"
#include "support/entry_point_cases.h"

namespace {

// Accepted exchanges whose port fails every operation: each ends at once with NoAnswer.
void OpenLinkWithoutPort() {
    // The reset must come first, since a link that has only been reset refuses exchanges.
    ecr::ResetLibraryState();
    ecr::Link.Idle = 1;
    ecr::Link.Port = ecr::InvalidPort;
}

bool RecordIsAllZero() {
    // Compares the record byte by byte with a zeroed one, so a change in any field counts.
    const CmdResult zero = {};
    return std::memcmp(&ecr::Link.CmdResult, &zero, sizeof zero) == 0;
}

// The link and command states are global, so each test starts from a reset link and leaves a reset
// one behind. Tests that loop over cases or need an unopened link repeat the setup themselves.
class EntryPoints : public ::testing::Test {
protected:
    void SetUp() override { OpenLinkWithoutPort(); }
    void TearDown() override { ecr::ResetLibraryState(); }
};

TEST_F(EntryPoints, EachSendsItsCodeAndData) {
    for (const ecrtest::EntryPointCase& c : ecrtest::EntryPointCases()) {
        SCOPED_TRACE(c.Name);
        // Opened anew for each case, so that Seq counts from zero and nothing left by the previous
        // case can satisfy a check.
        OpenLinkWithoutPort();
        std::int32_t err = 12345;
        CmdResult* result = c.Call(&err);
        // ECR_OK says that the data was written and fitted; that the port failed appears only in
        // the record's Status.
        EXPECT_EQ(err, ECR_OK);
        EXPECT_EQ(result, &ecr::Link.CmdResult);
        EXPECT_EQ(ecr::Commands.LastResult, result);
        EXPECT_EQ(ecr::Link.LastCmd, c.Code);
        EXPECT_EQ(ecr::Link.LastData, c.Data);
        EXPECT_EQ(ecr::Link.Seq, 1);
        EXPECT_EQ(std::int32_t{result->Command}, c.Code);
        EXPECT_EQ(std::uint32_t{result->Status}, ECR_NO_ANSWER);
    }
}

// A case's name is its entry point's, alone or followed by ", what it shows".
TEST_F(EntryPoints, EveryLineOfTheCommandListHasACaseWithItsCode) {
    // Goes by the command list and not by the cases, so an entry added to the list without a case
    // fails here.
    for (const ecr::CommandEntry& entry : ecr::CommandEntries) {
        SCOPED_TRACE(std::string(entry.Name));
        bool found = false;
        for (const ecrtest::EntryPointCase& c : ecrtest::EntryPointCases()) {
            // Without a comma find returns npos, and substr then keeps the whole name.
            const std::string_view name = std::string_view(c.Name).substr(0, c.Name.find(','));
            if (name != entry.Name) continue;
            // The loop does not stop at the first match, so the code of each case of this entry is
            // checked.
            found = true;
            EXPECT_EQ(c.Code, entry.Code) << c.Name;
        }
        EXPECT_TRUE(found) << "no case in tests/support/entry_point_cases.h";
    }
}

TEST_F(EntryPoints, NullErrorWordIsSkipped) {
    for (const ecrtest::EntryPointCase& c : ecrtest::EntryPointCases()) {
        SCOPED_TRACE(c.Name);
        OpenLinkWithoutPort();
        EXPECT_EQ(c.Call(nullptr), &ecr::Link.CmdResult);
        EXPECT_EQ(ecr::Link.LastCmd, c.Code);
        EXPECT_EQ(ecr::Link.LastData, c.Data);
    }
}

TEST_F(EntryPoints, BeforeInitFPportTheSendIsRefusedYetTheRecordIsReturned) {
    for (const ecrtest::EntryPointCase& c : ecrtest::EntryPointCases()) {
        SCOPED_TRACE(c.Name);
        // Only a reset, without setting Idle, so the link refuses the exchange. The call still
        // returns the record and stores it in LastResult, but code, data, sequence number and
        // record stay at their reset values.
        ecr::ResetLibraryState();
        std::int32_t err = 12345;
        CmdResult* result = c.Call(&err);
        EXPECT_EQ(err, ECR_OK);
        EXPECT_EQ(result, &ecr::Link.CmdResult);
        EXPECT_EQ(ecr::Commands.LastResult, result);
        EXPECT_EQ(ecr::Link.LastCmd, 0);
        EXPECT_STREQ(ecr::Link.LastData, "");
        EXPECT_EQ(ecr::Link.Seq, 0);
        EXPECT_TRUE(RecordIsAllZero());
    }
}

TEST_F(EntryPoints, ArgumentsAreReadBeforeTheExchangeOverwritesThem) {
    GetDateTime("abc", nullptr);
    ASSERT_STREQ(ecr::Link.CmdResult.Request, "abc;");
    // Passes the link's own buffers, both holding "abc;", as arguments. The fields must be written
    // out before the exchange touches those buffers; each then gets its own ';', which gives
    // "abc;;abc;;".
    PrintText(ecr::Link.CmdResult.Request, ecr::Link.LastData, nullptr);
    EXPECT_STREQ(ecr::Link.LastData, "abc;;abc;;");
}

// ---- data that does not fit, amounts that cannot be written ---------------------------

struct OverlongCase {
    const char* name;
    // A std::function, because one of the cases captures its amount.
    std::function<CmdResult*(std::int32_t*)> call;
    std::int32_t code;
    std::string data;  // what the exchange records: at most 299 characters
    // What the call must store in the error word; only data of at most 219 bytes gives ECR_OK.
    std::int32_t err;
};

// With the closing ';' this makes 219 bytes, the most that fits one frame; Text219 makes 220.
const std::string Text218(218, 'a');
const std::string Text219(219, 'b');
const std::string Text400(400, 'c');
// Short by itself, but eight of these and a "1", each with its ';', come to 330 bytes, so the
// total is what counts.
const std::string Text40(40, 'd');
// The exact value of the largest double, 2^1024 - 2^971.
const std::string LargestDouble = std::string("1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586327668781")
                                  + "7154045895351438246423432132688946418276846754670353751698604991057655128207624549009038932894407586"
                                  + "8508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368";

TEST_F(EntryPoints, DataOverOneFrameIsRecordedButNotSent) {
    // Its 309 digits after "1;2;" pass the 299-character limit before the decimal point, so the
    // expected text needs no decimals.
    const double largest = std::numeric_limits<double>::max();
    const OverlongCase cases[] = {
        {"219 bytes: fits", [](std::int32_t* e) { return GetDateTime(Text218.c_str(), e); }, 0x21, Text218 + ";", ECR_OK},
        {"220 bytes", [](std::int32_t* e) { return GetDateTime(Text219.c_str(), e); }, 0x21, Text219 + ";", ECR_ERR_DATA_TOO_LONG},
        {"over CmdBuffer", [](std::int32_t* e) { return GetDateTime(Text400.c_str(), e); }, 0x21, Text400.substr(0, 299), ECR_ERR_DATA_TOO_LONG},
        {"many fields", [](std::int32_t* e) {
             const char* d = Text40.c_str();
             return SetNetParams(d, 1, d, d, d, d, d, d, d, e);
         },
         0xFB, (Text40 + ";1;" + Text40 + ";" + Text40 + ";" + Text40 + ";" + Text40 + ";" + Text40 + ";" + Text40 + ";" + Text40 + ";").substr(0, 299),
         ECR_ERR_DATA_TOO_LONG},
        {"largest amount", [largest](std::int32_t* e) { return Total("1", 2, largest, e); }, 0x67,
         ("1;2;" + LargestDouble).substr(0, 299), ECR_ERR_DATA_TOO_LONG},
    };
    for (const OverlongCase& c : cases) {
        SCOPED_TRACE(c.name);
        OpenLinkWithoutPort();
        std::int32_t err = 12345;
        CmdResult* result = c.call(&err);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(result, &ecr::Link.CmdResult);
        EXPECT_EQ(ecr::Commands.LastResult, result);
        EXPECT_EQ(ecr::Link.LastCmd, c.code);
        EXPECT_EQ(ecr::Link.LastData, c.data);
        // The sequence number advances even when the data was too long to be sent.
        EXPECT_EQ(ecr::Link.Seq, 1);
        EXPECT_EQ(std::uint32_t{result->Status}, ECR_NO_ANSWER);
        EXPECT_EQ(c.call(nullptr), result);
    }
}

TEST_F(EntryPoints, AmountThatIsNotFiniteSendsNothing) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The amounts are placed in different arguments and with both signs; SaleArticle is called
    // twice because it takes two of them.
    const std::function<CmdResult*(std::int32_t*)> calls[] = {
        [=](std::int32_t* e) { return Total("1", 2, inf, e); },
        [=](std::int32_t* e) { return PercentDiscountSum("1", -inf, e); },
        [=](std::int32_t* e) { return AbsDiscountArt("1", nan, e); },
        [=](std::int32_t* e) { return SaleArticle("1", 3, 12.5, nan, e); },
        [=](std::int32_t* e) { return SaleArticle("1", 3, nan, 2, e); },
        [=](std::int32_t* e) { return ServiceInputOutput("1", 0, -nan, e); },
        [=](std::int32_t* e) { return EnableAcceptMoney("1", inf, 1, e); },
        [=](std::int32_t* e) { return PercentDiscountTax("1", nan, 2, e); },
    };
    // The refusal must not depend on the link: an amount that is not finite gives
    // ECR_ERR_NOT_FINITE before InitFPport too, where other commands report ECR_OK.
    for (bool portOpened : {true, false}) {
        for (std::size_t i = 0; i < std::size(calls); ++i) {
            SCOPED_TRACE(std::string(portOpened ? "port opened, call " : "before InitFPport, call ") + std::to_string(i));
            OpenLinkWithoutPort();
            GetDateTime("previous", nullptr);  // the record and the link keep this exchange
            // Set after the exchange above, which a link that is not open would have refused.
            ecr::Link.Idle = portOpened ? 1 : 0;
            // Cleared so that the check below proves the refused call sets it again. This differs
            // from a refused EAN-13 code, which leaves LastResult as it was.
            ecr::Commands.LastResult = nullptr;
            const ecr::LinkState before = ecr::Link;

            std::int32_t err = 12345;
            CmdResult* result = calls[i](&err);
            EXPECT_EQ(err, ECR_ERR_NOT_FINITE);
            EXPECT_EQ(result, &ecr::Link.CmdResult);
            EXPECT_EQ(ecr::Commands.LastResult, result);
            EXPECT_EQ(ecr::Link.Seq, before.Seq);
            // Still the code of the GetDateTime call made above.
            EXPECT_EQ(ecr::Link.LastCmd, 0x21);
            EXPECT_STREQ(ecr::Link.LastData, "previous;");
            EXPECT_EQ(0, std::memcmp(&ecr::Link.CmdResult, &before.CmdResult, sizeof before.CmdResult));
            EXPECT_EQ(calls[i](nullptr), result);
        }
    }
}

// ---- the setting calls ----------------------------------------------------------------

TEST_F(EntryPoints, SetDecimalsKeepsTheLastAcceptedValue) {
    // The steps build on each other: after 3 is accepted, -1 and 4 must both return -1 and leave 3
    // in force. The accepted range is 0 to 3, and success returns 0.
    const struct {
        std::int32_t value;
        std::int32_t result;
        std::int32_t decimals;
    } steps[] = {
        {3, 0, 3}, {-1, -1, 3}, {4, -1, 3}, {0, 0, 0}, {INT32_MIN, -1, 0}, {INT32_MAX, -1, 0}, {2, 0, 2}, {1, 0, 1},
    };
    ecr::ResetLibraryState();
    // The value in force after a reset, before any call has set one.
    EXPECT_EQ(ecr::Commands.Decimals, 2);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.value);
        EXPECT_EQ(SetDecimals(step.value), step.result);
        EXPECT_EQ(ecr::Commands.Decimals, step.decimals);
    }
}

TEST_F(EntryPoints, SetMessageNumReturnsItsValue) {
    ecr::ResetLibraryState();
    EXPECT_EQ(ecr::Commands.MessageNum, 4249);
    // Unlike SetDecimals there is no range check. The return value is the number just set and not
    // a status, so -7 does not mean failure.
    for (std::int32_t value : {-7, 0, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(SetMessageNum(value), value);
        EXPECT_EQ(ecr::Commands.MessageNum, value);
    }
}

TEST_F(EntryPoints, SettingCallsSendNothing) {
    ecr::ResetLibraryState();
    // Lets the link accept exchanges, so that a command sent by mistake would leave traces; a
    // closed link would hide it.
    ecr::Link.Idle = 1;
    SetMessageNum(5);
    SetDecimals(1);
    // Out of range, to show that a rejected setting sends nothing either.
    SetDecimals(9);
    EXPECT_EQ(ecr::Link.Seq, 0);
    EXPECT_EQ(ecr::Link.LastCmd, 0);
    EXPECT_EQ(ecr::Commands.LastResult, nullptr);
    EXPECT_STREQ(ecr::Commands.CmdBuffer, "");
    EXPECT_TRUE(RecordIsAllZero());
}

TEST_F(EntryPoints, AmountsKeepTheirTemplatesDecimalsWhateverSetDecimalsTook) {
    for (std::int32_t decimals : {0, 1, 2, 3}) {
        SCOPED_TRACE(decimals);
        OpenLinkWithoutPort();
        ASSERT_EQ(SetDecimals(decimals), 0);
        PercentDiscountSum("1", 0.125, nullptr);
        // 0.125 is exact in binary and lies halfway between two results; it is written as 0.12 for
        // each of the four settings.
        EXPECT_STREQ(ecr::Link.LastData, "1;0.12;");
        SaleArticle("1", 3, 12.5, 2, nullptr);
        // The fourth argument is written before the third, with three decimals, and the third
        // follows with two: 12.5 and 2 become "2.000;12.50;".
        EXPECT_STREQ(ecr::Link.LastData, "1;3;2.000;12.50;");
    }
}

}  // namespace
