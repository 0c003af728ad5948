// What every kind of line must carry untouched, and the speed the host asks for.
#include <gtest/gtest.h>

#include <string>

#include "link/telnet_port.h"
#include "support/exchange_fixture.h"

namespace {

using ecrtest::ExchangeTest;

// 0xFF is both a Windows-1251 letter and the Telnet escape; CR and NUL are what a
// Telnet line would otherwise pad or translate.
TEST_F(ExchangeTest, TheTextsTelnetAndControlLikeBytesCrossBothWaysIntact) {
    const std::string text = "\xFF\xFF;\r\n\r\xFE\xFF\xC0\r";
    device->Answer([](const ecrsim::Request& q) { return ecrsim::Reply{q.data, ecrsim::QuietStatus, {}}; });
    const CmdResult r = Copy(SendCmdAll(0x40, text.c_str()));
    ASSERT_EQ(+r.Status, 0u);
    const auto requests = device->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].data, text);
    EXPECT_EQ(std::string(ecr::Link.AnswerCopy).substr(0, 2), "\xFF\xFF");
    EXPECT_EQ(std::string(r.Fields[1]), "\r\n\r\xFE\xFF\xC0\r");
}

// The Telnet server answers the speed setting with the speed it set.
TEST(TelnetLine, TheServerAcknowledgesTheSpeedInitFPportWasGiven) {
    if (ecrtest::LineTransport() != "rfc2217") GTEST_SKIP() << "only a Telnet line carries the speed";
    for (const std::int32_t baud : {19200, 115200}) {
        ecr::ResetLibraryState();
        auto line = ecrtest::TestLine::Open();
        ecrtest::SimDevice device(*line);
        ASSERT_NE(InitFPport(line->PortName().c_str(), baud), -1);
        device.Start();
        EXPECT_EQ(+SendCmdAll(0x21, "1;")->Status, 0u);  // the answer comes after the acknowledgement
        device.Stop();
        CloseFPport();
        EXPECT_EQ(ecr::AcknowledgedBaud(), static_cast<std::uint32_t>(baud));
    }
}

}  // namespace
