// The exported command entry points, one line each: command code, data template, and the
// arguments in the order their fields travel.
#include "commands/entry_points.h"

#include "link/link_state.h"

namespace ecr {

void SetErrorWord(std::int32_t* err, std::int32_t value) {
    if (err != nullptr) *err = value;
}

::CmdResult* SendCommandData(std::int32_t code, const char* data, FormattedData formatted, std::int32_t* err) {
    if (formatted.Status == DataStatus::NotFinite) {
        SetErrorWord(err, ECR_ERR_NOT_FINITE);
        Link.LastResult = &Link.CmdResult;
        return Link.LastResult;
    }
    const bool fitsFrame = formatted.Status == DataStatus::Complete && formatted.Length <= MaxRequestData;
    SetErrorWord(err, fitsFrame ? ECR_OK : ECR_ERR_DATA_TOO_LONG);
    // Data too long for a frame still goes to the exchange: it is recorded as the last
    // command and ends with NoAnswer, so a repeat can never resend an older command.
    Link.LastResult = SendCmdAll(code, data);
    return Link.LastResult;
}

namespace {

template <class... Args>
::CmdResult* Send(std::int32_t code, std::int32_t* err, DataTemplate<Args...> format, Args... args) {
    return SendCommandData(code, Link.CmdBuffer, FormatData(Link.CmdBuffer, format, args...), err);
}

}  // namespace

}  // namespace ecr

namespace {

using S = const char*;
using I = std::int32_t;
using X = double;
using E = std::int32_t*;
using ecr::Send;

}  // namespace

#define ECR_ENTRY extern "C" ECR_API CmdResult* ECR_CALL

ECR_ENTRY SetDateTime(S s1, S s2, S s3, E err) { return Send(0x20, err, "%s;%s;%s;", s1, s2, s3); }
ECR_ENTRY GetDateTime(S s1, E err) { return Send(0x21, err, "%s;", s1); }
ECR_ENTRY SetHeaderFooter(S s1, I i1, S s2, I i2, E err) { return Send(0x22, err, "%s;%i;%s;%i;", s1, i1, s2, i2); }
ECR_ENTRY GetHeaderFooter(S s1, I i1, E err) { return Send(0x23, err, "%s;%i;", s1, i1); }
ECR_ENTRY ProgrammingArticle(S s1, I i1, S s2, I i2, I i3, I i4, S s3, E err) { return Send(0x24, err, "%s;%i;%s;%i;%i;%02X;%s;", s1, i1, s2, i2, i3, i4, s3); }
ECR_ENTRY AddArticul(S s1, I i1, S s2, I i2, I i3, I i4, S s3, E err) { return Send(0x24, err, "%s;%i;%s;%i;%i;%02X;%s;", s1, i1, s2, i2, i3, i4, s3); }
ECR_ENTRY GetArticulIndex(S s1, I i1, E err) { return Send(0x25, err, "%s;%i;", s1, i1); }
ECR_ENTRY GetArticulDataByIndex(S s1, I i1, E err) { return Send(0x26, err, "%s;%i;", s1, i1); }
ECR_ENTRY SetRegistratorParams(S s1, I i1, I i2, I i3, I i4, I i5, I i6, I i7, E err) { return Send(0x27, err, "%s;%i;%i;%04X;%02X;%02X;%02X;%02i;", s1, i1, i2, i3, i4, i5, i6, i7); }
ECR_ENTRY GetRegistratorParams(S s1, E err) { return Send(0x28, err, "%s;", s1); }
ECR_ENTRY SetUserLogo(S s1, I i1, S s2, E err) { return Send(0x29, err, "%s;%i;%s;", s1, i1, s2); }
ECR_ENTRY SetModePsw(S s1, S s2, S s3, S s4, E err) { return Send(0x2B, err, "%s;%s;%s;%s;", s1, s2, s3, s4); }
ECR_ENTRY SetPaymentParams(S s1, I i1, I i2, S s2, E err) { return Send(0x2D, err, "%s;%i;%02X;%s;", s1, i1, i2, s2); }
ECR_ENTRY GetPaymentParams(S s1, I i1, E err) { return Send(0x2E, err, "%s;%i;", s1, i1); }
ECR_ENTRY SetOperatorParams(S s1, I i1, S s2, S s3, E err) { return Send(0x2F, err, "%s;%i;%s;%s;", s1, i1, s2, s3); }
ECR_ENTRY GetOperatorParams(S s1, I i1, E err) { return Send(0x30, err, "%s;%i;", s1, i1); }
ECR_ENTRY ProgramLogoSize(S s1, I i1, I i2, E err) { return Send(0x31, err, "%s;%i;%i;", s1, i1, i2); }
ECR_ENTRY ProgrammingDepartment(S s1, I i1, S s2, E err) { return Send(0x32, err, "%s;%i;%s;", s1, i1, s2); }
ECR_ENTRY GetDepartmentName(S s1, I i1, E err) { return Send(0x33, err, "%s;%i;", s1, i1); }
ECR_ENTRY Fiscalize(S s1, S s2, S s3, E err) { return Send(0x40, err, "%s;%s;%s;", s1, s2, s3); }
ECR_ENTRY SetSerialNumber(S s1, S s2, E err) { return Send(0x41, err, "%s;%s;", s1, s2); }
ECR_ENTRY GetSerialNumber(S s1, E err) { return Send(0x42, err, "%s;", s1); }
ECR_ENTRY SetFiscalNumber(S s1, S s2, E err) { return Send(0x43, err, "%s;%s;", s1, s2); }
ECR_ENTRY GetFiscalNumber(S s1, E err) { return Send(0x44, err, "%s;", s1); }
ECR_ENTRY SetTaxIdNumber(S s1, S s2, S s3, E err) { return Send(0x45, err, "%s;%s;%s;", s1, s2, s3); }
ECR_ENTRY GetTaxIdNumber(S s1, E err) { return Send(0x46, err, "%s;", s1); }
ECR_ENTRY SetTaxes(S s1, I i1, I i2, S s2, S s3, E err) { return Send(0x47, err, "%s;%i;%02X;%s;%s;-1;", s1, i1, i2, s2, s3); }
ECR_ENTRY GetTaxes(S s1, I i1, E err) { return Send(0x48, err, "%s;%i;", s1, i1); }
ECR_ENTRY ReadID_DEV(S s1, E err) { return Send(0x4C, err, "%s;", s1); }
ECR_ENTRY ChangeProt(S s1, I i1, E err) { return Send(0x51, err, "%s;%i;", s1, i1); }
ECR_ENTRY OpenNonFiscalReceipt(S s1, E err) { return Send(0x60, err, "%s;", s1); }
ECR_ENTRY OpenServiceReceipt(S s1, E err) { return Send(0x60, err, "%s;", s1); }
ECR_ENTRY PrintText(S s1, S s2, E err) { return Send(0x61, err, "%s;%s;", s1, s2); }
ECR_ENTRY PrintFiscalText(S s1, S s2, E err) { return Send(0x61, err, "%s;%s;", s1, s2); }
ECR_ENTRY OpenFiscalReceipt(S s1, I i1, I i2, I i3, E err) { return Send(0x63, err, "%s;%i;%i;%i;", s1, i1, i2, i3); }
ECR_ENTRY SellItem(S s1, I i1, S s2, S s3, E err) { return Send(0x64, err, "%s;%i;%s;%s;", s1, i1, s2, s3); }
ECR_ENTRY SaleArticle(S s1, I i1, X x1, X x2, E err) { return Send(0x64, err, "%s;%i;%-#.3lf;%-#.2lf;", s1, i1, x2, x1); }
ECR_ENTRY CloseNonFiscalReceipt(S s1, E err) { return Send(0x65, err, "%s;0;", s1); }
ECR_ENTRY CloseFiscalReceipt(S s1, I i1, E err) { return Send(0x65, err, "%s;%i;", s1, i1); }
ECR_ENTRY CloseServiceReceipt(S s1, E err) { return Send(0x65, err, "%s;0;", s1); }
ECR_ENTRY Total(S s1, I i1, X x1, E err) { return Send(0x67, err, "%s;%i;%-#.2lf;", s1, i1, x1); }
ECR_ENTRY PercentDiscountArt(S s1, X x1, E err) { return Send(0x68, err, "%s;%-#.2lf;", s1, x1); }
ECR_ENTRY AbsDiscountArt(S s1, X x1, E err) { return Send(0x69, err, "%s;%-#.2lf;", s1, x1); }
ECR_ENTRY OperationCancel(S s1, I i1, E err) { return Send(0x6B, err, "%s;%i;", s1, i1); }
ECR_ENTRY PrintTotal(S s1, I i1, E err) { return i1 != 0 ? Send(0x6D, err, "%s;1;", s1) : Send(0x6D, err, "%s;0;", s1); }
ECR_ENTRY ServiceInputOutput(S s1, I i1, X x1, E err) { return Send(0x6E, err, "%s;%i;%-#.2f;", s1, i1, x1); }
ECR_ENTRY SelectDepartment(S s1, I i1, E err) { return Send(0x70, err, "%s;%i;", s1, i1); }
ECR_ENTRY PercentDiscountSum(S s1, X x1, E err) { return Send(0x73, err, "%s;%-#.2lf;", s1, x1); }
ECR_ENTRY AbsDiscountSum(S s1, X x1, E err) { return Send(0x74, err, "%s;%-#.2lf;", s1, x1); }
ECR_ENTRY PercentDiscountTax(S s1, X x1, I i1, E err) { return Send(0x75, err, "%s;%-#.2lf;%i;", s1, x1, i1); }
ECR_ENTRY AbsDiscountTax(S s1, X x1, I i1, E err) { return Send(0x76, err, "%s;%-#.2lf;%i;", s1, x1, i1); }
ECR_ENTRY GetDeviceInfo(S s1, E err) { return Send(0x80, err, "%s;", s1); }
ECR_ENTRY GetDiagnosticInfo(S s1, E err) { return Send(0x80, err, "%s;", s1); }
ECR_ENTRY DisplayText(S s1, S s2, I i1, I i2, E err) { return Send(0x81, err, "%s;%i;%i;%s;", s1, i1, i2, s2); }
ECR_ENTRY DoSound(S s1, I i1, E err) { return Send(0x82, err, "%s;%i;", s1, i1); }
ECR_ENTRY OpenDrawer(S s1, E err) { return Send(0x83, err, "%s;", s1); }
ECR_ENTRY DoInternalTest(S s1, I i1, E err) { return Send(0x84, err, "%s;%i;", s1, i1); }
ECR_ENTRY SkipLines(S s1, I i1, E err) { return Send(0x85, err, "%s;%i;", s1, i1); }
ECR_ENTRY CutReceipt(S s1, E err) { return Send(0x86, err, "%s;", s1); }
ECR_ENTRY SendImpulse(S s1, I i1, I i2, E err) { return Send(0x87, err, "%s;%02X;%02X;", s1, i1, i2); }
ECR_ENTRY GetResStatInfo(S s1, E err) { return Send(0xA0, err, "%s;", s1); }
ECR_ENTRY FiscalClosure(S s1, I i1, E err) { return Send(0xA1, err, "%s;%i;", s1, i1); }
ECR_ENTRY DoZXReport(S s1, I i1, E err) { return Send(0xA1, err, "%s;%i;", s1, i1); }
ECR_ENTRY PrintPeriodReportByDate(S s1, S s2, S s3, I i1, E err) { return Send(0xA2, err, "%s;%s;%s;%i;", s1, s2, s3, i1); }
ECR_ENTRY PrintPeriodReportByNum(S s1, I i1, I i2, I i3, E err) { return Send(0xA3, err, "%s;%i;%i;%i;", s1, i1, i2, i3); }
ECR_ENTRY PrintSellProductsReport(S s1, I i1, I i2, E err) { return Send(0xA4, err, "%s;%i;%i;", s1, i1, i2); }
ECR_ENTRY ArticulsReport(S s1, I i1, I i2, E err) { return Send(0xA4, err, "%s;%i;%i;", s1, i1, i2); }
ECR_ENTRY MakeCopyByNum(S s1, I i1, I i2, E err) { return Send(0xA5, err, "%s;%i;%i;", s1, i1, i2); }
ECR_ENTRY DepartmentReport(S s1, I i1, I i2, E err) { return Send(0xA6, err, "%s;%i;%i;", s1, i1, i2); }
ECR_ENTRY ReadParamAZReport(S s1, E err) { return Send(0xA7, err, "%s;", s1); }
ECR_ENTRY SetParamAZReport(S s1, S s2, I i1, E err) { return Send(0xA8, err, "%s;%s;%i;", s1, s2, i1); }
ECR_ENTRY CashAcceptorReset(S s1, E err) { return Send(0xB0, err, "%s;", s1); }
ECR_ENTRY GetCashAcceptorStatus(S s1, E err) { return Send(0xB1, err, "%s;", s1); }
ECR_ENTRY PollCashAcceptor(S s1, E err) { return Send(0xB2, err, "%s;", s1); }
ECR_ENTRY EnableBillTypes(S s1, S s2, S s3, E err) { return Send(0xB3, err, "%s;%s;%s;", s1, s2, s3); }
ECR_ENTRY AcceptCash(S s1, E err) { return Send(0xB4, err, "%s;", s1); }
ECR_ENTRY ReturnCash(S s1, E err) { return Send(0xB5, err, "%s;", s1); }
ECR_ENTRY GetCashAcceptorIdentification(S s1, E err) { return Send(0xB6, err, "%s;", s1); }
ECR_ENTRY HoldCash(S s1, E err) { return Send(0xB7, err, "%s;", s1); }
ECR_ENTRY GetBillTable(S s1, E err) { return Send(0xB8, err, "%s;", s1); }
ECR_ENTRY GetBalance(S s1, E err) { return Send(0xBA, err, "%s;", s1); }
ECR_ENTRY GetInfoStatus(S s1, E err) { return Send(0xBB, err, "%s;", s1); }
ECR_ENTRY EnableAcceptMoney(S s1, X x1, I i1, E err) { return Send(0xBC, err, "%s;%-#.2f;%i;", s1, x1, i1); }
ECR_ENTRY DayTaxSumsInfo(S s1, I i1, I i2, I i3, E err) { return Send(0xE0, err, "%s;%i;%i;%i;", s1, i1, i2, i3); }
ECR_ENTRY SumsByTypePaymentInfo(S s1, I i1, I i2, E err) { return Send(0xE1, err, "%s;%i;%i;", s1, i1, i2); }
ECR_ENTRY GetDayCount(S s1, I i1, E err) { return Send(0xE2, err, "%s;%i;", s1, i1); }
ECR_ENTRY SellBaseZero(S s1, I i1, E err) { return Send(0xE6, err, "%s;%02X;", s1, i1); }
ECR_ENTRY ReportModemStat(S s1, I i1, E err) { return Send(0xEA, err, "%s;%i;", s1, i1); }
ECR_ENTRY ReBootECR(S s1, E err) { return Send(0xF3, err, "%s;", s1); }
ECR_ENTRY ReadNetParams(S s1, E err) { return Send(0xFA, err, "%s;", s1); }
ECR_ENTRY SetNetParams(S s1, I i1, S s2, S s3, S s4, S s5, S s6, S s7, S s8, E err) { return Send(0xFB, err, "%s;%i;%s;%s;%s;%s;%s;%s;%s;", s1, i1, s2, s3, s4, s5, s6, s7, s8); }

extern "C" ECR_API std::int32_t ECR_CALL SetMessageNum(I i1) {
    ecr::Link.MessageNum = i1;
    return i1;
}

extern "C" ECR_API std::int32_t ECR_CALL SetDecimals(I i1) {
    if (i1 < 0 || i1 > 3) return -1;
    ecr::Link.Decimals = i1;
    return 0;
}
