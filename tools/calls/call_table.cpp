#include "call_table.h"

#include <algorithm>
#include <iterator>

namespace ecrtools {

std::span<const Call> Calls() {
    // Built on first use: on Windows the addresses come from the DLL's import table at
    // load, so the table is filled at run time, and no other static may see it empty.
    static const Call table[] = {ECR_ALL_ENTRY_POINTS(ECRTOOLS_CALL)};
    static_assert(std::size(table) == ecr::CommandEntryCount);
    return table;
}

const Call* FindCall(std::string_view name) {
    const std::span<const Call> calls = Calls();
    const auto it = std::find_if(calls.begin(), calls.end(),
                                 [name](const Call& c) { return c.Name == name; });
    return it == calls.end() ? nullptr : &*it;
}

std::vector<std::string> ParameterNames(std::string_view kinds) {
    std::vector<std::string> names;
    int texts = 0, integers = 0, amounts = 0;
    for (const char k : kinds) {
        const int n = k == TextKind ? ++texts : k == IntegerKind ? ++integers : ++amounts;
        names.push_back(std::string(1, k) + std::to_string(n));
    }
    return names;
}

std::string_view KindWord(char kind) {
    switch (kind) {
    case TextKind: return "text";
    case IntegerKind: return "integer";
    case AmountKind: return "amount";
    default: return "?";
    }
}

namespace {

bool ArgumentsFit(std::string_view kinds, const std::vector<Value>& args) {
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

CmdResult* Invoke(const Call& call, const std::vector<Value>& args, std::int32_t* err) {
    // The typed call takes one argument of each kind in turn: anything else is refused.
    if (!ArgumentsFit(call.Kinds, args)) return nullptr;
    return call.Invoke(call.Fn, args, err);
}

}  // namespace ecrtools
