// What the generated files say about the command entry points beyond their lines in
// commands/command_list.h: the data of a line whose field passes through a rule, in the
// words of each file, and the sections of docs/api.md's call table.
#pragma once

#include <string_view>

namespace ecrgen {

// A line with a rule (OneIfNotZero, Ean13Image) has no notation of its own: its data is
// told here. An empty text keeps the notation made from the template.
struct DataNote {
    std::string_view Name;
    std::string_view Header;  // the prototype's comment after "0x6D: "; may run over lines
    std::string_view Pascal;  // the comment after "$6D: "
    std::string_view Api;     // docs/api.md's "Data sent" cell
};

inline constexpr DataNote DataNotes[] = {
    {"PrintTotal", "s1;1; when i1 is not 0, else s1;0;", "s1;1; when i1 is not 0, else s1;0;",
     "`s1;1;` when `i1` \u2260 0, else `s1;0;`"},
    {"PrintEAN13Code",
     "s1;i1;<image>; where <image> is the EAN-13 symbol of s2, the first 12 digits,\n"
     " * with its check digit and light margins, 128 modules as 32 upper-case hex digits.\n"
     " * Error word ECR_ERR_BAD_EAN13, nothing sent and LastResult returned (null before the\n"
     " * first command) when s2 is null or not exactly 12 decimal digits.",
     "s1;i1;<the EAN-13 image of s2, 32 hex digits>;", "`s1;i1;`*image*`;`"},
};

// docs/api.md's call table, one section a topic, each entry point in the order given.
// A line named in no section goes into a last section, "Other entry points".
struct ApiSection {
    std::string_view Title;
    std::initializer_list<std::string_view> Names;
};

inline const ApiSection ApiSections[] = {
    {"Clock", {"SetDateTime", "GetDateTime"}},
    {"Header, footer and logo", {"SetHeaderFooter", "GetHeaderFooter", "SetUserLogo", "ProgramLogoSize"}},
    {"Articles", {"ProgrammingArticle", "AddArticul", "GetArticulIndex", "GetArticulDataByIndex"}},
    {"Register parameters, passwords and protocol",
     {"SetRegistratorParams", "GetRegistratorParams", "SetModePsw", "ChangeProt", "ReadID_DEV"}},
    {"Payments, operators and departments",
     {"SetPaymentParams", "GetPaymentParams", "SetOperatorParams", "GetOperatorParams", "ProgrammingDepartment",
      "GetDepartmentName"}},
    {"Fiscalisation and the register's numbers",
     {"Fiscalize", "SetSerialNumber", "GetSerialNumber", "SetFiscalNumber", "GetFiscalNumber", "SetTaxIdNumber",
      "GetTaxIdNumber"}},
    {"Taxes", {"SetTaxes", "GetTaxes"}},
    {"Receipts",
     {"OpenFiscalReceipt", "OpenNonFiscalReceipt", "OpenServiceReceipt", "PrintText", "PrintFiscalText",
      "SelectDepartment", "SellItem", "SaleArticle", "OperationCancel", "Total", "PrintTotal", "ServiceInputOutput",
      "CloseFiscalReceipt", "CloseNonFiscalReceipt", "CloseServiceReceipt", "PrintEAN13Code"}},
    {"Discounts",
     {"PercentDiscountArt", "AbsDiscountArt", "PercentDiscountSum", "AbsDiscountSum", "PercentDiscountTax",
      "AbsDiscountTax"}},
    {"Device information, printer, display, drawer and sound",
     {"GetDeviceInfo", "GetDiagnosticInfo", "DisplayText", "DoSound", "OpenDrawer", "DoInternalTest", "SkipLines",
      "CutReceipt", "SendImpulse"}},
    {"Reports and day totals",
     {"GetResStatInfo", "FiscalClosure", "DoZXReport", "PrintPeriodReportByDate", "PrintPeriodReportByNum",
      "PrintSellProductsReport", "ArticulsReport", "MakeCopyByNum", "DepartmentReport", "ReadParamAZReport",
      "SetParamAZReport", "DayTaxSumsInfo", "SumsByTypePaymentInfo", "GetDayCount", "SellBaseZero", "ReportModemStat"}},
    {"Banknote acceptor",
     {"CashAcceptorReset", "GetCashAcceptorStatus", "PollCashAcceptor", "EnableBillTypes", "AcceptCash", "ReturnCash",
      "GetCashAcceptorIdentification", "HoldCash", "GetBillTable", "GetBalance", "GetInfoStatus", "EnableAcceptMoney"}},
    {"Network and restart", {"ReadNetParams", "SetNetParams", "ReBootECR"}},
};

}  // namespace ecrgen
