/*
 * Turns program arguments and script text into checked Invocations, and reports a mistake by
 * throwing UsageError. ParseCommandLine takes the options off the front and leaves the remaining
 * words; ParseInvocation picks the action from the first word and converts the rest. For a library
 * entry point, CallInvocation walks the arguments beside the entry's kinds string. ParseScript
 * splits its text into lines, cuts each with SplitWords and sends the words through the same
 * ParseInvocation, so a script line and a command line obey the same rules. No state is kept
 * between calls.
 */
#include "arguments.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include "common/codepage.h"
#include "common/cli_help.h"
#include "common/line_rate.h"

namespace ecrctl {
namespace {

// Callers dereference an optional right after testing it with this, so it must throw and never
// return.
[[noreturn]] void Fail(std::string_view who, const std::string& what) {
    throw UsageError(std::string(who) + ": " + what);
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string JoinedNames(std::string_view kinds) {
    std::string out;
    for (const std::string& n : ecrtools::ParameterNames(kinds)) out += (out.empty() ? "" : " ") + n;
    return out;
}

// The text as the register gets it: Windows-1251, or the bytes as typed with --raw.
std::string DeviceText(std::string_view who, std::string_view name, std::string_view text, bool raw) {
    // Raw text is not checked at all: bytes that are not valid UTF-8 pass too.
    if (raw) return std::string(text);
    std::string problem;
    std::optional<std::string> converted = ecrtools::Utf8ToCp1251(text, &problem);
    // The text itself is not echoed: it may be a password.
    if (!converted) Fail(who, std::string(name) + ": " + problem + " (--raw sends bytes unchanged)");
    return *converted;
}

// The value is limited only by 32 bits; 0x2B and 43 give the same code.
std::int32_t CodeArgument(std::string_view who, std::string_view text) {
    const std::optional<std::int32_t> code = ParseInteger(text);
    if (!code) Fail(who, "code " + Quoted(text) + " is not an integer (decimal or 0x hex)");
    return *code;
}

// Callers index args as soon as this returns, so it has to come before any args[i]. Empty names
// leave out the bracketed list in the message.
void ExpectCount(std::string_view who, std::span<const std::string> args, std::size_t count,
                 std::string_view names) {
    if (args.size() == count) return;
    Fail(who, "expects " + std::to_string(count) + (count == 1 ? " argument" : " arguments") +
                  (names.empty() ? "" : " (" + std::string(names) + ")") + ", got " +
                  std::to_string(args.size()));
}

// Digits that ParseInteger would take if they fitted 32 bits.
bool LooksLikeAnInteger(std::string_view text) {
    // A bare "0x" has only two characters, so it falls through to the decimal test and fails there
    // on the x, just as ParseInteger refuses it.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return std::all_of(text.begin() + 2, text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    // One sign at most is taken off; in "+-5" the minus remains and fails the digit test.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view Ean13Call = "PrintEAN13Code";
// Zero-based, so this is the third argument; the message calls it s2 because it is the second
// text.
constexpr std::size_t Ean13CodeArgument = 2;
constexpr std::size_t Ean13CodeDigits = 12;

// The library refuses any other code too, but only by an error word; a code that is
// not 12 digits is the caller's mistake and found before anything is sent.
void CheckEan13Code(const ecrtools::Call& call, std::span<const std::string> args) {
    // The entry's name is tested, not the word typed, so the check covers both "ean13" and
    // "PrintEAN13Code". It reads args[2] and therefore needs the argument count checked first.
    if (call.Name != Ean13Call) return;
    const std::string& code = args[Ean13CodeArgument];
    // all_of is true for an empty string; the length test below is what refuses that.
    const bool digits = std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (code.size() != Ean13CodeDigits || !digits)
        Fail(call.Name, "s2 " + Quoted(code) + " is not a code: it needs exactly 12 digits (the 13th, the "
                        "check digit, is computed)");
}

// Builds Args in step with Kinds: with kinds "six" the words A, 0x10 and 2.5 become the string A,
// the integer 16 and the double 2.5. The Invocation keeps a pointer to the call, so the call must
// outlive it.
Invocation CallInvocation(const ecrtools::Call& call, std::span<const std::string> args, bool raw) {
    // The count comes first: the EAN check and the loop below index args, names and Kinds by the
    // same position.
    ExpectCount(call.Name, args, call.Kinds.size(), JoinedNames(call.Kinds));
    CheckEan13Code(call, args);
    const std::vector<std::string> names = ecrtools::ParameterNames(call.Kinds);
    Invocation inv;
    inv.What = Action::Call;
    inv.Entry = &call;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& text = args[i];
        switch (call.Kinds[i]) {
        case ecrtools::TextKind:
            inv.Args.emplace_back(DeviceText(call.Name, names[i], text, raw));
            break;
        case ecrtools::IntegerKind: {
            // ParseInteger gives nullopt both for overflow and for malformed text, so a second
            // look tells them apart: 3000000000 is reported as out of range, 12x as not an
            // integer.
            const std::optional<std::int32_t> v = ParseInteger(text);
            if (!v && LooksLikeAnInteger(text))
                Fail(call.Name, Quoted(text) + " is out of range for " + names[i] + " (32-bit)");
            if (!v) Fail(call.Name, names[i] + " " + Quoted(text) + " is not an integer");
            inv.Args.emplace_back(*v);
            break;
        }
        // Any kind that is neither text nor integer is read as an amount.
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

// Levenshtein distance, ignoring case: a letter in the wrong case is no mistake.
std::size_t EditDistance(std::string_view a, std::string_view b) {
    // The cast matters: tolower is undefined for a negative char, which a UTF-8 byte can be where
    // char is signed.
    const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    // One row of the distance table is enough. After round i, row[j] is the distance between the
    // first i characters of a and the first j of b; it starts as 0, 1, 2..., the cost of inserting
    // j characters into nothing.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // The row is overwritten in place, so the previous round's value at j - 1 is saved here
        // before it is lost.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The cheapest of dropping a character of a, inserting one of b, or pairing the two,
            // which is free when they match. "lst" against "list" ends at 1, for the one inserted
            // i.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

constexpr std::string_view ToolWords[] = {"send", "repeat", "describe", "ean13", "list", "script"};

// The names nearest to a misspelt one, if any is near enough to be what was meant.
std::vector<std::string_view> NearestNames(std::string_view name) {
    std::vector<std::string_view> candidates(std::begin(ToolWords), std::end(ToolWords));
    for (const ecrtools::Call& c : ecrtools::Calls()) candidates.push_back(c.Name);
    const std::size_t allowed = std::max<std::size_t>(2, name.size() / 4);
    std::size_t best = allowed + 1;
    std::vector<std::string_view> nearest;
    for (const std::string_view c : candidates) {
        const std::size_t d = EditDistance(name, c);
        // A strictly nearer name discards those kept so far, while equals are added, so the list
        // holds names of one distance in the order of the candidates.
        if (d < best) nearest.clear(), best = d;
        if (d == best && std::find(nearest.begin(), nearest.end(), c) == nearest.end()) nearest.push_back(c);
    }
    constexpr std::size_t MostShown = 3;
    // Cutting keeps the first ones, and tool words stand before library calls among the
    // candidates.
    if (nearest.size() > MostShown) nearest.resize(MostShown);
    return nearest;
}

[[noreturn]] void UnknownCall(std::string_view name) {
    const std::vector<std::string_view> nearest = NearestNames(name);
    if (nearest.empty()) throw UsageError("unknown call " + Quoted(name) + " (see 'ecrctl list')");
    std::string names;
    // Two names are joined as "a or b", three as "a, b or c".
    for (std::size_t i = 0; i < nearest.size(); ++i)
        names += std::string(i == 0 ? "" : i + 1 == nearest.size() ? " or " : ", ") + std::string(nearest[i]);
    throw UsageError("unknown call " + Quoted(name) + " (did you mean " + names + "?)");
}

}  // namespace

// Decimal is signed and hex is unsigned: 0xFFFFFFFF gives -1, while 4294967295 overflows and is
// refused. A sign before 0x is refused as well, because "-0x10" is read as decimal and stops at
// the x.
std::optional<std::int32_t> ParseInteger(std::string_view text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::uint32_t u = 0;
        // from_chars does not know the 0x prefix, so it starts two characters in.
        const auto [end, ec] = std::from_chars(first + 2, last, u, 16);
        if (ec != std::errc{} || end != last) return std::nullopt;
        return static_cast<std::int32_t>(u);
    }
    // from_chars takes a minus but no plus, so the plus is stepped over here. Without the test
    // that follows, "+-5" would be read as -5.
    if (!text.empty() && text[0] == '+') {
        ++first;
        if (first != last && *first == '-') return std::nullopt;
    }
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(first, last, v, 10);
    // Requiring end to be last refuses a number with anything after it, such as "12a" or "12 ".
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
    // This looks past a leading minus, so "-.5" goes on to from_chars and "-inf" does not. A lone
    // "." passes here and is refused by from_chars.
    if (body == last || !(std::isdigit(static_cast<unsigned char>(*body)) || *body == '.'))
        return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(first, last, v, std::chars_format::general);
    // "1,5" is refused because parsing stops at the comma, whatever the locale, and "1e400"
    // because it does not fit a double.
    if (ec != std::errc{} || end != last || !std::isfinite(v)) return std::nullopt;
    return v;
}

namespace {

// The options before the call; what follows the first word that is no option is the call.
void DefineOptions(CLI::App& app, Options& o, std::string& baudText) {
    // CLI11 keeps references to o and baudText and writes to them during parse, so both must live
    // as long as the app is used.
    ecrtools::UseToolHelp(app,
                          "usage: ecrctl --port PORT [--baud N] [--json] [--raw] [--strict] CALL ARGS...\n"
                          "       ecrctl [--json] list | describe CODE | detect\n"
                          "       ecrctl --version");
    app.add_option("--port", o.Port,
                   "COM1... on Windows, a name under /dev or a path elsewhere; 'auto': the first register "
                   "that 'detect' finds, at its speed")
        ->type_name("PORT");
    // The rate is taken as text so that ParseCommandLine can check it with ParseLineRate and word
    // the error itself.
    app.add_option("--baud", baudText, "line rate, one of the standard rates (50 to 1000000), default " +
                                        std::to_string(DefaultBaud))
        ->type_name("N");
    // Without disable_flag_override, "--json=false" would be accepted as a flag that is given and
    // yet off.
    app.add_flag("--json", o.Json, "one JSON object a call; ecrctl's own messages too")->disable_flag_override();
    app.add_flag("--raw", o.Raw, "texts pass as bytes, without UTF-8 <-> Windows-1251 conversion")
        ->disable_flag_override();
    app.add_flag("--strict", o.Strict, "exit 1 also when the register refuses a command (a flag of status byte 0)")
        ->disable_flag_override();
    app.add_flag("--version", o.Version, "the version, and nothing else")->disable_flag_override();
    // Words from the call onwards stay unparsed in remaining(), so an argument such as -5 is not
    // taken for an option. An unknown option lands there too instead of raising an error, which is
    // why ParseCommandLine looks at the first word.
    app.prefix_command();
    app.footer(
        "CALL is a command entry point of the library, its arguments in the order of its\n"
        "parameters (see 'ecrctl list'), or one of:\n"
        "  send CODE DATA        any command code (decimal or 0x hex) with its data\n"
        "  repeat [--new-seq]    the last call again with the same sequence value: the register\n"
        "                        answers it once more but never runs it twice. --new-seq makes\n"
        "                        it a new command, which the register runs again: a sale or a\n"
        "                        discount twice if the first one did run\n"
        "  describe CODE         the description text of a command code\n"
        "  ean13 S1 NUMBER CODE  an EAN-13 barcode from its first 12 digits\n"
        "  list                  every call with its parameters\n"
        "  script FILE|-         one call a line, '#' comments, shell quoting\n"
        "  detect                every serial port and speed where a register answers GetDateTime,\n"
        "                        one line each; exits 1 when none does\n"
        "\n"
        "Before its first command ecrctl reads the register's clock once (GetDateTime) and\n"
        "does not show it, so that a command is never taken for a repeat of the last request\n"
        "of another program.\n"
        "\n"
        "Exit codes:\n"
        "  0  the exchange completed\n"
        "  1  the port did not open, the link failed, or the error word is not 0; with\n"
        "     --strict also a refusal by the register\n"
        "  2  a usage error: nothing was sent\n"
        "\n"
        "With --json a call's record is one object as ecrlinkd gives it: call, error_word,\n"
        "error_word_name, command, description, status {word, flags}, status_bytes, prefix,\n"
        "fields, answer, request. Until the next release the older keys stay beside them:\n"
        "flags, field_count, error (the error word) and, when nothing was sent, sent: false;\n"
        "status, a number before, is now the object. A message of ecrctl's own is one object\n"
        "{\"error\":\"...\"} on stdout.\n");
}

std::vector<std::string> Reversed(std::span<const std::string> args) {
    return std::vector<std::string>(args.rbegin(), args.rend());
}

}  // namespace

// A plain scan that works without CLI11, since it must also answer for a command line CLI11
// refuses. It stops at the first word that is no option, so a --json among the call's own
// arguments does not count.
bool WantsJson(std::span<const std::string> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--json") return true;
        // These two take the next word as their value, so in "--port --json" the second word is a
        // port name.
        if (args[i] == "--port" || args[i] == "--baud") ++i;
        else if (args[i].empty() || args[i][0] != '-' || args[i] == "--") return false;
    }
    return false;
}

// Words may come back empty, for instance after --version alone; it is ParseInvocation that
// insists on a call.
CommandLine ParseCommandLine(std::span<const std::string> args) {
    CommandLine cl;
    std::string baudText;
    CLI::App app;
    DefineOptions(app, cl.Opts, baudText);
    // "--port=" would take the next word for the port.
    for (const std::string& a : args) {
        if (a == "--port=") throw UsageError("--port needs a port name");
        if (a == "--baud=") throw UsageError("--baud needs a value");
        if (a.empty() || a[0] != '-') break;
    }
    // CLI11's vector overload expects the arguments back to front, as it takes them from the end.
    std::vector<std::string> reversed = Reversed(args);
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from ParseError, so this handler must stand before the general one.
        // Returning here means a request for help is not stopped by the checks below.
        cl.Opts.Help = true;
        return cl;
    } catch (const CLI::ParseError& e) {
        throw UsageError(ecrtools::UsageMessage(e));
    }
    cl.Words = app.remaining();
    // Only a leading "--" is dropped; a later one belongs to the call's arguments.
    if (!cl.Words.empty() && cl.Words[0] == "--") {
        cl.Words.erase(cl.Words.begin());
    } else if (!cl.Words.empty() && cl.Words[0].size() > 1 && cl.Words[0][0] == '-') {
        // A lone "-" is too short for this test and is left to ParseInvocation, which finds no
        // such call.
        throw UsageError("unknown option " + Quoted(cl.Words[0]) + " (see --help)");
    }
    // Empty text leaves DefaultBaud in place.
    if (!baudText.empty()) {
        const std::optional<std::int32_t> baud = ecrtools::ParseLineRate(baudText);
        if (!baud) throw UsageError("--baud: " + ecrtools::NotALineRate(Quoted(baudText)));
        cl.Opts.Baud = *baud;
    }
    return cl;
}

// Tool words are compared before the library's table is searched, so they win over an entry of the
// same name. What decides which of the other fields are filled; the rest keep their defaults. raw
// matters only for text arguments.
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
        // --same-seq is the default; it is still taken from scripts written before.
        if (args.size() > 1 || (args.size() == 1 && args[0] != "--same-seq" && args[0] != "--new-seq"))
            Fail(name, "takes only --new-seq");
        inv.What = Action::Repeat;
        // The test above lets through nothing but the two flags, so any argument that is not
        // --same-seq is --new-seq.
        inv.SameSeq = args.empty() || args[0] == "--same-seq";
    } else if (name == "describe") {
        ExpectCount(name, args, 1, "CODE");
        inv.What = Action::Describe;
        inv.Code = CodeArgument(name, args[0]);
    } else if (name == "list") {
        ExpectCount(name, args, 0, "");
        inv.What = Action::List;
    } else if (name == "detect") {
        ExpectCount(name, args, 0, "");
        inv.What = Action::Detect;
    } else if (name == "script") {
        ExpectCount(name, args, 1, "FILE or -");
        inv.What = Action::Script;
        inv.ScriptPath = args[0];
    } else if (name == "ean13") {
        // The result is dereferenced untested, so the table must keep an entry of this name.
        // Errors then speak of PrintEAN13Code, not of ean13.
        inv = CallInvocation(*ecrtools::FindCall("PrintEAN13Code"), args, raw);
    } else if (const ecrtools::Call* call = ecrtools::FindCall(name)) {
        inv = CallInvocation(*call, args, raw);
    } else {
        UnknownCall(name);
    }
    return inv;
}

// Pass only an Invocation that has been parsed: a default one has What Call with a null Entry. For
// a call, the view points into the entry's own name.
std::string_view InvocationName(const Invocation& inv) {
    switch (inv.What) {
    case Action::Call: return inv.Entry->Name;
    case Action::Send: return "send";
    case Action::Repeat: return "repeat";
    case Action::Describe: return "describe";
    case Action::List: return "list";
    case Action::Script: return "script";
    case Action::Detect: return "detect";
    }
    return "";
}

// ParseScript uses this to decide whether a later repeat has something to repeat; list and
// describe do not count.
bool Exchanges(const Invocation& inv) {
    return inv.What == Action::Call || inv.What == Action::Send || inv.What == Action::Repeat;
}

// A script counts as a whole, whatever its lines do. Detect does not, because it tries the ports
// itself.
bool NeedsPort(const Invocation& inv) { return Exchanges(inv) || inv.What == Action::Script; }

std::vector<std::string> SplitWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word being empty, so that '' yields an empty argument instead of none. It
    // also lets pieces join: a'b c'd is the single word "ab cd".
    bool inWord = false;
    std::size_t i = 0;
    const auto next = [&]() -> char {
        if (i >= line.size()) return '\0';
        return line[i++];
    };
    while (i < line.size()) {
        const char c = next();
        // Counting \r as a blank keeps it out of the last word of a line that ends in CRLF.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inWord) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is built.
            word.clear();
            inWord = false;
        } else if (c == '#' && !inWord) {
            // Inside a word the sign is an ordinary character: a#b stays whole.
            break;
        } else if (c == '\'') {
            inWord = true;
            // Nothing is escaped between single quotes; the next one closes, even after a
            // backslash.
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
                // Between double quotes a backslash escapes only a quote or another backslash and
                // is otherwise kept: "C:\dir" stays as it is, while the same text unquoted becomes
                // C:dir.
                if (q == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) q = next();
                word.push_back(q);
            }
        } else if (c == '\\') {
            inWord = true;
            // A backslash that ends the line has nothing to escape and stands for itself.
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

// Stops at the first mistake and returns no lines at all, so a caller cannot run the good half of
// a faulty script.
std::vector<ScriptLine> ParseScript(std::string_view text, bool raw) {
    std::vector<ScriptLine> lines;
    bool anExchangeBefore = false;
    int number = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Counted before blank and comment lines are skipped, so the number matches the line in
        // the file.
        ++number;
        // When no newline is left, find returns npos, and min turns that into the end of the text.
        // A final newline starts no further line, as pos then equals the size.
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        const std::string where = "line " + std::to_string(number) + ": ";
        try {
            const std::vector<std::string> words = SplitWords(line);
            if (words.empty()) continue;
            Invocation inv = ParseInvocation(words, raw);
            if (inv.What == Action::Script) throw UsageError("script: a script cannot run another script");
            if (inv.What == Action::Detect) throw UsageError("detect: runs on its own, not in a script");
            if (inv.What == Action::Repeat && !anExchangeBefore)
                throw UsageError("repeat: no call before it to repeat");
            // Set only after the repeat test, so a repeat cannot serve as its own predecessor.
            anExchangeBefore = anExchangeBefore || Exchanges(inv);
            lines.push_back({number, std::move(inv)});
        } catch (const UsageError& e) {
            throw UsageError(where + e.what());
        }
    }
    return lines;
}

std::string UsageText() {
    // These serve only as targets for DefineOptions; nothing is parsed into them.
    Options o;
    std::string baud;
    return ecrtools::HelpOf("ecrctl", [&](CLI::App& app) { DefineOptions(app, o, baud); });
}

std::string VersionText() { return ecrtools::VersionLine("ecrctl"); }

}  // namespace ecrctl
