// The --script rules: what each line becomes, what a bad line says, and what the
// rules do to a register fed request frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/frames.h"
#include "tools/ecrsim/register_model.h"
#include "tools/ecrsim/responder.h"
#include "tools/ecrsim/script.h"

namespace ecrsim {
namespace {

// One line per fault and per answer rule, in the order parsed.
std::string Summary(const Script& script) {
    // Faults come before answers whatever their order in the line: 'answer "" prefix "P", delay
    // 10ms' gives the delay line first.
    std::string out;
    for (const Fault& f : script.faults) out += Describe(f.cue) + ": " + Describe(f.what) + "\n";
    for (const AnswerRule& a : script.answers) {
        out += Describe(a.cue) + ":";
        // The field is optional, so an answer given as empty text prints "answer []", while a rule
        // without an answer prints nothing here.
        if (a.data) out += " answer [" + *a.data + "]";
        if (a.status)
            for (std::uint8_t b : *a.status) out += " " + std::to_string(b);
        if (a.prefix) out += " prefix [" + *a.prefix + "]";
        out += "\n";
    }
    return out;
}

// The summaries show the normal form that parsing leads to. Times become milliseconds (1.5s is
// 1500ms), codes are printed in upper-case hex, a split without a gap gets 0ms, and actions joined
// by a comma become separate faults under the same cue. Status bytes are written in hex but summed
// up in decimal, so 80 reads as 128.
TEST(ScriptRules, EachLineBecomesFaultsOrAFixedAnswer) {
    struct Case { const char* line; const char* summary; };
    const Case cases[] = {
        {"request 2 code 0x64: nak", "request 2 code 0x64: nak\n"},
        {"request 3: silence", "request 3: silence\n"},
        {"code 0x21: syn every 500ms for 7s", "code 0x21: syn every 500ms for 7000ms\n"},
        {"every 10: wrong-checksum", "every 10: wrong-checksum\n"},
        {"next: cut 9", "next: cut 9\n"},
        {"code 0x63: delay 2s", "code 0x63: delay 2000ms\n"},
        {"code 0xa1: delay 1.5s", "code 0xA1: delay 1500ms\n"},
        {"next: garbage 16 16 41", "next: garbage 16 16 41\n"},
        {"next: final 04", "next: final 04\n"},
        {"next: final 0x00", "next: final 00\n"},
        {"next: split 3 gap 50ms", "next: split 3 gap 50ms\n"},
        {"next: split 3", "next: split 3 gap 0ms\n"},
        {"next: split at 4 9 gap 20ms", "next: split at 4 9 gap 20ms\n"},
        {"code 0x63: delay 2s, garbage 16  # a comment", "code 0x63: delay 2000ms\ncode 0x63: garbage 16\n"},
        {"code 0x67: answer \"1;2;\" status 80 80 80 80 80 81",
         "code 0x67: answer [1;2;] 128 128 128 128 128 129\n"},
        {"code 0x21: status 80 81 80 80 80 80", "code 0x21: 128 129 128 128 128 128\n"},
        {"next: answer \"\" prefix \"P\", delay 10ms", "next: delay 10ms\nnext: answer [] prefix [P]\n"},
        {"next: answer \"\xD0\x9F\xD1\x80\xD0\xB8 \\\"q\\\" \\x98\\\\\"",  // UTF-8 in, Windows-1251 out
         "next: answer [\xCF\xF0\xE8 \"q\" \x98\\]\n"},
        {"   # only a comment", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const ParsedScript parsed = ParseScript(c.line);
        // Ends the whole test at the first line that does not parse, as its summary would tell
        // nothing.
        ASSERT_FALSE(parsed.error) << parsed.error->message;
        EXPECT_EQ(Summary(parsed.script), c.summary);
    }
}

TEST(ScriptRules, ABadLineIsNamedWithItsNumber) {
    struct Case { std::string text; std::size_t line; const char* message; };
    const Case cases[] = {
        {"nak", 1, "no ':' between the cue and the action"},
        {"# first\n\nrequest 0: nak", 3, "request number must be at least 1"},
        {"code 64: nak", 1, "bad command code '64' (hex with 0x, such as 0x64)"},
        {"code 0x100: nak", 1, "bad command code '0x100' (hex with 0x, such as 0x64)"},
        {"sometimes: nak", 1, "unknown cue 'sometimes'"},
        {"request 2 code: nak", 1, "missing command code"},
        {"every 2 3: nak", 1, "unexpected '3' in the cue"},
        {"next: nack", 1, "unknown action 'nack'"},
        {"next:", 1, "no action after ':'"},
        {"next: delay 5x", 1, "bad time after 'delay' '5x' (a time such as 500ms or 2s)"},
        {"next: delay", 1, "missing time after 'delay'"},
        {"next: syn for 7s", 1, "'syn' goes 'syn every D for D'"},
        {"next: syn every 0ms for 7s", 1, "the SYN interval must be above 0ms"},
        {"next: status 80 80", 1, "'status' needs six hex bytes"},
        {"next: status 80 80 80 80 80 80 80", 1, "'status' takes six bytes, not more"},
        {"next: answer 1;2;", 1, "text after 'answer' must be a quoted text"},
        {"next: answer \"abc", 1, "quoted text without its closing quote"},
        {"next: answer \"\\n\"", 1, "unknown escape \\n"},
        {"next: answer \"a\" answer \"b\"", 1, "'answer' given twice"},
        {"next: answer \"" + std::string(208, 'x') + "\"", 1, "answer text of 208 bytes (at most 207)"},
        {"next: answer \"\xE6\x97\xA5\"", 1, "is not UTF-8 or has a character Windows-1251 lacks: no Windows-1251 character for U+65E5 at byte 0"},
        {"next: answer \"a\xC0\xAF\"", 1, "malformed UTF-8 at byte 1"},  // an overlong '/'
        {"next: answer \"\xED\xA0\x80\"", 1, "malformed UTF-8 at byte 0"},  // a surrogate
        {"next: final 1FF", 1, "bad byte after 'final' '1FF'"},
        {"next: cut many", 1, "bad byte count after 'cut' 'many'"},
        {"next: nak\nnext: garbage", 2, "missing byte after 'garbage'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedScript parsed = ParseScript(c.text);
        ASSERT_TRUE(parsed.error);
        EXPECT_EQ(parsed.error->line, c.line);
        // A substring is enough, so a case may give just the telling part of a longer message.
        EXPECT_NE(parsed.error->message.find(c.message), std::string::npos) << parsed.error->message;
        EXPECT_TRUE(parsed.script.faults.empty());
        EXPECT_TRUE(parsed.script.answers.empty());
    }
}

// A register with the model behind it and a script's rules, fed whole frames.
class ScriptedRegister : public ::testing::Test {
protected:
    // Has to run before the first Exchange, since it connects the register with the rules and the
    // model. The parsed script is copied into the fixture so that it outlives this call.
    void Load(const char* text) {
        const ParsedScript parsed = ParseScript(text);
        ASSERT_FALSE(parsed.error) << parsed.error->message;
        script = parsed.script;
        answers = std::make_unique<ScriptedAnswers>(script.answers);
        ServeWithModel(reg, script, *answers, model);
    }

    // All the register sends back for one request.
    Bytes Exchange(std::uint8_t cmd, const std::string& data) {
        Bytes out;
        // Each request takes the next sequence number, beginning with 0x21. The pieces are joined
        // and their delays ignored, so a rule that only splits or delays an answer would not show
        // in the result.
        for (const Piece& p : reg.Feed(BuildRequestFrame(++seq, cmd, data)))
            out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        return out;
    }

    void ExpectAnswer(std::uint8_t cmd, const std::string& data, const std::string& answer,
                      const StatusBytes& status, const char* prefix = "1") {
        // Exchange must come first: it moves seq on, and the expected frame below is built with
        // that same number.
        const Bytes got = Exchange(cmd, data);
        EXPECT_EQ(got, BuildAnswerFrame(seq, cmd, prefix, answer, status)) << data;
    }

    // The other four bytes stay at 0x80; tests that need different values there write out all six.
    static StatusBytes Status(std::uint8_t byte0, std::uint8_t byte1) {
        return {byte0, byte1, 0x80, 0x80, 0x80, 0x80};
    }

    Script script;
    // Made by Load, because it needs the parsed answer rules; null until then.
    std::unique_ptr<ScriptedAnswers> answers;
    // The clock stands still, so a test can expect the exact reading 15.03.24;12:30:00.
    RegisterModel model{[] { return std::int64_t{1710505800}; }, nullptr};
    // Declared after the script, the answers and the model it is served with, so it is destroyed
    // before them.
    VirtualRegister reg;
    std::uint8_t seq = 0x20;
};

TEST_F(ScriptedRegister, TheKthRequestOfACodeIsCountedAmongThatCodeOnly) {
    // Request 2 overall is the first 0x64 and is answered; the refusal falls on the second 0x64,
    // which is request 3 overall.
    Load("request 2 code 0x64: nak");
    Exchange(0x63, "1;1;0;0;");
    ExpectAnswer(0x64, "1;1;1;1.00;", "1.00;1.00;", Status(0x80, 0x81));
    EXPECT_EQ(Exchange(0x64, "1;1;1;2.00;"), Bytes{NAK});
    // The second figure is the running total: 1.00 + 3.00 = 4.00, without the 2.00 of the refused
    // sale.
    ExpectAnswer(0x64, "1;1;1;3.00;", "3.00;4.00;", Status(0x80, 0x81));
    EXPECT_EQ(model.OpenReceipt()->items.size(), 2u);  // the refused sale never happened
}

TEST_F(ScriptedRegister, AFixedAnswerStandsInForTheModel) {
    // Three kinds of rule in one script: data and status both fixed, status alone fixed with the
    // data left to the model, and a prefix for one request only.
    Load("code 0x67: answer \"1;2;\" status 80 80 80 80 80 81\n"
         "code 0x21: status 80 80 80 80 90 80\n"
         "next: prefix \"P\"\n");
    // This first request uses up the "next" rule, so its answer carries the prefix P; the later
    // ones are expected with the usual "1".
    ExpectAnswer(0x63, "1;1;0;0;", "1;", Status(0x80, 0x81), "P");
    ExpectAnswer(0x67, "1;0;1.00;", "1;2;", {0x80, 0x80, 0x80, 0x80, 0x80, 0x81});
    // The same payment again: a rule with a plain code cue is not used up by its first match.
    ExpectAnswer(0x67, "1;0;1.00;", "1;2;", {0x80, 0x80, 0x80, 0x80, 0x80, 0x81});
    EXPECT_TRUE(model.OpenReceipt()->payments.empty());  // the model never took them
    // The model's own data under a fixed status; the one-shot prefix is used up.
    ExpectAnswer(0x21, "1;", "15.03.24;12:30:00;", {0x80, 0x80, 0x80, 0x80, 0x90, 0x80});
}

TEST_F(ScriptedRegister, RulesForEveryKthRequestKeepComing) {
    Load("every 2: wrong-checksum");
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        const Bytes got = Exchange(0x42, "1;");
        const Bytes right = BuildAnswerFrame(seq, 0x42, "1", "SIM00000001;", Status(0x80, 0x80));
        // A wrong checksum must not change the length, and equal sizes show that the frame was not
        // cut or padded instead.
        ASSERT_EQ(got.size(), right.size());
        // Requests 1 and 3 must match the right frame byte for byte; requests 2 and 4 must differ
        // from it.
        EXPECT_EQ(got == right, i % 2 == 1);
    }
}

}  // namespace
}  // namespace ecrsim
