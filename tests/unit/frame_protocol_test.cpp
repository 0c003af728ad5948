// Request frames and the answer receiver, on bytes alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/hex.h"
#include "library/library_state.h"
#include "link/frame_protocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using ecrtest::Hex;

// The builder returns how many bytes it wrote, SOH and ETX included, so just that part of the
// zeroed buffer is handed back and a wrong length shows up as a difference.
Bytes Frame(std::int32_t command, const std::string& data, std::uint8_t seq) {
    std::uint8_t buffer[ecr::FrameBufferSize] = {};
    const std::uint8_t length = ecr::BuildRequestFrame(command, data.c_str(), seq, buffer);
    return Bytes(buffer, buffer + length);
}

// LEN is 0x24 plus the number of data bytes: an offset of 0x20, and 4 for LEN, SEQ, CMD and ENQ
// themselves. The checksum adds LEN through ENQ and travels as four hex digits, highest first,
// each plus 0x30. For "1;" with sequence 1 that is 0x26+0x21+0x21+0x31+0x3B+0x05 = 0xD9, sent as
// 30 30 3D 39. Digits above 9 run on into ':' to '?', not into letters.
TEST(RequestFrame, LaysOutLenSeqCmdDataAndChecksum) {
    struct Case {
        std::int32_t command;
        std::string data;
        std::uint8_t seq;
        Bytes frame;
    };
    const Case cases[] = {
        {0x21, "1;", 1, {0x01, 0x26, 0x21, 0x21, 0x31, 0x3B, 0x05, 0x30, 0x30, 0x3D, 0x39, 0x03}},
        {0x21, "", 1, {0x01, 0x24, 0x21, 0x21, 0x05, 0x30, 0x30, 0x36, 0x3B, 0x03}},
        // only the low byte of the code travels; code 0 frames like any other
        {0x121, "", 1, {0x01, 0x24, 0x21, 0x21, 0x05, 0x30, 0x30, 0x36, 0x3B, 0x03}},
        {0x00, "", 0, {0x01, 0x24, 0x20, 0x00, 0x05, 0x30, 0x30, 0x34, 0x39, 0x03}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.frame));
        EXPECT_EQ(Hex(Frame(c.command, c.data, c.seq)), Hex(c.frame));
    }
}

// SEQ on the wire is 0x20 + seq % 95, which keeps it within 0x20 to 0x7E, clear of the control
// bytes. The cases sit on both sides of each wrap; 255 is 2 * 95 + 65 and gives 0x61.
TEST(RequestFrame, SeqRunsModulo95FromSpace) {
    const std::pair<std::uint8_t, std::uint8_t> cases[] = {
        {94, 0x7E}, {95, 0x20}, {189, 0x7E}, {190, 0x20}, {255, 0x61}, {0, 0x20}, {1, 0x21},
    };
    for (const auto& [seq, wire] : cases) {
        SCOPED_TRACE(int(seq));
        EXPECT_EQ(Frame(0x20, "", seq)[2], wire);
    }
}

// At the limit the one-byte LEN is used up: 219 data bytes give 0x24 + 219 = 0xFF, and one more
// would wrap it. The whole frame is then 219 + 10 = 229 bytes, which still fits the 8-bit length
// the builder returns.
TEST(RequestFrame, LongestDataFillsLenAndTheChecksumStillAddsUp) {
    const std::string data(ecr::MaxRequestData, '\xFF');
    const Bytes frame = Frame(0xFB, data, 3);
    ASSERT_EQ(frame.size(), 229u);
    EXPECT_EQ(frame[1], 0xFF);
    EXPECT_EQ(frame.back(), 0x03);
    std::uint32_t sum = 0;
    // Index size - 5 is the first checksum character, so the sum runs from LEN through ENQ and
    // leaves out SOH. Here it is 0xDC47, which shows that the sum needs all four digits and must
    // not be kept in a byte.
    for (std::size_t i = 1; i < frame.size() - 5; ++i) sum += frame[i];
    std::uint32_t written = 0;
    for (std::size_t i = frame.size() - 5; i < frame.size() - 1; ++i) {
        written = written * 16 + (frame[i] - 0x30u);
    }
    EXPECT_EQ(written, sum);
}

// ---- the receiver ----

struct Expect {
    // The defaults describe a frame that was ended by an ETX, so a row names just what differs.
    // Prefix and data have no "not checked" value: a row that leaves them out demands that they
    // are empty.
    int rxState = ecr::AwaitSoh;
    int frameDone = 1;
    int idle = 1;
    int linkErrors = 0;
    std::string prefix;
    std::string data;
    // Optional because 0 is a real expectation here: it is how a row shows that dropping a frame
    // cleared the sum.
    std::optional<std::uint32_t> sum;  // unset: not checked
    std::optional<std::uint32_t> checksum;
    int rxLength = -1;  // -1: not checked
    Bytes status;       // empty: not checked
};

struct Stream {
    const char* name;
    Bytes bytes;
    Expect expect;
};

constexpr std::uint8_t S80 = 0x80;
// LEN 0x33 announces 3 data bytes, counted from 0x30, unlike the LEN of a request. LEN through ENQ
// add up to 0x4A7, sent as 30 34 3A 37; a change to any byte in that range needs a new checksum
// here and in the rows that expect 0x4A7.
const Bytes AnswerP12 = {0x01, 0x33, 0x21, 0x21, 0x50, 0x3B, 0x31, 0x32, 0x3B, 0x04, S80, S80,
                         S80,  S80,  S80,  S80,  0x05, 0x30, 0x34, 0x3A, 0x37, 0x03};

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The seed for LinkErrors goes in after the reset, which would otherwise wipe it. Every byte is
// fed even once FrameDone is set, so a row can show what bytes after the end of a frame do.
void FeedFresh(const Bytes& bytes, std::uint8_t linkErrors = 0) {
    ecr::ResetLibraryState();
    ecr::Link.LinkErrors = linkErrors;
    for (std::uint8_t b : bytes) ecr::FeedAnswerByte(b);
}

// Each row starts from a reset receiver and checks the state after its last byte, so a row may
// stop in the middle of a frame. The sums show which bytes count: a prefix of 25 'Q' is stored as
// 19 but summed in full, and a SYN that breaks off AwaitEot is not added. Checksum characters are
// not range checked: 'A' is 0x41 - 0x30 = 17, and as the first of four it ends up shifted by 12
// bits, beyond 16 bits.
TEST(Receiver, TakesStreamsApart) {
    const Stream streams[] = {
        {"two SYN, then an answer",
         Join({{0x16, 0x16}, AnswerP12}),
         {.prefix = "P", .data = "12;", .sum = 0x4A7, .checksum = 0x4A7, .rxLength = 3,
          .status = Bytes(6, S80)}},
        {"LEN 0x30: no data, straight to EOT",
         {0x01, 0x30, 0x21, 0x21, 0x50, 0x3B, 0x04, S80, S80, S80, S80, S80, S80, 0x05, 0x30,
          0x30, 0x30, 0x30, 0x03},
         {.prefix = "P", .data = "", .sum = 0x30 + 0x21 + 0x21 + 0x50 + 0x3B + 0x04 + 6 * 0x80 + 0x05,
          .rxLength = 0}},
        {"LEN below 0x30 drops the frame until its ETX",
         {0x01, 0x2F, 0x21, 0x21, 0x50, 0x3B, 0x03},
         {.sum = 0}},
        {"SEQ below 0x20 drops the frame until its ETX",
         {0x01, 0x33, 0x1F, 0x21, 0x50, 0x3B, 0x03},
         {.sum = 0}},
        {"an SOH in the data restarts: the next byte is a new LEN",
         Join({{0x01, 0x33, 0x21, 0x21, 0x50, 0x3B, 0x31}, AnswerP12}),
         {.prefix = "P", .data = "12;", .sum = 0x4A7, .checksum = 0x4A7}},
        {"an ETX in the prefix ends the frame",
         {0x01, 0x33, 0x21, 0x21, 0x50, 0x03},
         {.prefix = "P"}},
        {"an ETX in the data ends the frame",
         {0x01, 0x33, 0x21, 0x21, 0x50, 0x3B, 0x31, 0x03},
         {.prefix = "P", .data = "1"}},
        {"a NAK alone",
         {0x15},
         {.frameDone = 0, .linkErrors = 4}},
        {"a NAK in the data",
         {0x01, 0x33, 0x21, 0x21, 0x50, 0x3B, 0x31, 0x15},
         {.frameDone = 0, .linkErrors = 4, .prefix = "P", .data = "1"}},
        {"NAK then ETX: the NAK no longer counts",
         {0x15, 0x03},
         {.linkErrors = 0}},
        {"NAK then a whole answer",
         Join({{0x15}, AnswerP12}),
         {.linkErrors = 4, .prefix = "P", .data = "12;", .sum = 0x4A7, .checksum = 0x4A7}},
        {"not ETX after the checksum: done, but not idle",
         Join({Bytes(AnswerP12.begin(), AnswerP12.end() - 1), {0x04}}),
         {.idle = 0, .prefix = "P", .data = "12;", .sum = 0x4A7, .checksum = 0x4A7}},
        {"SYN after the checksum ends the frame the same way",
         Join({Bytes(AnswerP12.begin(), AnswerP12.end() - 1), {0x16}}),
         {.idle = 0, .prefix = "P", .data = "12;", .sum = 0x4A7, .checksum = 0x4A7}},
        {"';' among the data is data",
         {0x01, 0x34, 0x21, 0x21, 0x50, 0x3B, 0x3B, 0x3B, 0x31, 0x3B, 0x04},
         {.rxState = ecr::InStatus, .frameDone = 0, .idle = 0, .prefix = "P", .data = ";;1;"}},
        {"cut in the prefix, then a whole answer: the prefix starts afresh",
         Join({{0x01, 0x33, 0x21, 0x21, 'L', 'O', 'N', 'G', 0x01}, AnswerP12}),
         {.prefix = "P", .data = "12;", .sum = 0x4A7, .checksum = 0x4A7}},
        {"SYN in AwaitLen drops the frame",
         {0x01, 0x16, 0x33},
         {.frameDone = 0, .idle = 0, .sum = 0}},
        {"SYN in AwaitEot drops the frame",
         {0x01, 0x30, 0x21, 0x21, 0x3B, 0x16},
         {.frameDone = 0, .idle = 0, .sum = 0x30 + 0x21 + 0x21 + 0x3B}},
        {"SYN in the prefix is a prefix character",
         {0x01, 0x30, 0x21, 0x21, 0x16, 0x3B},
         {.rxState = ecr::AwaitEot, .frameDone = 0, .idle = 0, .prefix = "\x16",
          .sum = 0x30 + 0x21 + 0x21 + 0x16 + 0x3B}},
        {"a checksum character outside '0'..'?' counts as its value - 0x30",
         {0x01, 0x30, 0x21, 0x21, 0x3B, 0x04, S80, S80, S80, S80, S80, S80, 0x05, 'A', 0x30,
          0x30, 0x30, 0x03},
         {.sum = 0x30 + 0x21 + 0x21 + 0x3B + 0x04 + 6 * 0x80 + 0x05, .checksum = 17u << 12}},
        {"a prefix over 19 characters keeps its first 19",
         Join({{0x01, 0x30, 0x21, 0x21}, Bytes(25, 'Q'), {0x3B, 0x04}}),
         {.rxState = ecr::InStatus, .frameDone = 0, .idle = 0, .prefix = std::string(19, 'Q'),
          .sum = 0x30 + 0x21 + 0x21 + 25 * 'Q' + 0x3B + 0x04}},
    };
    for (const Stream& s : streams) {
        SCOPED_TRACE(s.name);
        FeedFresh(s.bytes);
        const Expect& e = s.expect;
        EXPECT_EQ(ecr::Link.RxState, e.rxState);
        EXPECT_EQ(ecr::Link.FrameDone, e.frameDone);
        EXPECT_EQ(ecr::Link.Idle, e.idle);
        EXPECT_EQ(ecr::Link.LinkErrors, e.linkErrors);
        EXPECT_EQ(std::string(ecr::Link.RxPrefix), e.prefix);
        EXPECT_EQ(std::string(ecr::Link.RxData), e.data);
        if (e.sum) {
            EXPECT_EQ(ecr::Link.RxSum, *e.sum);
        }
        if (e.checksum) {
            EXPECT_EQ(ecr::Link.RxChecksum, *e.checksum);
        }
        // Zero is a valid length (LEN 0x30), hence -1 as the mark for a row that does not check
        // it.
        if (e.rxLength >= 0) {
            EXPECT_EQ(ecr::Link.RxLength, e.rxLength);
        }
        if (!e.status.empty()) {
            EXPECT_EQ(Bytes(ecr::Link.RxStatus, ecr::Link.RxStatus + 6), e.status);
        }
    }
}

// The seed is 1, not the 4 a NAK sets, so the test would notice a receiver that clears the field
// or writes its own value on success.
TEST(Receiver, LeavesLinkErrorsAloneOnAWholeAnswer) {
    FeedFresh(AnswerP12, /*linkErrors=*/1);
    EXPECT_EQ(ecr::Link.LinkErrors, 1);
}

// Idle at 1 with FrameDone at 0 is what tells a NAK from an ETX, which sets both. The reader
// therefore goes on after a NAK and still sees what follows it.
TEST(Receiver, NakInEveryStateAbandonsTheFrame) {
    for (std::size_t cut = 0; cut < AnswerP12.size() - 1; ++cut) {
        SCOPED_TRACE(cut);
        // The NAK takes the place of the byte at `cut`; at 0 it arrives before any SOH.
        FeedFresh(Join({Bytes(AnswerP12.begin(), AnswerP12.begin() + cut), {0x15}}));
        EXPECT_EQ(ecr::Link.RxState, ecr::AwaitSoh);
        EXPECT_EQ(ecr::Link.LinkErrors, 4);
        EXPECT_EQ(ecr::Link.Idle, 1);
        EXPECT_EQ(ecr::Link.FrameDone, 0);
    }
}

// The seed of 4 stands for a NAK seen earlier, without feeding one. The last value of `cut` leaves
// out just the frame's own ETX, so the added one completes the answer; at all smaller values it
// comes too early.
TEST(Receiver, EtxInEveryStateEndsTheFrame) {
    for (std::size_t cut = 0; cut < AnswerP12.size(); ++cut) {
        SCOPED_TRACE(cut);
        FeedFresh(Join({Bytes(AnswerP12.begin(), AnswerP12.begin() + cut), {0x03}}), 4);
        EXPECT_EQ(ecr::Link.RxState, ecr::AwaitSoh);
        EXPECT_EQ(ecr::Link.FrameDone, 1);
        EXPECT_EQ(ecr::Link.Idle, 1);
        // Only the frame's own final ETX leaves an earlier NAK standing, and only it
        // ends a whole frame.
        const bool inPlace = cut == AnswerP12.size() - 1;
        EXPECT_EQ(ecr::Link.LinkErrors, inPlace ? 4 : 0);
        EXPECT_EQ(ecr::Link.RxFrameWhole, inPlace ? 1 : 0);
    }
}

}  // namespace
