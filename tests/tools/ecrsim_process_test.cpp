// The built ecrsim program as a host meets it: started as a child, ready when its
// first line comes, driven through the library's entry points, stopped by SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ecrlink/ecrlink.h"
#include "library/library_state.h"

namespace {

// Each test starts the ecrsim binary as a child, waits for the line it prints when ready, opens
// the name on that line with InitFPport and checks what the library's calls return. Ecrsim owns
// the child process and the read ends of its stdout and stderr pipes; the fixture owns the
// temporary directory and resets the library's global state. The order matters: the script file is
// written before the child starts, ReadyLine comes before InitFPport, and the port is closed
// before the child is stopped. Exit status, tape and trace are looked at after the child has
// ended.
constexpr int ReadyWaitMs = 10000;
// The status bits that ExpectAnswered takes as a refused command. Bit 3 of byte 0 is not among
// them, so an answer with that bit set still passes.
constexpr std::uint32_t CommandErrors = ECR_S0_B0 | ECR_S0_B1 | ECR_S0_B2 | ECR_S0_B4;

class Ecrsim {
public:
    explicit Ecrsim(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            close(out[0]);
            close(err[0]);
            // execv wants an array of mutable char pointers closed by a null pointer. The pointers
            // lead into args, which the child has as its own copy after fork and which stays alive
            // until the exec.
            std::vector<char*> argv{const_cast<char*>(ECRSIM_BINARY)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(ECRSIM_BINARY, argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stream buffers
            // copied from the test process, which would otherwise run or print a second time; Wait
            // then reports 127.
            _exit(127);
        }
        // The parent must give up its write ends, or the pipes would never reach end of file after
        // the child dies and ReadyLine would sit out its whole wait.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    ~Ecrsim() {
        // A failed ASSERT leaves a test before Stop, so the child may still be running here.
        // SIGKILL cannot be caught, so the waitpid after it ends. A child already reaped is left
        // alone, as its pid may belong to another process by now.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    // The first line of stdout, or "" if none came in time.
    std::string ReadyLine() {
        std::string line;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadyWaitMs);
        while (std::chrono::steady_clock::now() < until) {
            pollfd fd{out_, POLLIN, 0};
            // Waiting in slices of 100 ms lets the loop look at its deadline again. A closed pipe
            // also wakes poll; read then returns 0 and the loop ends early.
            if (poll(&fd, 1, 100) <= 0) continue;
            char c;
            // One byte at a time, so that nothing after the newline is taken from the pipe.
            if (read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        // Text that came without a newline is dropped here too: half a line does not count as
        // ready.
        return "";
    }

    // The exit status, or -1 when it did not exit normally in time.
    int Stop(int signal) {
        // Signal 0 sends nothing and leaves just the wait.
        if (signal != 0) kill(pid_, signal);
        return Wait();
    }

    // Asks every 10 ms without blocking, 1000 times, so about 10 s in all. The result is -1 both
    // when time runs out and when a signal killed the child; only in the second case is the child
    // reaped.
    int Wait() {
        for (int i = 0; i < ReadyWaitMs / 10; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return -1;
    }

    std::string Stderr() {
        std::string text;
        char buf[512];
        // Without O_NONBLOCK the read would hang while a living child keeps its end open. This way
        // the call returns what has been written so far, and a second call returns only what came
        // after the first.
        fcntl(err_, F_SETFL, O_NONBLOCK);
        ssize_t n;
        while ((n = read(err_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        return text;
    }

private:
    pid_t pid_ = -1;
    // Set once waitpid has collected the child, after which pid_ must not be signalled again.
    bool reaped_ = false;
    int out_ = -1;
    int err_ = -1;
};

class EcrsimProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The library keeps its state in globals, so what an earlier test left there has to go
        // first.
        ecr::ResetLibraryState();
        // A writable array, because mkdtemp puts the real name in place of the six X's.
        char dir[] = "/tmp/ecrsim-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        // Runs after a failed ASSERT as well, so a port left open does not reach the next test.
        CloseFPport();
        std::filesystem::remove_all(dir_);
    }

    std::string File(const char* name) const { return dir_ + "/" + name; }

    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // The ASSERT returns from this helper only; the calling test goes on. The unary plus hands the
    // macros a copy of the field, so that they do not bind a reference into the struct.
    static void ExpectAnswered(const CmdResult* r, const char* what) {
        SCOPED_TRACE(what);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(+r->Status & ECR_LINK_FLAGS, 0u);
        EXPECT_EQ(+r->Status & CommandErrors, 0u);
    }

    std::string dir_;
};

TEST_F(EcrsimProcess, ServesTheLibraryUntilSigterm) {
    const std::string link = File("port"), tape = File("tape.txt");
    Ecrsim sim({"--link", link, "--tape", tape});
    const std::string slave = sim.ReadyLine();
    // rfind with position 0 looks for the text at the very start only, so this is a prefix test.
    ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave << sim.Stderr();
    char target[256] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(slave, target);

    ASSERT_GE(InitFPport(link.c_str(), 9600), 0);
    // Starts at a value other than 0, so the check below shows that the call wrote it.
    std::int32_t err = -1;
    ExpectAnswered(SetDateTime("1", "15.03.24", "12:30:00", &err), "SetDateTime");
    EXPECT_EQ(err, 0);
    const CmdResult* r = GetDateTime("1", &err);
    ExpectAnswered(r, "GetDateTime");
    ASSERT_EQ(+r->FieldCount, 2);
    EXPECT_STREQ(r->Fields[0], "15.03.24");
    // Dropping the last digit lets up to nine seconds pass between setting the clock and reading
    // it.
    EXPECT_EQ(std::string(r->Fields[1]).substr(0, 7), "12:30:0");  // seconds have passed

    ExpectAnswered(OpenFiscalReceipt("1", 1, 0, 0, &err), "OpenFiscalReceipt");
    // 2.000 at 12.50 makes 25.00, and the 30.00 paid below leaves 5.00 in change. The tape must
    // show the same sums.
    r = SaleArticle("1", 3, 12.5, 2.0, &err);
    ExpectAnswered(r, "SaleArticle");
    ASSERT_EQ(+r->FieldCount, 2);
    EXPECT_STREQ(r->Fields[0], "25.00");
    r = Total("1", 0, 30.0, &err);
    ExpectAnswered(r, "Total");
    ASSERT_EQ(+r->FieldCount, 2);
    EXPECT_STREQ(r->Fields[1], "5.00");  // the change
    r = CloseFiscalReceipt("1", 0, &err);
    ExpectAnswered(r, "CloseFiscalReceipt");
    EXPECT_STREQ(r->Fields[0], "1");

    // A host that lets the port go and opens it again is served as before.
    CloseFPport();
    ASSERT_GE(InitFPport(link.c_str(), 9600), 0);
    ExpectAnswered(GetDateTime("1", &err), "GetDateTime after reopening");
    CloseFPport();

    // A child killed by an unhandled SIGTERM would give -1, so 0 shows that it caught the signal
    // and exited by itself.
    EXPECT_EQ(sim.Stop(SIGTERM), 0) << sim.Stderr();
    struct stat st{};
    // lstat looks at the link itself. stat would follow it and fail on a dangling link too, hiding
    // one left behind.
    EXPECT_NE(lstat(link.c_str(), &st), 0);  // the link is gone
    const std::string printed = Read(tape);
    for (const char* line : {"RECEIPT 1      15.03.24 12:30:0", "ARTICLE 3\n", "  2.000 x 12.50           =25.00\n",
                             "TOTAL                      25.00\n", "CHANGE                      5.00\n"})
        EXPECT_NE(printed.find(line), std::string::npos) << line << " in\n" << printed;
}

TEST_F(EcrsimProcess, AScriptedNakReachesTheHostAndARepeatIsAnswered) {
    const std::string script = File("script.txt");
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the child reads it.
    std::ofstream(script) << "# the first clock reading is refused\nrequest 1 code 0x21: nak\n";
    Ecrsim sim({"--script", script, "--trace"});
    const std::string slave = sim.ReadyLine();
    ASSERT_FALSE(slave.empty()) << sim.Stderr();

    ASSERT_GE(InitFPport(slave.c_str(), 115200), 0);
    std::int32_t err = 0;
    // Compares the whole status word, so no other bit may be set beside the NAK flag.
    EXPECT_EQ(+GetDateTime("1", &err)->Status, ECR_NAK_RECEIVED);
    // The rule names request 1 only, so the same command sent again gets its answer.
    ExpectAnswered(SendLastEx(0), "the repeat");
    CloseFPport();

    EXPECT_EQ(sim.Stop(SIGINT), 0);
    const std::string trace = sim.Stderr();
    EXPECT_NE(trace.find("script: request 1 code 0x21: nak"), std::string::npos) << trace;
    EXPECT_NE(trace.find("ecr>     15  NAK"), std::string::npos) << trace;
}

// On TCP the ready line is the name a host opens, with the port the system chose; each
// client is served in turn, and the script counts requests across them.
TEST_F(EcrsimProcess, ListensOnTcpAndServesOneClientAfterAnother) {
    const std::string script = File("script.txt");
    std::ofstream(script) << "request 1 code 0x21: nak\n";
    // Port 0 asks the system for a free port, which is why the test must take the number from the
    // ready line.
    Ecrsim sim({"--listen", "127.0.0.1:0", "--script", script});
    const std::string name = sim.ReadyLine();
    const std::string expected = "socket://127.0.0.1:";
    ASSERT_EQ(name.rfind(expected, 0), 0u) << name << sim.Stderr();
    EXPECT_GT(std::stoi(name.substr(expected.size())), 0);

    std::int32_t err = 0;
    ASSERT_GE(InitFPport(name.c_str(), 115200), 0);
    EXPECT_EQ(+GetDateTime("1", &err)->Status, ECR_NAK_RECEIVED);
    CloseFPport();
    // If the count began anew with each client, the first request of clients 2 and 3 would be
    // refused as well.
    for (int client = 2; client <= 3; ++client) {
        ASSERT_GE(InitFPport(name.c_str(), 115200), 0);
        ExpectAnswered(GetDateTime("1", &err), "GetDateTime of a later client");
        CloseFPport();
    }
    EXPECT_EQ(sim.Stop(SIGTERM), 0) << sim.Stderr();
}

TEST_F(EcrsimProcess, AScriptErrorStopsItBeforeItServes) {
    const std::string script = File("bad.txt");
    std::ofstream(script) << "next: nak\ncode 0x21: wobble\n";
    Ecrsim sim({"--script", script});
    // No signal is sent: the program has to end by itself, with status 2.
    EXPECT_EQ(sim.Wait(), 2);
    EXPECT_EQ(sim.Stderr(), "ecrsim: script line 2: unknown action 'wobble'\n");
}

}  // namespace

namespace {

// What a host sees of each kind of scripted misbehaviour, and how long it waits for it.
TEST_F(EcrsimProcess, EachScriptedFaultReachesTheHostAsItsOutcome) {
    // The times bound the whole call in milliseconds. Six seconds of SYN must hold the host for at
    // least 5.5 s and still end in an answer, while plain silence is given up between 4.5 s and 9
    // s.
    const struct {
        const char* rule;
        std::uint32_t linkFlag;  // 0: answered
        double minMs, maxMs;
    } cases[] = {
        {"next: nak", ECR_NAK_RECEIVED, 0, 1500},
        {"next: wrong-checksum", ECR_CHECKSUM_ERROR, 0, 1500},
        {"next: final 04", ECR_NO_ANSWER, 0, 1500},
        // SYN keep-alive for longer than the silence limit: one long exchange, answered
        {"next: syn every 500ms for 6s", 0, 5500, 12000},
        {"next: silence", ECR_NO_ANSWER, 4500, 9000},
    };
    // On its pseudo-terminal and on raw TCP alike.
    const std::vector<std::vector<std::string>> lines = {{}, {"--listen", "127.0.0.1:0"}};
    for (const auto& line : lines) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.rule) + (line.empty() ? " on a pty" : " on TCP"));
            const std::string script = File("rule.txt");
            std::ofstream(script) << c.rule << "\n";
            std::vector<std::string> args = line;
            args.insert(args.end(), {"--script", script});
            // A new child for each case makes the GetDateTime below the request that "next"
            // applies to.
            Ecrsim sim(args);
            const std::string slave = sim.ReadyLine();
            ASSERT_FALSE(slave.empty()) << sim.Stderr();
            ASSERT_GE(InitFPport(slave.c_str(), 115200), 0);
            std::int32_t err = 0;
            const auto start = std::chrono::steady_clock::now();
            const std::uint32_t status = GetDateTime("1", &err)->Status;
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            CloseFPport();
            // The masked part is compared as a whole, so a second link flag beside the expected
            // one fails the case.
            EXPECT_EQ(status & ECR_LINK_FLAGS, c.linkFlag);
            EXPECT_GE(ms, c.minMs);
            EXPECT_LT(ms, c.maxMs);
            EXPECT_EQ(sim.Stop(SIGTERM), 0);
        }
    }
}

}  // namespace
