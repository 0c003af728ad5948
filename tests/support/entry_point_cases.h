// Every command entry point with sample arguments, and the command code and data it
// must send. Each parameter gets a value of its own, so that a field out of place or a
// wrong conversion shows in the data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ecrlink/ecrlink.h"

namespace ecrtest {

// Pairs one call with the command code and data expected from it, so a test can loop over the rows
// without knowing the signature of each entry point. Rows are filled by aggregate initialization,
// so the field order here is the order of values inside the braces. Name and Data are both
// strings: exchanging their declarations would still compile and silently mix them up.
struct EntryPointCase {
    // Tells rows apart when one entry point has several: the part after the comma says what is
    // special, as in "PrintTotal, i1 5" and "PrintTotal, i1 -1". Names may hold spaces, commas and
    // quotes, so they suit failure messages, but GoogleTest would not take them as parameterized
    // test names.
    std::string Name;
    // The sample arguments sit inside the lambda and only the error pointer is left to the caller.
    // The lambdas capture nothing, so a row can be called again with the same arguments. Arguments
    // follow the C signature, which can differ from the order in Data: SaleArticle("1", 3, 12.5,
    // 2) expects "1;3;2.000;12.50;", with the last two exchanged, and DisplayText sends its text
    // last. To keep a result past the next exchange, copy the record, as ExchangeTest::Copy does.
    std::function<CmdResult*(std::int32_t* err)> Call;
    // Not a unique key, because entry points can share a code. ProgrammingArticle and AddArticul
    // both expect 0x24, SellItem and SaleArticle 0x64, and the three receipt-closing calls 0x65,
    // so a lookup by code alone can find the wrong row.
    std::int32_t Code;
    // Each field ends with ';', the last one included, so an empty first argument gives ";" and a
    // null one "(null);". Nothing is escaped: "1;2" passed as one argument gives "1;2;", the same
    // text as two fields. The strings are built from literals, so a zero byte would cut the
    // expected data short, and a hex escape such as \xEA must be followed by a character that is
    // not a hex digit, as ';' is here.
    std::string Data;
};

// Being inline with a local static, it gives all translation units the same list, built once on
// the first call even if threads race there. Some rows pin fields that the caller does not pass or
// that change on the way: SetTaxes expects an added -1 at the end, CloseNonFiscalReceipt and
// CloseServiceReceipt an added 0, and PrintTotal turns both 5 and -1 into 1 but keeps 0.
inline const std::vector<EntryPointCase>& EntryPointCases() {
    using E = std::int32_t*;
    // Integers appear in decimal or upper-case hexadecimal depending on the parameter, and padding
    // sets a least width, not a limit. In SetRegistratorParams 100 becomes 0064, 10 becomes 0A,
    // 256 becomes 100 and the final 7 becomes 07 in decimal, while -1 gives FFFFFFFF, its 32-bit
    // pattern. Doubles get two decimals, or three for the last argument of SaleArticle. The values
    // 0.125, 0.375 and 0.0625 are exact in binary, so they are true ties and pin rounding to the
    // even digit: 0.12, 0.38 and 0.062.
    static const std::vector<EntryPointCase> cases = {
        {"SetDateTime", [](E e) { return SetDateTime("1", "010224", "235959", e); }, 0x20, "1;010224;235959;"},
        {"GetDateTime", [](E e) { return GetDateTime("1", e); }, 0x21, "1;"},
        {"GetDateTime, empty s1", [](E e) { return GetDateTime("", e); }, 0x21, ";"},
        {"GetDateTime, null s1", [](E e) { return GetDateTime(nullptr, e); }, 0x21, "(null);"},
        {"GetDateTime, ';' in s1", [](E e) { return GetDateTime("1;2", e); }, 0x21, "1;2;"},
        {"SetHeaderFooter", [](E e) { return SetHeaderFooter("1", 2, "Header", 3, e); }, 0x22, "1;2;Header;3;"},
        {"GetHeaderFooter", [](E e) { return GetHeaderFooter("1", 4, e); }, 0x23, "1;4;"},
        {"ProgrammingArticle", [](E e) { return ProgrammingArticle("1", 12, "Bread", 3, -4, 42, "4820000000001", e); }, 0x24, "1;12;Bread;3;-4;2A;4820000000001;"},
        {"AddArticul", [](E e) { return AddArticul("2", 7, "Milk", 1, 0, 255, "x", e); }, 0x24, "2;7;Milk;1;0;FF;x;"},
        {"GetArticulIndex", [](E e) { return GetArticulIndex("1", 123, e); }, 0x25, "1;123;"},
        {"GetArticulDataByIndex", [](E e) { return GetArticulDataByIndex("1", -7, e); }, 0x26, "1;-7;"},
        {"SetRegistratorParams", [](E e) { return SetRegistratorParams("1", 0, -5, 100, 10, 255, 256, 7, e); }, 0x27, "1;0;-5;0064;0A;FF;100;07;"},
        {"SetRegistratorParams, wide values", [](E e) { return SetRegistratorParams("1", 1, 2, 65535, -1, 0, 16, 123, e); }, 0x27, "1;1;2;FFFF;FFFFFFFF;00;10;123;"},
        {"GetRegistratorParams", [](E e) { return GetRegistratorParams("1", e); }, 0x28, "1;"},
        {"SetUserLogo", [](E e) { return SetUserLogo("1", 5, "00FF00", e); }, 0x29, "1;5;00FF00;"},
        {"SetModePsw", [](E e) { return SetModePsw("1", "p2", "p3", "p4", e); }, 0x2B, "1;p2;p3;p4;"},
        {"SetPaymentParams", [](E e) { return SetPaymentParams("1", 3, 26, "Card", e); }, 0x2D, "1;3;1A;Card;"},
        {"GetPaymentParams", [](E e) { return GetPaymentParams("1", 3, e); }, 0x2E, "1;3;"},
        {"SetOperatorParams", [](E e) { return SetOperatorParams("1", 2, "Ivanov", "0000", e); }, 0x2F, "1;2;Ivanov;0000;"},
        {"GetOperatorParams", [](E e) { return GetOperatorParams("1", 2, e); }, 0x30, "1;2;"},
        {"ProgramLogoSize", [](E e) { return ProgramLogoSize("1", 384, 96, e); }, 0x31, "1;384;96;"},
        {"ProgrammingDepartment", [](E e) { return ProgrammingDepartment("1", 4, "Dairy", e); }, 0x32, "1;4;Dairy;"},
        {"GetDepartmentName", [](E e) { return GetDepartmentName("1", 4, e); }, 0x33, "1;4;"},
        {"Fiscalize", [](E e) { return Fiscalize("1", "s2", "s3", e); }, 0x40, "1;s2;s3;"},
        {"SetSerialNumber", [](E e) { return SetSerialNumber("1", "SN123", e); }, 0x41, "1;SN123;"},
        {"GetSerialNumber", [](E e) { return GetSerialNumber("1", e); }, 0x42, "1;"},
        {"SetFiscalNumber", [](E e) { return SetFiscalNumber("1", "FN456", e); }, 0x43, "1;FN456;"},
        {"GetFiscalNumber", [](E e) { return GetFiscalNumber("1", e); }, 0x44, "1;"},
        {"SetTaxIdNumber", [](E e) { return SetTaxIdNumber("1", "TIN", "ID", e); }, 0x45, "1;TIN;ID;"},
        {"GetTaxIdNumber", [](E e) { return GetTaxIdNumber("1", e); }, 0x46, "1;"},
        {"SetTaxes", [](E e) { return SetTaxes("1", 2, 10, "A", "B", e); }, 0x47, "1;2;0A;A;B;-1;"},
        {"GetTaxes", [](E e) { return GetTaxes("1", 1, e); }, 0x48, "1;1;"},
        {"ReadID_DEV", [](E e) { return ReadID_DEV("1", e); }, 0x4C, "1;"},
        {"ChangeProt", [](E e) { return ChangeProt("1", 2, e); }, 0x51, "1;2;"},
        {"OpenNonFiscalReceipt", [](E e) { return OpenNonFiscalReceipt("1", e); }, 0x60, "1;"},
        {"OpenServiceReceipt", [](E e) { return OpenServiceReceipt("2", e); }, 0x60, "2;"},
        {"PrintText", [](E e) { return PrintText("1", "Hello", e); }, 0x61, "1;Hello;"},
        {"PrintFiscalText, Windows-1251 bytes", [](E e) { return PrintFiscalText("1", "\xD7\xE5\xEA", e); }, 0x61, "1;\xD7\xE5\xEA;"},
        {"OpenFiscalReceipt", [](E e) { return OpenFiscalReceipt("1", 1, 2, 3, e); }, 0x63, "1;1;2;3;"},
        {"SellItem", [](E e) { return SellItem("1", 12, "2.000", "12.50", e); }, 0x64, "1;12;2.000;12.50;"},
        {"SaleArticle", [](E e) { return SaleArticle("1", 3, 12.5, 2, e); }, 0x64, "1;3;2.000;12.50;"},
        {"SaleArticle, ties", [](E e) { return SaleArticle("1", 3, 0.125, 0.0625, e); }, 0x64, "1;3;0.062;0.12;"},
        {"CloseNonFiscalReceipt", [](E e) { return CloseNonFiscalReceipt("1", e); }, 0x65, "1;0;"},
        {"CloseFiscalReceipt, i1 0", [](E e) { return CloseFiscalReceipt("1", 0, e); }, 0x65, "1;0;"},
        {"CloseFiscalReceipt", [](E e) { return CloseFiscalReceipt("1", 2, e); }, 0x65, "1;2;"},
        {"CloseServiceReceipt", [](E e) { return CloseServiceReceipt("1", e); }, 0x65, "1;0;"},
        {"Total", [](E e) { return Total("1", 2, 100, e); }, 0x67, "1;2;100.00;"},
        {"PercentDiscountArt", [](E e) { return PercentDiscountArt("1", -10.5, e); }, 0x68, "1;-10.50;"},
        {"AbsDiscountArt", [](E e) { return AbsDiscountArt("1", 3.5, e); }, 0x69, "1;3.50;"},
        {"OperationCancel", [](E e) { return OperationCancel("1", 1, e); }, 0x6B, "1;1;"},
        {"PrintTotal, i1 1", [](E e) { return PrintTotal("1", 1, e); }, 0x6D, "1;1;"},
        {"PrintTotal, i1 5", [](E e) { return PrintTotal("1", 5, e); }, 0x6D, "1;1;"},
        {"PrintTotal, i1 -1", [](E e) { return PrintTotal("1", -1, e); }, 0x6D, "1;1;"},
        {"PrintTotal, i1 0", [](E e) { return PrintTotal("1", 0, e); }, 0x6D, "1;0;"},
        {"ServiceInputOutput", [](E e) { return ServiceInputOutput("1", 0, -250.75, e); }, 0x6E, "1;0;-250.75;"},
        {"SelectDepartment", [](E e) { return SelectDepartment("1", 3, e); }, 0x70, "1;3;"},
        {"PercentDiscountSum, 0.125", [](E e) { return PercentDiscountSum("1", 0.125, e); }, 0x73, "1;0.12;"},
        {"PercentDiscountSum, 0.375", [](E e) { return PercentDiscountSum("1", 0.375, e); }, 0x73, "1;0.38;"},
        {"PercentDiscountSum, 1", [](E e) { return PercentDiscountSum("1", 1, e); }, 0x73, "1;1.00;"},
        {"AbsDiscountSum", [](E e) { return AbsDiscountSum("1", 1234.5, e); }, 0x74, "1;1234.50;"},
        {"PercentDiscountTax", [](E e) { return PercentDiscountTax("1", 7, 2, e); }, 0x75, "1;7.00;2;"},
        {"AbsDiscountTax", [](E e) { return AbsDiscountTax("1", -0.5, 3, e); }, 0x76, "1;-0.50;3;"},
        {"GetDeviceInfo", [](E e) { return GetDeviceInfo("1", e); }, 0x80, "1;"},
        {"GetDiagnosticInfo", [](E e) { return GetDiagnosticInfo("2", e); }, 0x80, "2;"},
        {"DisplayText", [](E e) { return DisplayText("1", "AB", 0, 1, e); }, 0x81, "1;0;1;AB;"},
        {"DoSound", [](E e) { return DoSound("1", 440, e); }, 0x82, "1;440;"},
        {"OpenDrawer", [](E e) { return OpenDrawer("1", e); }, 0x83, "1;"},
        {"DoInternalTest", [](E e) { return DoInternalTest("1", 2, e); }, 0x84, "1;2;"},
        {"SkipLines", [](E e) { return SkipLines("1", 3, e); }, 0x85, "1;3;"},
        {"CutReceipt", [](E e) { return CutReceipt("1", e); }, 0x86, "1;"},
        {"SendImpulse", [](E e) { return SendImpulse("1", 10, 200, e); }, 0x87, "1;0A;C8;"},
        {"GetResStatInfo", [](E e) { return GetResStatInfo("1", e); }, 0xA0, "1;"},
        {"FiscalClosure", [](E e) { return FiscalClosure("1", 0, e); }, 0xA1, "1;0;"},
        {"DoZXReport", [](E e) { return DoZXReport("1", 1, e); }, 0xA1, "1;1;"},
        {"PrintPeriodReportByDate", [](E e) { return PrintPeriodReportByDate("1", "010124", "311224", 0, e); }, 0xA2, "1;010124;311224;0;"},
        {"PrintPeriodReportByNum", [](E e) { return PrintPeriodReportByNum("1", 1, 10, 2, e); }, 0xA3, "1;1;10;2;"},
        {"PrintSellProductsReport", [](E e) { return PrintSellProductsReport("1", 1, 2, e); }, 0xA4, "1;1;2;"},
        {"ArticulsReport", [](E e) { return ArticulsReport("1", 3, 4, e); }, 0xA4, "1;3;4;"},
        {"MakeCopyByNum", [](E e) { return MakeCopyByNum("1", 5, 6, e); }, 0xA5, "1;5;6;"},
        {"DepartmentReport", [](E e) { return DepartmentReport("1", 7, 8, e); }, 0xA6, "1;7;8;"},
        {"ReadParamAZReport", [](E e) { return ReadParamAZReport("1", e); }, 0xA7, "1;"},
        {"SetParamAZReport", [](E e) { return SetParamAZReport("1", "0800", 1, e); }, 0xA8, "1;0800;1;"},
        {"CashAcceptorReset", [](E e) { return CashAcceptorReset("1", e); }, 0xB0, "1;"},
        {"GetCashAcceptorStatus", [](E e) { return GetCashAcceptorStatus("1", e); }, 0xB1, "1;"},
        {"PollCashAcceptor", [](E e) { return PollCashAcceptor("1", e); }, 0xB2, "1;"},
        {"EnableBillTypes", [](E e) { return EnableBillTypes("1", "FFFFFF", "000000", e); }, 0xB3, "1;FFFFFF;000000;"},
        {"AcceptCash", [](E e) { return AcceptCash("1", e); }, 0xB4, "1;"},
        {"ReturnCash", [](E e) { return ReturnCash("1", e); }, 0xB5, "1;"},
        {"GetCashAcceptorIdentification", [](E e) { return GetCashAcceptorIdentification("1", e); }, 0xB6, "1;"},
        {"HoldCash", [](E e) { return HoldCash("1", e); }, 0xB7, "1;"},
        {"GetBillTable", [](E e) { return GetBillTable("1", e); }, 0xB8, "1;"},
        {"GetBalance", [](E e) { return GetBalance("1", e); }, 0xBA, "1;"},
        {"GetInfoStatus", [](E e) { return GetInfoStatus("1", e); }, 0xBB, "1;"},
        {"EnableAcceptMoney", [](E e) { return EnableAcceptMoney("1", 500, 1, e); }, 0xBC, "1;500.00;1;"},
        {"DayTaxSumsInfo", [](E e) { return DayTaxSumsInfo("1", 1, 2, 3, e); }, 0xE0, "1;1;2;3;"},
        {"SumsByTypePaymentInfo", [](E e) { return SumsByTypePaymentInfo("1", 4, 5, e); }, 0xE1, "1;4;5;"},
        {"GetDayCount", [](E e) { return GetDayCount("1", 6, e); }, 0xE2, "1;6;"},
        {"SellBaseZero", [](E e) { return SellBaseZero("1", 171, e); }, 0xE6, "1;AB;"},
        {"ReportModemStat", [](E e) { return ReportModemStat("1", 2, e); }, 0xEA, "1;2;"},
        {"ReBootECR", [](E e) { return ReBootECR("1", e); }, 0xF3, "1;"},
        {"ReadNetParams", [](E e) { return ReadNetParams("1", e); }, 0xFA, "1;"},
        {"SetNetParams", [](E e) { return SetNetParams("1", 1, "192.168.0.2", "255.255.255.0", "192.168.0.1", "8.8.8.8", "s6", "s7", "s8", e); }, 0xFB, "1;1;192.168.0.2;255.255.255.0;192.168.0.1;8.8.8.8;s6;s7;s8;"},
        {"PrintEAN13Code", [](E e) { return PrintEAN13Code("1", 2, "123456789012", e); }, 0x6F, "1;2;00526F4EB10A45523A72CDB245000000;"},
    };
    // The list lives until static destruction at program exit, so callers may hold references to
    // its rows. It is const, so one test cannot alter the rows another will use.
    return cases;
}

}  // namespace ecrtest
