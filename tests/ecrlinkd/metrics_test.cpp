// The text of GET /metrics: label values that cannot break it, counters that are there from
// the start, the call-duration buckets, and each family's HELP and TYPE before its samples.
// (promtool reads the live service's text in test_observing.py.)
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metrics.h"

namespace ecrlinkd {
namespace {

// Splits at each line feed, so one left unescaped in a label value would show up as a broken extra
// line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Compares whole lines, so a sample ending in "} 1" is not found in one ending in "} 12".
bool Has(const std::string& text, const std::string& line) {
    const std::vector<std::string> lines = Lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A comment line, or a sample: a name, label values quoted with only \\, \" and \n
// escaped inside, and a value.
const std::regex SampleLine(R"([a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\[\\"n])*")"
                            R"((,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\[\\"n])*")*\})? [0-9.e+-]+)");
const std::regex CommentLine(R"(# (HELP|TYPE) ecrlinkd_[a-z_]+ .*)");

// The row of backslash, quote and line feed turns three characters into six. A backslash added for
// a quote must not be escaped again, so escaping in steps would have to do backslashes first.
TEST(EscapedLabelValue, EscapesBackslashQuoteAndLineFeedOnly) {
    const struct {
        std::string In, Out;
    } cases[] = {
        {"till-1", "till-1"},
        {"", ""},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"\\n", "\\\\n"},  // a backslash and an n stay two characters
        {"tab\there\rcr", "tab\there\rcr"},
        {"Касса №1", "Касса №1"},  // UTF-8 as it is
    };
    for (const auto& c : cases) EXPECT_EQ(EscapedLabelValue(c.In), c.Out) << c.In;
}

// Every line must be a full sample or a comment, whatever the values hold.
TEST(MetricsText, OddLabelValuesStayInsideTheirQuotes) {
    ServiceNumbers n;
    n.Version = "1.0 \"beta\"\n\\";
    n.Registers.push_back({"a\"b\\c\nd", true, {}, 0, 0, 0, {}});
    // Unescaped, this route would close its label and begin a line that reads as a TYPE comment of
    // its own.
    n.Requests[{"/x\"}\n# TYPE y counter", 404}] = 2;
    const std::string text = MetricsText(n);
    for (const std::string& line : Lines(text))
        EXPECT_TRUE(std::regex_match(line, SampleLine) || std::regex_match(line, CommentLine)) << line;
    EXPECT_TRUE(Has(text, R"(ecrlinkd_register_up{register="a\"b\\c\nd"} 1)")) << text;
    EXPECT_TRUE(Has(text, R"(ecrlinkd_build_info{version="1.0 \"beta\"\n\\"} 1)")) << text;
    EXPECT_TRUE(Has(text, R"(ecrlinkd_http_requests_total{route="/x\"}\n# TYPE y counter",status="404"} 2)")) << text;
}

// A counter that first appears with its first event hides that event from Prometheus, whose rate
// and increase need an earlier sample to compare with. So each register gets its lines at 0 even
// when its map of ends is empty.
TEST(MetricsText, EveryRegisterHasEveryCallEndFromZero) {
    ServiceNumbers n;
    n.Registers.push_back({"till-1", false, {}, 0, 0, 0, {}});
    n.Registers.push_back({"till-2", true, {{StepState::InDoubt, 3}}, 0, 0, 0, {}});
    const std::string text = MetricsText(n);
    for (const char* reg : {"till-1", "till-2"}) {
        const std::string r = reg;
        // in-doubt is checked on its own below, because till-2 has 3 of them.
        for (const char* end : {"answered", "refused", "failed"})
            EXPECT_TRUE(Has(text, "ecrlinkd_calls_total{register=\"" + r + "\",outcome=\"" + end + "\"} 0")) << text;
        EXPECT_TRUE(Has(text, "ecrlinkd_repeats_total{register=\"" + r + "\"} 0"));
        EXPECT_TRUE(Has(text, "ecrlinkd_call_duration_seconds_bucket{register=\"" + r + "\",le=\"60\"} 0"));
        EXPECT_TRUE(Has(text, "ecrlinkd_call_duration_seconds_count{register=\"" + r + "\"} 0"));
    }
    EXPECT_TRUE(Has(text, R"(ecrlinkd_calls_total{register="till-1",outcome="in-doubt"} 0)"));
    EXPECT_TRUE(Has(text, R"(ecrlinkd_calls_total{register="till-2",outcome="in-doubt"} 3)"));
    // Only the ends a sent step comes to: a step is never counted pending or skipped.
    EXPECT_EQ(text.find("outcome=\"pending\""), std::string::npos);
    EXPECT_EQ(text.find("outcome=\"skipped\""), std::string::npos);
}

// Buckets are cumulative and include their bound. 0.2 counts in 0.25 and each bucket above, and
// 15.0 joins it from 15 on, so 15 and 60 both show 2. 75.0 adds only to +Inf, to the sum and to
// the count.
TEST(Histogram, ACallWithTwoRepeatsFallsBelowTheTopBucket) {
    Histogram h;
    h.Observe(0.2);
    h.Observe(15.0);  // no answer three times over
    h.Observe(75.0);  // past the top bound: +Inf only
    ServiceNumbers n;
    n.Registers.push_back({"r", true, {}, 0, 0, 0, h});
    const std::string text = MetricsText(n);
    const auto bucket = [&](const char* le, int count) {
        EXPECT_TRUE(Has(text, std::string("ecrlinkd_call_duration_seconds_bucket{register=\"r\",le=\"") + le + "\"} " +
                                  std::to_string(count)))
            << le;
    };
    bucket("0.1", 0);
    bucket("0.25", 1);
    bucket("10", 1);
    bucket("15", 2);
    bucket("60", 2);
    bucket("+Inf", 3);
    // 0.2 + 15 + 75, which must be written short, without a tail of rounding digits.
    EXPECT_TRUE(Has(text, R"(ecrlinkd_call_duration_seconds_sum{register="r"} 90.2)")) << text;
    EXPECT_TRUE(Has(text, R"(ecrlinkd_call_duration_seconds_count{register="r"} 3)"));
}

// The queued sample adds up the registers, 1 + 2 = 3, and held is 0 + 4. The queue length of a
// register counts both kinds, so the first has 1 + 4 = 5. The number in doubt comes from the
// service as a whole.
TEST(MetricsText, BatchesByWhatTheyWaitFor) {
    ServiceNumbers n;
    n.InDoubt = 1;
    n.Registers.push_back({"held", true, {}, 0, 1, 4, {}});  // one going on ahead of the hold, four held
    n.Registers.push_back({"free", true, {}, 0, 2, 0, {}});
    const std::string text = MetricsText(n);
    EXPECT_TRUE(Has(text, R"(ecrlinkd_batches{state="in-doubt"} 1)")) << text;
    EXPECT_TRUE(Has(text, R"(ecrlinkd_batches{state="held"} 4)"));
    EXPECT_TRUE(Has(text, R"(ecrlinkd_batches{state="queued"} 3)"));
    EXPECT_TRUE(Has(text, R"(ecrlinkd_queue_length{register="held"} 5)"));
}

// Without a central database the whole family is left out, since zeros would read as one that is
// down or has nothing waiting.
TEST(MetricsText, ShippingToTheCentralDatabaseOnlyWhileThereIsOne) {
    ServiceNumbers n;
    EXPECT_EQ(MetricsText(n).find("ecrlinkd_upstream"), std::string::npos);
    // Down, with 42 rows waiting and a lag of 12.5 seconds: the last two are still given while the
    // connection is down.
    n.Upstream = UpstreamGauges{false, 42, 12.5};
    const std::string text = MetricsText(n);
    EXPECT_TRUE(Has(text, "ecrlinkd_upstream_up 0")) << text;
    EXPECT_TRUE(Has(text, "ecrlinkd_upstream_pending_rows 42"));
    EXPECT_TRUE(Has(text, "ecrlinkd_upstream_lag_seconds 12.5"));
    n.Upstream = UpstreamGauges{true, 0, 0};
    EXPECT_TRUE(Has(MetricsText(n), "ecrlinkd_upstream_up 1"));
}

// Walks the text from top to bottom and remembers the family named by the last HELP or TYPE line.
// A sample that strays from its family fails, and so does a second header for the same one.
TEST(MetricsText, EachFamilyHasHelpAndTypeOnceBeforeItsSamples) {
    ServiceNumbers n;
    n.Registers.push_back({"a", true, {}, 0, 0, 0, {}});
    n.Requests[{"/metrics", 200}] = 1;
    n.Upstream = UpstreamGauges{true, 3, 0.25};
    std::set<std::string> typed, helped;
    std::string current;
    for (const std::string& line : Lines(MetricsText(n))) {
        std::smatch m;
        if (std::regex_match(line, m, std::regex(R"(# (HELP|TYPE) (\S+) (\S+).*)"))) {
            std::set<std::string>& seen = m[1] == "HELP" ? helped : typed;
            // insert says false when the name was there already, which is how a repeated header is
            // found.
            EXPECT_TRUE(seen.insert(m[2]).second) << "twice: " << line;
            current = m[2];
            if (m[1] == "TYPE" && m[3] == "counter") {
                // Prometheus names its counters with this ending by convention.
                EXPECT_TRUE(current.ends_with("_total")) << line;
            }
            continue;
        }
        const std::string name = line.substr(0, line.find_first_of("{ "));
        // The second form lets through the _bucket, _sum and _count samples of a histogram, which
        // stand under the header of the bare name.
        EXPECT_TRUE(name == current || name.starts_with(current + "_")) << line << " after " << current;
    }
    // Equal sets mean that no family has a HELP without a TYPE or the other way round.
    EXPECT_EQ(typed, helped);
    // The walk above cannot notice a family that is missing altogether, so each one is asked for
    // by name.
    for (const char* family : {"ecrlinkd_build_info", "ecrlinkd_register_up", "ecrlinkd_calls_total",
                               "ecrlinkd_repeats_total", "ecrlinkd_call_duration_seconds", "ecrlinkd_queue_length",
                               "ecrlinkd_batches", "ecrlinkd_http_requests_total", "ecrlinkd_upstream_up",
                               "ecrlinkd_upstream_pending_rows", "ecrlinkd_upstream_lag_seconds"})
        EXPECT_EQ(typed.count(family), 1u) << family;
}

}  // namespace
}  // namespace ecrlinkd
