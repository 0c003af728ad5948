// InitFPport and CloseFPport on a real line: a pseudo-terminal natively, a COM port
// bridged to a pseudo-terminal under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ecrlink/ecrlink.h"
#include "ecrlink/ecrlink_tools.h"
#include "library/library_state.h"
#include "link/frame_protocol.h"
#include "link/serial_port.h"
#include "support/exchange_fixture.h"
#include "support/test_line.h"

namespace {

using ecrtest::TestLine;

// Each test gets reset library state and a line of its own. TearDown closes the port even when an
// ASSERT leaves the test early, and it runs before the fixture's members are destroyed, so the
// library lets go of the port while the line still exists. A test that has already closed the port
// loses nothing by it, since CloseFPport then just gives 0.
class PortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ecr::ResetLibraryState();
        line = TestLine::Open();
    }
    void TearDown() override { CloseFPport(); }

    std::unique_ptr<TestLine> line;
};

// The second pass opens without a close in between. The two speeds differ, so the 115200 left by
// the first pass cannot pass for the 9600 asked for in the second.
TEST_F(PortTest, OpensARaw8N1LineAtTheRequestedSpeed) {
    for (const std::int32_t baud : {115200, 9600}) {
        SCOPED_TRACE(baud);
        const std::int32_t handle = InitFPport(line->PortName().c_str(), baud);
        ASSERT_NE(handle, -1);
        // InitFPport gives the handle as a signed 32-bit number, so it is cast back to the port
        // type before it is compared with the one the library keeps.
        EXPECT_EQ(static_cast<ecr::PortHandle>(handle), ecr::Link.Port);
        EXPECT_EQ(ecr::Link.Idle, 1);
        const ecrtest::LineSettings s = ecrtest::ReadLineSettings(ecr::Link.Port);
        EXPECT_EQ(s.baud, baud);
        EXPECT_EQ(s.dataBits, 8);
        EXPECT_FALSE(s.parity);
        EXPECT_EQ(s.stopBits, 1);
        EXPECT_TRUE(s.raw);
    }
}

TEST_F(PortTest, ControlBytesPassTheLineUntouched) {
    ASSERT_NE(InitFPport(line->PortName().c_str(), 115200), -1);
    // Every byte value a terminal might act on: flow control, signals, CR/LF, EOF.
    const std::string sent = {'\x03', '\x04', '\x11', '\x13', '\x15', '\x1a', '\r', '\n', '\x7f',
                              '\x00', '\xff'};
    // The string comes from a list of characters, so its length is 11 and the NUL in tenth place
    // is sent too; a plain C string would end there and lose the 0xFF as well.
    ASSERT_TRUE(line->Write(sent));
    std::string got;
    // A read may come back without a byte, so there are up to 100 tries for the 11 bytes. If the
    // line swallows one, the tries run out and the comparison fails instead of the test hanging.
    for (int i = 0; i < 100 && got.size() < sent.size(); ++i) {
        std::uint8_t byte = 0;
        std::uint32_t error = 0;
        if (ecr::ReadOneByte(ecr::Link.Port, &byte, &error) == 1) got += static_cast<char>(byte);
    }
    EXPECT_EQ(got, sent);
}

// The observer is a second handle on the same port. It counts the waiting input without reading
// it, both before and after the library opens the port.
TEST_F(PortTest, DiscardsWhatArrivedBeforeItOpened) {
    const ecr::PortHandle observer = ecrtest::OpenObserver(line->PortName());
    ASSERT_NE(observer, ecr::InvalidPort);
    ASSERT_TRUE(line->Write(std::string("stale answer bytes")));
    // Waits up to about a second (200 times 5 ms) for the bytes to reach the port. Opened sooner,
    // the port might have nothing to discard, and the bytes could still arrive afterwards.
    for (int i = 0; i < 200 && ecrtest::PendingInput(observer) <= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(ecrtest::PendingInput(observer), 0);

    ASSERT_NE(InitFPport(line->PortName().c_str(), 9600), -1);

    EXPECT_EQ(ecrtest::PendingInput(observer), 0);
    EXPECT_EQ(ecr::ReceiveByte(), 0);
    ecrtest::CloseObserver(observer);
}

TEST_F(PortTest, PortThatCannotBeOpenedGivesMinusOneAndStillMakesReady) {
    const std::string missing = ecrtest::MissingPortName();
    EXPECT_EQ(InitFPport(missing.c_str(), 9600), -1);
    EXPECT_EQ(ecr::Link.Idle, 1);
    EXPECT_EQ(ecr::Link.Port, ecr::InvalidPort);
}

TEST_F(PortTest, PortThatCannotBeOpenedKeepsTheReasonTheOsGave) {
    EXPECT_EQ(InitFPport(ecrtest::MissingPortName().c_str(), 9600), -1);
    // The code differs between systems, so the expected value comes from the test support and not
    // from a constant here.
    EXPECT_EQ(EcrLastPortError(), ecrtest::MissingPortError());
}

// The limit lies between 255 and 256 characters. Both lengths end in -1, the longer for its length
// and the shorter because no such port exists. A null name is refused as well and still leaves the
// library ready.
TEST_F(PortTest, RefusesNamesItCannotTake) {
    const std::string tooLong(256, 'X');
    const std::string longest(255, 'X');  // accepted as a name, but no such port
    EXPECT_EQ(InitFPport(nullptr, 9600), -1);
    EXPECT_EQ(ecr::Link.Idle, 1);
    EXPECT_EQ(InitFPport(tooLong.c_str(), 9600), -1);
    EXPECT_EQ(InitFPport(longest.c_str(), 9600), -1);
    EXPECT_EQ(ecr::Link.Port, ecr::InvalidPort);
}

TEST_F(PortTest, OpeningAgainClosesTheHeldPortFirst) {
    ASSERT_NE(InitFPport(line->PortName().c_str(), 9600), -1);
    ASSERT_NE(InitFPport(line->PortName().c_str(), 115200), -1);
    EXPECT_EQ(ecrtest::ReadLineSettings(ecr::Link.Port).baud, 115200);
    // Two openings leave just one port to close: the first close reports it, the second finds
    // nothing.
    EXPECT_NE(CloseFPport(), 0);
    EXPECT_EQ(CloseFPport(), 0);
}

// The values are set before the opening, so a reset inside InitFPport would show. Opening sets the
// port and Idle but must leave the numbering and the receiver's place in a frame alone.
TEST_F(PortTest, KeepsSeqAndReceiverStateAcrossOpening) {
    ecr::Link.Seq = 7;
    ecr::Link.PrevSeq = 6;
    ecr::Link.RxState = ecr::InData;
    ASSERT_NE(InitFPport(line->PortName().c_str(), 9600), -1);
    EXPECT_EQ(ecr::Link.Seq, 7);
    EXPECT_EQ(ecr::Link.PrevSeq, 6);
    EXPECT_EQ(ecr::Link.RxState, ecr::InData);
}

TEST_F(PortTest, CloseReportsOnceAndLeavesIdleAlone) {
    EXPECT_EQ(CloseFPport(), 0);  // nothing open yet
    ASSERT_NE(InitFPport(line->PortName().c_str(), 9600), -1);
    // Opening has set Idle to 1; putting 0 there makes any write to it by CloseFPport visible.
    ecr::Link.Idle = 0;
    EXPECT_NE(CloseFPport(), 0);
    EXPECT_EQ(ecr::Link.Idle, 0);
    EXPECT_EQ(ecr::Link.Port, ecr::InvalidPort);
    EXPECT_EQ(CloseFPport(), 0);
}

TEST_F(PortTest, ClosingGivesThePortBackToOtherPrograms) {
    ASSERT_NE(InitFPport(line->PortName().c_str(), 9600), -1);
    const ecr::PortHandle observer = ecrtest::OpenObserver(line->PortName());
    const int held = ecrtest::ExclusiveMode(observer);
    // A negative result means the platform has no such mode to ask about. The port is still open
    // at the skip, and TearDown closes it.
    if (held < 0) {
        ecrtest::CloseObserver(observer);
        GTEST_SKIP() << "no exclusive mode to look at on this platform";
    }
    EXPECT_EQ(held, 1);
    EXPECT_NE(CloseFPport(), 0);
    // The observer still has the terminal open, so the mode does not vanish with a last close;
    // CloseFPport has to have cleared it.
    EXPECT_EQ(ecrtest::ExclusiveMode(observer), 0);
    ecrtest::CloseObserver(observer);
}

#ifndef _WIN32
// Windows refuses a second open through share mode 0; Wine does not enforce it on COM
// ports, so this holds natively only.
TEST_F(PortTest, ASecondOpenOfAHeldPortFails) {
    ASSERT_NE(InitFPport(line->PortName().c_str(), 9600), -1);
    // OpenPort is called directly because InitFPport would first close the held port and then
    // succeed.
    EXPECT_EQ(ecr::OpenPort(line->PortName().c_str()), ecr::InvalidPort);
}

TEST_F(PortTest, NamesWithoutASlashAreLookedUpUnderDev) {
    const std::string path = line->PortName();
    ASSERT_EQ(path.rfind("/dev/", 0), 0u);
    // Cutting the five characters of "/dev/" turns a name such as "/dev/pts/3" into "pts/3". What
    // is missing is the leading slash; one further in may remain.
    EXPECT_NE(InitFPport(path.substr(5).c_str(), 9600), -1);
}
#endif

}  // namespace

// Network names whose host or port cannot be used, and hosts that do not answer, are
// refused before anything is sent; the library is ready all the same.
TEST(NetworkPortNames, UnusableNamesAndAbsentHostsGiveMinusOne) {
    // Ports 0 and 65536 lie just outside the usable 1 to 65535, and 99999999999 does not fit in 32
    // bits. An IPv6 host needs both brackets, as its own colons would blur where the port starts.
    // Names under .invalid are reserved and never resolve.
    const char* const names[] = {
        "socket://",              "socket://:4000",          "socket://127.0.0.1",
        "socket://127.0.0.1:",    "socket://127.0.0.1:0",    "socket://127.0.0.1:65536",
        "socket://127.0.0.1:-1",  "socket://127.0.0.1:80x",  "socket://127.0.0.1:99999999999",
        "socket://bad host:4000", "socket://h;rm -rf:4000",  "rfc2217://[::1:4000",
        "rfc2217://::1:4000",     "rfc2217://[]:4000",       "socket://127.0.0.1:4000/path",
        "socket://no-such-host.invalid:4000",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // Reset for each name, so that Idle and Port are not left over from the name before.
        ecr::ResetLibraryState();
        EXPECT_EQ(InitFPport(name, 9600), -1);
        EXPECT_EQ(ecr::Link.Idle, 1);
        EXPECT_EQ(ecr::Link.Port, ecr::InvalidPort);
    }
}

TEST(NetworkPortNames, ARefusedConnectionGivesMinusOneAtOnce) {
    ecr::ResetLibraryState();
    for (const std::string scheme : {"socket://", "rfc2217://"}) {
        // Nothing listens on this loopback port, so the system refuses the connection itself and
        // no time-out has to run out.
        const std::string name = scheme + "127.0.0.1:" + std::to_string(ecrtest::UnusedTcpPort());
        SCOPED_TRACE(name);
        const double ms = ecrtest::MillisecondsOf([&] { EXPECT_EQ(InitFPport(name.c_str(), 9600), -1); });
        EXPECT_LT(ms, 3500) << "connecting waits at most 3 s";
        EXPECT_NE(EcrLastPortError(), 0u);
    }
}
