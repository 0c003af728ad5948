#include "arguments.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include "codepage.h"

namespace ecrctl {
namespace {

[[noreturn]] void Fail(std::string_view who, const std::string& what) {
    throw UsageError(std::string(who) + ": " + what);
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string JoinedNames(std::string_view kinds) {
    std::string out;
    for (const std::string& n : ParameterNames(kinds)) out += (out.empty() ? "" : " ") + n;
    return out;
}

// The text as the register gets it: Windows-1251, or the bytes as typed with --raw.
std::string DeviceText(std::string_view who, std::string_view name, std::string_view text, bool raw) {
    if (raw) return std::string(text);
    std::string problem;
    std::optional<std::string> converted = Utf8ToCp1251(text, &problem);
    // The text itself is not echoed: it may be a password.
    if (!converted) Fail(who, std::string(name) + ": " + problem + " (--raw sends bytes unchanged)");
    return *converted;
}

std::int32_t CodeArgument(std::string_view who, std::string_view text) {
    const std::optional<std::int32_t> code = ParseInteger(text);
    if (!code) Fail(who, "code " + Quoted(text) + " is not an integer (decimal or 0x hex)");
    return *code;
}

void ExpectCount(std::string_view who, std::span<const std::string> args, std::size_t count,
                 std::string_view names) {
    if (args.size() == count) return;
    Fail(who, "expects " + std::to_string(count) + (count == 1 ? " argument" : " arguments") +
                  (names.empty() ? "" : " (" + std::string(names) + ")") + ", got " +
                  std::to_string(args.size()));
}

Invocation CallInvocation(const Call& call, std::span<const std::string> args, bool raw) {
    ExpectCount(call.Name, args, call.Kinds.size(), JoinedNames(call.Kinds));
    const std::vector<std::string> names = ParameterNames(call.Kinds);
    Invocation inv;
    inv.What = Action::Call;
    inv.Entry = &call;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& text = args[i];
        switch (call.Kinds[i]) {
        case TextKind:
            inv.Args.emplace_back(DeviceText(call.Name, names[i], text, raw));
            break;
        case IntegerKind: {
            const std::optional<std::int32_t> v = ParseInteger(text);
            if (!v) Fail(call.Name, names[i] + " " + Quoted(text) + " is not an integer");
            inv.Args.emplace_back(*v);
            break;
        }
        default: {
            const std::optional<double> v = ParseAmount(text);
            if (!v) Fail(call.Name, names[i] + " " + Quoted(text) + " is not a number");
            inv.Args.emplace_back(*v);
            break;
        }
        }
    }
    return inv;
}

[[noreturn]] void UnknownCall(std::string_view name) {
    for (const Call& c : Calls()) {
        if (EqualsIgnoringCase(c.Name, name))
            throw UsageError("unknown call " + Quoted(name) + " (did you mean " + std::string(c.Name) + "?)");
    }
    throw UsageError("unknown call " + Quoted(name) + " (see 'ecrctl list')");
}

}  // namespace

std::optional<std::int32_t> ParseInteger(std::string_view text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::uint32_t u = 0;
        const auto [end, ec] = std::from_chars(first + 2, last, u, 16);
        if (ec != std::errc{} || end != last) return std::nullopt;
        return static_cast<std::int32_t>(u);
    }
    if (!text.empty() && text[0] == '+') {
        ++first;
        if (first != last && *first == '-') return std::nullopt;
    }
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(first, last, v, 10);
    if (first == last || ec != std::errc{} || end != last) return std::nullopt;
    return v;
}

std::optional<double> ParseAmount(std::string_view text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (!text.empty() && text[0] == '+') {
        ++first;
        if (first != last && *first == '-') return std::nullopt;
    }
    // Digits or a point must come first: from_chars would also take "inf" and "nan".
    const char* body = first != last && *first == '-' ? first + 1 : first;
    if (body == last || !(std::isdigit(static_cast<unsigned char>(*body)) || *body == '.'))
        return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(first, last, v, std::chars_format::general);
    if (ec != std::errc{} || end != last || !std::isfinite(v)) return std::nullopt;
    return v;
}

CommandLine ParseCommandLine(std::span<const std::string> args) {
    CommandLine cl;
    std::size_t i = 0;
    const auto value = [&](std::string_view option, std::string_view inlineValue, bool hasInline) {
        if (hasInline) return std::string(inlineValue);
        if (i + 1 >= args.size()) throw UsageError(std::string(option) + " needs a value");
        return args[++i];
    };
    for (; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') break;  // the call
        const std::size_t eq = arg.find('=');
        const std::string_view option = arg.substr(0, eq);
        const bool hasInline = eq != std::string_view::npos;
        const std::string_view inlineValue = hasInline ? arg.substr(eq + 1) : std::string_view{};
        if (option == "--port") {
            cl.Opts.Port = value(option, inlineValue, hasInline);
            if (cl.Opts.Port.empty()) throw UsageError("--port needs a port name");
        } else if (option == "--baud") {
            const std::string text = value(option, inlineValue, hasInline);
            const std::optional<std::int32_t> baud = ParseInteger(text);
            if (!baud || *baud <= 0) throw UsageError("--baud " + Quoted(text) + " is not a positive integer");
            cl.Opts.Baud = *baud;
        } else if (option == "--json" && !hasInline) {
            cl.Opts.Json = true;
        } else if (option == "--raw" && !hasInline) {
            cl.Opts.Raw = true;
        } else if ((option == "--help" || option == "-h") && !hasInline) {
            cl.Opts.Help = true;
        } else {
            throw UsageError("unknown option " + Quoted(arg));
        }
    }
    cl.Words.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return cl;
}

Invocation ParseInvocation(std::span<const std::string> words, bool raw) {
    if (words.empty()) throw UsageError("no call given (see 'ecrctl list')");
    const std::string_view name = words[0];
    const std::span<const std::string> args = words.subspan(1);
    Invocation inv;
    if (name == "send") {
        ExpectCount(name, args, 2, "CODE DATA");
        inv.What = Action::Send;
        inv.Code = CodeArgument(name, args[0]);
        inv.Data = DeviceText(name, "DATA", args[1], raw);
    } else if (name == "repeat") {
        if (args.size() > 1 || (args.size() == 1 && args[0] != "--same-seq"))
            Fail(name, "takes only --same-seq");
        inv.What = Action::Repeat;
        inv.SameSeq = args.size() == 1;
    } else if (name == "describe") {
        ExpectCount(name, args, 1, "CODE");
        inv.What = Action::Describe;
        inv.Code = CodeArgument(name, args[0]);
    } else if (name == "list") {
        ExpectCount(name, args, 0, "");
        inv.What = Action::List;
    } else if (name == "script") {
        ExpectCount(name, args, 1, "FILE or -");
        inv.What = Action::Script;
        inv.ScriptPath = args[0];
    } else if (name == "ean13") {
        inv = CallInvocation(*FindCall("PrintEAN13Code"), args, raw);
    } else if (const Call* call = FindCall(name)) {
        inv = CallInvocation(*call, args, raw);
    } else {
        UnknownCall(name);
    }
    return inv;
}

std::string_view InvocationName(const Invocation& inv) {
    switch (inv.What) {
    case Action::Call: return inv.Entry->Name;
    case Action::Send: return "send";
    case Action::Repeat: return "repeat";
    case Action::Describe: return "describe";
    case Action::List: return "list";
    case Action::Script: return "script";
    }
    return "";
}

bool Exchanges(const Invocation& inv) {
    return inv.What == Action::Call || inv.What == Action::Send || inv.What == Action::Repeat;
}

bool NeedsPort(const Invocation& inv) { return Exchanges(inv) || inv.What == Action::Script; }

std::vector<std::string> SplitWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    std::size_t i = 0;
    const auto next = [&]() -> char {
        if (i >= line.size()) return '\0';
        return line[i++];
    };
    while (i < line.size()) {
        const char c = next();
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else if (c == '#' && !inWord) {
            break;
        } else if (c == '\'') {
            inWord = true;
            const std::size_t close = line.find('\'', i);
            if (close == std::string_view::npos) throw UsageError("unterminated ' quote");
            word.append(line.substr(i, close - i));
            i = close + 1;
        } else if (c == '"') {
            inWord = true;
            for (;;) {
                if (i >= line.size()) throw UsageError("unterminated \" quote");
                char q = next();
                if (q == '"') break;
                if (q == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) q = next();
                word.push_back(q);
            }
        } else if (c == '\\') {
            inWord = true;
            if (i < line.size()) word.push_back(next());
            else word.push_back('\\');
        } else {
            inWord = true;
            word.push_back(c);
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

std::vector<ScriptLine> ParseScript(std::string_view text, bool raw) {
    std::vector<ScriptLine> lines;
    bool anExchangeBefore = false;
    int number = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        ++number;
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        const std::string where = "line " + std::to_string(number) + ": ";
        try {
            const std::vector<std::string> words = SplitWords(line);
            if (words.empty()) continue;
            Invocation inv = ParseInvocation(words, raw);
            if (inv.What == Action::Script) throw UsageError("script: a script cannot run another script");
            if (inv.What == Action::Repeat && !anExchangeBefore)
                throw UsageError("repeat: no call before it to repeat");
            anExchangeBefore = anExchangeBefore || Exchanges(inv);
            lines.push_back({number, std::move(inv)});
        } catch (const UsageError& e) {
            throw UsageError(where + e.what());
        }
    }
    return lines;
}

std::string UsageText() {
    return "usage: ecrctl --port PORT [--baud N] [--json] [--raw] CALL ARGS...\n"
           "       ecrctl [--json] list | describe CODE\n"
           "\n"
           "CALL is a command entry point of the library, its arguments in the order of its\n"
           "parameters (see 'ecrctl list'), or one of:\n"
           "  send CODE DATA        any command code (decimal or 0x hex) with its data\n"
           "  repeat [--same-seq]   the last call again, with the same or the next sequence value\n"
           "  describe CODE         the description text of a command code\n"
           "  ean13 S1 NUMBER CODE  an EAN-13 barcode from its first 12 digits\n"
           "  list                  every call with its parameters\n"
           "  script FILE|-         one call a line, '#' comments, shell quoting\n"
           "\n"
           "--port   COM1... on Windows, a name under /dev or a path elsewhere\n"
           "--baud   line speed, default 9600\n"
           "--json   one JSON object per call\n"
           "--raw    texts pass as bytes, without UTF-8 <-> Windows-1251 conversion\n"
           "\n"
           "Exit code: 0 the exchange completed, 1 the link failed or the error word is not\n"
           "0, 2 a usage error.\n";
}

}  // namespace ecrctl
