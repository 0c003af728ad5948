// The service's log lines: how a value is written in each form, the time stamp, the file
// beside the Windows service's journal with its rotation, and what goes to the Event Log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tools/ecrlinkd/log.h"

namespace ecrlinkd {
namespace {

using namespace std::chrono;

// A space, a quote, an equals sign, a control character or an empty value calls for quotes. A
// backslash alone does not, so the first path stays as it is; inside quotes a backslash is
// doubled, so the path with a space in it is written with two.
TEST(TextValue, QuotesWhatAReaderWouldSplitOrMisread) {
    const struct {
        std::string Value, Written;
    } cases[] = {
        {"plain", "plain"},
        {"COM3", "COM3"},
        {R"(C:\ProgramData\ecrlink\ecrlinkd.db)", R"(C:\ProgramData\ecrlink\ecrlinkd.db)"},  // read up to the space
        {"two words", R"("two words")"},
        {R"(say "no")", R"("say \"no\"")"},
        {"a=b", R"("a=b")"},
        {"", R"("")"},
        {"line\nbreak", R"("line\nbreak")"},
        {"tab\there", R"("tab\there")"},
        {"cr\r", R"("cr\r")"},
        {std::string("bell\x07", 5), R"("bell\u0007")"},
        {R"(C:\Program Files\x)", R"("C:\\Program Files\\x")"},
        {"ünïcode", "ünïcode"},
    };
    for (const auto& c : cases) EXPECT_EQ(TextValue(c.Value), c.Written) << c.Value;
}

// The rows take an ordinary time, the last millisecond of a leap day, and the epoch, where each
// part must be padded with zeros.
TEST(LogTime, IsIso8601InUtcToTheMillisecond) {
    const struct {
        // Midnight in UTC, so the time zone of the machine has no part in the result.
        sys_days Day;
        milliseconds Into;
        const char* Written;
    } cases[] = {
        {2026y / December / 19, hours(6) + minutes(40) + milliseconds(123), "2026-12-19T06:40:00.123Z"},
        {2024y / February / 29, hours(23) + minutes(59) + seconds(59) + milliseconds(999), "2024-02-29T23:59:59.999Z"},
        {1970y / January / 1, milliseconds(0), "1970-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(LogTime(system_clock::time_point(c.Day) + c.Into), c.Written);
}

// Shared by the text and the JSON test: plain words, a value with both spaces and quotes, a null
// and a number.
const LogFields Sample = {{"register", "till-1"}, {"state", "offline"}, {"reason", "port COM3 does not open: \"in use\""},
                          {"next_attempt", nullptr}, {"attempts", 3}};

// next_attempt is null and must vanish together with its name, and only the reason needs quotes.
TEST(LogLine, TextGivesTimeLevelEventThenTheFieldsAndLeavesNullsOut) {
    EXPECT_EQ(LogLine(LogFormat::Text, "2026-12-19T06:40:00.123Z", LogLevel::Warning, LogEvent::RegisterState, Sample),
              R"(time=2026-12-19T06:40:00.123Z level=warning event=register_state register=till-1 state=offline )"
              R"(reason="port COM3 does not open: \"in use\"" attempts=3)");
}

TEST(LogLine, JsonIsOneObjectInTheSameOrder) {
    const std::string line =
        LogLine(LogFormat::Json, "2026-12-19T06:40:00.123Z", LogLevel::Error, LogEvent::JournalError, Sample);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // ordered_json keeps the keys as they were written; plain json would sort them and hide a
    // wrong order.
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    // Three fixed keys and four of the five fields: the null is left out here as well.
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "event", "register", "state", "reason", "attempts"}));
    EXPECT_EQ(j["level"], "error");
    EXPECT_EQ(j["event"], "journal_error");
    EXPECT_EQ(j["reason"], "port COM3 does not open: \"in use\"");
    EXPECT_EQ(j["attempts"], 3);
}

// A lone E9 byte is not valid UTF-8, and nlohmann's dump throws on such bytes unless told to
// replace or ignore them. The test asks only for valid JSON, not for a certain replacement.
TEST(LogLine, BytesThatAreNotUtf8StillMakeJson) {
    const std::string line = LogLine(LogFormat::Json, "t", LogLevel::Info, LogEvent::JournalUpgraded,
                                     {{"message", std::string("caf\xe9")}});
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

// The names must match exactly: other case or a trailing space is refused.
TEST(LogFormatNames, AreTextAndJsonOnly) {
    EXPECT_EQ(ParseLogFormat("text"), LogFormat::Text);
    EXPECT_EQ(ParseLogFormat("json"), LogFormat::Json);
    for (const char* other : {"", "JSON", "logfmt", "text "}) EXPECT_FALSE(ParseLogFormat(other)) << other;
}

// The format, the file and the reporter are set through free functions and outlast a test, so each
// test starts from the text format and takes its file and reporter away again.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The random number keeps test runs at the same time out of each other's folders.
        folder_ = std::filesystem::temp_directory_path() / ("ecrlinkd-log-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(folder_);
        SetLogFormat(LogFormat::Text);
    }
    void TearDown() override {
        std::string why;
        // The log file is let go before the folder is removed, since Windows does not normally
        // delete a file that is open.
        AlsoLogToFile("", 0, why);
        // The Event Log test hands over a lambda that refers to its own local vector, so it must
        // be gone before anything logs again.
        AlsoReportTo(nullptr);
        std::error_code ec;
        // With an error code this does not throw, so a folder that stays behind fails no test.
        std::filesystem::remove_all(folder_, ec);
    }
    std::string Path(const char* name) const { return (folder_ / name).string(); }
    // The tests read without closing the log first, so a line counts only if Log has already
    // brought it to the file.
    static std::vector<std::string> Lines(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::filesystem::path folder_;
};

// 100 lines of about 110 bytes make some 11,000 bytes against a limit of 1000. Each file holds
// around ten lines, so most of them must be gone at the end.
TEST_F(LogFile, KeepsTheNewestLinesWholeInTheFileAndOneOlder) {
    const std::string path = Path("ecrlinkd.log");
    std::string why;
    ASSERT_TRUE(AlsoLogToFile(path, 1000, why)) << why;
    constexpr int Count = 100;  // each line about 110 bytes: several rotations
    for (int i = 0; i < Count; ++i) Log(LogLevel::Info, LogEvent::WorkerRestart, {{"register", "till-1"}, {"n", i}});
    const std::vector<std::string> old = Lines(path + ".1"), current = Lines(path);
    EXPECT_FALSE(std::filesystem::exists(path + ".2"));
    ASSERT_FALSE(old.empty());
    // The old file may pass the limit by the line that filled it, for which 200 bytes are allowed.
    // The current file has to be below the limit once Log returns.
    EXPECT_LE(std::filesystem::file_size(path + ".1"), 1000u + 200u);
    EXPECT_LT(std::filesystem::file_size(path), 1000u);
    // The old file and the current one hold the last lines written, in order, each whole.
    std::vector<std::string> kept = old;
    kept.insert(kept.end(), current.begin(), current.end());
    // The number of the oldest line kept. If 15 lines are left, it is 85, and they must be n=85 to
    // n=99 without a gap.
    const int first = Count - static_cast<int>(kept.size());
    ASSERT_GT(first, 0);
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::string end = " event=worker_restart register=till-1 n=" + std::to_string(first + static_cast<int>(k));
        // Only the end is compared, because the time differs on each line. The size is checked
        // first, since the unsigned subtraction would wrap round on a line that is too short.
        EXPECT_TRUE(kept[k].size() > end.size() && kept[k].compare(kept[k].size() - end.size(), end.size(), end) == 0)
            << kept[k];
        EXPECT_EQ(kept[k].rfind("time=", 0), 0u) << kept[k];
    }
}

TEST_F(LogFile, AppendsToWhatAnEarlierRunWrote) {
    const std::string path = Path("ecrlinkd.log");
    // The temporary stream closes at the end of this statement, so the line is on disk before the
    // log opens the file.
    std::ofstream(path) << "time=2026-01-01T00:00:00.000Z level=info event=service_stop status=0\n";
    std::string why;
    ASSERT_TRUE(AlsoLogToFile(path, 1 << 20, why)) << why;
    Log(LogLevel::Info, LogEvent::ServiceStart, {{"version", "1"}});
    const std::vector<std::string> lines = Lines(path);
    // One line would mean that opening the file had emptied it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("event=service_start version=1"), std::string::npos) << lines[1];
}

TEST_F(LogFile, ThatCannotBeOpenedSaysWhy) {
    std::string why;
    // The folder in this path does not exist, and the log is not to create it.
    EXPECT_FALSE(AlsoLogToFile(Path("no-such-folder/ecrlinkd.log"), 1000, why));
    EXPECT_FALSE(why.empty());
}

// The level does not decide alone: start and stop are Info and are reported, while the two
// warnings are not. The numbers are 1 for the start, 2 for the stop and 3 for both failures.
TEST_F(LogFile, TheEventLogGetsTheStartTheStopAndTheFailuresOnly) {
    std::vector<std::pair<int, std::string>> reported;
    AlsoReportTo([&](LogLevel, int number, const std::string& line) { reported.emplace_back(number, line); });
    Log(LogLevel::Info, LogEvent::ServiceStart, {{"version", "1"}});
    Log(LogLevel::Warning, LogEvent::RegisterState, {{"register", "a"}, {"state", "offline"}});
    Log(LogLevel::Warning, LogEvent::CallInDoubt, {{"register", "a"}});
    Log(LogLevel::Error, LogEvent::JournalError, {{"error", "disk I/O error"}});
    Log(LogLevel::Error, LogEvent::ServiceFailed, {{"error", "in use"}});
    Log(LogLevel::Info, LogEvent::ServiceStop, {{"status", 0}});
    // An ASSERT, because the loop below reads four entries.
    ASSERT_EQ(reported.size(), 4u);
    const int numbers[] = {1, 3, 3, 2};
    const char* events[] = {"event=service_start", "event=journal_error", "event=service_failed", "event=service_stop"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reported[i].first, numbers[i]);
        EXPECT_NE(reported[i].second.find(events[i]), std::string::npos) << reported[i].second;
        EXPECT_EQ(reported[i].second.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace ecrlinkd
