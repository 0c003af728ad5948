// EcrFormatCallData: a command entry point's data formatted from its line in the command
// list, as the entry point formats it, into the caller's buffer. Everything it uses is on
// its own stack: the link, the commands' buffer and the last bar code are never touched.
#include <cstring>
#include <string_view>

#include "commands/command_data.h"
#include "commands/command_list.h"
#include "commands/ean13.h"
#include "commands/entry_points.h"
#include "ecrlink/ecrlink_tools.h"
#include "link/link_state.h"

namespace ecr {
namespace {

static_assert(ECR_DATA_KEPT + 1 == TextBufferSize, "the data kept is the commands' buffer less its NUL");
static_assert(ECR_ARG_TEXT == static_cast<char>(ParamKind::Text) && ECR_ARG_INTEGER == static_cast<char>(ParamKind::Integer) &&
              ECR_ARG_AMOUNT == static_cast<char>(ParamKind::Amount));

// The values one call's template items write, and the bar code image one of them may point at.
struct FieldValues {
    DataArg Args[MaxCommandParams];
    char Image[ImageTextLength + 1];
};

// A field's value through the entry point's rule; false when the rule refuses it.
using RuleFn = bool (*)(const EcrCallArg& param, FieldValues& values, DataArg& out);

bool ApplyOneIfNotZero(const EcrCallArg& param, FieldValues&, DataArg& out) {
    out = ToDataArg(OneIfNotZero(param.Integer));
    return true;
}

bool ApplyEan13Image(const EcrCallArg& param, FieldValues& values, DataArg& out) {
    std::int32_t modules[BarModuleCount] = {};
    if (!BuildEan13Image(param.Text, modules, values.Image)) return false;
    out = ToDataArg(static_cast<const char*>(values.Image));
    return true;
}

struct FieldRule {
    std::string_view Name;
    RuleFn Apply;
};

constexpr FieldRule FieldRules[] = {
    {"OneIfNotZero", ApplyOneIfNotZero},
    {"Ean13Image", ApplyEan13Image},
};

constexpr const FieldRule* FindRule(std::string_view name) {
    for (const FieldRule& rule : FieldRules) {
        if (rule.Name == name) return &rule;
    }
    return nullptr;
}

constexpr bool EveryRuleIsApplied() {
    for (const CommandEntry& entry : CommandEntries) {
        for (const CommandField& field : entry.Fields()) {
            if (!field.Rule.empty() && FindRule(field.Rule) == nullptr) return false;
        }
    }
    return true;
}
static_assert(EveryRuleIsApplied(), "a rule of the command list that EcrFormatCallData does not apply");

bool ArgumentsFit(const CommandEntry& entry, const EcrCallArg* args, std::int32_t count) {
    if (count < 0 || static_cast<std::size_t>(count) != entry.ParamCount || (count > 0 && args == nullptr)) return false;
    for (std::size_t i = 0; i < entry.ParamCount; ++i) {
        if (args[i].Kind != static_cast<char>(entry.ParamList[i].Kind)) return false;
    }
    return true;
}

DataArg AsGiven(ParamKind kind, const EcrCallArg& param) {
    switch (kind) {
    case ParamKind::Text: return ToDataArg(param.Text);
    case ParamKind::Integer: return ToDataArg(param.Integer);
    case ParamKind::Amount: return ToDataArg(param.Amount);
    }
    return ToDataArg(param.Text);
}

// The fields in template order; false when a rule refuses its parameter.
bool FieldsOf(const CommandEntry& entry, const EcrCallArg* args, FieldValues& values) {
    for (std::size_t i = 0; i < entry.FieldCount; ++i) {
        const CommandField& field = entry.FieldList[i];
        const EcrCallArg& param = args[field.Param];
        if (field.Rule.empty()) values.Args[i] = AsGiven(entry.ParamList[field.Param].Kind, param);
        else if (!FindRule(field.Rule)->Apply(param, values, values.Args[i])) return false;
    }
    return true;
}

void Give(const char* text, std::size_t length, char* data, std::int32_t size) {
    if (data == nullptr || size <= 0) return;
    const std::size_t room = static_cast<std::size_t>(size) - 1;
    const std::size_t n = length < room ? length : room;
    std::memcpy(data, text, n);
    data[n] = '\0';
}

std::int32_t Refuse(std::int32_t error, char* data, std::int32_t size, std::int32_t* length) {
    Give("", 0, data, size);
    if (length != nullptr) *length = 0;
    return error;
}

}  // namespace
}  // namespace ecr

extern "C" ECR_API std::int32_t ECR_CALL EcrFormatCallData(const char* name, const EcrCallArg* args, std::int32_t count,
                                                             char* data, std::int32_t size, std::int32_t* length) {
    using namespace ecr;
    const CommandEntry* entry = name != nullptr ? FindCommandEntry(name) : nullptr;
    if (entry == nullptr) return Refuse(ECR_ERR_UNKNOWN_CALL, data, size, length);
    if (!ArgumentsFit(*entry, args, count)) return Refuse(ECR_ERR_ARGUMENTS, data, size, length);
    FieldValues values;
    if (!FieldsOf(*entry, args, values)) return Refuse(ECR_ERR_BAD_EAN13, data, size, length);
    char formatted[TextBufferSize];
    // The templates are literals of the command list: NUL-terminated.
    const FormattedData f = FormatDataArgs(formatted, sizeof formatted, entry->Template.data(), values.Args, entry->FieldCount);
    if (f.Status == DataStatus::NotFinite) return Refuse(ECR_ERR_NOT_FINITE, data, size, length);
    Give(formatted, f.Length, data, size);
    if (length != nullptr) *length = static_cast<std::int32_t>(f.Status == DataStatus::Cut ? TextBufferSize : f.Length);
    return DataErrorWord(formatted, f);
}
