// The command line and script lines: what is accepted, how it is converted, and the one
// line that names each mistake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/ecrctl/arguments.h"

namespace {

using ecrctl::Action;
using ecrctl::UsageError;
using Words = std::vector<std::string>;

// Turns the outcome of parsing into one string, so a table row can be compared with a single
// EXPECT_EQ. An input that parses gives "(accepted)", which matches no expected message and so
// shows up as a readable mismatch. Any exception other than UsageError passes through and fails
// the test.
std::string UsageMessage(const Words& words, bool raw = false) {
    try {
        ecrctl::ParseInvocation(words, raw);
    } catch (const UsageError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(Numbers, IntegersAreDecimalOrHexWithin32Bits) {
    struct Case {
        const char* Text;
        std::optional<std::int32_t> Value;
    };
    // Decimal text must fit a signed 32-bit value, so 2147483648, one above INT32_MAX, is refused.
    // Hex text names the 32-bit pattern instead: 0xFFFFFFFF is accepted and reads as -1, and only
    // a ninth digit, as in 0x100000000, is too much. A sign goes with decimal only, and neither
    // blanks nor trailing letters are skipped.
    const Case cases[] = {
        {"0", 0}, {"-5", -5}, {"+7", 7}, {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN}, {"0x0A", 10}, {"0XFF", 255}, {"0xFFFFFFFF", -1},
        {"2147483648", std::nullopt}, {"0x100000000", std::nullopt}, {"", std::nullopt},
        {"-", std::nullopt}, {"+", std::nullopt}, {"+-5", std::nullopt}, {"1.0", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"12abc", std::nullopt}, {"0x", std::nullopt},
        {"0x-1", std::nullopt}, {"-0x1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        // Both sides are optionals, so a refused text must come back as nullopt and not as 0,
        // which is a valid value in the first row.
        EXPECT_EQ(ecrctl::ParseInteger(c.Text), c.Value);
    }
}

TEST(Numbers, AmountsAreFiniteDecimalsWithAPoint) {
    struct Case {
        const char* Text;
        std::optional<double> Value;
    };
    // Every accepted value here is a sum of powers of two, such as 12.5 or 0.125, so comparing
    // doubles for exact equality is sound. 1e999 overflows a double and must be refused rather
    // than become infinity. A decimal comma, the words inf and nan, and hex are refused too.
    const Case cases[] = {
        {"12.5", 12.5}, {"-3.25", -3.25}, {"+1", 1.0}, {".5", 0.5}, {"7.", 7.0}, {"1e2", 100.0},
        {"0.125", 0.125}, {"1,5", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt},
        {"inf", std::nullopt}, {"-inf", std::nullopt}, {"nan", std::nullopt}, {"1e999", std::nullopt},
        {"+-1", std::nullopt}, {"1.5x", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(ecrctl::ParseAmount(c.Text), c.Value);
    }
}

TEST(Invocation, ConvertsEachArgumentByItsKind) {
    // The kinds of SaleArticle are s, i, x, x, and they alone decide the conversion: "0x10"
    // becomes the integer 16 for i1, while "-1", which looks like an integer, becomes the double
    // -1.0 for x2.
    const ecrctl::Invocation inv = ecrctl::ParseInvocation(Words{"SaleArticle", "Кассир", "0x10", "2.5", "-1"}, false);
    // This has to be an ASSERT, because the next line dereferences Entry, which is only of use
    // when the invocation is a call from the table.
    ASSERT_EQ(inv.What, Action::Call);
    EXPECT_EQ(inv.Entry->Name, "SaleArticle");
    // Stops the test before the indexed reads below if the count is wrong. std::get then checks
    // the kind as well, since it throws when the variant holds another type.
    ASSERT_EQ(inv.Args.size(), 4u);
    EXPECT_EQ(std::get<std::string>(inv.Args[0]), "\xCA\xE0\xF1\xF1\xE8\xF0");  // Windows-1251
    EXPECT_EQ(std::get<std::int32_t>(inv.Args[1]), 16);
    EXPECT_EQ(std::get<double>(inv.Args[2]), 2.5);
    EXPECT_EQ(std::get<double>(inv.Args[3]), -1.0);
}

TEST(Invocation, RawTextPassesAsBytes) {
    const std::string bytes = "\xCA\xE0\xF1\xF1\xE8\xF0";  // not UTF-8
    // Without the raw flag these bytes would be refused: 0xCA opens a two-byte UTF-8 sequence, and
    // 0xE0 cannot continue it.
    EXPECT_EQ(std::get<std::string>(ecrctl::ParseInvocation(Words{"GetDateTime", bytes}, true).Args[0]), bytes);
    // The data of send follows the same switch as a call's texts. Raw keeps the six UTF-8 bytes of
    // the word, and otherwise they become the three Windows-1251 bytes D7 E5 EA.
    EXPECT_EQ(ecrctl::ParseInvocation(Words{"send", "0x61", "Чек"}, true).Data, "Чек");
    EXPECT_EQ(ecrctl::ParseInvocation(Words{"send", "0x61", "Чек"}, false).Data, "\xD7\xE5\xEA");
}

TEST(Invocation, ToolCommands) {
    const ecrctl::Invocation send = ecrctl::ParseInvocation(Words{"send", "0x2C", "1;x;"}, false);
    EXPECT_EQ(send.What, Action::Send);
    EXPECT_EQ(send.Code, 0x2C);
    EXPECT_EQ(send.Data, "1;x;");
    // The parser does not limit a code to one byte, and an empty string still counts as the DATA
    // argument.
    EXPECT_EQ(ecrctl::ParseInvocation(Words{"send", "300", ""}, false).Code, 300);
    // The safe repeat is the default; a new sequence value must be asked for.
    EXPECT_TRUE(ecrctl::ParseInvocation(Words{"repeat"}, false).SameSeq);
    // The default may also be spelled out, with the same result as a bare repeat.
    EXPECT_TRUE(ecrctl::ParseInvocation(Words{"repeat", "--same-seq"}, false).SameSeq);
    EXPECT_FALSE(ecrctl::ParseInvocation(Words{"repeat", "--new-seq"}, false).SameSeq);
    EXPECT_EQ(ecrctl::ParseInvocation(Words{"describe", "32"}, false).Code, 0x20);
    // ean13 is a second name for a table entry, so later steps and messages see PrintEAN13Code and
    // never the short name.
    EXPECT_EQ(ecrctl::ParseInvocation(Words{"ean13", "1", "2", "123456789012"}, false).Entry->Name, "PrintEAN13Code");
    EXPECT_EQ(ecrctl::ParseInvocation(Words{"list"}, false).What, Action::List);
    EXPECT_EQ(ecrctl::ParseInvocation(Words{"script", "-"}, false).ScriptPath, "-");
    // Commands answered without a register must not demand --port; a call from the table does.
    EXPECT_FALSE(ecrctl::NeedsPort(ecrctl::ParseInvocation(Words{"describe", "1"}, false)));
    EXPECT_FALSE(ecrctl::NeedsPort(ecrctl::ParseInvocation(Words{"list"}, false)));
    EXPECT_TRUE(ecrctl::NeedsPort(ecrctl::ParseInvocation(Words{"GetDateTime", "1"}, false)));
}

TEST(Invocation, EachMistakeGetsAMessageThatNamesIt) {
    struct Case {
        Words Input;
        const char* Message;
    };
    // The number in a name such as i2 counts arguments of that kind only: in SetHeaderFooter, with
    // kinds sisi, the fourth argument is i2. A number that is well formed but too large gets a
    // message of its own, although ParseInteger gives nullopt for both mistakes. A suggestion
    // appears for a near miss: "etDateTime" is one letter away from two names, so both are
    // offered. Byte offsets count from zero, so the bad byte in "ab\xFF" is at byte 2.
    const Case cases[] = {
        {{}, "no call given (see 'ecrctl list')"},
        {{"Frobnicate"}, "unknown call 'Frobnicate' (see 'ecrctl list')"},
        {{"getdatetime", "1"}, "unknown call 'getdatetime' (did you mean GetDateTime?)"},
        {{"SendCmdAll", "1", "2"}, "unknown call 'SendCmdAll' (see 'ecrctl list')"},
        {{"SetDateTime", "1", "2"}, "SetDateTime: expects 3 arguments (s1 s2 s3), got 2"},
        {{"GetDateTime"}, "GetDateTime: expects 1 argument (s1), got 0"},
        {{"GetDateTime", "1", "2"}, "GetDateTime: expects 1 argument (s1), got 2"},
        {{"SetHeaderFooter", "1", "2", "x", "two"}, "SetHeaderFooter: i2 'two' is not an integer"},
        {{"SetHeaderFooter", "1", "9999999999", "x", "2"}, "SetHeaderFooter: '9999999999' is out of range for i1 (32-bit)"},
        {{"SetHeaderFooter", "1", "-0x1", "x", "2"}, "SetHeaderFooter: i1 '-0x1' is not an integer"},
        {{"GetDateTim", "1"}, "unknown call 'GetDateTim' (did you mean GetDateTime?)"},
        {{"etDateTime", "1"}, "unknown call 'etDateTime' (did you mean SetDateTime or GetDateTime?)"},
        {{"lst"}, "unknown call 'lst' (did you mean list?)"},
        {{"ean13", "1", "2", "12345"}, "PrintEAN13Code: s2 '12345' is not a code: it needs exactly 12 digits (the 13th, the check digit, is computed)"},
        {{"PrintEAN13Code", "1", "2", "1234567890123"}, "PrintEAN13Code: s2 '1234567890123' is not a code: it needs exactly 12 digits (the 13th, the check digit, is computed)"},
        {{"PrintEAN13Code", "1", "2", "12345678901x"}, "PrintEAN13Code: s2 '12345678901x' is not a code: it needs exactly 12 digits (the 13th, the check digit, is computed)"},
        {{"Total", "1", "2", "1,50"}, "Total: x1 '1,50' is not a number"},
        {{"SaleArticle", "1", "2", "3", "nan"}, "SaleArticle: x2 'nan' is not a number"},
        {{"ean13", "1", "2"}, "PrintEAN13Code: expects 3 arguments (s1 i1 s2), got 2"},
        {{"send", "0x2C"}, "send: expects 2 arguments (CODE DATA), got 1"},
        {{"send", "x2C", "1;"}, "send: code 'x2C' is not an integer (decimal or 0x hex)"},
        {{"describe"}, "describe: expects 1 argument (CODE), got 0"},
        {{"describe", "0x1G"}, "describe: code '0x1G' is not an integer (decimal or 0x hex)"},
        {{"repeat", "1"}, "repeat: takes only --new-seq"},
        {{"repeat", "--new-seq", "--new-seq"}, "repeat: takes only --new-seq"},
        {{"list", "all"}, "list: expects 0 arguments, got 1"},
        {{"detect", "ttyUSB0"}, "detect: expects 0 arguments, got 1"},
        {{"script"}, "script: expects 1 argument (FILE or -), got 0"},
        {{"PrintText", "1", "日本"}, "PrintText: s2: no Windows-1251 character for U+65E5 at byte 0 (--raw sends bytes unchanged)"},
        {{"PrintText", "1", "ab\xFF"}, "PrintText: s2: malformed UTF-8 at byte 2 (--raw sends bytes unchanged)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        EXPECT_EQ(UsageMessage(c.Input), c.Message);
    }
}

TEST(Invocation, APasswordThatCannotBeSentIsNotEchoed) {
    // The last character of the second text has no Windows-1251 form, so converting s2 fails after
    // the readable part has already been seen. The message has to say which argument failed
    // without quoting any of it.
    const std::string message = UsageMessage({"SetModePsw", "1", "tajna-密", "x", "y"});
    EXPECT_EQ(message.find("tajna"), std::string::npos) << message;
    // Without this check a message that said nothing useful would pass as well.
    EXPECT_NE(message.find("SetModePsw: s2:"), std::string::npos) << message;
}

ecrctl::CommandLine Parsed(const Words& args) { return ecrctl::ParseCommandLine(args); }

TEST(CommandLine, OptionsComeBeforeTheCall) {
    // Both spellings of a value are used, "--port COM3" and "--baud=19200". The -5 stays an
    // argument of the call because option parsing ends at the first word that is not an option.
    const ecrctl::CommandLine cl = Parsed({"--port", "COM3", "--baud=19200", "--json", "--raw",
                                           "SkipLines", "1", "-5"});
    EXPECT_EQ(cl.Opts.Port, "COM3");
    EXPECT_EQ(cl.Opts.Baud, 19200);
    EXPECT_TRUE(cl.Opts.Json);
    EXPECT_TRUE(cl.Opts.Raw);
    EXPECT_EQ(cl.Words, (Words{"SkipLines", "1", "-5"}));

    const ecrctl::CommandLine defaults = Parsed({"--port=/dev/ttyS0", "list"});
    EXPECT_EQ(defaults.Opts.Port, "/dev/ttyS0");
    // Compared with the constant and not a literal, so a change of the default speed needs no
    // change here.
    EXPECT_EQ(defaults.Opts.Baud, ecrctl::DefaultBaud);
    EXPECT_FALSE(defaults.Opts.Json);
    EXPECT_FALSE(defaults.Opts.Raw);
    // A bare "--" ends the options and is itself dropped, so a word that starts with dashes can
    // stand where the call is expected.
    EXPECT_EQ(Parsed({"--", "--odd"}).Words, (Words{"--odd"}));
    // Parsing succeeds with neither a port nor a call, so help and version can be asked for on
    // their own.
    EXPECT_TRUE(Parsed({"--help"}).Opts.Help);
    EXPECT_TRUE(Parsed({"--version"}).Opts.Version);
    EXPECT_TRUE(Parsed({"--strict", "--port", "x", "GetDateTime", "1"}).Opts.Strict);
    // Words after the call are its own, even when they look like options.
    EXPECT_EQ(Parsed({"--port", "x", "repeat", "--new-seq"}).Words, (Words{"repeat", "--new-seq"}));
}

TEST(CommandLine, MessagesFollowJsonWhenItIsAskedForBeforeTheCall) {
    EXPECT_TRUE(ecrctl::WantsJson(Words{"--port", "x", "--json", "NoSuchCall"}));
    // WantsJson must give an answer even for a command line that ParseCommandLine refuses, because
    // the refusal itself has to be printed in the chosen format.
    EXPECT_TRUE(ecrctl::WantsJson(Words{"--json", "--bogus"}));
    // The word after --port is consumed as its value, so this line never asks for JSON.
    EXPECT_FALSE(ecrctl::WantsJson(Words{"--port", "--json"}));  // the port's name
    EXPECT_FALSE(ecrctl::WantsJson(Words{"--port", "x", "PrintText", "1", "--json"}));  // a text
}

TEST(CommandLine, EachMistakeGetsAMessageThatNamesIt) {
    struct Case {
        Words Input;
        const char* Message;
    };
    // A missing value and an empty one are told apart: "--port" as the last word has no value,
    // while "--port=" has one that names nothing. A repeated option is an error and does not
    // silently override the first.
    const Case cases[] = {
        {{"--port"}, "--port needs a value"},
        {{"--port=", "list"}, "--port needs a port name"},
        {{"--port", "a", "--port", "b", "list"}, "--port is given more than once"},
        {{"--baud", "fast", "list"}, "--baud: baud rate 'fast' is not a line rate (50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000)"},
        {{"--verbose", "list"}, "unknown option '--verbose' (see --help)"},
        {{"--json=yes", "list"}, "--json takes no value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        try {
            Parsed(c.Input);
            // Reached only when nothing was thrown. ADD_FAILURE records the failure without
            // leaving the function, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            // Compares the characters. EXPECT_EQ on two char pointers would compare their
            // addresses.
            EXPECT_STREQ(e.what(), c.Message);
        }
    }
}

TEST(ScriptLines, SplitLikeAShell) {
    struct Case {
        const char* Line;
        Words Expected;
    };
    // Quoted and plain parts that touch form one word, so 'it''s' gives its. Inside double quotes
    // a backslash escapes a quote or another backslash, but before n it stays, leaving two
    // characters. Empty quotes still produce a word. A # starts a comment only at the start of an
    // unquoted word, so x# is plain text. The final \r lets files with CR LF line ends work.
    const Case cases[] = {
        {"PrintText 1 word", {"PrintText", "1", "word"}},
        {"  PrintText\t1   word  \r", {"PrintText", "1", "word"}},
        {"PrintText 1 'two words'", {"PrintText", "1", "two words"}},
        {"PrintText 1 \"two words\"", {"PrintText", "1", "two words"}},
        {"PrintText 1 \"say \\\"hi\\\" \\\\ \\n\"", {"PrintText", "1", "say \"hi\" \\ \\n"}},
        {"PrintText 1 'it''s'", {"PrintText", "1", "its"}},
        {"PrintText 1 a\\ b", {"PrintText", "1", "a b"}},
        {"PrintText '' \"\"", {"PrintText", "", ""}},
        {"PrintText 1 x# not a comment", {"PrintText", "1", "x#", "not", "a", "comment"}},
        {"PrintText 1 '#' # a comment", {"PrintText", "1", "#"}},
        {"# only a comment", {}},
        {"", {}},
        {"PrintText 1 'Чек №1'", {"PrintText", "1", "Чек №1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line);
        EXPECT_EQ(ecrctl::SplitWords(c.Line), c.Expected);
    }
    EXPECT_THROW(ecrctl::SplitWords("PrintText 1 'open"), UsageError);
    EXPECT_THROW(ecrctl::SplitWords("PrintText 1 \"open"), UsageError);
    // The backslash escapes the last quote, so it does not close the text and the quote is still
    // open at the end of the line.
    EXPECT_THROW(ecrctl::SplitWords("PrintText 1 \"open\\\""), UsageError);
}

TEST(Script, KeepsEveryCallWithItsLineNumber) {
    const std::vector<ecrctl::ScriptLine> lines = ecrctl::ParseScript(
        "# a receipt\n"
        "\n"
        "OpenFiscalReceipt 1 1 0 0\r\n"
        "SellItem 1 1 'Хлеб ржаной' 2.5\n"
        "repeat\n"
        "describe 0x64",  // no newline at the end
        false);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].Number, 3);
    EXPECT_EQ(lines[0].Call.Entry->Name, "OpenFiscalReceipt");
    EXPECT_EQ(lines[1].Number, 4);
    // The quoted text stays one argument with its space inside, and is converted to Windows-1251
    // while parsing, not when the line is run.
    EXPECT_EQ(std::get<std::string>(lines[1].Call.Args[2]), "\xD5\xEB\xE5\xE1 \xF0\xE6\xE0\xED\xEE\xE9");
    EXPECT_EQ(lines[2].Call.What, Action::Repeat);
    // Inside a script too, a bare repeat keeps the sequence value.
    EXPECT_TRUE(lines[2].Call.SameSeq);
    EXPECT_EQ(lines[3].Number, 6);
    EXPECT_EQ(lines[3].Call.What, Action::Describe);
}

TEST(Script, AMistakeAnywhereIsFoundBeforeAnythingRuns) {
    struct Case {
        const char* Text;
        const char* Message;
    };
    const Case cases[] = {
        {"GetDateTime 1\nGetDateTime 1 2\n", "line 2: GetDateTime: expects 1 argument (s1), got 2"},
        {"GetDateTime 1\n\n# c\nPrintText 1 'open\n", "line 4: unterminated ' quote"},
        {"repeat\nGetDateTime 1\n", "line 1: repeat: no call before it to repeat"},
        {"describe 1\nlist\nrepeat\n", "line 3: repeat: no call before it to repeat"},
        {"GetDateTime 1\nscript other.txt\n", "line 2: script: a script cannot run another script"},
        {"detect\nGetDateTime 1\n", "line 1: detect: runs on its own, not in a script"},
        {"GetDateTime 1\nNoSuchCall\n", "line 2: unknown call 'NoSuchCall' (see 'ecrctl list')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        try {
            // Parsing gets only the text and the raw flag, with no port, so a mistake in the last
            // line is reported before the first line could have been sent.
            ecrctl::ParseScript(c.Text, false);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            EXPECT_STREQ(e.what(), c.Message);
        }
    }
}

}  // namespace
