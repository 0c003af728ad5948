// Damaged answers over a real line: a byte changed in each part of the frame, a wrong
// checksum, an answer cut short. Each exchange must end within its bound with the flag
// the fault calls for, and the next answer must be taken whole.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/link_state.h"
#include "support/exchange_fixture.h"

namespace {

using ecrsim::Cue;
using ecrsim::Reply;
using ecrtest::MillisecondsOf;
namespace fault = ecrsim::fault;

const ecrsim::StatusBytes Status = {0x41, 0x40, 0x40, 0x40, 0x40, 0x60};
constexpr std::uint32_t AnswerFlags = ECR_S0_B0 | ECR_S5_B5;
// Offsets in the answer: 0 SOH, 1 LEN, 2 SEQ, 3 CMD, 4 'P', 5 ';', 6..8 "12;", 9 EOT,
// 10..15 status, 16 ENQ, 17..20 checksum, 21 ETX.
constexpr std::size_t EtxAt = 21;

class LineFaultSweep : public ecrtest::ExchangeTest {
protected:
    // A link in use: one whole answer has come before the faults start.
    void SetUp() override {
        ExchangeTest::SetUp();
        device->Answer([](const ecrsim::Request&) { return Reply{"12;", Status, std::string("P")}; });
        ExpectWholeAnswer();
    }

    void ExpectWholeAnswer() {
        SCOPED_TRACE("a whole answer");
        const CmdResult r = Copy(SendCmdAll(0x21, "1;"));
        EXPECT_EQ(+r.Status, AnswerFlags);
        ASSERT_EQ(+r.FieldCount, 1);
        EXPECT_STREQ(r.Fields[0], "12");
        EXPECT_STREQ(r.Prefix, "P");
    }

    // The device's own answer cut to nothing, and `bytes` sent in its place.
    void SendInsteadOfTheAnswer(const ecrsim::Bytes& bytes) {
        device->AddFault({Cue::Next(), fault::CutAfter{0}});
        device->AddFault({Cue::Next(), fault::Garbage{bytes}});
    }
};

TEST_F(LineFaultSweep, ChangedByteEndsAtOnceAndIsNeverTakenForTheAnswer) {
    struct Case {
        const char* name;
        std::size_t at;
        std::uint32_t status;
    };
    // Every byte of the frame but the ETX is in the sum, or is a byte the frame is
    // dropped for (a LEN that calls for fewer data bytes, a ';' that no longer ends the
    // prefix): the frame's ETX ends it with a sum that is not the checksum. A changed
    // ETX is not accepted as the end of the frame, and the exchange ends at once.
    const Case cases[] = {
        {"LEN", 1, ECR_CHECKSUM_ERROR},      {"prefix end", 5, ECR_CHECKSUM_ERROR},
        {"data", 7, ECR_CHECKSUM_ERROR},     {"status byte", 12, ECR_CHECKSUM_ERROR},
        {"checksum", 18, ECR_CHECKSUM_ERROR}, {"ETX", EtxAt, ECR_NO_ANSWER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ecrsim::Bytes frame = ecrsim::BuildAnswerFrame(0x21, 0x21, "P", "12;", Status);
        ASSERT_EQ(frame.size(), EtxAt + 1);
        frame[c.at] ^= 0x01;
        SendInsteadOfTheAnswer(frame);
        CmdResult r{};
        const double ms = MillisecondsOf([&] { r = Copy(SendCmdAll(0x21, "1;")); });
        EXPECT_EQ(+r.Status, c.status);
        EXPECT_LT(ms, 1500);
        ExpectWholeAnswer();
    }
}

TEST_F(LineFaultSweep, WrongChecksumEndsAtOnceWithChecksumError) {
    device->AddFault({Cue::Next(), fault::WrongChecksum{}});
    CmdResult r{};
    const double ms = MillisecondsOf([&] { r = Copy(SendCmdAll(0x21, "1;")); });
    EXPECT_EQ(+r.Status, ECR_CHECKSUM_ERROR);
    EXPECT_LT(ms, 1500);
    ExpectWholeAnswer();
}

// No ETX ever comes: the wait ends after about 5 s of silence with no answer, and the
// record shows the data bytes that came.
TEST_F(LineFaultSweep, AnswerCutShortEndsAfterTheSilenceWithNoAnswer) {
    struct Case {
        const char* name;
        std::size_t bytes;
        const char* answer;
    };
    const Case cases[] = {
        {"inside the data", 7, "1"},
        {"all but the ETX", EtxAt, "12;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device->AddFault({Cue::Next(), fault::CutAfter{c.bytes}});
        CmdResult r{};
        const double ms = MillisecondsOf([&] { r = Copy(SendCmdAll(0x21, "1;")); });
        EXPECT_EQ(+r.Status, ECR_NO_ANSWER);
        EXPECT_STREQ(r.Answer, c.answer);
        EXPECT_GE(ms, 4500);
        EXPECT_LT(ms, 9000);
        ExpectWholeAnswer();
    }
}

}  // namespace
