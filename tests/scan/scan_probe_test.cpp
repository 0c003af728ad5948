// What the port scan takes for a register's answer, and how it prints what it found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/frames.h"
#include "tools/scan/probe.h"

namespace {

using ecrsim::Bytes;

// The order of these two matters: Seq is read from the built request, whose third byte, after SOH
// and LEN, is the sequence value.
const Bytes Request = ecrtools::ProbeRequest();
const std::uint8_t Seq = Request[2];

// With the defaults this is the answer the probe waits for; passing another sequence value or
// command gives a well-formed frame that belongs to some other request.
Bytes Answer(std::uint8_t seq = Seq, std::uint8_t cmd = 0x21) {
    return ecrsim::BuildAnswerFrame(seq, cmd, "1", "18.12.26;21:00:40;");
}

Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The frame is taken by value, so the caller's copy stays whole. With keepChecksum the sum is
// written anew and only the changed byte can get the frame refused; without it the old sum no
// longer fits.
Bytes WithByte(Bytes frame, std::size_t at, std::uint8_t value, bool keepChecksum) {
    frame[at] = value;
    if (keepChecksum) ecrsim::WriteChecksum(frame);
    return frame;
}

TEST(Probe, AsksForTheDateWithoutTheFirstSequenceValueOfAProcess) {
    const ecrsim::ParsedRequest parsed = ecrsim::ParseRequestFrame(Request);
    ASSERT_EQ(parsed.error, ecrsim::FrameError::None);
    EXPECT_EQ(parsed.request.cmd, 0x21);
    EXPECT_EQ(parsed.request.data, "1;");
    EXPECT_NE(parsed.request.seq, 1);
}

TEST(Probe, TakesOnlyAWholeAnswerToItsOwnRequest) {
    const Bytes answer = Answer();
    const Bytes cut(answer.begin(), answer.end() - 1);
    struct Case {
        const char* What;
        Bytes Received;
        bool Answers;
    };
    // Counted from the end, the ETX is at size - 1, the last checksum character at size - 2, the
    // ENQ at size - 6 and the EOT at size - 13, with six status bytes between those two. Offset 6
    // is the first data byte, so "18.12.26" becomes "98.12.26". The noise holds 0x01 and 0x03, the
    // values of SOH and ETX, so a false start must not hide the real answer behind it.
    const Case cases[] = {
        {"the answer", answer, true},
        {"after SYN and noise", Joined({{0x16, 0x16, 'x', 0x01, 0x03}, answer}), true},
        {"after the echo of the request", Joined({Request, answer}), true},
        {"followed by more bytes", Joined({answer, {0x16, 0x01}}), true},
        {"nothing", {}, false},
        {"a NAK", {0x15}, false},
        {"the echo of the request", Request, false},
        {"cut before its ETX", cut, false},
        {"to another command", Answer(Seq, 0x2C), false},
        {"to another sequence value", Answer(static_cast<std::uint8_t>(Seq + 1)), false},
        {"a checksum character changed", WithByte(answer, answer.size() - 2, '0' + 9, false), false},
        {"a data byte changed", WithByte(answer, 6, '9', false), false},
        {"LEN one too many", WithByte(answer, 1, static_cast<std::uint8_t>(answer[1] + 1), true), false},
        {"no EOT before the status", WithByte(answer, answer.size() - 13, ';', true), false},
        {"no ENQ after the status", WithByte(answer, answer.size() - 6, ';', true), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(ecrtools::AnswersProbe(c.Received), c.Answers);
    }
}

// The quotes in the port name tell the two forms apart: plain text prints them as they are, JSON
// puts a backslash before each.
TEST(Probe, PrintsOneLineForEachFind) {
    const ecrtools::FoundRegister found{"/dev/serial/by-id/usb-\"till\"", 19200};
    EXPECT_EQ(ecrtools::FoundText(found, false), "/dev/serial/by-id/usb-\"till\" 19200\n");
    EXPECT_EQ(ecrtools::FoundText(found, true), "{\"port\":\"/dev/serial/by-id/usb-\\\"till\\\"\",\"baud\":19200}\n");
}

}  // namespace
