// Prints the command list as JSON, for the tests of the bindings' tables:
// [{"name", "code", "kinds", "parameters": [{"name", "kind"}], "template",
//   "fields": [{"parameter", "rule"}]}, ...] in the list's order.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_list.h"

namespace {

nlohmann::json EntryAsJson(const ecr::CommandEntry& entry) {
    nlohmann::json parameters = nlohmann::json::array();
    for (const ecr::CommandParam& p : entry.Params())
        parameters.push_back({{"name", p.Name}, {"kind", std::string(1, static_cast<char>(p.Kind))}});
    nlohmann::json fields = nlohmann::json::array();
    for (const ecr::CommandField& f : entry.Fields())
        fields.push_back({{"parameter", entry.Params()[f.Param].Name}, {"rule", f.Rule}});
    return {{"name", entry.Name},   {"code", entry.Code},         {"kinds", entry.Kinds()},
            {"parameters", parameters}, {"template", entry.Template}, {"fields", fields}};
}

}  // namespace

int main() {
    nlohmann::json list = nlohmann::json::array();
    for (const ecr::CommandEntry& entry : ecr::CommandEntries) list.push_back(EntryAsJson(entry));
    std::cout << list.dump(1) << '\n';
    return 0;
}
