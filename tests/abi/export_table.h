// Every export of the library: its name, the bytes of arguments it removes from the
// stack on 32-bit Windows, and its prototype in the public header.
#pragma once

#include <cstddef>
#include <type_traits>

#include "ecrlink/ecrlink.h"

namespace ecrabi {

// Argument bytes as the header's prototype declares them on the 32-bit stack, whatever
// the target: a pointer takes 4 bytes, every argument a multiple of 4.
template <typename A>
constexpr int StackBytes32() {
    return std::is_pointer_v<A> ? 4 : static_cast<int>((sizeof(A) + 3) / 4 * 4);
}
template <typename R, typename... A>
constexpr int ArgumentBytes(R (ECR_CALL*)(A...)) {
    return (0 + ... + StackBytes32<A>());
}

struct ExportRow {
    const char* name;
    int argumentBytes;  // what the callee removes; 0 for a caller-pops export
    const void* address;
    int declaredBytes;
};

#define ECR_EXPORT(name, bytes) \
    ExportRow{#name, bytes, reinterpret_cast<const void*>(&name), ArgumentBytes(&name)}

// CloseFPport is the one caller-pops export.
inline const ExportRow Exports[] = {
    ExportRow{"CloseFPport", 0, reinterpret_cast<const void*>(&CloseFPport), 0},
    ECR_EXPORT(InitFPport, 8),
    ECR_EXPORT(SendCmdAll, 8),
    ECR_EXPORT(SendLast, 4),
    ECR_EXPORT(SendLastEx, 4),
    ECR_EXPORT(CmdDescription, 4),
    ECR_EXPORT(SetMessageNum, 4),
    ECR_EXPORT(SetDecimals, 4),
    ECR_EXPORT(PrintEAN13Code, 16),
    ECR_EXPORT(SetDateTime, 16),
    ECR_EXPORT(GetDateTime, 8),
    ECR_EXPORT(SetHeaderFooter, 20),
    ECR_EXPORT(GetHeaderFooter, 12),
    ECR_EXPORT(ProgrammingArticle, 32),
    ECR_EXPORT(AddArticul, 32),
    ECR_EXPORT(GetArticulIndex, 12),
    ECR_EXPORT(GetArticulDataByIndex, 12),
    ECR_EXPORT(SetRegistratorParams, 36),
    ECR_EXPORT(GetRegistratorParams, 8),
    ECR_EXPORT(SetUserLogo, 16),
    ECR_EXPORT(SetModePsw, 20),
    ECR_EXPORT(SetPaymentParams, 20),
    ECR_EXPORT(GetPaymentParams, 12),
    ECR_EXPORT(SetOperatorParams, 20),
    ECR_EXPORT(GetOperatorParams, 12),
    ECR_EXPORT(ProgramLogoSize, 16),
    ECR_EXPORT(ProgrammingDepartment, 16),
    ECR_EXPORT(GetDepartmentName, 12),
    ECR_EXPORT(Fiscalize, 16),
    ECR_EXPORT(SetSerialNumber, 12),
    ECR_EXPORT(GetSerialNumber, 8),
    ECR_EXPORT(SetFiscalNumber, 12),
    ECR_EXPORT(GetFiscalNumber, 8),
    ECR_EXPORT(SetTaxIdNumber, 16),
    ECR_EXPORT(GetTaxIdNumber, 8),
    ECR_EXPORT(SetTaxes, 24),
    ECR_EXPORT(GetTaxes, 12),
    ECR_EXPORT(ReadID_DEV, 8),
    ECR_EXPORT(ChangeProt, 12),
    ECR_EXPORT(OpenNonFiscalReceipt, 8),
    ECR_EXPORT(OpenServiceReceipt, 8),
    ECR_EXPORT(PrintText, 12),
    ECR_EXPORT(PrintFiscalText, 12),
    ECR_EXPORT(OpenFiscalReceipt, 20),
    ECR_EXPORT(SellItem, 20),
    ECR_EXPORT(SaleArticle, 28),
    ECR_EXPORT(CloseNonFiscalReceipt, 8),
    ECR_EXPORT(CloseFiscalReceipt, 12),
    ECR_EXPORT(CloseServiceReceipt, 8),
    ECR_EXPORT(Total, 20),
    ECR_EXPORT(PercentDiscountArt, 16),
    ECR_EXPORT(AbsDiscountArt, 16),
    ECR_EXPORT(OperationCancel, 12),
    ECR_EXPORT(PrintTotal, 12),
    ECR_EXPORT(ServiceInputOutput, 20),
    ECR_EXPORT(SelectDepartment, 12),
    ECR_EXPORT(PercentDiscountSum, 16),
    ECR_EXPORT(AbsDiscountSum, 16),
    ECR_EXPORT(PercentDiscountTax, 20),
    ECR_EXPORT(AbsDiscountTax, 20),
    ECR_EXPORT(GetDeviceInfo, 8),
    ECR_EXPORT(GetDiagnosticInfo, 8),
    ECR_EXPORT(DisplayText, 20),
    ECR_EXPORT(DoSound, 12),
    ECR_EXPORT(OpenDrawer, 8),
    ECR_EXPORT(DoInternalTest, 12),
    ECR_EXPORT(SkipLines, 12),
    ECR_EXPORT(CutReceipt, 8),
    ECR_EXPORT(SendImpulse, 16),
    ECR_EXPORT(GetResStatInfo, 8),
    ECR_EXPORT(FiscalClosure, 12),
    ECR_EXPORT(DoZXReport, 12),
    ECR_EXPORT(PrintPeriodReportByDate, 20),
    ECR_EXPORT(PrintPeriodReportByNum, 20),
    ECR_EXPORT(PrintSellProductsReport, 16),
    ECR_EXPORT(ArticulsReport, 16),
    ECR_EXPORT(MakeCopyByNum, 16),
    ECR_EXPORT(DepartmentReport, 16),
    ECR_EXPORT(ReadParamAZReport, 8),
    ECR_EXPORT(SetParamAZReport, 16),
    ECR_EXPORT(CashAcceptorReset, 8),
    ECR_EXPORT(GetCashAcceptorStatus, 8),
    ECR_EXPORT(PollCashAcceptor, 8),
    ECR_EXPORT(EnableBillTypes, 16),
    ECR_EXPORT(AcceptCash, 8),
    ECR_EXPORT(ReturnCash, 8),
    ECR_EXPORT(GetCashAcceptorIdentification, 8),
    ECR_EXPORT(HoldCash, 8),
    ECR_EXPORT(GetBillTable, 8),
    ECR_EXPORT(GetBalance, 8),
    ECR_EXPORT(GetInfoStatus, 8),
    ECR_EXPORT(EnableAcceptMoney, 20),
    ECR_EXPORT(DayTaxSumsInfo, 20),
    ECR_EXPORT(SumsByTypePaymentInfo, 16),
    ECR_EXPORT(GetDayCount, 12),
    ECR_EXPORT(SellBaseZero, 12),
    ECR_EXPORT(ReportModemStat, 12),
    ECR_EXPORT(ReBootECR, 8),
    ECR_EXPORT(ReadNetParams, 8),
    ECR_EXPORT(SetNetParams, 40),
};

#undef ECR_EXPORT

inline constexpr std::size_t ExportCount = sizeof Exports / sizeof Exports[0];

}  // namespace ecrabi
