// One answer frame with every single fault the line can put into it, at every position:
// the frame cut short, one byte changed, one control byte slipped in. The receiver and
// the decoding are driven as an exchange drives them, without a port. What each fault
// must end in is worked out from the rules of the line for this very frame; the
// comments give the reasoning.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/hex.h"
#include "link/answer_decoder.h"
#include "link/exchange.h"
#include "link/frame_protocol.h"
#include "library/library_state.h"

namespace {

using ecr::Link;
using Bytes = std::vector<std::uint8_t>;

// Prefix "P", data "12;", status bytes 41 40 40 40 40 60. The sum of LEN through ENQ is
// 0x348, sent as "0348".
//   offset  0 SOH, 1 LEN (3 data bytes), 2 SEQ, 3 CMD, 4 'P', 5 ';', 6..8 "12;", 9 EOT,
//          10..15 status, 16 ENQ, 17..20 checksum, 21 ETX
const Bytes Answer = {0x01, 0x33, 0x21, 0x21, 0x50, 0x3B, 0x31, 0x32, 0x3B, 0x04, 0x41,
                      0x40, 0x40, 0x40, 0x40, 0x60, 0x05, 0x30, 0x33, 0x34, 0x38, 0x03};
constexpr std::size_t EtxAt = 21;
// Status byte 0 bit 0 and status byte 5 bit 5.
constexpr std::uint32_t AnswerFlags = ECR_S0_B0 | ECR_S5_B5;
constexpr std::int32_t PlainCmd = 0x21;  // its answer gets no fix-up

// How an exchange ends, as the record shows it.
enum Outcome : char {
    Whole = 'W',          // the answer as sent: its device flags, fields and prefix
    BadChecksum = 'C',    // ChecksumError
    NoAnswer = 'N',       // NoAnswer
    Nak = 'K',            // NakReceived
};

using ecrtest::Hex;

class FaultSweep : public testing::Test {
protected:
    // A link that has already had one whole answer: its checksum stays in the receiver,
    // which is what the previous answer leaves to the next exchange in real use.
    void SetUp() override {
        ecr::ResetLibraryState();
        Link.Idle = 1;
        Exchange(Answer);
        ASSERT_EQ(+Link.CmdResult.Status, AnswerFlags);
    }

    // The exchange without its port: everything it does before the request goes out,
    // then the line's bytes back to back (reading stops once a frame is done; what
    // comes after it is never read), then the decoding.
    static void Exchange(const Bytes& line) {
        ecr::BeginExchange(PlainCmd, "1;");
        for (std::uint8_t b : line) {
            if (Link.FrameDone != 0) break;
            ecr::FeedAnswerByte(b);
        }
        ecr::EndExchange();
    }

    static void ExpectOutcome(Outcome outcome) {
        const CmdResult& r = Link.CmdResult;
        switch (outcome) {
        case Whole:
            EXPECT_EQ(+r.Status, AnswerFlags);
            ASSERT_EQ(+r.FieldCount, 1);
            EXPECT_STREQ(r.Fields[0], "12");
            EXPECT_STREQ(r.Prefix, "P");
            break;
        case BadChecksum: EXPECT_EQ(+r.Status, ECR_CHECKSUM_ERROR); break;
        case NoAnswer: EXPECT_EQ(+r.Status, ECR_NO_ANSWER); break;
        case Nak: EXPECT_EQ(+r.Status, ECR_NAK_RECEIVED); break;
        }
    }

    // Whatever a broken answer left in the receiver, the next whole one is taken whole.
    static void ExpectNextAnswerWhole() {
        SCOPED_TRACE("the next answer");
        Exchange(Answer);
        ExpectOutcome(Whole);
    }
};

// A frame that never reaches its ETX leaves Idle at 0: no answer ended, whatever part
// of it came. The data that came is what the record shows as the answer.
TEST_F(FaultSweep, AnswerCutShortAnywhereIsNoAnswer) {
    for (std::size_t cut = 0; cut <= EtxAt; ++cut) {
        const Bytes line(Answer.begin(), Answer.begin() + static_cast<std::ptrdiff_t>(cut));
        SCOPED_TRACE(Hex(line));
        Exchange(line);
        ExpectOutcome(NoAnswer);
        const std::string arrived = cut <= 6 ? "" : std::string("12;").substr(0, cut - 6);
        EXPECT_STREQ(Link.CmdResult.Answer, arrived.c_str());
        ExpectNextAnswerWhole();
    }
}

// One byte changed, by its lowest or its highest bit (neither makes a control byte of
// any byte of this frame):
// - SOH: the frame has no start; its bytes only clear the sum, its ETX ends it, and the
//   checksum the previous answer left does not match the cleared sum.
// - LEN: fewer data bytes expected, and the next one is no EOT (frame dropped), or more,
//   and the rest of the frame is taken as data until the ETX; either way the sums differ.
// - SEQ, CMD, prefix, data, status bytes: each is in the sum, which no longer matches.
//   The prefix's ';' changed makes the data part of the prefix: frame dropped as above.
// - EOT or ENQ changed: frame dropped in AwaitEot or AwaitEnq, stale checksum.
// - A checksum character: its value no longer matches the sum.
// - ETX: the byte after the checksum is not ETX, so the frame is not accepted and the
//   exchange ends at once with no answer.
TEST_F(FaultSweep, OneByteChangedAnywhereIsNeverTakenForTheAnswer) {
    for (std::uint8_t bit : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
        for (std::size_t at = 0; at <= EtxAt; ++at) {
            Bytes line = Answer;
            line[at] ^= bit;
            SCOPED_TRACE(Hex(line));
            Exchange(line);
            ExpectOutcome(at == EtxAt ? NoAnswer : BadChecksum);
            ExpectNextAnswerWhole();
        }
    }
}

// One control byte inserted before offset `at` of the frame, for `at` from 0 to 22
// (22: after the ETX, where it is never read). Character k of `outcomes` is the outcome
// of the insertion at k.
TEST_F(FaultSweep, ControlByteInsertedAnywhere) {
    struct Case {
        const char* name;
        std::uint8_t byte;
        const char* outcomes;
    };
    const Case cases[] = {
        // SOH restarts the receiver. Before the frame's SOH or LEN: the frame follows
        // whole. Anywhere later the rest of the frame is read as a new frame from its
        // LEN: either dropped by a rule (SEQ 0x21 or CMD 0x21 or EOT or ENQ as LEN, EOT
        // as SEQ) with the sum cleared, or carried to the ETX with a sum that is not the
        // checksum held (stale 0x348, or what was folded of "0348" before the SOH: 0,
        // 3, 0x34, 0x348; the sum of what followed: 0xCF, 0x9F, 0x6C, 0x38, 0).
        {"SOH", 0x01, "WWCCCCCCCCCCCCCCCCCCCCW"},
        // ETX ends the frame wherever it comes, and nothing after it is read. Anywhere
        // before the frame's own ETX it ends a frame that never got its checksum, which
        // is never taken for a good answer: at the very start too, where the receiver's
        // sum and checksum are still the previous answer's and agree. In the ETX's own
        // place, the answer is whole.
        {"ETX", 0x03, "CCCCCCCCCCCCCCCCCCCCCWW"},
        // EOT has a rule only in AwaitEot. Before the SOH it is ignored. As LEN or SEQ it
        // is too low: dropped. As CMD, prefix, data or a status byte it shifts the frame:
        // the sum gains it, or a later byte lands where EOT or ENQ must be (dropped).
        // Just before the EOT it is taken as the EOT, and the real one becomes a status
        // byte: the last status byte meets AwaitEnq (dropped). Just before the ENQ:
        // dropped. In the checksum it counts as a character, so the fourth one lands
        // where the ETX must be; in the ETX's place likewise: not accepted, no answer.
        {"EOT", 0x04, "WCCCCCCCCCCCCCCCCNNNNNW"},
        // ENQ likewise, except that just before the EOT it is no EOT (dropped), and just
        // before the ENQ it is taken as the ENQ, so that the real one becomes the first
        // checksum character: no answer.
        {"ENQ", 0x05, "WCCCCCCCCCCCCCCCNNNNNNW"},
        // NAK abandons the frame (NakReceived); the rest of the frame is dropped until its
        // ETX, which clears the NAK because it does not come in AwaitEtx. Before the SOH:
        // the whole answer follows and its ETX comes in AwaitEtx, so the NAK stands.
        // Anywhere inside the frame, also after all four checksum characters, the ETX
        // then ends a frame the NAK broke off: never a good answer, whatever the sum
        // and the checksum hold.
        {"NAK", 0x15, "KCCCCCCCCCCCCCCCCCCCCCW"},
        // SYN has no rule of its own: as for EOT, except that just before the EOT it is
        // no EOT (dropped).
        {"SYN", 0x16, "WCCCCCCCCCCCCCCCCNNNNNW"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(std::strlen(c.outcomes), Answer.size() + 1) << c.name;
        for (std::size_t at = 0; at <= Answer.size(); ++at) {
            Bytes line = Answer;
            line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c.byte);
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at) + ": " + Hex(line));
            Exchange(line);
            ExpectOutcome(static_cast<Outcome>(c.outcomes[at]));
            ExpectNextAnswerWhole();
        }
    }
}

}  // namespace
