// The command entry points, one line each: the one place where a command's name, code,
// parameters, data template and the order its fields travel are written.
//
//   ENTRY(Name, code, (parameters), "template", (fields))
//
// parameters  the C parameters before the error word, S text, I integer, X amount; each
//             named by its kind and its number among that kind (s1, i1, s2, ...)
// template    the data template (commands/command_data.h) that writes the fields
// fields      what each template item writes, in template order: a parameter, or a
//             parameter through a rule of the entry point (OneIfNotZero(i1))
//
// Expanded into the definitions (commands/entry_points.cpp), ecrctl's call table, the
// ABI tests' export table and the catalogue below. From the catalogue, make generated
// (tools/generate) writes the header's prototypes with their comments, the .def, the
// bindings' declarations and docs/api.md's call table; entry_points.cpp checks each
// prototype against its line here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

// clang-format off
#define ECR_COMMAND_ENTRY_POINTS(ENTRY)                                                                                \
    ENTRY(SetDateTime, 0x20, (S s1, S s2, S s3), "%s;%s;%s;", (s1, s2, s3))                                            \
    ENTRY(GetDateTime, 0x21, (S s1), "%s;", (s1))                                                                      \
    ENTRY(SetHeaderFooter, 0x22, (S s1, I i1, S s2, I i2), "%s;%i;%s;%i;", (s1, i1, s2, i2))                           \
    ENTRY(GetHeaderFooter, 0x23, (S s1, I i1), "%s;%i;", (s1, i1))                                                     \
    ENTRY(ProgrammingArticle, 0x24, (S s1, I i1, S s2, I i2, I i3, I i4, S s3), "%s;%i;%s;%i;%i;%02X;%s;",             \
      (s1, i1, s2, i2, i3, i4, s3))                                                                                    \
    ENTRY(AddArticul, 0x24, (S s1, I i1, S s2, I i2, I i3, I i4, S s3), "%s;%i;%s;%i;%i;%02X;%s;",                     \
      (s1, i1, s2, i2, i3, i4, s3))                                                                                    \
    ENTRY(GetArticulIndex, 0x25, (S s1, I i1), "%s;%i;", (s1, i1))                                                     \
    ENTRY(GetArticulDataByIndex, 0x26, (S s1, I i1), "%s;%i;", (s1, i1))                                               \
    ENTRY(SetRegistratorParams, 0x27, (S s1, I i1, I i2, I i3, I i4, I i5, I i6, I i7),                                \
      "%s;%i;%i;%04X;%02X;%02X;%02X;%02i;", (s1, i1, i2, i3, i4, i5, i6, i7))                                          \
    ENTRY(GetRegistratorParams, 0x28, (S s1), "%s;", (s1))                                                             \
    ENTRY(SetUserLogo, 0x29, (S s1, I i1, S s2), "%s;%i;%s;", (s1, i1, s2))                                            \
    ENTRY(SetModePsw, 0x2B, (S s1, S s2, S s3, S s4), "%s;%s;%s;%s;", (s1, s2, s3, s4))                                \
    ENTRY(SetPaymentParams, 0x2D, (S s1, I i1, I i2, S s2), "%s;%i;%02X;%s;", (s1, i1, i2, s2))                        \
    ENTRY(GetPaymentParams, 0x2E, (S s1, I i1), "%s;%i;", (s1, i1))                                                    \
    ENTRY(SetOperatorParams, 0x2F, (S s1, I i1, S s2, S s3), "%s;%i;%s;%s;", (s1, i1, s2, s3))                         \
    ENTRY(GetOperatorParams, 0x30, (S s1, I i1), "%s;%i;", (s1, i1))                                                   \
    ENTRY(ProgramLogoSize, 0x31, (S s1, I i1, I i2), "%s;%i;%i;", (s1, i1, i2))                                        \
    ENTRY(ProgrammingDepartment, 0x32, (S s1, I i1, S s2), "%s;%i;%s;", (s1, i1, s2))                                  \
    ENTRY(GetDepartmentName, 0x33, (S s1, I i1), "%s;%i;", (s1, i1))                                                   \
    ENTRY(Fiscalize, 0x40, (S s1, S s2, S s3), "%s;%s;%s;", (s1, s2, s3))                                              \
    ENTRY(SetSerialNumber, 0x41, (S s1, S s2), "%s;%s;", (s1, s2))                                                     \
    ENTRY(GetSerialNumber, 0x42, (S s1), "%s;", (s1))                                                                  \
    ENTRY(SetFiscalNumber, 0x43, (S s1, S s2), "%s;%s;", (s1, s2))                                                     \
    ENTRY(GetFiscalNumber, 0x44, (S s1), "%s;", (s1))                                                                  \
    ENTRY(SetTaxIdNumber, 0x45, (S s1, S s2, S s3), "%s;%s;%s;", (s1, s2, s3))                                         \
    ENTRY(GetTaxIdNumber, 0x46, (S s1), "%s;", (s1))                                                                   \
    ENTRY(SetTaxes, 0x47, (S s1, I i1, I i2, S s2, S s3), "%s;%i;%02X;%s;%s;-1;", (s1, i1, i2, s2, s3))                \
    ENTRY(GetTaxes, 0x48, (S s1, I i1), "%s;%i;", (s1, i1))                                                            \
    ENTRY(ReadID_DEV, 0x4C, (S s1), "%s;", (s1))                                                                       \
    ENTRY(ChangeProt, 0x51, (S s1, I i1), "%s;%i;", (s1, i1))                                                          \
    ENTRY(OpenNonFiscalReceipt, 0x60, (S s1), "%s;", (s1))                                                             \
    ENTRY(OpenServiceReceipt, 0x60, (S s1), "%s;", (s1))                                                               \
    ENTRY(PrintText, 0x61, (S s1, S s2), "%s;%s;", (s1, s2))                                                           \
    ENTRY(PrintFiscalText, 0x61, (S s1, S s2), "%s;%s;", (s1, s2))                                                     \
    ENTRY(OpenFiscalReceipt, 0x63, (S s1, I i1, I i2, I i3), "%s;%i;%i;%i;", (s1, i1, i2, i3))                         \
    ENTRY(SellItem, 0x64, (S s1, I i1, S s2, S s3), "%s;%i;%s;%s;", (s1, i1, s2, s3))                                  \
    ENTRY(SaleArticle, 0x64, (S s1, I i1, X x1, X x2), "%s;%i;%-#.3lf;%-#.2lf;", (s1, i1, x2, x1))                     \
    ENTRY(CloseNonFiscalReceipt, 0x65, (S s1), "%s;0;", (s1))                                                          \
    ENTRY(CloseFiscalReceipt, 0x65, (S s1, I i1), "%s;%i;", (s1, i1))                                                  \
    ENTRY(CloseServiceReceipt, 0x65, (S s1), "%s;0;", (s1))                                                            \
    ENTRY(Total, 0x67, (S s1, I i1, X x1), "%s;%i;%-#.2lf;", (s1, i1, x1))                                             \
    ENTRY(PercentDiscountArt, 0x68, (S s1, X x1), "%s;%-#.2lf;", (s1, x1))                                             \
    ENTRY(AbsDiscountArt, 0x69, (S s1, X x1), "%s;%-#.2lf;", (s1, x1))                                                 \
    ENTRY(OperationCancel, 0x6B, (S s1, I i1), "%s;%i;", (s1, i1))                                                     \
    ENTRY(PrintTotal, 0x6D, (S s1, I i1), "%s;%i;", (s1, OneIfNotZero(i1)))                                            \
    ENTRY(ServiceInputOutput, 0x6E, (S s1, I i1, X x1), "%s;%i;%-#.2f;", (s1, i1, x1))                                 \
    ENTRY(SelectDepartment, 0x70, (S s1, I i1), "%s;%i;", (s1, i1))                                                    \
    ENTRY(PercentDiscountSum, 0x73, (S s1, X x1), "%s;%-#.2lf;", (s1, x1))                                             \
    ENTRY(AbsDiscountSum, 0x74, (S s1, X x1), "%s;%-#.2lf;", (s1, x1))                                                 \
    ENTRY(PercentDiscountTax, 0x75, (S s1, X x1, I i1), "%s;%-#.2lf;%i;", (s1, x1, i1))                                \
    ENTRY(AbsDiscountTax, 0x76, (S s1, X x1, I i1), "%s;%-#.2lf;%i;", (s1, x1, i1))                                    \
    ENTRY(GetDeviceInfo, 0x80, (S s1), "%s;", (s1))                                                                    \
    ENTRY(GetDiagnosticInfo, 0x80, (S s1), "%s;", (s1))                                                                \
    ENTRY(DisplayText, 0x81, (S s1, S s2, I i1, I i2), "%s;%i;%i;%s;", (s1, i1, i2, s2))                               \
    ENTRY(DoSound, 0x82, (S s1, I i1), "%s;%i;", (s1, i1))                                                             \
    ENTRY(OpenDrawer, 0x83, (S s1), "%s;", (s1))                                                                       \
    ENTRY(DoInternalTest, 0x84, (S s1, I i1), "%s;%i;", (s1, i1))                                                      \
    ENTRY(SkipLines, 0x85, (S s1, I i1), "%s;%i;", (s1, i1))                                                           \
    ENTRY(CutReceipt, 0x86, (S s1), "%s;", (s1))                                                                       \
    ENTRY(SendImpulse, 0x87, (S s1, I i1, I i2), "%s;%02X;%02X;", (s1, i1, i2))                                        \
    ENTRY(GetResStatInfo, 0xA0, (S s1), "%s;", (s1))                                                                   \
    ENTRY(FiscalClosure, 0xA1, (S s1, I i1), "%s;%i;", (s1, i1))                                                       \
    ENTRY(DoZXReport, 0xA1, (S s1, I i1), "%s;%i;", (s1, i1))                                                          \
    ENTRY(PrintPeriodReportByDate, 0xA2, (S s1, S s2, S s3, I i1), "%s;%s;%s;%i;", (s1, s2, s3, i1))                   \
    ENTRY(PrintPeriodReportByNum, 0xA3, (S s1, I i1, I i2, I i3), "%s;%i;%i;%i;", (s1, i1, i2, i3))                    \
    ENTRY(PrintSellProductsReport, 0xA4, (S s1, I i1, I i2), "%s;%i;%i;", (s1, i1, i2))                                \
    ENTRY(ArticulsReport, 0xA4, (S s1, I i1, I i2), "%s;%i;%i;", (s1, i1, i2))                                         \
    ENTRY(MakeCopyByNum, 0xA5, (S s1, I i1, I i2), "%s;%i;%i;", (s1, i1, i2))                                          \
    ENTRY(DepartmentReport, 0xA6, (S s1, I i1, I i2), "%s;%i;%i;", (s1, i1, i2))                                       \
    ENTRY(ReadParamAZReport, 0xA7, (S s1), "%s;", (s1))                                                                \
    ENTRY(SetParamAZReport, 0xA8, (S s1, S s2, I i1), "%s;%s;%i;", (s1, s2, i1))                                       \
    ENTRY(CashAcceptorReset, 0xB0, (S s1), "%s;", (s1))                                                                \
    ENTRY(GetCashAcceptorStatus, 0xB1, (S s1), "%s;", (s1))                                                            \
    ENTRY(PollCashAcceptor, 0xB2, (S s1), "%s;", (s1))                                                                 \
    ENTRY(EnableBillTypes, 0xB3, (S s1, S s2, S s3), "%s;%s;%s;", (s1, s2, s3))                                        \
    ENTRY(AcceptCash, 0xB4, (S s1), "%s;", (s1))                                                                       \
    ENTRY(ReturnCash, 0xB5, (S s1), "%s;", (s1))                                                                       \
    ENTRY(GetCashAcceptorIdentification, 0xB6, (S s1), "%s;", (s1))                                                    \
    ENTRY(HoldCash, 0xB7, (S s1), "%s;", (s1))                                                                         \
    ENTRY(GetBillTable, 0xB8, (S s1), "%s;", (s1))                                                                     \
    ENTRY(GetBalance, 0xBA, (S s1), "%s;", (s1))                                                                       \
    ENTRY(GetInfoStatus, 0xBB, (S s1), "%s;", (s1))                                                                    \
    ENTRY(EnableAcceptMoney, 0xBC, (S s1, X x1, I i1), "%s;%-#.2f;%i;", (s1, x1, i1))                                  \
    ENTRY(DayTaxSumsInfo, 0xE0, (S s1, I i1, I i2, I i3), "%s;%i;%i;%i;", (s1, i1, i2, i3))                            \
    ENTRY(SumsByTypePaymentInfo, 0xE1, (S s1, I i1, I i2), "%s;%i;%i;", (s1, i1, i2))                                  \
    ENTRY(GetDayCount, 0xE2, (S s1, I i1), "%s;%i;", (s1, i1))                                                         \
    ENTRY(SellBaseZero, 0xE6, (S s1, I i1), "%s;%02X;", (s1, i1))                                                      \
    ENTRY(ReportModemStat, 0xEA, (S s1, I i1), "%s;%i;", (s1, i1))                                                     \
    ENTRY(ReBootECR, 0xF3, (S s1), "%s;", (s1))                                                                        \
    ENTRY(ReadNetParams, 0xFA, (S s1), "%s;", (s1))                                                                    \
    ENTRY(SetNetParams, 0xFB, (S s1, I i1, S s2, S s3, S s4, S s5, S s6, S s7, S s8), "%s;%i;%s;%s;%s;%s;%s;%s;%s;",   \
      (s1, i1, s2, s3, s4, s5, s6, s7, s8))

// The command entry point written out on its own (commands/ean13.cpp): its third field
// is the bar code's image, and data that is not a bar code sends nothing.
#define ECR_SPECIAL_ENTRY_POINTS(ENTRY)                                                                                \
    ENTRY(PrintEAN13Code, 0x6F, (S s1, I i1, S s2), "%s;%i;%s;", (s1, i1, Ean13Image(s2)))
// clang-format on

#define ECR_ALL_ENTRY_POINTS(ENTRY) ECR_COMMAND_ENTRY_POINTS(ENTRY) ECR_SPECIAL_ENTRY_POINTS(ENTRY)

// Removes the parentheses around a list: ECR_UNPAREN (a, b) is a, b.
#define ECR_UNPAREN(...) __VA_ARGS__

namespace ecr {

// The kinds' letters are those of the bindings' tables.
enum class ParamKind : char { Text = 's', Integer = 'i', Amount = 'x' };

inline constexpr std::size_t MaxCommandParams = 9;

struct CommandParam {
    std::string_view Name;  // s1, i1, x1, ...
    ParamKind Kind;
};

// What one template item writes: parameter Param, as it is or through Rule.
struct CommandField {
    std::size_t Param;
    std::string_view Rule;  // "OneIfNotZero", "Ean13Image"; empty when none
};

struct CommandEntry {
    std::string_view Name;
    std::int32_t Code;
    std::string_view Template;
    std::size_t ParamCount;
    std::array<CommandParam, MaxCommandParams> ParamList;
    std::array<char, MaxCommandParams> KindLetters;
    std::size_t FieldCount;
    std::array<CommandField, MaxCommandParams> FieldList;

    // One letter per parameter, in parameter order ("sixx"); the error word not counted.
    constexpr std::string_view Kinds() const { return {KindLetters.data(), ParamCount}; }
    constexpr std::span<const CommandParam> Params() const { return {ParamList.data(), ParamCount}; }
    constexpr std::span<const CommandField> Fields() const { return {FieldList.data(), FieldCount}; }
};

namespace command_list_detail {

// A list line read by the compiler: its parameters "(S s1, I i1)" become the parameters
// of a function that returns its fields "(s1, OneIfNotZero(i1))", called with each
// parameter's place. S, I and X are the kinds here, as they are types in entry_points.cpp.
template <ParamKind K>
struct Slot {
    static constexpr ParamKind Kind = K;
    std::size_t Index;
};
using S = Slot<ParamKind::Text>;
using I = Slot<ParamKind::Integer>;
using X = Slot<ParamKind::Amount>;

template <ParamKind K>
constexpr CommandField FieldOf(Slot<K> slot) { return {slot.Index, {}}; }
constexpr CommandField FieldOf(CommandField field) { return field; }

// The rules a field may pass its parameter through, each taking the kind it takes.
constexpr CommandField OneIfNotZero(I param) { return {param.Index, "OneIfNotZero"}; }
constexpr CommandField Ean13Image(S param) { return {param.Index, "Ean13Image"}; }

struct FieldsOfLine {
    std::array<CommandField, MaxCommandParams> List{};
    std::size_t Count = 0;
};

template <class... F>
constexpr FieldsOfLine Fields(F... fields) {
    static_assert(sizeof...(F) <= MaxCommandParams);
    return {{FieldOf(fields)...}, sizeof...(F)};
}

// Not constexpr: a list line that reaches it does not compile.
void CommandLineIsMalformed();

constexpr std::size_t KindIndex(ParamKind kind) {
    return kind == ParamKind::Text ? 0 : kind == ParamKind::Integer ? 1 : 2;
}

// A parameter's name: its kind's letter and its number among that kind, 1 to 9.
constexpr std::string_view ParamName(ParamKind kind, std::size_t number) {
    constexpr std::string_view names[] = {"s1s2s3s4s5s6s7s8s9", "i1i2i3i4i5i6i7i8i9", "x1x2x3x4x5x6x7x8x9"};
    return names[KindIndex(kind)].substr(2 * (number - 1), 2);
}

// The line names each parameter by its kind and number, in order: "(S s1, I i1, S s2)".
constexpr bool WrittenAsNamed(const CommandEntry& entry, std::string_view written) {
    std::array<char, 2 + 6 * MaxCommandParams> expected{};
    std::size_t at = 0;
    expected[at++] = '(';
    for (const CommandParam& p : entry.Params()) {
        const char item[] = {',', ' ', static_cast<char>(p.Name[0] - 'a' + 'A'), ' ', p.Name[0], p.Name[1]};
        for (std::size_t c = at == 1 ? 2 : 0; c < std::size(item); ++c) expected[at++] = item[c];
    }
    expected[at++] = ')';
    return written == std::string_view(expected.data(), at);
}

// Every parameter travels exactly once.
constexpr bool EachParameterTravelsOnce(const CommandEntry& entry) {
    for (std::size_t p = 0; p < entry.ParamCount; ++p) {
        std::size_t uses = 0;
        for (std::size_t f = 0; f < entry.FieldCount; ++f) uses += entry.FieldList[f].Param == p ? 1 : 0;
        if (uses != 1) return false;
    }
    return entry.FieldCount == entry.ParamCount;
}

// constexpr, not consteval: clang 14 (the fuzz build) crashes on a lambda argument of a
// consteval call. Each entry is still made by the compiler, as Entries is constexpr.
template <class... P, class FieldsOf>
constexpr CommandEntry MakeEntry(std::type_identity<void(P...)>, std::string_view name, std::int32_t code,
                                 std::string_view text, std::string_view written, FieldsOf fieldsOf) {
    static_assert(sizeof...(P) <= MaxCommandParams);
    CommandEntry entry{name, code, text, sizeof...(P), {}, {}, 0, {}};
    std::size_t counts[3] = {};
    const ParamKind kinds[] = {P::Kind..., ParamKind::Text};
    for (std::size_t p = 0; p < entry.ParamCount; ++p) {
        entry.ParamList[p] = {ParamName(kinds[p], ++counts[KindIndex(kinds[p])]), kinds[p]};
        entry.KindLetters[p] = static_cast<char>(kinds[p]);
    }
    const FieldsOfLine fields = [&]<std::size_t... N>(std::index_sequence<N...>) {
        return fieldsOf(P{N}...);
    }(std::index_sequence_for<P...>{});
    entry.FieldList = fields.List;
    entry.FieldCount = fields.Count;
    if (!EachParameterTravelsOnce(entry) || !WrittenAsNamed(entry, written)) CommandLineIsMalformed();
    return entry;
}

#define ECR_COMMAND_ENTRY(name, code, params, text, fields)                                                  \
    MakeEntry(std::type_identity<void params>{}, #name, code, text, #params,                                   \
              [](ECR_UNPAREN params) { return Fields(ECR_UNPAREN fields); }),

inline constexpr CommandEntry Entries[] = {ECR_ALL_ENTRY_POINTS(ECR_COMMAND_ENTRY)};

#undef ECR_COMMAND_ENTRY

}  // namespace command_list_detail

// The command entry points that format their data, then PrintEAN13Code.
inline constexpr auto& CommandEntries = command_list_detail::Entries;

inline constexpr std::size_t CommandEntryCount = std::size(CommandEntries);

constexpr const CommandEntry* FindCommandEntry(std::string_view name) {
    for (const CommandEntry& entry : CommandEntries) {
        if (entry.Name == name) return &entry;
    }
    return nullptr;
}

// Where an entry point's line lies in CommandEntries: CommandIndex::SellBaseZero.
enum class CommandIndex : std::size_t {
#define ECR_COMMAND_INDEX(name, code, params, text, fields) name,
    ECR_ALL_ENTRY_POINTS(ECR_COMMAND_INDEX)
#undef ECR_COMMAND_INDEX
};

constexpr const CommandEntry& CommandAt(CommandIndex index) {
    return CommandEntries[static_cast<std::size_t>(index)];
}

}  // namespace ecr
