/*
 * Checks a call's JSON arguments against the tools' call table, and runs the checked call through
 * the register library. CheckCall puts the arguments in declared order, converts each by its kind
 * and tests the data as a whole, stopping at the first problem; what it hands on are JSON arrays,
 * one to run and one to show. RunCall converts the first of these again to typed values, leaning
 * on the earlier checks, and stores the name and error that RepeatLast reports, so a repeat makes
 * sense only after a run in the same process.
 */
#include "calls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "calls/call_table.h"
#include "calls/data_check.h"
#include "calls/record_print.h"
#include "common/codepage.h"
#include "ecrlink/ecrlink.h"
#include "ecrlink/ecrlink_tools.h"

namespace ecrlinkd {
namespace {

using ecrtools::Value;

constexpr const char* Mask = "***";

std::string Utf8(const char* cp1251) { return ecrtools::Cp1251ToUtf8(cp1251 ? cp1251 : ""); }

// Whether the call's request carries secrets: ecrctl's masking rule changes its text.
bool HasSecrets(const ecrtools::Call& call) {
    // The rule is tried on four dummy fields: if they come back unchanged for this code, the call
    // counts as having no secrets.
    const std::string probe = "a;b;c;d;";
    return ecrtools::ShownRequest(call.Code, probe) != probe;
}

std::string Where(const ecrtools::Call& call, const std::string& parameter) {
    return std::string(call.Name) + ": " + parameter;
}

// One JSON value as the parameter's kind, or an error naming the parameter.
std::optional<std::string> Convert(const ecrtools::Call& call, char kind, const std::string& parameter,
                                   const json& v, Value& out, std::string& text) {
    if (kind == ecrtools::TextKind) {
        if (!v.is_string()) return Where(call, parameter) + " must be a text";
        text = v.get<std::string>();
        // On the line a text sits between field separators inside a frame: a control
        // character could end the frame or start another, a ';' start another field.
        const auto bad = std::find_if(text.begin(), text.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == ';'; });
        if (bad != text.end()) {
            char shown[16];
            std::snprintf(shown, sizeof shown, *bad == ';' ? "';'" : "U+%04X", static_cast<unsigned char>(*bad));
            return Where(call, parameter) + ": a text may not hold " + shown + " (control characters and ';' are refused)";
        }
        std::string problem;
        std::optional<std::string> bytes = ecrtools::Utf8ToCp1251(text, &problem);
        if (!bytes) return Where(call, parameter) + ": " + problem;
        out = *bytes;
        return std::nullopt;
    }
    if (kind == ecrtools::IntegerKind) {
        // A JSON number written with a fraction is refused even when it is whole: 5 passes, 5.0
        // does not.
        if (!v.is_number_integer()) return Where(call, parameter) + " must be an integer";
        // The JSON library can hold a number as unsigned, so each form is compared in its own
        // type: 18446744073709551615 read as signed would turn into -1 and pass.
        const bool fits = v.is_number_unsigned()
                              ? v.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                              : v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                    v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
        if (!fits) return Where(call, parameter) + " is out of the 32-bit range";
        out = static_cast<std::int32_t>(v.get<std::int64_t>());
        return std::nullopt;
    }
    // Kinds other than text and integer end up here. A whole number is taken as well, so 5 becomes
    // 5.0.
    if (!v.is_number()) return Where(call, parameter) + " must be an amount (a number)";
    const double amount = v.get<double>();
    if (!std::isfinite(amount)) return Where(call, parameter) + " must be a finite amount";
    out = amount;
    return std::nullopt;
}

// The arguments in declared order, from an object by name or from an array.
std::optional<std::string> Ordered(const ecrtools::Call& call, const json& args, const std::vector<std::string>& names,
                                   std::vector<json>& ordered, std::string& parameter) {
    const std::string name(call.Name);
    if (args.is_null()) {
        if (!names.empty()) return name + ": missing argument " + (parameter = names.front());
        return std::nullopt;
    }
    if (args.is_array()) {
        if (args.size() != names.size()) {
            return name + ": takes " + std::to_string(names.size()) + " arguments (" +
                   (names.empty() ? std::string("none") : names.front() + "...") + "), got " +
                   std::to_string(args.size());
        }
        ordered.assign(args.begin(), args.end());
        return std::nullopt;
    }
    if (!args.is_object()) return name + ": args must be an object or an array";
    // Unknown names are looked for before missing ones, so a misspelt name is reported as itself
    // and not as the absence of the right one.
    for (const auto& [key, value] : args.items()) {
        if (std::find(names.begin(), names.end(), key) == names.end())
            return name + ": unknown argument " + (parameter = key);
    }
    // Walks the declared names, not the object, whose keys the JSON library sorts; this gives
    // Convert the value that belongs to each kind.
    for (const std::string& n : names) {
        if (!args.contains(n)) return name + ": missing argument " + (parameter = n);
        ordered.push_back(args.at(n));
    }
    return std::nullopt;
}

json Record(const std::string& name, const CmdResult* r, std::int32_t err) {
    return ecrtools::RecordObject({name, r, err}, false);
}

// Written by RunCall alone and read by RepeatLast, with no lock, so the two may not run at the
// same time.
std::string lastName;  // worker: the call a repeat repeats
std::int32_t lastError = ECR_OK;

}  // namespace

Checked CheckCall(const std::string& name, const json& args) {
    Checked result;
    const ecrtools::Call* call = ecrtools::FindCall(name);
    if (call == nullptr) return {404, "unknown call " + name, {}, {}};
    const std::vector<std::string> names = ecrtools::ParameterNames(call->Kinds);
    std::vector<json> ordered;
    std::string parameter;
    if (auto problem = Ordered(*call, args, names, ordered, parameter)) return {400, *problem, {}, parameter};

    PreparedCall& prepared = result.Call;
    prepared.Name = name;
    prepared.Secret = HasSecrets(*call);
    std::vector<Value> values(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string text;
        if (auto problem = Convert(*call, call->Kinds[i], names[i], ordered[i], values[i], text))
            return {400, *problem, {}, names[i]};
        // The worker gets the text in UTF-8, as JSON needs, and not the converted bytes. Masking
        // goes by position: in a call with secrets a text at index 0 is shown, one at index 1 or
        // later becomes ***, and numbers stay readable.
        const bool isText = call->Kinds[i] == ecrtools::TextKind;
        prepared.LineArgs.push_back(isText ? json(text) : ordered[i]);
        // The first text of a call is the operator field, never a secret.
        prepared.ShownArgs.push_back(prepared.Secret && isText && i > 0 ? json(Mask) : prepared.LineArgs.back());
    }
    // Needs all values at once, so it comes after the loop and has no single parameter to name.
    if (auto problem = ecrtools::DataProblem(*call, values)) return {400, *problem, {}, {}};
    return result;
}

json Catalogue() {
    json calls = json::array();
    for (const ecrtools::Call& c : ecrtools::Calls()) {
        json parameters = json::array();
        const std::vector<std::string> names = ecrtools::ParameterNames(c.Kinds);
        for (std::size_t i = 0; i < names.size(); ++i)
            parameters.push_back({{"name", names[i]}, {"kind", std::string(ecrtools::KindWord(c.Kinds[i]))}});
        // The description goes through Utf8 because JSON text has to be UTF-8; a null one becomes
        // empty.
        calls.push_back({{"name", std::string(c.Name)}, {"code", c.Code},
                         {"description", Utf8(CmdDescription(c.Code))}, {"parameters", parameters}});
    }
    return calls;
}

json NamedArgs(const std::string& name, const json& args) {
    const ecrtools::Call* call = ecrtools::FindCall(name);
    if (call == nullptr || !args.is_array()) return args;
    const std::vector<std::string> names = ecrtools::ParameterNames(call->Kinds);
    if (names.size() != args.size()) return args;
    json named = json::object();
    for (std::size_t i = 0; i < names.size(); ++i) named[names[i]] = args[i];
    return named;
}

std::uint32_t FlagBits(const json& names) {
    std::uint32_t bits = 0;
    // Tries each of the 32 bits; shifting the top one out leaves 0 and ends the loop. A name given
    // twice sets the same bit again, and an entry that is no string is passed over.
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
        const std::string name = ecrtools::FlagNames(bit).front();
        for (const json& n : names) {
            if (n.is_string() && n.get<std::string>() == name) bits |= bit;
        }
    }
    // A name whose bit lies outside the device flags is dropped by the mask, which makes KnownFlag
    // false for it too.
    return bits & ECR_DEVICE_FLAGS;
}

bool KnownFlag(const std::string& name) { return FlagBits(json::array({name})) != 0; }

std::vector<std::string> FlagNamesOf(std::uint32_t bits) { return ecrtools::FlagNames(bits); }

bool OpenPort(const std::string& port, std::int32_t baud) { return InitFPport(port.c_str(), baud) != -1; }

std::uint32_t LastPortError() { return EcrLastPortError(); }

void ClosePort() { CloseFPport(); }

json RunCall(const std::string& name, const json& lineArgs) {
    const ecrtools::Call* call = ecrtools::FindCall(name);
    // Only the number of arguments is tested again, one per kind. A value of the wrong JSON type
    // would make get throw, so the array has to come from CheckCall.
    if (call == nullptr || !lineArgs.is_array() || lineArgs.size() != call->Kinds.size())
        return {{"call", name}, {"refused", "unknown call or wrong arguments"}};
    std::vector<Value> values;
    for (std::size_t i = 0; i < lineArgs.size(); ++i) {
        const char kind = call->Kinds[i];
        if (kind == ecrtools::TextKind)
            values.emplace_back(ecrtools::Utf8ToCp1251(lineArgs[i].get<std::string>()).value_or(""));
        else if (kind == ecrtools::IntegerKind)
            values.emplace_back(lineArgs[i].get<std::int32_t>());
        else
            values.emplace_back(lineArgs[i].get<double>());
    }
    std::int32_t err = ECR_OK;
    CmdResult* record = ecrtools::Invoke(*call, values, &err);
    lastName = name;
    lastError = err;
    return Record(name, record, err);
}

json RepeatLast() {
    CmdResult* record = SendLastEx(0);
    if (record == nullptr) return {{"call", lastName}, {"refused", "nothing to repeat"}};
    // The error is the one RunCall stored for the first run; SendLastEx hands back only the
    // record.
    return Record(lastName, record, lastError);
}

}  // namespace ecrlinkd
