/*
 * Turns a text of cue-and-action lines into faults and answer rules, and writes cues and faults
 * back in the same notation. A line is cut into tokens and split at its first colon, and one
 * Reader walks each side. Checks that fail throw BadLine, which ParseScript turns into an error
 * with the line's number and an empty script. Later, ScriptedAnswers::Take merges the rules that
 * fit a request and drops the spent ones.
 */
#include "tools/ecrsim/script.h"
#include "sim/overloaded.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "tools/ecrsim/amount.h"
#include "tools/common/codepage.h"

namespace ecrsim {

namespace {

// A bad line: thrown inside the parser, caught per line, never leaves it.
struct BadLine : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Token {
    std::string text;  // a quoted text already in Windows-1251
    bool quoted = false;

    // A quoted token matches no word, so "next" or ":" in quotes stays plain text and cannot act
    // as syntax.
    bool Is(std::string_view word) const { return !quoted && text == word; }
};

// The byte of two hex digits ("9f", "0A"), nothing for anything else.
std::optional<std::uint8_t> HexPair(std::string_view text) {
    std::uint8_t value = 0;
    if (text.size() != 2 || text[0] == '-' || text[0] == '+') return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + 2, value, 16);
    // from_chars stops quietly at the first bad character: for "4g" it reads 4 with no error, and
    // just the end check rejects it.
    if (ec != std::errc{} || end != text.data() + 2) return std::nullopt;
    return value;
}

// A carriage return counts as space because ParseScript cuts lines at the newline alone, so a CRLF
// text leaves one at the end of a line.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Texts are written in UTF-8 and sent in Windows-1251; \xHH puts in a byte as it is,
// \" and \\ a quote and a backslash.
std::string QuotedText(std::string_view line, std::size_t& at) {
    std::string out;
    std::string run;  // UTF-8 not yet converted
    // Converts the pending run as a whole, since one byte of a multi-byte UTF-8 character cannot
    // be converted by itself.
    auto flush = [&] {
        std::string problem;
        const auto converted = ecrtools::Utf8ToCp1251(run, &problem);
        if (!converted) throw BadLine("a text that is not UTF-8 or has a character Windows-1251 lacks: " + problem);
        out += *converted;
        run.clear();
    };
    ++at;  // the opening quote
    while (at < line.size()) {
        const char c = line[at++];
        if (c == '"') {
            flush();
            return out;
        }
        if (c != '\\') {
            run += c;
            continue;
        }
        // A backslash as the line's last character leaves the loop and ends in the missing-quote
        // error.
        if (at >= line.size()) break;
        const char e = line[at++];
        if (e == '"' || e == '\\') {
            run += e;
        } else if (const auto byte = e == 'x' ? HexPair(line.substr(at, 2)) : std::nullopt) {
            // The pending text must go out first to keep the order: in "A\x9fB" the A is
            // converted, 9F is appended raw, and B waits for the closing quote.
            flush();
            out += static_cast<char>(*byte);
            at += 2;
        } else {
            throw BadLine(std::string("unknown escape \\") + e + " in a quoted text (use \\\", \\\\ or \\xHH)");
        }
    }
    throw BadLine("quoted text without its closing quote");
}

// Words, quoted texts, and ':' and ',' on their own; '#' outside a text ends the line.
std::vector<Token> Tokens(std::string_view line) {
    std::vector<Token> tokens;
    std::size_t at = 0;
    while (at < line.size()) {
        const char c = line[at];
        if (IsSpace(c)) {
            ++at;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            tokens.push_back({QuotedText(line, at), true});
        } else if (c == ':' || c == ',') {
            tokens.push_back({std::string(1, c), false});
            ++at;
        } else {
            // A word also ends at a quote, so answer"1;" needs no space and gives a word and a
            // text; 500ms,nak gives three tokens.
            const std::size_t start = at;
            while (at < line.size() && !IsSpace(line[at]) && line[at] != ':' && line[at] != ',' &&
                   line[at] != '"' && line[at] != '#')
                ++at;
            tokens.push_back({std::string(line.substr(start, at - start)), false});
        }
    }
    return tokens;
}

// A cursor over the half-open token range from..to. It holds a reference, so the token vector must
// outlive it, while copying a Reader copies just the position. Next throws at the end of the
// range; Peek, and a Take that does not match, leave the position alone.
class Reader {
public:
    explicit Reader(const std::vector<Token>& tokens, std::size_t from, std::size_t to)
        : tokens_(tokens), at_(from), end_(to) {}

    bool Done() const { return at_ >= end_; }
    const Token* Peek() const { return Done() ? nullptr : &tokens_[at_]; }
    const Token& Next(const std::string& what) {
        if (Done()) throw BadLine("missing " + what);
        return tokens_[at_++];
    }
    bool Take(std::string_view word) {
        if (Done() || !tokens_[at_].Is(word)) return false;
        ++at_;
        return true;
    }

    std::size_t Count(const std::string& what, std::size_t least) {
        const Token& t = Next(what);
        std::size_t value = 0;
        // With at most nine digits the largest value is 999999999, which fits even a 32-bit
        // size_t, so the parse below cannot overflow. Leading zeros count towards the nine.
        if (t.quoted || t.text.empty() || t.text.size() > 9) throw BadLine("bad " + what + " '" + t.text + "'");
        const char* last = t.text.data() + t.text.size();
        const auto [end, ec] = std::from_chars(t.text.data(), last, value, 10);
        if (ec != std::errc{} || end != last) throw BadLine("bad " + what + " '" + t.text + "' (a decimal number)");
        if (value < least) throw BadLine(what + " must be at least " + std::to_string(least));
        return value;
    }

    // Accepts one or two hex digits, with 0x optional unless needPrefix demands it: 0x64 and 64
    // both give 100. A bare 0x is too short to count as prefixed; parsing then stops at the x and
    // it yields nothing.
    static std::optional<std::uint8_t> HexByte(const Token& t, bool needPrefix) {
        std::string_view s = t.text;
        const bool prefixed = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        if (prefixed) s.remove_prefix(2);
        if (t.quoted || (needPrefix && !prefixed) || s.empty() || s.size() > 2) return std::nullopt;
        std::uint8_t value = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
        if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
        return value;
    }

    std::uint8_t Byte(const std::string& what) {
        const Token& t = Next(what);
        const auto b = HexByte(t, false);
        if (!b) throw BadLine("bad " + what + " '" + t.text + "' (a hex byte such as 04)");
        return *b;
    }

    // Looks without consuming, which lets a byte list end at the first token that is no byte: in
    // garbage 01 02 nak the list stops before nak.
    bool AtByte() const { return Peek() && HexByte(*Peek(), false).has_value(); }

    std::uint8_t Code() {
        const Token& t = Next("command code");
        const auto b = HexByte(t, true);
        if (!b) throw BadLine("bad command code '" + t.text + "' (hex with 0x, such as 0x64)");
        return *b;
    }

    milliseconds Time(const std::string& what) {
        const Token& t = Next(what);
        const std::string& s = t.text;
        std::optional<Milli> ms;
        // The ms ending must be tested first, because 500ms also ends in s and would be refused as
        // the number "500m".
        if (!t.quoted && s.size() > 2 && s.compare(s.size() - 2, 2, "ms") == 0) {
            const std::string number = s.substr(0, s.size() - 2);
            const auto value = ParseMilli(number);
            if (value && number.find('.') == std::string::npos && *value >= 0) ms = *value / MilliPerUnit;
        } else if (!t.quoted && s.size() > 1 && s.back() == 's') {
            // ParseMilli counts in thousandths, and a thousandth of a second is a millisecond, so
            // 1.5s gives 1500 with no further scaling.
            const auto value = ParseMilli(s.substr(0, s.size() - 1));
            if (value && *value >= 0) ms = *value;
        }
        if (!ms) throw BadLine("bad " + what + " '" + s + "' (a time such as 500ms or 2s)");
        return milliseconds{*ms};
    }

    std::string Text(const std::string& what) {
        const Token& t = Next(what);
        if (!t.quoted) throw BadLine(what + " must be a quoted text, such as \"1;2;\"");
        return t.text;
    }

private:
    const std::vector<Token>& tokens_;
    std::size_t at_;
    std::size_t end_;
};

Cue ParseCue(Reader r) {
    if (r.Done()) throw BadLine("no cue before ':' (next, request K, every K or code 0xNN)");
    const Token& word = r.Next("cue");
    Cue cue;
    if (word.Is("next")) {
        cue = Cue::Next();
    } else if (word.Is("request")) {
        // K belongs to two forms, so it is read before looking for a code: request 2 counts
        // requests of whatever code, request 2 code 0x64 those with that code.
        const std::size_t k = r.Count("request number", 1);
        cue = r.Take("code") ? Cue::NthOfCommand(k, r.Code()) : Cue::Nth(k);
    } else if (word.Is("every")) {
        cue = Cue::EveryNth(r.Count("count after 'every'", 1));
    } else if (word.Is("code")) {
        cue = Cue::ForCommand(r.Code());
    } else {
        throw BadLine("unknown cue '" + word.text + "' (next, request K, request K code 0xNN, every K, code 0xNN)");
    }
    // Leftover tokens are refused, so next 3 is an error and not a plain next.
    if (!r.Done()) throw BadLine("unexpected '" + r.Peek()->text + "' in the cue");
    return cue;
}

// Takes the Reader by reference so that ParseActions goes on after the tokens used here. A piece
// size is at least 1, and Describe relies on it: a non-zero every marks this form, zero the list
// of offsets.
fault::Split ParseSplit(Reader& r) {
    fault::Split split;
    if (r.Take("at")) {
        split.at.push_back(r.Count("split offset", 1));
        // Offsets run until gap, a comma, a quoted text or the end. Another action right after
        // them therefore needs a comma: split at 3 7, nak works, while split at 3 7 nak fails on
        // nak as a bad offset.
        while (r.Peek() && !r.Peek()->quoted && !r.Peek()->Is("gap") && !r.Peek()->Is(","))
            split.at.push_back(r.Count("split offset", 1));
    } else {
        split.every = r.Count("piece size after 'split'", 1);
    }
    if (r.Take("gap")) split.gap = r.Time("gap after 'split'");
    return split;
}

// All actions of a line share its cue. A misbehaviour becomes a Fault of its own, so one line can
// add several, while answer, status and prefix fill the slots of a single rule, which is why each
// may be given once.
void ParseActions(Reader r, const Cue& cue, Script& script) {
    AnswerRule answer{cue, std::nullopt, std::nullopt, std::nullopt};
    bool any = false;
    auto fault = [&](const Misbehaviour& what) { script.faults.push_back(Fault{cue, what}); };
    while (!r.Done()) {
        // Commas are optional separators, and extra ones are skipped. A line with nothing but
        // commas after the colon still fails, as any stays false.
        if (r.Take(",")) continue;
        const Token& word = r.Next("action");
        any = true;
        if (word.Is("nak")) {
            fault(fault::Nak{});
        } else if (word.Is("wrong-checksum")) {
            fault(fault::WrongChecksum{});
        } else if (word.Is("silence")) {
            fault(fault::Silence{});
        } else if (word.Is("cut")) {
            fault(fault::CutAfter{r.Count("byte count after 'cut'", 0)});
        } else if (word.Is("final")) {
            fault(fault::WrongFinalByte{r.Byte("byte after 'final'")});
        } else if (word.Is("garbage")) {
            fault::Garbage g;
            g.bytes.push_back(r.Byte("byte after 'garbage'"));
            while (r.AtByte()) g.bytes.push_back(r.Byte("byte"));
            fault(std::move(g));
        } else if (word.Is("delay")) {
            fault(fault::Delay{r.Time("time after 'delay'")});
        } else if (word.Is("syn")) {
            if (!r.Take("every")) throw BadLine("'syn' goes 'syn every D for D', such as 'syn every 500ms for 7s'");
            const auto interval = r.Time("interval after 'syn every'");
            // Time accepts 0ms, so the interval needs this check of its own; the duration may be
            // zero.
            if (interval.count() <= 0) throw BadLine("the SYN interval must be above 0ms");
            if (!r.Take("for")) throw BadLine("'syn every D' needs 'for D', such as 'syn every 500ms for 7s'");
            const auto duration = r.Time("duration after 'for'");
            fault(fault::Syn{interval, duration});
        } else if (word.Is("split")) {
            fault(ParseSplit(r));
        } else if (word.Is("answer")) {
            if (answer.data) throw BadLine("'answer' given twice");
            answer.data = r.Text("text after 'answer'");
            // The size is taken after conversion, so a Cyrillic letter counts as one byte though
            // it takes two in UTF-8, and \xHH also counts as one.
            if (answer.data->size() > MaxAnswerData)
                throw BadLine("answer text of " + std::to_string(answer.data->size()) + " bytes (at most 207)");
        } else if (word.Is("status")) {
            if (answer.status) throw BadLine("'status' given twice");
            StatusBytes bytes{};
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (!r.AtByte()) throw BadLine("'status' needs six hex bytes, such as 80 80 80 80 80 81");
                bytes[i] = r.Byte("status byte");
            }
            if (r.AtByte()) throw BadLine("'status' takes six bytes, not more");
            answer.status = bytes;
        } else if (word.Is("prefix")) {
            if (answer.prefix) throw BadLine("'prefix' given twice");
            answer.prefix = r.Text("text after 'prefix'");
        } else {
            throw BadLine("unknown action '" + word.text + "'");
        }
    }
    if (!any) throw BadLine("no action after ':'");
    // A line with faults alone adds no answer rule.
    if (answer.data || answer.status || answer.prefix) script.answers.push_back(std::move(answer));
}

void ParseLine(std::string_view line, Script& script) {
    const std::vector<Token> tokens = Tokens(line);
    if (tokens.empty()) return;
    // Finds the first unquoted colon; a second one lands among the actions and is refused there.
    std::size_t colon = 0;
    while (colon < tokens.size() && !tokens[colon].Is(":")) ++colon;
    if (colon == tokens.size()) throw BadLine("no ':' between the cue and the action");
    const Cue cue = ParseCue(Reader(tokens, 0, colon));
    ParseActions(Reader(tokens, colon + 1, tokens.size()), cue, script);
}

std::string HexText(std::uint8_t byte) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", byte);
    return buf;
}

std::string Ms(milliseconds t) { return std::to_string(t.count()) + "ms"; }

}  // namespace

ParsedScript ParseScript(std::string_view text) {
    ParsedScript parsed;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // Without a newline the rest is the last line and the text becomes empty, ending the loop.
        // Otherwise the newline goes too, so one at the very end starts no extra line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        try {
            ParseLine(line, parsed.script);
        } catch (const BadLine& bad) {
            // Earlier lines, and earlier actions of this one, may already have added entries, so
            // the whole script is dropped: the caller gets a complete script or an empty one with
            // the first error.
            parsed.script = Script{};
            parsed.error = ScriptError{number, bad.what()};
            return parsed;
        }
    }
    return parsed;
}

std::string Describe(const Cue& cue) {
    switch (cue.kind) {
    case Cue::Kind::Next: return "next";
    case Cue::Kind::Nth: return "request " + std::to_string(cue.n);
    case Cue::Kind::EveryNth: return "every " + std::to_string(cue.n);
    case Cue::Kind::Command: return "code 0x" + HexText(cue.cmd);
    case Cue::Kind::NthOfCommand: return "request " + std::to_string(cue.n) + " code 0x" + HexText(cue.cmd);
    }
    return "?";
}

// std::visit needs one return type from all the lambdas, hence the explicit std::string where a
// literal is returned. Times come out in milliseconds, so a delay of 2s reads delay 2000ms.
std::string Describe(const Misbehaviour& what) {
    return std::visit(
        Overloaded{
            [](const fault::Nak&) -> std::string { return "nak"; },
            [](const fault::WrongChecksum&) -> std::string { return "wrong-checksum"; },
            [](const fault::Syn& s) { return "syn every " + Ms(s.interval) + " for " + Ms(s.duration); },
            [](const fault::Silence&) -> std::string { return "silence"; },
            [](const fault::WrongFinalByte& f) { return "final " + HexText(f.byte); },
            [](const fault::Garbage& g) {
                std::string out = "garbage";
                for (std::uint8_t b : g.bytes) out += " " + HexText(b);
                return out;
            },
            [](const fault::CutAfter& c) { return "cut " + std::to_string(c.bytes); },
            [](const fault::Delay& d) { return "delay " + Ms(d.delay); },
            [](const fault::Split& s) {
                std::string out = "split";
                if (s.every != 0) {
                    out += " " + std::to_string(s.every);
                } else {
                    out += " at";
                    for (std::size_t at : s.at) out += " " + std::to_string(at);
                }
                return out + " gap " + Ms(s.gap);
            },
        },
        what);
}

// Goes through the rules in script order and fills each slot from the first fitting rule that has
// it. If one rule sets a status and a later one a status and data, the result has the first status
// and the second's data.
ScriptedAnswers::Override ScriptedAnswers::Take(std::size_t number, std::size_t numberOfCommand,
                                                std::uint8_t code) {
    Override out;
    std::vector<AnswerRule> kept;
    for (AnswerRule& rule : rules_) {
        const bool fits = rule.cue.Matches(number, numberOfCommand, code);
        if (fits) {
            // Copied, not moved, since the rule may be kept below for later requests.
            if (!out.data) out.data = rule.data;
            if (!out.status) out.status = rule.status;
            if (!out.prefix) out.prefix = rule.prefix;
        }
        // A once-only rule that fits is spent even if earlier rules had already filled its slots.
        // The rest keep their order, on which precedence depends.
        if (!fits || !rule.cue.OnceOnly()) kept.push_back(std::move(rule));
    }
    rules_ = std::move(kept);
    return out;
}

}  // namespace ecrsim
