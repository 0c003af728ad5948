// What --trace shows of the frames going each way.
#include <gtest/gtest.h>

#include "tools/ecrsim/trace.h"

namespace ecrsim {
namespace {

// Checks the text that the trace functions make from frames and the frames that a register reports
// while it splits its input. Good frames come from the frame builders and are then spoilt, cut or
// joined with stray bytes through Concat, so each expected line differs from the good one in a
// single respect. The last test feeds a register directly and gathers its reports through
// WatchSplits.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Trace, RequestsAreShownRawAndDecoded) {
    // The data is Windows-1251 and the trace is UTF-8, so CF F0 E8 must come out as three Cyrillic
    // letters. The quote and the control byte 0x01 must come out escaped.
    const Bytes frame = BuildRequestFrame(0x21, 0x61, "1;\xCF\xF0\xE8\"\x01;");
    const auto lines = RequestLines(frame, 3);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "host> #3 " + HexBytes(frame));
    EXPECT_EQ(lines[1], "       = SEQ 0x21 CMD 0x61 data \"1;При\\\"\\x01;\"");

    Bytes spoilt = BuildRequestFrame(0x22, 0x21, "1;");
    // Changed after the checksum was computed, so the two no longer agree.
    spoilt[4] = '2';
    EXPECT_EQ(RequestLines(spoilt, 4).back(), "       = malformed (bad checksum): answered with NAK");
}

TEST(Trace, AnswersNameWhatIsWrongWithThem) {
    const Bytes answer = BuildAnswerFrame(0x21, 0x21, "1", "12;");
    const std::string decoded = "       = SEQ 0x21 CMD 0x21 prefix \"1\" data \"12;\" status 80 80 80 80 80 80";
    Bytes badSum = answer;
    // The checksum ends just before the final byte, so this flips one bit of its last byte and
    // leaves the framing whole.
    badSum[badSum.size() - 2] ^= 1;
    Bytes badFinal = answer;
    badFinal.back() = EOT;
    struct Case { const char* name; Bytes sent; std::string line; };
    // A damaged answer is still decoded as far as it goes, with the damage named after it. Cut at
    // 12 of 22 bytes it keeps two of the six status bytes; cut at 5 it has no data to show.
    const Case cases[] = {
        {"as it should be", answer, decoded},
        {"a wrong checksum", badSum, decoded + "  [wrong checksum]"},
        {"a wrong final byte", badFinal, decoded + "  [final byte 04 instead of ETX]"},
        {"garbage first", Concat({{0x16, 0x41}, answer}), decoded + "  [2 bytes before SOH]"},
        {"cut in the status", Bytes(answer.begin(), answer.begin() + 12),
         "       = SEQ 0x21 CMD 0x21 prefix \"1\" data \"12;\" status 80 80  [cut off after 12 bytes of 22]"},
        {"cut in the prefix", Bytes(answer.begin(), answer.begin() + 5),
         "       = SEQ 0x21 CMD 0x21 prefix \"1\"  (cut off in the prefix)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = AnswerLines(c.sent);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
    }
    // A lone NAK has no fields to decode, so it yields no line.
    EXPECT_TRUE(AnswerLines({NAK}).empty());
    EXPECT_EQ(PieceLine({milliseconds{500}, {SYN}}), "ecr>     16  SYN  (after 500ms)");
}

// The trace shows the frames as the register itself splits them.
TEST(Trace, TheRegisterReportsTheFramesItSplits) {
    VirtualRegister reg;
    std::vector<Bytes> frames;
    Bytes strays;
    reg.WatchSplits({[&](const Bytes& f) { frames.push_back(f); },
                     [&](const Bytes& s) { strays.insert(strays.end(), s.begin(), s.end()); }});
    const Bytes frame = BuildRequestFrame(0x21, 0x21, "1;");
    // Two strays, a whole frame, a frame broken off after SOH 0x30, then a whole frame again. The
    // second frame must survive the broken one before it.
    const Bytes input = Concat({{0x16, 0x16}, frame, {SOH, 0x30}, frame});
    std::size_t answers = 0;
    for (std::uint8_t b : input) answers += reg.Feed(&b, 1).size();  // byte by byte, as a slow line brings them
    EXPECT_EQ(frames, (std::vector<Bytes>{frame, frame}));
    EXPECT_EQ(strays, (Bytes{0x16, 0x16, SOH, 0x30}));  // SOH 0x30 dropped by the next SOH
    EXPECT_EQ(reg.Requests().size(), 2u);
    EXPECT_GT(answers, 0u);

    // More than the register will gather as one frame. It answers with a single NAK and reports
    // one empty frame, not the 5000 bytes.
    const Bytes overlong = Concat({{SOH}, Bytes(5000, 0x41), {ETX}});
    frames.clear();
    EXPECT_EQ(reg.Feed(overlong).size(), 1u);  // NAK
    EXPECT_EQ(frames, (std::vector<Bytes>{Bytes{}}));
}

}  // namespace
}  // namespace ecrsim
