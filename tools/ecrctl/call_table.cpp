/*
 * Lists the library's command entry points and calls them from arguments whose types are known
 * only at run time. An entry's kinds string, one letter a parameter, is what the rest works from:
 * ParameterNames numbers its letters for messages, KindWord puts a letter into words, and
 * ArgumentsFit compares it with the values given. The usual path is FindCall by name, then Invoke,
 * which checks the values before it goes through the entry's own function. The table is the only
 * lasting state and does not change once built.
 */
#include "call_table.h"

#include <algorithm>
#include <iterator>

namespace ecrctl {

// The span and pointers into it stay valid until the program's statics are destroyed, so callers
// may keep them. A command code does not identify an entry: 0x24 belongs to both
// ProgrammingArticle and AddArticul, so search by name. When adding a row, take care over the
// kinds string, since ArgumentsFit knows the parameters from nothing else.
std::span<const Call> Calls() {
    // Built on first use: on Windows the addresses come from the DLL's import table at
    // load, so the table is filled at run time, and no other static may see it empty.
    static const Call table[] = {
        ECRCTL_CALL(SetDateTime, 0x20, "sss"),
        ECRCTL_CALL(GetDateTime, 0x21, "s"),
        ECRCTL_CALL(SetHeaderFooter, 0x22, "sisi"),
        ECRCTL_CALL(GetHeaderFooter, 0x23, "si"),
        ECRCTL_CALL(ProgrammingArticle, 0x24, "sisiiis"),
        ECRCTL_CALL(AddArticul, 0x24, "sisiiis"),
        ECRCTL_CALL(GetArticulIndex, 0x25, "si"),
        ECRCTL_CALL(GetArticulDataByIndex, 0x26, "si"),
        ECRCTL_CALL(SetRegistratorParams, 0x27, "siiiiiii"),
        ECRCTL_CALL(GetRegistratorParams, 0x28, "s"),
        ECRCTL_CALL(SetUserLogo, 0x29, "sis"),
        ECRCTL_CALL(SetModePsw, 0x2B, "ssss"),
        ECRCTL_CALL(SetPaymentParams, 0x2D, "siis"),
        ECRCTL_CALL(GetPaymentParams, 0x2E, "si"),
        ECRCTL_CALL(SetOperatorParams, 0x2F, "siss"),
        ECRCTL_CALL(GetOperatorParams, 0x30, "si"),
        ECRCTL_CALL(ProgramLogoSize, 0x31, "sii"),
        ECRCTL_CALL(ProgrammingDepartment, 0x32, "sis"),
        ECRCTL_CALL(GetDepartmentName, 0x33, "si"),
        ECRCTL_CALL(Fiscalize, 0x40, "sss"),
        ECRCTL_CALL(SetSerialNumber, 0x41, "ss"),
        ECRCTL_CALL(GetSerialNumber, 0x42, "s"),
        ECRCTL_CALL(SetFiscalNumber, 0x43, "ss"),
        ECRCTL_CALL(GetFiscalNumber, 0x44, "s"),
        ECRCTL_CALL(SetTaxIdNumber, 0x45, "sss"),
        ECRCTL_CALL(GetTaxIdNumber, 0x46, "s"),
        ECRCTL_CALL(SetTaxes, 0x47, "siiss"),
        ECRCTL_CALL(GetTaxes, 0x48, "si"),
        ECRCTL_CALL(ReadID_DEV, 0x4C, "s"),
        ECRCTL_CALL(ChangeProt, 0x51, "si"),
        ECRCTL_CALL(OpenNonFiscalReceipt, 0x60, "s"),
        ECRCTL_CALL(OpenServiceReceipt, 0x60, "s"),
        ECRCTL_CALL(PrintText, 0x61, "ss"),
        ECRCTL_CALL(PrintFiscalText, 0x61, "ss"),
        ECRCTL_CALL(OpenFiscalReceipt, 0x63, "siii"),
        ECRCTL_CALL(SellItem, 0x64, "siss"),
        ECRCTL_CALL(SaleArticle, 0x64, "sixx"),
        ECRCTL_CALL(CloseNonFiscalReceipt, 0x65, "s"),
        ECRCTL_CALL(CloseFiscalReceipt, 0x65, "si"),
        ECRCTL_CALL(CloseServiceReceipt, 0x65, "s"),
        ECRCTL_CALL(Total, 0x67, "six"),
        ECRCTL_CALL(PercentDiscountArt, 0x68, "sx"),
        ECRCTL_CALL(AbsDiscountArt, 0x69, "sx"),
        ECRCTL_CALL(OperationCancel, 0x6B, "si"),
        ECRCTL_CALL(PrintTotal, 0x6D, "si"),
        ECRCTL_CALL(ServiceInputOutput, 0x6E, "six"),
        ECRCTL_CALL(SelectDepartment, 0x70, "si"),
        ECRCTL_CALL(PercentDiscountSum, 0x73, "sx"),
        ECRCTL_CALL(AbsDiscountSum, 0x74, "sx"),
        ECRCTL_CALL(PercentDiscountTax, 0x75, "sxi"),
        ECRCTL_CALL(AbsDiscountTax, 0x76, "sxi"),
        ECRCTL_CALL(GetDeviceInfo, 0x80, "s"),
        ECRCTL_CALL(GetDiagnosticInfo, 0x80, "s"),
        ECRCTL_CALL(DisplayText, 0x81, "ssii"),
        ECRCTL_CALL(DoSound, 0x82, "si"),
        ECRCTL_CALL(OpenDrawer, 0x83, "s"),
        ECRCTL_CALL(DoInternalTest, 0x84, "si"),
        ECRCTL_CALL(SkipLines, 0x85, "si"),
        ECRCTL_CALL(CutReceipt, 0x86, "s"),
        ECRCTL_CALL(SendImpulse, 0x87, "sii"),
        ECRCTL_CALL(GetResStatInfo, 0xA0, "s"),
        ECRCTL_CALL(FiscalClosure, 0xA1, "si"),
        ECRCTL_CALL(DoZXReport, 0xA1, "si"),
        ECRCTL_CALL(PrintPeriodReportByDate, 0xA2, "sssi"),
        ECRCTL_CALL(PrintPeriodReportByNum, 0xA3, "siii"),
        ECRCTL_CALL(PrintSellProductsReport, 0xA4, "sii"),
        ECRCTL_CALL(ArticulsReport, 0xA4, "sii"),
        ECRCTL_CALL(MakeCopyByNum, 0xA5, "sii"),
        ECRCTL_CALL(DepartmentReport, 0xA6, "sii"),
        ECRCTL_CALL(ReadParamAZReport, 0xA7, "s"),
        ECRCTL_CALL(SetParamAZReport, 0xA8, "ssi"),
        ECRCTL_CALL(CashAcceptorReset, 0xB0, "s"),
        ECRCTL_CALL(GetCashAcceptorStatus, 0xB1, "s"),
        ECRCTL_CALL(PollCashAcceptor, 0xB2, "s"),
        ECRCTL_CALL(EnableBillTypes, 0xB3, "sss"),
        ECRCTL_CALL(AcceptCash, 0xB4, "s"),
        ECRCTL_CALL(ReturnCash, 0xB5, "s"),
        ECRCTL_CALL(GetCashAcceptorIdentification, 0xB6, "s"),
        ECRCTL_CALL(HoldCash, 0xB7, "s"),
        ECRCTL_CALL(GetBillTable, 0xB8, "s"),
        ECRCTL_CALL(GetBalance, 0xBA, "s"),
        ECRCTL_CALL(GetInfoStatus, 0xBB, "s"),
        ECRCTL_CALL(EnableAcceptMoney, 0xBC, "sxi"),
        ECRCTL_CALL(DayTaxSumsInfo, 0xE0, "siii"),
        ECRCTL_CALL(SumsByTypePaymentInfo, 0xE1, "sii"),
        ECRCTL_CALL(GetDayCount, 0xE2, "si"),
        ECRCTL_CALL(SellBaseZero, 0xE6, "si"),
        ECRCTL_CALL(ReportModemStat, 0xEA, "si"),
        ECRCTL_CALL(ReBootECR, 0xF3, "s"),
        ECRCTL_CALL(ReadNetParams, 0xFA, "s"),
        ECRCTL_CALL(SetNetParams, 0xFB, "sisssssss"),
        ECRCTL_CALL(PrintEAN13Code, 0x6F, "sis"),
    };
    // Adding or removing a row stops the build until this number is changed with it.
    static_assert(std::size(table) == 92, "91 command entry points and PrintEAN13Code");
    return table;
}

// Searches from the top and compares exactly, so "sellitem" does not find SellItem. An unknown
// name gives null, which the caller must test for; otherwise the pointer leads into the static
// table and must not be freed.
const Call* FindCall(std::string_view name) {
    const std::span<const Call> calls = Calls();
    const auto it = std::find_if(calls.begin(), calls.end(),
                                 [name](const Call& c) { return c.Name == name; });
    return it == calls.end() ? nullptr : &*it;
}

// Each kind has a counter of its own, so the number tells which text or which integer is meant,
// not the position: "sixx" gives s1, i1, x1, x2. An empty string gives no names.
std::vector<std::string> ParameterNames(std::string_view kinds) {
    std::vector<std::string> names;
    int texts = 0, integers = 0, amounts = 0;
    for (const char k : kinds) {
        // Letters other than text and integer share the amounts counter but keep their own letter
        // in the name.
        const int n = k == TextKind ? ++texts : k == IntegerKind ? ++integers : ++amounts;
        names.push_back(std::string(1, k) + std::to_string(n));
    }
    return names;
}

// An unknown letter shows as "?", whereas ParameterNames and ArgumentsFit treat it as an amount.
std::string_view KindWord(char kind) {
    switch (kind) {
    case TextKind: return "text";
    case IntegerKind: return "integer";
    case AmountKind: return "amount";
    default: return "?";
    }
}

namespace {

// Demands the exact type and converts nothing: an integer value where the kinds ask for an amount
// does not fit, so whole amounts must arrive as double. No arguments fit an empty kinds string.
bool ArgumentsFit(std::string_view kinds, const std::vector<Value>& args) {
    // Equal sizes are what make it valid to index kinds and args together below.
    if (args.size() != kinds.size()) return false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool fits = kinds[i] == TextKind      ? std::holds_alternative<std::string>(args[i])
                          : kinds[i] == IntegerKind ? std::holds_alternative<std::int32_t>(args[i])
                                                    : std::holds_alternative<double>(args[i]);
        if (!fits) return false;
    }
    return true;
}

}  // namespace

// Null is returned without the library being called when the arguments do not fit, and err is then
// left unwritten, so give it a value beforehand if it is read afterwards.
CmdResult* Invoke(const Call& call, const std::vector<Value>& args, std::int32_t* err) {
    // The typed call takes one argument of each kind in turn: anything else is refused.
    if (!ArgumentsFit(call.Kinds, args)) return nullptr;
    // The entry carries both the function address and the code that calls it with the right types,
    // so the two must come from the same table row.
    return call.Invoke(call.Fn, args, err);
}

}  // namespace ecrctl
