// ecrctl, the program a technician runs, against the register at the far end of a real
// line: natively over a pty, and as ecrctl.exe under Wine over a COM port.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/exchange_fixture.h"

namespace {

using ecrsim::Cue;
using ecrtest::ExchangeTest;

class EcrctlLine : public ExchangeTest {
protected:
    void SetUp() override {
        ExchangeTest::SetUp();
        CloseFPport();  // the port is ecrctl's now
    }

    int Ecrctl(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", line->PortName()});
        return ecrtest::RunProgramBeside("ecrctl", args);
    }
};

TEST_F(EcrctlLine, SendsTheCallsDataAndExitsZeroOnAnAnswer) {
    device->Answer([](const ecrsim::Request&) { return ecrsim::Reply{"15.03.24;12:30:00;", ecrsim::QuietStatus, {}}; });
    EXPECT_EQ(Ecrctl({"GetDateTime", "7"}), 0);
    EXPECT_EQ(Ecrctl({"SaleArticle", "1", "101", "4.20", "2"}), 0);
    // Each process reads the clock first, so that its command is never taken for a
    // repeat of the request before it.
    const std::vector<ecrsim::Request> sent = device->Requests();
    ASSERT_EQ(sent.size(), 4u);
    for (const std::size_t opening : {0u, 2u}) {
        EXPECT_EQ(sent[opening].cmd, 0x21);
        EXPECT_EQ(sent[opening].data, "1;");
    }
    EXPECT_EQ(sent[1].cmd, 0x21);
    EXPECT_EQ(sent[1].data, "7;");
    EXPECT_EQ(sent[3].cmd, 0x64);
    EXPECT_EQ(sent[3].data, "1;101;2.000;4.20;");
}

TEST_F(EcrctlLine, ExitsOneOnALinkFailureAndTwoOnAUsageError) {
    device->AddFault({Cue::Next(), ecrsim::fault::Nak{}});  // the opening read: nothing else is sent
    EXPECT_EQ(Ecrctl({"GetDateTime", "1"}), 1);
    EXPECT_EQ(Ecrctl({"GetDateTime"}), 2);
    EXPECT_EQ(Ecrctl({"NoSuchCall", "1"}), 2);
    EXPECT_EQ(device->Requests().size(), 1u);
}

TEST_F(EcrctlLine, APortThatDoesNotOpenSaysWhy) {
    const std::string missing = ecrtest::MissingPortName();
    std::string errors;
    EXPECT_EQ(ecrtest::RunProgramBeside("ecrctl", {"--port", missing, "GetDateTime", "1"}, &errors), 1);
    const std::string prefix = "ecrctl: cannot open port '" + missing + "': ";
    ASSERT_EQ(errors.rfind(prefix, 0), 0u) << errors;
    std::string why = errors.substr(prefix.size());
    for (char& c : why) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(why.find("no such"), std::string::npos) << errors;  // the system's words, not a guess
}

// A folder that the port scan looks at in place of the machine's ports: a link to each
// port that is a path, an entry named after each port that has a name (a COM port).
class ScanFolder {
public:
    explicit ScanFolder(const std::vector<std::string>& ports) {
        const auto unique = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        path_ = std::filesystem::temp_directory_path() / ("ecr-scan-" + unique);
        std::filesystem::create_directory(path_);
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const std::filesystem::path port(ports[i]);
            if (port.has_parent_path()) std::filesystem::create_symlink(port, path_ / ("port-" + std::to_string(i)));
            else std::ofstream(path_ / ports[i]).close();
        }
        ecrtest::SetEnvironment("ECRCTL_SCAN_FOLDER", path_.string());
    }
    ~ScanFolder() {
        ecrtest::SetEnvironment("ECRCTL_SCAN_FOLDER", "");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

private:
    std::filesystem::path path_;
};

TEST_F(EcrctlLine, DetectFindsTheRegisterAtEachSpeedAndPortAutoCallsIt) {
    if (ecrtest::LineTransport() != "pty") GTEST_SKIP() << "detection scans serial ports only";
    const ScanFolder folder({line->PortName(), ecrtest::MissingPortName()});
    EXPECT_EQ(ecrtest::RunProgramBeside("ecrctl", {"detect"}), 0);
    EXPECT_EQ(ecrtest::RunProgramBeside("ecrctl", {"--port", "auto", "GetDateTime", "7"}), 0);
    // One read of the clock at each of the five speeds, twice, then the opening read and the call.
    const std::vector<ecrsim::Request> sent = device->Requests();
    ASSERT_EQ(sent.size(), 12u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(sent[i].cmd, 0x21);
        EXPECT_EQ(sent[i].data, "1;");
    }
    EXPECT_EQ(sent[11].data, "7;");
}

TEST_F(EcrctlLine, DetectTakesNoBrokenFrameForARegister) {
    if (ecrtest::LineTransport() != "pty") GTEST_SKIP() << "detection scans serial ports only";
    device->AddFault({Cue::ForCommand(0x21), ecrsim::fault::WrongChecksum{}});
    const ScanFolder folder({line->PortName()});
    std::string errors;
    EXPECT_EQ(ecrtest::RunProgramBeside("ecrctl", {"detect"}, &errors), 1);
    EXPECT_EQ(errors, "ecrctl: detect: no register answered on any serial port\n");
}

}  // namespace
