/*
 * Checks ParseCommandLine from both sides: the options that a good command line yields, and the
 * message that a bad one gets. A mistake comes back in the result's optional error, and its whole
 * text is compared, so any change of wording shows up here.
 */
#include <gtest/gtest.h>

#include "tools/ecrsim/cli.h"

namespace ecrsim {
namespace {

TEST(EcrsimCommandLine, OptionsInBothSpellings) {
    const ParsedOptions parsed = ParseCommandLine(
        {"--link", "/tmp/ecr", "--baud=19200", "--pace", "--script", "s.txt", "--tape=t.txt", "--trace",
         "--device", "/dev/ttyS1"});
    // The message is streamed only when the assertion fails, which is just when the optional holds
    // one.
    ASSERT_FALSE(parsed.error) << *parsed.error;
    const Options& o = parsed.options;
    EXPECT_EQ(o.link, "/tmp/ecr");
    EXPECT_EQ(o.baud, 19200);
    EXPECT_TRUE(o.pace);
    EXPECT_EQ(o.script, "s.txt");
    EXPECT_EQ(o.tape, "t.txt");
    EXPECT_TRUE(o.trace);
    EXPECT_EQ(o.device, "/dev/ttyS1");
    EXPECT_FALSE(o.help);

    // An empty command line is valid and shows the defaults.
    const Options defaults = ParseCommandLine({}).options;
    EXPECT_EQ(defaults.baud, 9600);
    EXPECT_TRUE(defaults.link.empty());
    EXPECT_FALSE(defaults.pace || defaults.trace);
}

TEST(EcrsimCommandLine, MistakesAreNamed) {
    struct Case { std::vector<std::string> args; const char* error; };
    const Case cases[] = {
        {{"--link"}, "--link needs a value"},
        {{"--link="}, "--link needs a value"},
        {{"--link", "a", "--link", "b"}, "--link is given more than once"},
        {{"--baud", "fast"}, "--baud: baud rate 'fast' is not a line rate (50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000)"},
        {{"--pace=1"}, "--pace takes no value"},
        {{"--speed", "9600"}, "unknown argument --speed (see --help)"},
        {{"port"}, "unknown argument port (see --help)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const ParsedOptions parsed = ParseCommandLine(c.args);
        // ASSERT ends the test here, because the next line dereferences the optional.
        ASSERT_TRUE(parsed.error);
        EXPECT_EQ(*parsed.error, c.error);
    }
}

}  // namespace
}  // namespace ecrsim
