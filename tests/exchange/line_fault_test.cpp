// A line that fails under the exchange, as when a USB adapter is pulled mid-answer.
#include <gtest/gtest.h>

#include <thread>

#include "library/library_state.h"
#include "sim/frames.h"
#include "support/exchange_fixture.h"

namespace {

using ecrtest::MillisecondsOf;
using ecrtest::TestLine;

// Takes the request, sends the first bytes of an answer, and hangs up.
void AnswerHalfAndHangUp(TestLine& line) {
    std::uint8_t request[300];
    for (int i = 0; i < 100 && line.Read(request, sizeof request, 20) == 0; ++i) {
    }
    const ecrsim::Bytes answer =
        ecrsim::BuildAnswerFrame(0x21, 0x21, "1", "half an answer;", ecrsim::QuietStatus);
    line.Write(answer.data(), 10);
    line.HangUp();
}

TEST(LineFault, HangUpInTheMiddleOfAnAnswerEndsTheExchangeWithNoAnswer) {
    ecr::ResetLibraryState();
    {
        auto line = TestLine::Open();
        ASSERT_NE(InitFPport(line->PortName().c_str(), 115200), -1);
        std::thread device([&] { AnswerHalfAndHangUp(*line); });
        CmdResult r{};
        const double ms = MillisecondsOf([&] { r = *SendCmdAll(0x21, "1;"); });
        device.join();
        EXPECT_EQ(+r.Status, ECR_NO_ANSWER);
        if (ecrtest::ReadsFailAfterHangUp()) {
            EXPECT_LT(ms, 1500) << "every read fails: no waiting out the silence limit";
            EXPECT_EQ(ecr::Link.RxState, ecr::AwaitSoh) << "a failed read abandons the frame";
        } else {
            EXPECT_GE(ms, 4500) << "a quiet line: the silence limit ends it";
            EXPECT_LT(ms, 9000);
        }
        CloseFPport();
    }

    // A new line afterwards works as if nothing had happened.
    auto line = TestLine::Open();
    ecrtest::SimDevice device(*line);
    ASSERT_NE(InitFPport(line->PortName().c_str(), 115200), -1);
    device.Start();
    const CmdResult r = *SendCmdAll(0x21, "2;");
    device.Stop();
    CloseFPport();
    EXPECT_EQ(+r.Status, 0u);
    EXPECT_STREQ(r.Prefix, "2");
}

}  // namespace
