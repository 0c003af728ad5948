/*
 * Checks a JSON profile that describes a register, and merges the labels of an accepted one into
 * the call catalogue and into results. LoadProfile reads and parses the file, then hands it to
 * CheckProfile, which works in two passes: CheckShape walks the document along the constexpr Node
 * tables, then the Meanings functions compare names and values with the catalogue and with each
 * other. The second pass and the merging functions read members without testing their types, so
 * they depend on the first pass having succeeded. A check reports a problem by throwing Fault, so
 * only the first one found is answered.
 */
#include "profile.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <span>
#include <sstream>
#include <vector>

#include "calls.h"
#include "tools/common/read_file.h"

namespace ecrlinkd {
namespace {

// ---- the document's structure, as a table ------------------------------------------

enum class Kind {
    Text,      // a string, or an object of language tags to strings
    Boolean,
    Number,
    Whole,     // an integer from Low to High
    String,
    Word,      // one of Words
    Literal,   // a string or a number
    ArgValue,  // a string, a number or {"now": FORMAT}
    Object,    // Members only
    Map,       // any keys (those KeyFits takes, where given), each value an Items
    List,      // each item an Items
};

enum class Need { Optional, Required };

// Declared ahead because Member points to a Node and Node holds a span of Members.
struct Node;

// One allowed member of an Object node: its key, the shape of its value and whether it may be left
// out.
struct Member {
    const char* Name;
    const Node* Of;
    Need Needed;
};

// The shape of one JSON value. Of decides which other fields count: Members for Object, Items for
// Map and List, Words for Word, Low and High for Whole. Map and List nodes must set Items, because
// the walk dereferences it unchecked. Spans and pointers refer to constexpr tables at namespace
// scope, so they cannot dangle.
struct Node {
    Kind Of;
    std::span<const Member> Members = {};
    const Node* Items = nullptr;
    std::span<const char* const> Words = {};
    // Both ends are inclusive. The defaults leave a side open, so Count sets only Low.
    long long Low = LLONG_MIN, High = LLONG_MAX;
    // Null means that any key will do. KeyRule is the message for a key that this function turns
    // down.
    bool (*KeyFits)(const std::string&) = nullptr;
    const char* KeyRule = "";
};

// regex_match needs the whole text to fit: "open-shift" passes, "Open" and "2nd" do not. The
// static regex is compiled once, on first use.
bool IsActionId(const std::string& id) {
    static const std::regex form("[a-z][a-z0-9-]*");
    return std::regex_match(id, form);
}

// Takes a lower-case language of two or three letters, then any number of parts of 2 to 8 letters
// or digits: "en" and "pt-BR" pass, "EN" and "en_US" do not.
bool IsLanguageTag(const std::string& tag) {
    static const std::regex form("[a-z]{2,3}(-[A-Za-z0-9]{2,8})*");
    return std::regex_match(tag, form);
}

constexpr Need Optional = Need::Optional, Required = Need::Required;

constexpr Node TextNode{.Of = Kind::Text};
constexpr Node BooleanNode{.Of = Kind::Boolean};
constexpr Node NumberNode{.Of = Kind::Number};
constexpr Node StringNode{.Of = Kind::String};
// For positions in a call's answer, which count from 0.
constexpr Node Count{.Of = Kind::Whole, .Low = 0};
constexpr Node Decimals{.Of = Kind::Whole, .Low = 0, .High = 3};
// Low equals High, so only the integer 1 passes and WholeRule words the message as "must be 1".
constexpr Node FormatOne{.Of = Kind::Whole, .Low = 1, .High = 1};
constexpr Node Names{.Of = Kind::List, .Items = &StringNode};

constexpr const char* ParamRoles[] = {"payment-type", "payment-amount"};
constexpr const char* FieldRoles[] = {"receipt-number", "total", "change", "due"};
constexpr const char* Severities[] = {"refusal", "warning", "info"};
constexpr Node ParamRole{.Of = Kind::Word, .Words = ParamRoles};
constexpr Node FieldRole{.Of = Kind::Word, .Words = FieldRoles};
constexpr Node Severity{.Of = Kind::Word, .Words = Severities};

// Any key passes here. Whether keys must read as numbers depends on the parameter's kind, which
// only the catalogue knows, so CheckValues settles it later.
constexpr Node ValuesNode{.Of = Kind::Map, .Items = &TextNode};
// A string or a number at this stage; CheckDefault picks which of the two once the parameter's
// kind is known.
constexpr Node DefaultNode{.Of = Kind::Literal};
// The table can say that min and max are numbers, but not how they relate to each other or to
// default. CheckParam does that.
constexpr Member ParamMembers[] = {
    {"label", &TextNode, Required},      {"unit", &TextNode, Optional},      {"min", &NumberNode, Optional},
    {"max", &NumberNode, Optional},      {"decimals", &Decimals, Optional}, {"values", &ValuesNode, Optional},
    {"default", &DefaultNode, Optional}, {"role", &ParamRole, Optional},
};
constexpr Node Param{.Of = Kind::Object, .Members = ParamMembers};
constexpr Node Params{.Of = Kind::Map, .Items = &Param};

constexpr Member FieldMembers[] = {
    {"label", &TextNode, Required}, {"unit", &TextNode, Optional}, {"role", &FieldRole, Optional}};
constexpr Node Field{.Of = Kind::Object, .Members = FieldMembers};
// The order of this list has meaning: Labelled pairs its entries with the answer's fields by
// position.
constexpr Node Answer{.Of = Kind::List, .Items = &Field};

constexpr Member CallMembers[] = {
    {"label", &TextNode, Required},          {"description", &TextNode, Optional}, {"reads", &BooleanNode, Optional},
    {"confirm", &TextNode, Optional},        {"confirm_with_id", &BooleanNode, Optional},
    {"params", &Params, Optional},           {"answer", &Answer, Optional},
};
constexpr Node Call{.Of = Kind::Object, .Members = CallMembers};
constexpr Node Calls{.Of = Kind::Map, .Items = &Call};

constexpr Member FlagMembers[] = {
    {"label", &TextNode, Required}, {"description", &TextNode, Optional}, {"severity", &Severity, Required}};
constexpr Node Flag{.Of = Kind::Object, .Members = FlagMembers};
constexpr Node Flags{.Of = Kind::Map, .Items = &Flag};

constexpr Node ArgValue{.Of = Kind::ArgValue};
constexpr Node Args{.Of = Kind::Map, .Items = &ArgValue};
constexpr Member StepMembers[] = {{"call", &StringNode, Required}, {"args", &Args, Optional}};
constexpr Node Step{.Of = Kind::Object, .Members = StepMembers};
constexpr Node Steps{.Of = Kind::List, .Items = &Step};

// call and calls are both optional because a table of members cannot express "exactly one of
// these". CheckAction enforces it.
constexpr Member ActionMembers[] = {
    {"label", &TextNode, Required},   {"description", &TextNode, Optional}, {"confirm", &TextNode, Optional},
    {"confirm_with_id", &BooleanNode, Optional}, {"call", &StringNode, Optional}, {"args", &Args, Optional},
    {"calls", &Steps, Optional},
};
constexpr Node Action{.Of = Kind::Object, .Members = ActionMembers};
constexpr Node Actions{.Of = Kind::Map, .Items = &Action, .KeyFits = IsActionId,
                       .KeyRule = "not an action id (a-z, then a-z, 0-9 and -)"};

constexpr Member ReadMembers[] = {
    {"label", &TextNode, Required}, {"call", &StringNode, Required}, {"args", &Args, Optional},
    {"field", &Count, Required}};
constexpr Node Read{.Of = Kind::Object, .Members = ReadMembers};
constexpr Node Identity{.Of = Kind::List, .Items = &Read};

// call names a catalogue call that reads the clock, whereas set names an entry under actions.
constexpr Member ClockMembers[] = {
    {"call", &StringNode, Required},        {"args", &Args, Optional},
    {"date_field", &Count, Required},       {"time_field", &Count, Required},
    {"date_format", &StringNode, Required}, {"time_format", &StringNode, Required},
    {"set", &StringNode, Optional},
};
constexpr Node Clock{.Of = Kind::Object, .Members = ClockMembers};

constexpr Member StatusMembers[] = {{"call", &StringNode, Required}, {"args", &Args, Optional}};
constexpr Node Status{.Of = Kind::Object, .Members = StatusMembers};

// opens and closes list calls by name, while cancel names an action; CheckReceipt looks each up in
// its own place.
constexpr Member ReceiptMembers[] = {
    {"opens", &Names, Optional}, {"closes", &Names, Optional}, {"cancel", &StringNode, Optional}};
constexpr Node Receipt{.Of = Kind::Object, .Members = ReceiptMembers};

constexpr Member RegisterMembers[] = {{"label", &TextNode, Required}, {"description", &TextNode, Optional}};
constexpr Node RegisterNode{.Of = Kind::Object, .Members = RegisterMembers};

// Unknown members are refused, so $schema and $comment have to be listed here for a document to
// carry them. Only format and register are required, and a part that is left out is skipped by its
// check.
constexpr Member DocumentMembers[] = {
    {"$schema", &StringNode, Optional}, {"$comment", &StringNode, Optional}, {"format", &FormatOne, Required},
    {"register", &RegisterNode, Required}, {"calls", &Calls, Optional},     {"flags", &Flags, Optional},
    {"actions", &Actions, Optional},     {"identity", &Identity, Optional}, {"clock", &Clock, Optional},
    {"status", &Status, Optional},       {"receipt", &Receipt, Optional},
};
// The root of the tables, where CheckProfile starts the walk.
constexpr Node Document{.Of = Kind::Object, .Members = DocumentMembers};

// ---- walking it ----------------------------------------------------------------------

// Thrown at the first fault; CheckProfile turns it into its answer.
struct Fault {
    // Path is dotted, with list positions in brackets, such as actions.close.calls[1].args; it is
    // empty when the fault lies in the document as a whole.
    std::string Path, Message;
};

// Being noreturn, it lets callers go on without an else: what follows a Refuse may rely on the
// condition having held.
[[noreturn]] void Refuse(const std::string& path, const std::string& message) { throw Fault{path, message}; }

// The root's path is empty, so a top-level key stands alone: "calls", not ".calls".
std::string Join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }
std::string At(const std::string& path, std::size_t index) { return path + "[" + std::to_string(index) + "]"; }

std::string Listed(std::span<const char* const> words) {
    std::string text;
    for (const char* w : words) text += (text.empty() ? "" : ", ") + std::string(w);
    return text;
}

std::string MemberNames(const Node& node) {
    std::string text;
    for (const Member& m : node.Members) text += (text.empty() ? "" : ", ") + std::string(m.Name);
    return text;
}

// Gives three wordings: "must be 1" for FormatOne, "must be a whole number, 0 or more" for Count
// and "must be a whole number from 0 to 3" for Decimals.
std::string WholeRule(const Node& node) {
    if (node.Low == node.High) return "must be " + std::to_string(node.Low);
    if (node.High == LLONG_MAX) return "must be a whole number, " + std::to_string(node.Low) + " or more";
    return "must be a whole number from " + std::to_string(node.Low) + " to " + std::to_string(node.High);
}

bool IsWholeIn(const ordered_json& v, const Node& node) {
    // The JSON library keeps 2.0 as a floating-point number, so it is refused although its value
    // is whole.
    if (!v.is_number_integer()) return false;
    // An unsigned value above LLONG_MAX would turn negative in the conversion below and be
    // compared as a different number, so it is turned away first.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(LLONG_MAX)) return false;
    const long long n = v.get<long long>();
    return n >= node.Low && n <= node.High;
}

// Exactly one member is allowed, so {"now": "%H", "x": 1} does not count. The order matters:
// indexing a const object needs the key to exist, hence contains comes first.
bool IsNowObject(const ordered_json& v) { return v.is_object() && v.size() == 1 && v.contains("now") && v["now"].is_string(); }

// Declared ahead because the checks for objects, maps and lists call back into it for their
// values.
void CheckShape(const ordered_json& v, const Node& node, const std::string& path);

void CheckText(const ordered_json& v, const std::string& path) {
    if (v.is_string()) return;
    if (!v.is_object()) Refuse(path, "must be a text: a string, or an object of language tags to strings");
    // EnglishOrFirst falls back on the first entry, so an object of texts must have one.
    if (v.empty()) Refuse(path, "needs at least one language");
    for (const auto& [tag, text] : v.items()) {
        if (!IsLanguageTag(tag)) Refuse(Join(path, tag), "not a language tag (en, ru, pt-BR ...)");
        if (!text.is_string()) Refuse(Join(path, tag), "must be a string");
    }
}

// Looks at the members present before the ones missing, so a misspelt "lable" is reported as
// unknown, with the list of valid names, and not as a missing "label".
void CheckObject(const ordered_json& v, const Node& node, const std::string& path) {
    if (!v.is_object()) Refuse(path, "must be an object");
    for (const auto& [key, value] : v.items()) {
        const auto known = std::find_if(node.Members.begin(), node.Members.end(),
                                        [&key](const Member& m) { return key == m.Name; });
        if (known == node.Members.end()) Refuse(Join(path, key), "unknown member (" + MemberNames(node) + ")");
        CheckShape(value, *known->Of, Join(path, key));
    }
    for (const Member& m : node.Members) {
        if (m.Needed == Required && !v.contains(m.Name)) Refuse(Join(path, m.Name), "missing");
    }
}

void CheckMap(const ordered_json& v, const Node& node, const std::string& path) {
    if (!v.is_object()) Refuse(path, "must be an object");
    for (const auto& [key, value] : v.items()) {
        // The key is judged before its value, so a bad action id is reported even if the action
        // under it is malformed too.
        if (node.KeyFits && !node.KeyFits(key)) Refuse(Join(path, key), node.KeyRule);
        CheckShape(value, *node.Items, Join(path, key));
    }
}

// An empty list passes. Where at least one item is needed, the later pass says so, as CheckAction
// does for calls.
void CheckList(const ordered_json& v, const Node& node, const std::string& path) {
    if (!v.is_array()) Refuse(path, "must be a list");
    for (std::size_t i = 0; i < v.size(); ++i) CheckShape(v[i], *node.Items, At(path, i));
}

// Dispatches on the node's kind and returns only if the value fits. The recursion follows the
// tables, which contain no cycle, so a deeply nested document cannot drive it deeper than they go.
void CheckShape(const ordered_json& v, const Node& node, const std::string& path) {
    switch (node.Of) {
        case Kind::Text: return CheckText(v, path);
        case Kind::Boolean:
            if (!v.is_boolean()) Refuse(path, "must be true or false");
            return;
        case Kind::Number:
            if (!v.is_number()) Refuse(path, "must be a number");
            return;
        case Kind::Whole:
            if (!IsWholeIn(v, node)) Refuse(path, WholeRule(node));
            return;
        case Kind::String:
            if (!v.is_string()) Refuse(path, "must be a string");
            return;
        case Kind::Word:
            // is_string has to come first, since get<std::string> throws the JSON library's own
            // exception on another type, and CheckProfile catches only Fault.
            if (!v.is_string() || std::none_of(node.Words.begin(), node.Words.end(),
                                               [&v](const char* w) { return v.get<std::string>() == w; }))
                Refuse(path, "must be one of " + Listed(node.Words));
            return;
        case Kind::Literal:
            if (!v.is_string() && !v.is_number()) Refuse(path, "must be a string or a number");
            return;
        case Kind::ArgValue:
            if (!v.is_string() && !v.is_number() && !IsNowObject(v))
                Refuse(path, "must be a string, a number or {\"now\": FORMAT}");
            return;
        case Kind::Object: return CheckObject(v, node, path);
        case Kind::Map: return CheckMap(v, node, path);
        case Kind::List: return CheckList(v, node, path);
    }
}

// ---- what it refers to: the catalogue, and its own calls and actions ---------------

struct Parameter {
    std::string Name, Kind;  // kind as the catalogue words it: text, integer, amount
};

using Known = std::map<std::string, std::vector<Parameter>>;

// Reduces the catalogue to what the checks need. Indexing the map creates the entry even for a
// call without parameters, so such a call is known, with an empty list.
Known CatalogueByName() {
    Known known;
    for (const json& call : Catalogue()) {
        std::vector<Parameter>& parameters = known[call["name"].get<std::string>()];
        for (const json& p : call["parameters"]) parameters.push_back({p["name"], p["kind"]});
    }
    return known;
}

// What each check of meaning receives. Doc is only a reference, so the document must outlive the
// context; Calls is the context's own copy.
struct Context {
    const ordered_json& Doc;
    Known Calls;
};

// path is where the name stands in the document, so an unknown call is reported at the place that
// mentions it. The reference points into c.Calls and lives as long as the context.
const std::vector<Parameter>& KnownCall(const Context& c, const std::string& name, const std::string& path) {
    const auto found = c.Calls.find(name);
    if (found == c.Calls.end()) Refuse(path, "unknown call " + name);
    return found->second;
}

// Returns null for an unknown name and leaves the wording of the fault to the caller. The pointer
// is into the given vector.
const Parameter* ParameterOf(const std::vector<Parameter>& parameters, const std::string& name) {
    const auto found = std::find_if(parameters.begin(), parameters.end(), [&name](const Parameter& p) { return p.Name == name; });
    return found == parameters.end() ? nullptr : &*found;
}

// The register's clock as text, strftime style with %d %m %y %Y %H %M %S only: a
// sample of the text FORMAT makes (the widest time), so that an argument that the
// console fills in is checked as a call would check it; or the fault.
constexpr std::pair<char, const char*> TimeParts[] = {{'d', "31"}, {'m', "12"}, {'y', "26"}, {'Y', "2026"},
                                                      {'H', "23"}, {'M', "59"}, {'S', "59"}};

// Copies ordinary characters and replaces each % pair by its sample: "%d.%m.%Y" gives "31.12.2026"
// and "%H:%M" gives "23:59". path is used only for the fault.
std::string SampleTime(const std::string& format, const std::string& path) {
    std::string sample;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            sample += format[i];
            continue;
        }
        // Takes the letter after % and steps over it. A % at the very end yields '\0', which is
        // not in TimeParts, so it is refused like an unknown letter; "%%" is refused too.
        const char part = i + 1 < format.size() ? format[++i] : '\0';
        const auto found = std::find_if(std::begin(TimeParts), std::end(TimeParts),
                                        [part](const auto& p) { return p.first == part; });
        if (found == std::end(TimeParts))
            Refuse(path, "'" + format + "': % goes with one of d m y Y H M S");
        sample += found->second;
    }
    return sample;
}

// CheckCall's message without the call and parameter it begins with, which the path names.
std::string WithoutWhere(const Checked& checked, const std::string& call) {
    const std::string where = call + ": " + checked.Parameter;
    // Without a parameter, or with a message that begins in another way, there is nothing sure to
    // cut, so the whole message is kept.
    if (checked.Parameter.empty() || checked.Error.rfind(where, 0) != 0) return checked.Error;
    // For a call Sale and a parameter Sum, "Sale: Sum: too long" becomes "too long", and "Sale:
    // Sum must be positive" becomes "must be positive".
    std::string rest = checked.Error.substr(where.size());
    if (rest.rfind(": ", 0) == 0) return rest.substr(2);
    return rest.rfind(' ', 0) == 0 ? rest.substr(1) : rest;
}

// `call` with `args` in `holder` (an action, a step, a read, the status): the call known,
// every parameter given by its name, `now` only for texts, and the literal arguments as a
// call would check them.
void CheckInvocation(const Context& c, const ordered_json& holder, const std::string& path) {
    const std::string name = holder["call"];
    const std::vector<Parameter>& parameters = KnownCall(c, name, Join(path, "call"));
    const std::string argsPath = Join(path, "args");
    // A holder without args is treated as one with an empty object, so it passes only for a call
    // that has no parameters.
    const ordered_json args = holder.contains("args") ? holder["args"] : ordered_json::object();
    // Extra names are looked for before missing ones, so a misspelt parameter is reported under
    // the name that was written.
    for (const auto& [key, value] : args.items()) {
        if (!ParameterOf(parameters, key)) Refuse(Join(argsPath, key), name + " has no parameter " + key);
    }
    // Collects the arguments as a real call would carry them, with a sample text in place of each
    // now object, so that CheckCall can judge the whole set.
    json literal = json::object();
    // Goes through the catalogue's parameters and not the given args, which is how a missing one
    // is noticed.
    for (const Parameter& p : parameters) {
        if (!args.contains(p.Name)) Refuse(Join(argsPath, p.Name), "missing: every parameter of " + name + " is given");
        const ordered_json& value = args[p.Name];
        if (!IsNowObject(value)) {
            literal[p.Name] = json(value);
            continue;
        }
        if (p.Kind != "text") Refuse(Join(argsPath, p.Name), "{\"now\": FORMAT} is for text parameters; " + p.Name + " is " + p.Kind);
        literal[p.Name] = SampleTime(value["now"], Join(Join(argsPath, p.Name), "now"));
    }
    const Checked checked = CheckCall(name, literal);
    // Any status but 200 is a refusal. The fault points at the parameter if CheckCall names one,
    // otherwise at args as a whole.
    if (checked.Status != 200)
        Refuse(checked.Parameter.empty() ? argsPath : Join(argsPath, checked.Parameter), WithoutWhere(checked, name));
}

// A call that is not described under calls, or has no reads member, counts as one that may change
// something. Reading calls must be declared as such.
bool MarkedReads(const Context& c, const std::string& call) {
    if (!c.Doc.contains("calls") || !c.Doc["calls"].contains(call)) return false;
    const ordered_json& entry = c.Doc["calls"][call];
    return entry.contains("reads") && entry["reads"] == true;
}

// A call the console runs to read (identity, clock, status): it must be one that changes nothing.
void CheckRead(const Context& c, const ordered_json& holder, const std::string& path) {
    // Comes first so that a misspelt call is reported as unknown, not as lacking its reads mark.
    CheckInvocation(c, holder, path);
    const std::string name = holder["call"];
    if (!MarkedReads(c, name))
        Refuse(Join(path, "call"), name + " is not marked \"reads\": true under calls; only a call that changes nothing may read");
}

// id is known to be a string from the shape pass. The lookup uses the whole document, so the
// action may stand before or after the part that names it.
void CheckActionNamed(const Context& c, const ordered_json& id, const std::string& path) {
    const std::string name = id;
    if (!c.Doc.contains("actions") || !c.Doc["actions"].contains(name)) Refuse(path, "no action " + name + " under actions");
}

// Serves both calls and actions. A confirm_with_id that is false or absent asks for nothing.
void NeedsConfirm(const ordered_json& v, const std::string& path) {
    if (v.contains("confirm_with_id") && v["confirm_with_id"] == true && !v.contains("confirm"))
        Refuse(Join(path, "confirm_with_id"), "needs confirm: what to say before it runs");
}

// ---- each part's meaning -------------------------------------------------------------

// The number of characters of a UTF-8 text.
std::size_t Characters(const std::string& text) {
    // Counts the bytes that start a character. In UTF-8 the following bytes have the form
    // 10xxxxxx, which the mask finds as 0x80, so a two-byte letter such as "é" counts once.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char ch) {
        return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    }));
}

// from_chars skips no spaces and takes no plus sign, and the end test refuses leftovers: "-5"
// passes, "+5", "5 " and "5.0" do not. The 32-bit target makes 2147483648 fail as out of range.
bool IsDecimalInteger(const std::string& text) {
    std::int32_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// With the fixed format, "1e3" stops at the e and fails the end test. from_chars does read "inf"
// and "nan", hence the test for a finite value.
bool IsDecimalNumber(const std::string& text) {
    double n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n, std::chars_format::fixed);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && std::isfinite(n);
}

void CheckBounds(const ordered_json& p, const Parameter& parameter, const std::string& path) {
    for (const char* bound : {"min", "max"}) {
        // For a text the bounds are lengths, so -1 or 2.5 makes no sense. For integers and amounts
        // any number passes here.
        if (parameter.Kind == "text" && p.contains(bound) && !(p[bound].is_number_integer() && p[bound].get<long long>() >= 0))
            Refuse(Join(path, bound), "a text's length in characters: a whole number, 0 or more");
    }
    // Equal bounds are allowed and leave a single value. Comparing as double lets an integer bound
    // meet a fractional one.
    if (p.contains("min") && p.contains("max") && p["max"].get<double>() < p["min"].get<double>())
        Refuse(Join(path, "max"), "is below min");
}

// JSON keys are always strings, so each key is read as the parameter's kind would be: "1" suits an
// integer, "1.5" only an amount. A text parameter takes any key.
void CheckValues(const ordered_json& p, const Parameter& parameter, const std::string& path) {
    if (!p.contains("values")) return;
    for (const auto& [key, text] : p["values"].items()) {
        if (parameter.Kind == "integer" && !IsDecimalInteger(key))
            Refuse(Join(Join(path, "values"), key), "not a decimal integer (" + parameter.Name + " is an integer)");
        if (parameter.Kind == "amount" && !IsDecimalNumber(key))
            Refuse(Join(Join(path, "values"), key), "not a decimal number (" + parameter.Name + " is an amount)");
    }
}

bool FitsInt32(const ordered_json& v) {
    if (!v.is_number_integer()) return false;
    // Unsigned values are compared as unsigned: 18446744073709551615 would become -1 as an int64_t
    // and seem to fit.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX);
    return v.get<std::int64_t>() >= INT32_MIN && v.get<std::int64_t>() <= INT32_MAX;
}

void CheckDefault(const ordered_json& p, const Parameter& parameter, const std::string& path) {
    if (!p.contains("default")) return;
    const ordered_json& v = p["default"];
    const std::string at = Join(path, "default");
    const bool text = parameter.Kind == "text";
    // The shape pass let through only strings and numbers, so one comparison covers both mistakes:
    // a number for a text, and a string for an integer or an amount.
    if (text != v.is_string()) Refuse(at, std::string("must be a ") + (text ? "string" : "number") + " (" + parameter.Name + " is " + parameter.Kind + ")");
    if (parameter.Kind == "integer" && !FitsInt32(v))
        Refuse(at, "must be a 32-bit integer (" + parameter.Name + " is an integer)");
    // One range test serves all kinds by measuring a text's length and a number's value. With max
    // 2, the default "abc" measures 3 and is refused.
    const double measure = text ? static_cast<double>(Characters(v.get<std::string>())) : v.get<double>();
    if ((p.contains("min") && measure < p["min"].get<double>()) || (p.contains("max") && measure > p["max"].get<double>()))
        Refuse(at, text ? "its length is outside min to max" : "is outside min to max");
}

void CheckParam(const ordered_json& p, const Parameter& parameter, const std::string& path) {
    // Goes first, so that CheckDefault measures against bounds already known to be in order.
    CheckBounds(p, parameter, path);
    if (p.contains("decimals") && parameter.Kind != "amount")
        Refuse(Join(path, "decimals"), "only for an amount (" + parameter.Name + " is " + parameter.Kind + ")");
    CheckValues(p, parameter, path);
    CheckDefault(p, parameter, path);
}

void CheckCalls(const Context& c) {
    if (!c.Doc.contains("calls")) return;
    for (const auto& [name, call] : c.Doc["calls"].items()) {
        const std::string path = Join("calls", name);
        // Looked up even if the entry has no params, so a description of a call that the catalogue
        // lacks is refused.
        const std::vector<Parameter>& parameters = KnownCall(c, name, path);
        NeedsConfirm(call, path);
        if (!call.contains("params")) continue;
        for (const auto& [key, p] : call["params"].items()) {
            const std::string at = Join(Join(path, "params"), key);
            const Parameter* parameter = ParameterOf(parameters, key);
            if (!parameter) Refuse(at, name + " has no parameter " + key);
            CheckParam(p, *parameter, at);
        }
    }
}

void CheckFlags(const Context& c) {
    if (!c.Doc.contains("flags")) return;
    for (const auto& [name, flag] : c.Doc["flags"].items()) {
        if (!KnownFlag(name)) Refuse(Join("flags", name), "not a device flag");
    }
}

void CheckAction(const Context& c, const ordered_json& action, const std::string& path) {
    NeedsConfirm(action, path);
    // Both and neither are refused before anything is read from them; after that, exactly one of
    // the two is present.
    const bool one = action.contains("call"), many = action.contains("calls");
    if (one && many) Refuse(Join(path, "calls"), "either call (with args) or calls, not both");
    if (!one && !many) Refuse(Join(path, "call"), "missing (or calls)");
    // With several steps, args beside calls would belong to none of them.
    if (many && action.contains("args")) Refuse(Join(path, "args"), "goes with call; each of calls has its own");
    // A single call keeps its call and args in the action itself, so the action is the holder;
    // below, each step is.
    if (one) return CheckInvocation(c, action, path);
    const ordered_json& steps = action["calls"];
    if (steps.empty()) Refuse(Join(path, "calls"), "needs at least one call");
    for (std::size_t i = 0; i < steps.size(); ++i) CheckInvocation(c, steps[i], At(Join(path, "calls"), i));
}

void CheckActions(const Context& c) {
    if (!c.Doc.contains("actions")) return;
    for (const auto& [id, action] : c.Doc["actions"].items()) CheckAction(c, action, Join("actions", id));
}

void CheckIdentity(const Context& c) {
    if (!c.Doc.contains("identity")) return;
    for (std::size_t i = 0; i < c.Doc["identity"].size(); ++i) CheckRead(c, c.Doc["identity"][i], At("identity", i));
}

void CheckClock(const Context& c) {
    if (!c.Doc.contains("clock")) return;
    const ordered_json& clock = c.Doc["clock"];
    CheckRead(c, clock, "clock");
    // The sample is discarded: the call is made for its refusal of a format that uses an
    // unsupported % letter.
    SampleTime(clock["date_format"], "clock.date_format");
    SampleTime(clock["time_format"], "clock.time_format");
    if (clock.contains("set")) CheckActionNamed(c, clock["set"], "clock.set");
}

void CheckStatus(const Context& c) {
    if (c.Doc.contains("status")) CheckRead(c, c.Doc["status"], "status");
}

void CheckReceipt(const Context& c) {
    if (!c.Doc.contains("receipt")) return;
    const ordered_json& receipt = c.Doc["receipt"];
    for (const char* list : {"opens", "closes"}) {
        if (!receipt.contains(list)) continue;
        // Only the lookup matters here; the returned parameters are not needed, since these lists
        // carry no arguments.
        for (std::size_t i = 0; i < receipt[list].size(); ++i) KnownCall(c, receipt[list][i].get<std::string>(), At(Join("receipt", list), i));
    }
    if (receipt.contains("cancel")) CheckActionNamed(c, receipt["cancel"], "receipt.cancel");
}

// The parts in the document's order, each after the ones it refers to are known to be well-formed.
constexpr void (*Meanings[])(const Context&) = {CheckCalls, CheckFlags, CheckActions, CheckIdentity,
                                                 CheckClock, CheckStatus, CheckReceipt};

// The error_code overload does not throw when the current directory cannot be had; the path is
// then kept as given.
std::string WholePath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(path, ec);
    return ec ? path : whole.string();
}

// nlohmann's words for where the text breaks, without its "[json.exception...] " tag.
std::string ParseErrorText(const json::parse_error& e) {
    const std::string what = e.what();
    const std::size_t tag = what.find("] ");
    return tag == std::string::npos ? what : what.substr(tag + 2);
}

// Null means that the profile says nothing about this call, which is an ordinary case for callers.
// Otherwise the pointer is into profile.Document and is good only while that stays alive and
// unchanged.
const ordered_json* CallOf(const Profile& profile, const std::string& call) {
    const ordered_json& doc = profile.Document;
    if (!doc.contains("calls") || !doc["calls"].contains(call)) return nullptr;
    return &doc["calls"][call];
}

}  // namespace

std::optional<ProfileFault> CheckProfile(const ordered_json& document) {
    try {
        // Must come before the checks of meaning, which take for granted that required members
        // exist and have the right types.
        CheckShape(document, Document, "");
        const Context context{document, CatalogueByName()};
        for (const auto check : Meanings) check(context);
        return std::nullopt;
    } catch (const Fault& f) {
        // Returns the fault as a value, so a Fault does not leave this function. Other exceptions
        // pass through.
        return ProfileFault{f.Path, f.Message};
    }
}

// Fills one half of the result: a profile with an empty message, or no profile and a message that
// names the file and, where known, the place in it.
LoadedProfile LoadProfile(const std::string& path) {
    const std::string where = "profile " + path + ": ";
    const std::optional<std::string> text = ecrtools::ReadWholeFile(path);
    if (!text) return {std::nullopt, where + "cannot be read"};
    ordered_json document;
    try {
        // ordered_json keeps members in the order of the file. That decides which fault is met
        // first and which language EnglishOrFirst falls back on.
        document = ordered_json::parse(*text);
    } catch (const json::parse_error& e) {
        return {std::nullopt, where + "not valid JSON: " + ParseErrorText(e)};
    }
    if (const std::optional<ProfileFault> fault = CheckProfile(document))
        return {std::nullopt, where + (fault->Path.empty() ? "" : fault->Path + ": ") + fault->Message};
    // The document is moved, not copied, so it must not be used here after this.
    return {Profile{WholePath(path), std::move(document)}, ""};
}

// Prefers "en", then the first tag that begins with "en-", then whatever comes first: {"de": ...,
// "en-GB": ...} gives the en-GB text, {"de": ..., "fr": ...} the German one. Any other value, or
// an empty object, gives an empty string.
std::string EnglishOrFirst(const ordered_json& text) {
    if (text.is_string()) return text.get<std::string>();
    if (!text.is_object() || text.empty()) return "";
    if (text.contains("en")) return text["en"].get<std::string>();
    for (const auto& [tag, words] : text.items()) {
        if (tag.rfind("en-", 0) == 0) return words.get<std::string>();
    }
    return text.begin()->get<std::string>();
}

// Works on a copy of the catalogue, so the original stays as it was. Calls that the profile does
// not describe come back without additions, and texts keep all their languages.
ordered_json WithProfile(const json& catalogue, const Profile& profile) {
    ordered_json calls = catalogue;
    for (ordered_json& entry : calls) {
        const ordered_json* call = CallOf(profile, entry["name"].get<std::string>());
        if (!call) continue;
        entry["label"] = (*call)["label"];
        if (call->contains("description")) entry["details"] = (*call)["description"];
        // Written for every described call, as false when the profile leaves it out, whereas the
        // members below appear only if the profile has them.
        entry["reads"] = call->contains("reads") && (*call)["reads"] == true;
        for (const char* member : {"confirm", "confirm_with_id", "answer"}) {
            if (call->contains(member)) entry[member] = (*call)[member];
        }
        if (!call->contains("params")) continue;
        for (ordered_json& parameter : entry["parameters"]) {
            const std::string name = parameter["name"];
            if (!(*call)["params"].contains(name)) continue;
            // A member from the profile replaces one of the same name. The shape tables do not
            // allow name or kind in a parameter's entry, so those two keep the catalogue's values.
            for (const auto& [member, value] : (*call)["params"][name].items()) parameter[member] = value;
        }
    }
    return calls;
}

// Gives JSON null, not an empty string, for a call without an entry, so the two cases can be told
// apart.
ordered_json CallLabel(const Profile& profile, const std::string& call) {
    const ordered_json* entry = CallOf(profile, call);
    return entry ? ordered_json(EnglishOrFirst((*entry)["label"])) : ordered_json(nullptr);
}

// Builds an object from labels to values for one call. Arguments are matched by parameter name and
// the answer's fields by position; whatever the profile does not describe is left out, and an
// undescribed call gives an empty object.
ordered_json Labelled(const Profile& profile, const std::string& call, const json& namedArgs, const json& fields) {
    ordered_json out = ordered_json::object();
    const ordered_json* entry = CallOf(profile, call);
    if (!entry) return out;
    // Two members of one label keep the first: the arguments, then the answer's fields.
    const auto put = [&out](const ordered_json& label, const json& value) {
        const std::string name = EnglishOrFirst(label);
        // Because arguments are put first, one labelled "Total" keeps its value even if an answer
        // field has the same label.
        if (!out.contains(name)) out[name] = ordered_json(value);
    };
    if (entry->contains("params") && namedArgs.is_object()) {
        // Follows the profile's order of params, not that of namedArgs, so the output is laid out
        // as the profile lists them.
        for (const auto& [name, p] : (*entry)["params"].items()) {
            if (namedArgs.contains(name)) put(p["label"], namedArgs[name]);
        }
    }
    if (entry->contains("answer") && fields.is_array()) {
        const ordered_json& answer = (*entry)["answer"];
        // Stops at the shorter list: with two labels and three fields the third field is dropped,
        // and with one field the second label is not shown.
        for (std::size_t i = 0; i < answer.size() && i < fields.size(); ++i) put(answer[i]["label"], fields[i]);
    }
    return out;
}

}  // namespace ecrlinkd
