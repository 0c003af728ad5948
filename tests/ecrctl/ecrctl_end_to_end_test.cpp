// ecrctl against the virtual register: every call it lists, a script with a repeat, the
// code-page conversion as far as the register's paper, and the exit codes. The register
// serves a pseudo-terminal, so these run where there are pseudo-terminals.
#include <gtest/gtest.h>

#include "ecrlink/ecrlink.h"
#include "sim/frames.h"

#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn below, so a child sees the environment of this process as it is at that
// moment. The detection tests rely on this for the variable they set.
extern char** environ;

namespace {

using Args = std::vector<std::string>;

// The tools are looked for in the folder of the running test, whatever the working directory is.
// readlink does not terminate its result, so the string is built from the returned length; for
// "/build/bin/tests" the result is "/build/bin". If the link cannot be read, the result is empty.
std::string BinDir() {
    char path[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string exe(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return exe.substr(0, exe.find_last_of('/'));
}

// A file that does not exist reads as an empty string. Register depends on this while it polls an
// output file that its child may not have created yet.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is complete on disk
    // before a process started next can open it.
    std::ofstream(path, std::ios::binary) << text;
}

// A final newline does not add an empty line: "a\nb\n" gives two entries. The tests can therefore
// compare the size with the number of printed records.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A folder of the test's own for scripts, outputs and the paper tape.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, which is why the pattern is a mutable
        // string. On failure path_ stays empty, and the destructor then removes nothing.
        std::string pattern = ::testing::TempDir() + "ecrctl-e2e-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Starts a program with its three standard streams bound to files and returns its process id, or
// -1. It does not wait: the caller must reap the child, through WaitForExit or the owning class.
// Files take the place of pipes, so a child with much output cannot block on a reader that is
// itself waiting for it to end.
pid_t Spawn(const std::string& exe, const Args& args, const std::string& in, const std::string& out,
            const std::string& err) {
    std::vector<char*> argv;
    // argv is an array of char* by its C signature, though the strings are not changed. The
    // pointers stay valid because exe and args outlive the spawn call.
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These opens happen in the child, so the test's own streams are untouched. The input file
    // must exist already, as it is opened without O_CREAT. The two outputs are truncated, so
    // nothing from an earlier run is read back.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn returns an error number rather than -1, and the id is not to be relied on after
    // a failure, so it is set back to -1.
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int WaitForExit(pid_t pid) {
    int status = 0;
    // A signal handled in this process can interrupt the wait, which says nothing about the child,
    // so the call is made again.
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    // A child ended by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
    // That cannot be mistaken for the exit codes 0, 1 and 2 that the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The virtual register, started and stopped by its process id. It prints its port's path
// as its first line and then serves until SIGTERM. With a link, its port is also that
// path, and its files are named after it, so that several can share the folder.
class Register {
public:
    // Returns once the simulator has printed its port, has exited, or 10 seconds have passed. A
    // failure only leaves Port() empty, because a constructor cannot use ASSERT; each test checks
    // for that itself and prints Errors().
    Register(const TempDir& dir, const std::string& script = "", const std::string& link = "")
        : dir_(dir), name_(link.empty() ? "sim" : link.substr(link.find_last_of('/') + 1)) {
        // File() already works here because dir_ and name_ are initialized before the body. With
        // the link ".../ports/m-till" the tape becomes "m-till-tape.txt", and without a link
        // "sim-tape.txt".
        Args args{"--tape", File("tape.txt")};
        if (!link.empty()) args.insert(args.end(), {"--link", link});
        if (!script.empty()) {
            WriteFile(File("script.txt"), script);
            args.insert(args.end(), {"--script", File("script.txt")});
        }
        pid_ = Spawn(BinDir() + "/ecrsim", args, "/dev/null", File("out"), File("err"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            const std::string out = ReadFile(File("out"));
            // Waits for the newline and not just for some output, since a read could otherwise
            // catch half of the path.
            if (out.find('\n') != std::string::npos) {
                port_ = out.substr(0, out.find('\n'));
                break;
            }
            // Notices a simulator that ended early without waiting out the deadline. The call also
            // reaps it, so pid_ must be cleared: Stop would otherwise signal an id the system may
            // have given to another process.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ~Register() { Stop(); }

    // SIGTERM, and SIGKILL only if it has not gone within 10 s.
    void Stop() {
        // Makes a second call harmless. Tests call Stop to read the tape or the exit code, and the
        // destructor calls it again.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        // With WNOHANG the result is 0 as long as the child is running; any other result ends the
        // loop.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                // A blocking wait is enough here, since SIGKILL cannot be caught or ignored.
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
    }

    const std::string& Port() const { return port_; }
    // Tests stop the register before reading this, so that the tape is no longer being written.
    std::string Tape() const { return ReadFile(File("tape.txt")); }
    std::string Errors() const { return ReadFile(File("err")); }
    // Stays -1 until Stop has reaped the process.
    int ExitCode() const { return exitCode_; }

private:
    std::string File(const std::string& what) const { return dir_.File(name_ + "-" + what); }

    // Only a reference, so the folder must outlive the register. Declaring the TempDir first is
    // enough, as destruction runs in reverse order.
    const TempDir& dir_;
    std::string name_;
    pid_t pid_ = -1;
    std::string port_;
    int exitCode_ = -1;
};

struct Result {
    // Keeps -1 when the tool could not be started, a value that no real exit status gives, so a
    // check for 0, 1 or 2 fails.
    int Exit = -1;
    std::string Out;
    std::string Err;
};

// gtest builds a new fixture for each test, so each one has a folder of its own. Within a test,
// every run of ecrctl reuses the same three files, so runs must follow one another and never
// overlap.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"ecrctl", "ecrsim"}) {
            // Without this check a missing tool would show up only as a confusing failure of each
            // run. GTEST_FAIL is fatal in SetUp, so the test body is skipped.
            if (access((BinDir() + "/" + tool).c_str(), X_OK) != 0)
                GTEST_FAIL() << tool << " is not built beside this test (" << BinDir() << ")";
        }
    }

    Result Ecrctl(const Args& args, const std::string& input = "") const {
        // Written even when there is no input, so that the child reads an immediate end of file
        // and not the terminal or input of the test run.
        WriteFile(dir.File("ctl.in"), input);
        const pid_t pid = Spawn(BinDir() + "/ecrctl", args, dir.File("ctl.in"), dir.File("ctl.out"),
                                dir.File("ctl.err"));
        Result r;
        if (pid <= 0) return r;
        r.Exit = WaitForExit(pid);
        r.Out = ReadFile(dir.File("ctl.out"));
        r.Err = ReadFile(dir.File("ctl.err"));
        return r;
    }

    // One JSON object a line, as --json prints them; the fields a test looks at.
    static std::string JsonField(const std::string& line, const std::string& name) {
        // The value may be a quoted string with escapes, a list up to the first closing bracket,
        // or an integer. It is returned as it stands in the text: a string keeps its quotes, so
        // the call name compares as "\"repeat\"", and a number is compared as text. An absent key
        // gives "(none)".
        const std::regex field("\"" + name + "\":(\"(?:[^\"\\\\]|\\\\.)*\"|\\[[^\\]]*\\]|-?[0-9]+)");
        std::smatch m;
        return std::regex_search(line, m, field) ? m[1].str() : "(none)";
    }

    static bool HasLinkFlag(const std::string& jsonLine) {
        const std::string flags = JsonField(jsonLine, "flags");
        // These three mean that the exchange itself failed. A register that answered but refused
        // the command is a different case and does not count here.
        for (const char* f : {"NoAnswer", "NakReceived", "ChecksumError"})
            if (flags.find(f) != std::string::npos) return true;
        return false;
    }

    TempDir dir;
};

// A value of each kind that the register takes; PrintEAN13Code's code is 12 digits.
std::string SampleArgument(const std::string& call, char kind, int indexOfKind) {
    if (call == "PrintEAN13Code" && kind == 's' && indexOfKind == 2) return "400638133393";
    switch (kind) {
    case 's': return indexOfKind == 1 ? "1" : "Текст " + std::to_string(indexOfKind);
    case 'i': return std::to_string(indexOfKind);
    default: return std::to_string(indexOfKind) + ".50";
    }
}

TEST_F(EndToEnd, EveryListedCallCompletesItsExchange) {
    Register reg(dir);
    ASSERT_FALSE(reg.Port().empty()) << reg.Errors();
    const Result list = Ecrctl({"--json", "list"});
    ASSERT_EQ(list.Exit, 0) << list.Err;
    const std::vector<std::string> calls = Lines(list.Out);
    // Pins the size of the table, so adding or removing a call means changing this number. It also
    // keeps the loop below from passing on an empty or shortened list.
    ASSERT_EQ(calls.size(), 92u);
    // The test builds its arguments from the tool's own listing, so a newly listed call is
    // exercised without being named here.
    const std::regex entry("^\\{\"call\":\"(\\w+)\",\"code\":([0-9]+),\"kinds\":\"([six]*)\"");
    for (const std::string& line : calls) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, entry)) << line;
        const std::string name = m[1].str();
        const std::string code = m[2].str();
        const std::string kinds = m[3].str();
        SCOPED_TRACE(name);
        Args args{"--json", "--port", reg.Port(), name};
        std::map<char, int> counts;
        // A missing map entry starts at 0, so the first increment yields 1. The kinds "sisi"
        // produce the indexes 1, 1, 2, 2.
        for (const char k : kinds) args.push_back(SampleArgument(name, k, ++counts[k]));
        const Result r = Ecrctl(args);
        EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
        EXPECT_EQ(r.Err, "");
        EXPECT_EQ(JsonField(r.Out, "command"), code) << r.Out;
        EXPECT_EQ(JsonField(r.Out, "error_word"), "0") << r.Out;
        EXPECT_FALSE(HasLinkFlag(r.Out)) << r.Out;
    }
    reg.Stop();
    // 0 shows that SIGTERM led to an orderly exit; death by the signal itself would have been
    // reported as 143.
    EXPECT_EQ(reg.ExitCode(), 0);
}

TEST_F(EndToEnd, ToolCommandsCompleteTheirExchanges) {
    Register reg(dir);
    ASSERT_FALSE(reg.Port().empty()) << reg.Errors();
    const Args port{"--json", "--port", reg.Port()};
    struct Case {
        Args Words;
        const char* Command;
    };
    // Codes go in as hex and come back in JSON as decimal: 0x21 is 33, 0x2C is 44 and 0x6F is 111.
    const Case cases[] = {
        {{"send", "0x21", "1;"}, "33"},
        {{"send", "0x2C", ""}, "44"},  // a code with no entry point of its own
        {{"ean13", "1", "2", "590123412345"}, "111"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Words[0]);
        Args args = port;
        args.insert(args.end(), c.Words.begin(), c.Words.end());
        const Result r = Ecrctl(args);
        EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
        EXPECT_EQ(JsonField(r.Out, "command"), c.Command) << r.Out;
        EXPECT_FALSE(HasLinkFlag(r.Out)) << r.Out;
    }
    const Result described = Ecrctl({"describe", "0x61"});  // no port needed
    EXPECT_EQ(described.Exit, 0);
    EXPECT_EQ(described.Out, "0x61  Команда 61h: Печать текста\n");
}

TEST_F(EndToEnd, AScriptRunsOnOnePortAndRepeatsAfterANak) {
    // The fifth request (GetDateTime, after the opening one) is refused once; the repeat
    // that follows gets through.
    Register reg(dir, "request 5: nak\n");
    ASSERT_FALSE(reg.Port().empty()) << reg.Errors();
    WriteFile(dir.File("receipt.txt"),
              "# a non-fiscal receipt\n"
              "OpenNonFiscalReceipt 1\n"
              "PrintText 1 'Чек №1: \"хлеб\"'   # quoted, with a comment after it\n"
              "PrintText 1 Молоко\\ 2,5%\n"
              "\n"
              "GetDateTime 1\n"
              "repeat\n"
              "describe 0x65\n"
              "CloseNonFiscalReceipt 1\n");
    const Result r = Ecrctl({"--json", "--port", reg.Port(), "script", dir.File("receipt.txt")});
    // Success although one call was refused: a failed call directly followed by repeat does not
    // stop the script, and the outcome of the repeat counts. The next test shows a failure with no
    // repeat after it.
    EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
    const std::vector<std::string> out = Lines(r.Out);
    // One object for each of the seven script commands, describe included. The comment and the
    // blank line print nothing.
    ASSERT_EQ(out.size(), 7u) << r.Out;
    EXPECT_EQ(JsonField(out[0], "call"), "\"OpenNonFiscalReceipt\"");
    // The backslashes are JSON's escapes for the quotes in the text. The request is shown in UTF-8
    // again, although it went out in Windows-1251.
    EXPECT_EQ(JsonField(out[1], "request"), "\"1;Чек №1: \\\"хлеб\\\";\"");
    EXPECT_EQ(JsonField(out[3], "flags"), "[\"NakReceived\"]");
    EXPECT_EQ(JsonField(out[4], "call"), "\"repeat\"");
    // The record is labelled repeat but carries the code of the request it sent again: 33 is 0x21,
    // the code of GetDateTime.
    EXPECT_EQ(JsonField(out[4], "command"), "33");
    EXPECT_FALSE(HasLinkFlag(out[4])) << out[4];
    EXPECT_NE(JsonField(out[4], "fields"), "[]");
    EXPECT_EQ(out[5], "{\"code\":101,\"description\":\"Команда 65h: Закрытие  фискального чека\"}");
    EXPECT_EQ(JsonField(out[6], "command"), "101");
    reg.Stop();
    const std::string tape = reg.Tape();
    EXPECT_NE(tape.find("Чек №1: \"хлеб\"\n"), std::string::npos) << tape;
    EXPECT_NE(tape.find("Молоко 2,5%\n"), std::string::npos) << tape;
}

TEST_F(EndToEnd, AScriptStopsAtACallThatFails) {
    // This rule goes by code and not by position, so every request with 0x42 is refused, whatever
    // else ecrctl sends first.
    Register reg(dir, "code 0x42: nak\n");
    ASSERT_FALSE(reg.Port().empty()) << reg.Errors();
    const Result r = Ecrctl({"--port", reg.Port(), "script", "-"},
                            "GetDateTime 1\nGetSerialNumber 1\nGetFiscalNumber 1\n");
    EXPECT_EQ(r.Exit, 1);
    EXPECT_NE(r.Out.find("Call         GetSerialNumber\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("NakReceived"), std::string::npos) << r.Out;
    // The third line must leave no trace, which shows that the script really stopped instead of
    // failing only at its end.
    EXPECT_EQ(r.Out.find("GetFiscalNumber"), std::string::npos) << r.Out;
    // The failed call's record goes to standard output as usual, and only the reason for stopping
    // goes to standard error.
    EXPECT_EQ(r.Err, "ecrctl: script stopped at line 2 (GetSerialNumber)\n");
}

TEST_F(EndToEnd, ALinkFailureOrAnErrorWordExitsOne) {
    Register reg(dir, "code 0x42: nak\n");
    ASSERT_FALSE(reg.Port().empty()) << reg.Errors();
    const Result nak = Ecrctl({"--port", reg.Port(), "GetSerialNumber", "1"});
    EXPECT_EQ(nak.Exit, 1);
    EXPECT_NE(nak.Out.find("Status       0x02000000 NakReceived\n"), std::string::npos) << nak.Out;

    const Result tooLong =
        Ecrctl({"--json", "--port", reg.Port(), "PrintText", "1", std::string(230, 'x')});
    // The library refuses 230 characters before any exchange, and that error word alone is enough
    // for exit code 1.
    EXPECT_EQ(tooLong.Exit, 1);
    EXPECT_EQ(JsonField(tooLong.Out, "error_word"), "-101") << tooLong.Out;
}

// A text holding a whole request frame for a Z report: nothing reaches the register,
// and ecrctl says why, for an entry point and for send.
TEST_F(EndToEnd, ATextHoldingARequestFrameIsNotSentAndEcrctlSaysWhy) {
    Register reg(dir);
    ASSERT_FALSE(reg.Port().empty()) << reg.Errors();
    const ecrsim::Bytes frame = ecrsim::BuildRequestFrame(0x7E, 0xA1, "1;0;");
    // Copied byte by byte, control bytes included. The runs below use --raw so that no conversion
    // comes between this text and the library's check.
    const std::string text(frame.begin(), frame.end());
    const std::string why =
        "the command data holds a control byte (0x01) that the line would take for framing; nothing was sent";

    const Result call = Ecrctl({"--raw", "--port", reg.Port(), "PrintText", "1", text});
    EXPECT_EQ(call.Exit, 1);
    // An entry point reports the refusal inside its normal record, as an error word. The send
    // command below reports the same reason as a single line on standard error.
    EXPECT_NE(call.Out.find("Error        -103 ECR_ERR_CONTROL_BYTE: " + why + "\n"), std::string::npos) << call.Out;
    const Result json = Ecrctl({"--json", "--raw", "--port", reg.Port(), "PrintText", "1", text});
    EXPECT_EQ(JsonField(json.Out, "error_word"), "-103") << json.Out;
    const Result send = Ecrctl({"--raw", "--port", reg.Port(), "send", "0x61", "1;" + text + ";"});
    EXPECT_EQ(send.Exit, 1);
    EXPECT_EQ(send.Err, "ecrctl: send: " + why + "\n");
    reg.Stop();
    // The real proof is on the paper: had the embedded frame got through, the register would have
    // printed its report.
    EXPECT_EQ(reg.Tape().find("REPORT"), std::string::npos) << reg.Tape();
}

TEST_F(EndToEnd, APortThatDoesNotOpenSaysWhy) {
    Register reg(dir);
    ASSERT_FALSE(reg.Port().empty()) << reg.Errors();
    // The library is linked into the test as well, so the test can play the other program that
    // occupies the port. The port must stay open until all the rows below have run.
    ASSERT_NE(InitFPport(reg.Port().c_str(), 9600), -1);  // this process holds the register's port
    struct Case {
        std::string Port;
        std::string Why;
    };
    const Case cases[] = {
        {dir.File("no-such-port"), "No such file or directory"},
        {"/dev/null", "not a terminal"},
        {reg.Port(), "in use by another program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Port);
        const Result r = Ecrctl({"--port", c.Port, "GetDateTime", "1"});
        EXPECT_EQ(r.Exit, 1);
        EXPECT_EQ(r.Err, "ecrctl: cannot open port '" + c.Port + "': " + c.Why + "\n");
    }
    // With --json the reason goes to standard output as an object, so a program reading the output
    // has only one stream to parse.
    EXPECT_EQ(Ecrctl({"--json", "--port", "/dev/null", "GetDateTime", "1"}).Out,
              "{\"error\":\"cannot open port '/dev/null': not a terminal\"}\n");
    // The library keeps its port in state shared by the whole process, so it is released here and
    // not left open for the tests that follow.
    CloseFPport();
}

// The register takes a request with the sequence value and code of the one before it for
// a repeat. Two processes both start at sequence value 1: without the read each sends
// first, the second sale would only get the first one's answer.
TEST_F(EndToEnd, TheSameOneShotSaleTwiceIsTwoSales) {
    Register reg(dir);
    ASSERT_FALSE(reg.Port().empty()) << reg.Errors();
    const Args port{"--port", reg.Port()};
    // Each call starts a new ecrctl process, so no sequence value carries over from one to the
    // next. That is the situation this test needs.
    const auto run = [&](Args words) {
        words.insert(words.begin(), port.begin(), port.end());
        const Result r = Ecrctl(words);
        EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
        return r;
    };
    run({"OpenFiscalReceipt", "1", "1", "0", "0"});
    const Result first = run({"SaleArticle", "1", "0", "4.20", "2"});
    const Result second = run({"SaleArticle", "1", "0", "4.20", "2"});
    EXPECT_EQ(first.Out.find("GetDateTime"), std::string::npos) << "the opening read is not shown";
    run({"Total", "1", "0", "100"});
    run({"CloseFiscalReceipt", "1", "0"});
    reg.Stop();
    const std::string tape = reg.Tape();
    std::size_t sales = 0;
    // Counts the sale lines on the tape. Moving on by one character from each hit is enough to
    // find the next one without seeing the same one twice.
    for (std::size_t at = tape.find(" x 4.20"); at != std::string::npos; at = tape.find(" x 4.20", at + 1)) ++sales;
    EXPECT_EQ(sales, 2u) << tape;
}

// A lost answer: the register ran the sale, the host never heard. The default repeat
// gets the answer without a second sale; --new-seq sells again, as its help warns.
TEST_F(EndToEnd, RepeatAfterALostAnswerDoesNotSellTwice) {
    struct Case {
        const char* Repeat;
        std::size_t Sales;
    };
    for (const Case& c : {Case{"repeat", 1}, Case{"repeat --new-seq", 2}}) {
        SCOPED_TRACE(c.Repeat);
        // A folder for each round, because both registers would otherwise use the same "sim-"
        // files. It is declared before the register, so the register is stopped before its folder
        // is removed.
        TempDir own;
        Register reg(own, "request 3: silence\n");  // after the opening read and the receipt's opening
        ASSERT_FALSE(reg.Port().empty()) << reg.Errors();
        const Result r = Ecrctl({"--port", reg.Port(), "script", "-"},
                                "OpenFiscalReceipt 1 1 0 0\nSaleArticle 1 0 4.20 2\n" + std::string(c.Repeat) + "\n");
        // The lost answer does not fail the run, since the repeat after it is answered in both
        // rounds.
        EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
        reg.Stop();
        const std::string tape = reg.Tape();
        std::size_t sales = 0;
        for (std::size_t at = tape.find(" x 4.20"); at != std::string::npos; at = tape.find(" x 4.20", at + 1)) ++sales;
        // The third request is the sale, which the register prints although it stays silent. The
        // same sequence value brings back the stored answer and leaves one sale, while a new value
        // counts as a new request and makes it two.
        EXPECT_EQ(sales, c.Sales) << tape;
    }
}

TEST_F(EndToEnd, StrictExitsOneWhenTheRegisterRefuses) {
    Register reg(dir);
    ASSERT_FALSE(reg.Port().empty()) << reg.Errors();
    const Args sale{"SaleArticle", "1", "0", "4.20", "2"};  // no receipt is open: refused
    Args plain{"--port", reg.Port()};
    plain.insert(plain.end(), sale.begin(), sale.end());
    Args strict{"--strict", "--port", reg.Port()};
    strict.insert(strict.end(), sale.begin(), sale.end());
    const Result lenient = Ecrctl(plain);
    // The exchange was completed, so without --strict the exit code is 0 and the refusal shows
    // only in the status that is printed.
    EXPECT_EQ(lenient.Exit, 0) << lenient.Out;
    EXPECT_NE(lenient.Out.find("S0.B2"), std::string::npos) << lenient.Out;
    EXPECT_EQ(Ecrctl(strict).Exit, 1);
    // --strict must not fail every call: one that the register accepts still exits 0.
    EXPECT_EQ(Ecrctl({"--strict", "--port", reg.Port(), "GetDateTime", "1"}).Exit, 0);
}

TEST_F(EndToEnd, WithJsonEveryOutputIsAnObjectWithTheSameKeys) {
    Register reg(dir);
    ASSERT_FALSE(reg.Port().empty()) << reg.Errors();
    const std::regex key("\"(\\w+)\":");
    // Joins the key names in the order they are printed, so the comparison below covers their
    // order as well as their presence. flags appears twice in the expected text because the status
    // object has a key of that name too.
    const auto keys = [&](const std::string& line) {
        std::string all;
        for (auto m = std::sregex_iterator(line.begin(), line.end(), key); m != std::sregex_iterator(); ++m) {
            // Left out so that the result does not depend on how many times these two keys occur
            // in a record.
            if ((*m)[1] == "name" || (*m)[1] == "kind") continue;
            all += (*m)[1].str() + " ";
        }
        return all;
    };
    const Result r = Ecrctl({"--json", "--port", reg.Port(), "script", "-"}, "GetDateTime 1\nsend 0x21 1;\nrepeat\n");
    ASSERT_EQ(r.Exit, 0) << r.Err;
    const std::vector<std::string> out = Lines(r.Out);
    ASSERT_EQ(out.size(), 3u) << r.Out;
    // The service's record with ecrctl's older keys beside it (error, field_count, flags).
    EXPECT_EQ(keys(out[0]), "answer call command description error error_word error_word_name field_count fields "
                            "flags prefix request status flags word status_bytes ");
    // send and repeat are not calls from the table, yet a reader of the output must find the same
    // keys for them.
    EXPECT_EQ(keys(out[1]), keys(out[0])) << out[1];
    EXPECT_EQ(keys(out[2]), keys(out[0])) << out[2];

    const Result usage = Ecrctl({"--json", "--port", reg.Port(), "GetDateTim", "1"});
    EXPECT_EQ(usage.Exit, 2);
    EXPECT_EQ(usage.Out, "{\"error\":\"unknown call 'GetDateTim' (did you mean GetDateTime?)\"}\n");
    // With --json a usage mistake leaves standard error empty and goes to standard output. The
    // exit code is still 2.
    EXPECT_EQ(usage.Err, "");
    const Result stopped = Ecrctl({"--json", "--port", reg.Port(), "script", "-"}, "OpenFiscalReceipt 1\n");
    EXPECT_EQ(stopped.Exit, 2);
    EXPECT_EQ(stopped.Out, "{\"error\":\"line 1: OpenFiscalReceipt: expects 4 arguments (s1 i1 i2 i3), got 1\"}\n");
}

// Both tools: the same --help layout, the project's version, exit code 2 for a mistake.
TEST_F(EndToEnd, BothToolsShareTheirHelpVersionAndUsageExit) {
    const auto run = [&](const std::string& tool, const Args& args) {
        const pid_t pid = Spawn(BinDir() + "/" + tool, args, "/dev/null", dir.File("t.out"), dir.File("t.err"));
        Result r;
        if (pid > 0) r.Exit = WaitForExit(pid);
        r.Out = ReadFile(dir.File("t.out"));
        r.Err = ReadFile(dir.File("t.err"));
        return r;
    };
    for (const std::string tool : {"ecrctl", "ecrsim"}) {
        SCOPED_TRACE(tool);
        const Result version = run(tool, {"--version"});
        EXPECT_EQ(version.Exit, 0);
        // ECRLINK_VERSION is a string literal that the compiler joins with its neighbours, so both
        // tools are held to the version this test was built with.
        EXPECT_EQ(version.Out, tool + " " ECRLINK_VERSION "\n");
        const Result help = run(tool, {"--help"});
        EXPECT_EQ(help.Exit, 0);
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for a prefix.
        EXPECT_EQ(help.Out.rfind("usage: " + tool + " ", 0), 0u) << help.Out;
        EXPECT_NE(help.Out.find("\nOptions:\n  -h,--help             Print this help message and exit\n"),
                  std::string::npos) << help.Out;
        EXPECT_NE(help.Out.find("Exit codes"), std::string::npos) << help.Out;
        const Result wrong = run(tool, {"--no-such-option"});
        EXPECT_EQ(wrong.Exit, 2);
        EXPECT_EQ(wrong.Err.rfind(tool + ": ", 0), 0u) << wrong.Err;
    }
}

TEST_F(EndToEnd, PasswordsNeverShowInTheOutput) {
    Register reg(dir);
    ASSERT_FALSE(reg.Port().empty()) << reg.Errors();
    // Both forms of output are tried, since each has to hide the texts: a mask in the JSON alone
    // would leave the plain record open.
    for (const char* format : {"--json", "--raw"}) {
        SCOPED_TRACE(format);
        const Result r =
            Ecrctl({format, "--port", reg.Port(), "SetModePsw", "1", "hunter2", "s3cr3t", "letmein"});
        EXPECT_EQ(r.Exit, 0) << r.Err;
        for (const char* secret : {"hunter2", "s3cr3t", "letmein"})
            EXPECT_EQ(r.Out.find(secret), std::string::npos) << r.Out;
        // Without this check an empty output would also pass. It shows that the request was
        // printed, with the first argument readable and the three others masked.
        EXPECT_NE(r.Out.find("1;***;***;***;"), std::string::npos) << r.Out;
    }
}

TEST_F(EndToEnd, RawTextGoesToTheRegisterAsBytes) {
    Register reg(dir);
    ASSERT_FALSE(reg.Port().empty()) << reg.Errors();
    EXPECT_EQ(Ecrctl({"--port", reg.Port(), "OpenNonFiscalReceipt", "1"}).Exit, 0);
    // "Сыр" in Windows-1251
    const Result r = Ecrctl({"--raw", "--port", reg.Port(), "PrintText", "1", "\xD1\xFB\xF0"});
    EXPECT_EQ(r.Exit, 0) << r.Err;
    // --raw works in both directions: the request and the description are printed in Windows-1251
    // bytes and not converted for a UTF-8 terminal.
    EXPECT_NE(r.Out.find("Request      1;\xD1\xFB\xF0;\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Description  \xCA\xEE\xEC\xE0\xED\xE4\xE0 61h"), std::string::npos) << r.Out;
    reg.Stop();
    // The tape is UTF-8, so finding the word there shows that the register took the three bytes as
    // Windows-1251 letters.
    EXPECT_NE(reg.Tape().find("Сыр\n"), std::string::npos) << reg.Tape();
}

TEST_F(EndToEnd, UsageErrorsExitTwoWithOneLine) {
    struct Case {
        Args Input;
        const char* Message;
    };
    // The port "x" does not have to exist, because each of these mistakes is found before a port
    // is opened. repeat is refused outside a script, since a new process has no earlier request to
    // send again.
    const Case cases[] = {
        {{"GetDateTime", "1"}, "ecrctl: missing --port\n"},
        {{"--port", "x", "NoSuchCall"}, "ecrctl: unknown call 'NoSuchCall' (see 'ecrctl list')\n"},
        {{"--port", "x", "SetDateTime", "1"}, "ecrctl: SetDateTime: expects 3 arguments (s1 s2 s3), got 1\n"},
        {{"--port", "x", "SkipLines", "1", "two"}, "ecrctl: SkipLines: i1 'two' is not an integer\n"},
        {{"--port", "x", "Total", "1", "2", "1,5"}, "ecrctl: Total: x1 '1,5' is not a number\n"},
        {{"--port", "x", "repeat"}, "ecrctl: repeat: a new run has nothing to repeat; use it in a script after a call\n"},
        {{"--port", "x", "script", "/no/such/script"}, "ecrctl: script: cannot read '/no/such/script'\n"},
        {{"--bogus", "list"}, "ecrctl: unknown option '--bogus' (see --help)\n"},
        {{"--port", "x", "ean13", "1", "2", "12345"},
         "ecrctl: PrintEAN13Code: s2 '12345' is not a code: it needs exactly 12 digits (the 13th, the check digit, is computed)\n"},
        {{"--port", "x", "SkipLines", "1", "99999999999"}, "ecrctl: SkipLines: '99999999999' is out of range for i1 (32-bit)\n"},
        {{}, "ecrctl: no call given (see 'ecrctl list')\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        const Result r = Ecrctl(c.Input);
        EXPECT_EQ(r.Exit, 2);
        EXPECT_EQ(r.Err, c.Message);
        EXPECT_EQ(r.Out, "");
    }
    const Result noPort = Ecrctl({"script", "-"}, "# needs the port\nGetDateTime 1\n");
    // The missing port counts as a usage mistake, with exit code 2, although the script itself is
    // valid.
    EXPECT_EQ(noPort.Exit, 2);
    EXPECT_EQ(noPort.Err, "ecrctl: missing --port\n");
    // A script's mistakes are found before the port is opened.
    const Result script =
        Ecrctl({"--port", dir.File("no-such-port"), "script", "-"}, "GetDateTime 1\nGetDateTime\n");
    // 2 and not 1: opening this port would fail as well, but the mistake in the script is reported
    // first.
    EXPECT_EQ(script.Exit, 2);
    EXPECT_EQ(script.Err, "ecrctl: line 2: GetDateTime: expects 1 argument (s1), got 0\n");
}

// A pseudo-terminal that is no register, made by socat at `link` and stopped by its
// process id: `peer` is what sits at its other end.
class NotARegister {
public:
    // Waits up to 10 seconds for socat to create the link. If socat is missing or fails, Ready()
    // is false, and the caller can print what it wrote to socat.err.
    NotARegister(const TempDir& dir, const std::string& link, const std::string& peer) {
        pid_ = Spawn("/usr/bin/socat", {"PTY,link=" + link + ",raw,echo=0", peer}, "/dev/null", "/dev/null",
                     dir.File("socat.err"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && access(link.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ready_ = access(link.c_str(), F_OK) == 0;
    }
    ~NotARegister() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Reaps the process, so that no zombie is left and socat is gone before the folder is
        // removed.
        WaitForExit(pid_);
    }
    bool Ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The scan sees only the entries of a folder of the test's own, never the machine's ports.
class Detection : public EndToEnd {
protected:
    void SetUp() override {
        // Runs the base check for the tools first, as this override replaces it.
        EndToEnd::SetUp();
        ASSERT_EQ(mkdir(ports.c_str(), 0700), 0);
        // Set in the test's own process and inherited by each ecrctl it spawns afterwards.
        setenv("ECRCTL_SCAN_FOLDER", ports.c_str(), 1);
    }
    // All tests of this binary may share one process, so the variable must not stay set for the
    // ones that follow.
    void TearDown() override { unsetenv("ECRCTL_SCAN_FOLDER"); }

    std::string Port(const std::string& name) const { return ports + "/" + name; }

    // A silent line, one that echoes every byte (a request looks almost like an answer),
    // one that floods garbage, and a file that is no terminal at all.
    void AddNonRegisters() {
        others.push_back(std::make_unique<NotARegister>(dir, Port("a-silent"), "SYSTEM:cat >/dev/null"));
        others.push_back(std::make_unique<NotARegister>(dir, Port("b-echo"), "PIPE"));
        others.push_back(std::make_unique<NotARegister>(dir, Port("c-flood"), "SYSTEM:yes garbage"));
        // Inside a helper ASSERT returns only from the helper; the failure is still recorded
        // against the test.
        for (const auto& other : others) ASSERT_TRUE(other->Ready()) << ReadFile(dir.File("socat.err"));
        WriteFile(Port("d-file"), "");
    }

    // Two registers, listed among the others: m-till first, z-till last.
    void AddTills() {
        for (const char* name : {"m-till", "z-till"}) {
            // The path is passed as the link, so each register has its own name in the scanned
            // folder and its own tape file.
            tills.push_back(std::make_unique<Register>(dir, "", Port(name)));
            ASSERT_FALSE(tills.back()->Port().empty()) << tills.back()->Errors();
        }
    }

    // Can be built from dir because the base class is constructed before the members of this one.
    // The folder itself is created in SetUp.
    const std::string ports = dir.File("ports");
    // These two vectors are destroyed before dir, which belongs to the base class, so every
    // process is stopped while its folder still exists.
    std::vector<std::unique_ptr<NotARegister>> others;
    std::vector<std::unique_ptr<Register>> tills;
};

TEST_F(Detection, ListsEveryRegisterAtEverySpeedAndNothingElse) {
    AddNonRegisters();
    AddTills();
    std::string expected, expectedJson;
    // The expected text fixes the order too: by port name, then by rising speed, ten lines in all.
    for (const char* till : {"m-till", "z-till"}) {
        // A pseudo-terminal has no line speed: the register answers at each one.
        for (const char* baud : {"9600", "19200", "38400", "57600", "115200"}) {
            expected += Port(till) + " " + baud + "\n";
            expectedJson += "{\"port\":\"" + Port(till) + "\",\"baud\":" + baud + "}\n";
        }
    }
    const Result text = Ecrctl({"detect"});
    EXPECT_EQ(text.Exit, 0) << text.Err;
    EXPECT_EQ(text.Out, expected);
    EXPECT_EQ(text.Err, "");
    const Result json = Ecrctl({"--json", "detect"});
    EXPECT_EQ(json.Exit, 0);
    EXPECT_EQ(json.Out, expectedJson);
    // The scan let go of every port: a call on the register opens it.
    EXPECT_EQ(Ecrctl({"--port", Port("m-till"), "GetDateTime", "1"}).Exit, 0);
}

TEST_F(Detection, PortAutoCallsTheFirstRegisterFound) {
    AddNonRegisters();
    AddTills();
    const Result r = Ecrctl({"--json", "--port", "auto", "PrintText", "1", "found"});
    EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
    EXPECT_FALSE(HasLinkFlag(r.Out)) << r.Out;
    // Both are stopped first so that the two tapes are final before they are compared.
    for (const auto& till : tills) till->Stop();
    EXPECT_NE(tills[0]->Tape().find("found"), std::string::npos) << tills[0]->Tape();
    // The second register must not get the text, which shows that auto settles on one port and
    // does not send to all it finds.
    EXPECT_EQ(tills[1]->Tape().find("found"), std::string::npos) << tills[1]->Tape();
}

TEST_F(Detection, LeavesEachPortWithTheSettingsItHad) {
    NotARegister silent(dir, Port("silent"), "SYSTEM:cat >/dev/null");
    ASSERT_TRUE(silent.Ready());
    // Kept open across the scan so that settings can be compared on the same terminal. O_NOCTTY
    // keeps it from becoming the controlling terminal of the test, and O_CLOEXEC keeps the
    // descriptor out of the ecrctl process.
    const int fd = open(Port("silent").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(fd, &before), 0);
    // 4800 is not one of the speeds detect reports in the test above, and echo is switched on, so
    // settings left behind by the scan would differ from these.
    cfsetspeed(&before, B4800);
    before.c_lflag |= ECHO;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);
    // Read back because the terminal may not take over every requested setting. The comparison
    // must be with what was really in force.
    ASSERT_EQ(tcgetattr(fd, &before), 0);
    // Nothing answers on this line, so the settings have to be put back on the path where the
    // search fails.
    EXPECT_EQ(Ecrctl({"detect"}).Exit, 1);
    termios after{};
    ASSERT_EQ(tcgetattr(fd, &after), 0);
    close(fd);
    EXPECT_EQ(cfgetospeed(&after), B4800);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST_F(Detection, NoRegisterFoundExitsOne) {
    AddNonRegisters();
    const Result detect = Ecrctl({"detect"});
    // An empty search is a failure with code 1, not a usage mistake with code 2, so a caller can
    // tell the two apart.
    EXPECT_EQ(detect.Exit, 1);
    EXPECT_EQ(detect.Out, "");
    EXPECT_EQ(detect.Err, "ecrctl: detect: no register answered on any serial port\n");
    EXPECT_EQ(Ecrctl({"--json", "detect"}).Out, "{\"error\":\"detect: no register answered on any serial port\"}\n");
    const Result call = Ecrctl({"--port", "auto", "GetDateTime", "1"});
    EXPECT_EQ(call.Exit, 1);
    // The same search failure is reported under the option that started it, as the user typed a
    // call and not detect.
    EXPECT_EQ(call.Err, "ecrctl: --port auto: no register answered on any serial port\n");
}

}  // namespace

#endif  // !_WIN32
