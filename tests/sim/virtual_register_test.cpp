/*
 * Checks the simulated register from the bottom up: first the functions that build and parse
 * frames, then the register that uses them. Requests are built as bytes and passed to Feed, which
 * returns the pieces of the answer, each with the delay before it. Most expectations are built
 * with the same frame functions, so the tests against literal bytes are what anchors the rest. The
 * later tests queue faults and send the same SEQ and CMD again, and count responder calls to tell
 * a replayed answer from a request that ran anew.
 */
#include "sim/virtual_register.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace ecrsim {
namespace {

using namespace std::chrono_literals;

// Frames are compared as hex text so that a failed expectation prints readable bytes.
std::string Hex(const Bytes& bytes) {
    std::string out;
    // Two digits, the space and the terminating NUL fill the four bytes exactly.
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", b);
        out += buf;
    }
    // Drops the space after the last byte. The guard is needed because pop_back on an empty string
    // is undefined.
    if (!out.empty()) out.pop_back();
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Nak() { return {NAK}; }

// The answer of the worked example: prefix "P", data "12;", quiet status, SEQ and CMD 0x21.
const Bytes KnownAnswer = {0x01, 0x33, 0x21, 0x21, 0x50, 0x3B, 0x31, 0x32, 0x3B, 0x04, 0x80,
                           0x80, 0x80, 0x80, 0x80, 0x80, 0x05, 0x30, 0x34, 0x3A, 0x37, 0x03};

// ---- frames -------------------------------------------------------------------

TEST(Frames, ChecksumCharactersRunFromMostSignificantNibble) {
    struct Case { std::uint16_t sum; std::string chars; };
    // Each nibble is added to 0x30, so the digits above 9 run on into ':' to '?' rather than to
    // letters. 0x04A7 gives the nibbles 0, 4, A, 7 and so "04:7".
    const Case cases[] = {
        {0x0000, "0000"}, {0x04A7, "04:7"}, {0x00D9, "00=9"},
        {0x006B, "006;"}, {0xFFFF, "????"}, {0x1A2B, "1:2;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sum);
        const auto chars = ChecksumChars(c.sum);
        EXPECT_EQ(std::string(chars.begin(), chars.end()), c.chars);
    }
}

TEST(Frames, RequestFramesOfKnownBytes) {
    struct Case { const char* name; std::uint8_t seq, cmd; std::string data; Bytes frame; };
    // LEN is 0x24 plus the number of data bytes: 0x26 for "1;" and 0x24 for none. The checksum
    // adds the bytes from LEN up to and including ENQ: 0x26 + 0x21 + 0x21 + 0x31 + 0x3B + 0x05 =
    // 0xD9, sent as "00=9".
    const Case cases[] = {
        {"two data bytes", 0x21, 0x21, "1;",
         {0x01, 0x26, 0x21, 0x21, 0x31, 0x3B, 0x05, 0x30, 0x30, 0x3D, 0x39, 0x03}},
        {"no data", 0x21, 0x21, "",
         {0x01, 0x24, 0x21, 0x21, 0x05, 0x30, 0x30, 0x36, 0x3B, 0x03}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hex(BuildRequestFrame(c.seq, c.cmd, c.data)), Hex(c.frame));
    }
}

TEST(Frames, RequestDataLimit) {
    // LEN is a single byte, which sets the limit: 0xFF - 0x24 leaves 219 data bytes, and the ten
    // bytes around them make 229.
    const Bytes longest = BuildRequestFrame(0x20, 0x30, std::string(MaxRequestData, 'x'));
    EXPECT_EQ(longest.size(), 229u);
    EXPECT_EQ(longest[1], 0xFF);
    EXPECT_EQ(ParseRequestFrame(longest).error, FrameError::None);
    EXPECT_THROW(BuildRequestFrame(0x20, 0x30, std::string(MaxRequestData + 1, 'x')),
                 std::length_error);
}

TEST(Frames, AnswerFramesOfKnownBytes) {
    struct Case { const char* name; std::string prefix, data; StatusBytes status; Bytes frame; };
    // The sum again runs from LEN to ENQ, so it takes in the prefix and the status bytes. For the
    // worked example it is 0x04A7, of which the six status bytes of 0x80 give 0x300.
    const Case cases[] = {
        {"worked example", "P", "12;", QuietStatus, KnownAnswer},
        // LEN counts the data only: 0x30 for none, whatever the prefix.
        {"empty prefix and data", "", "", {0, 1, 2, 3, 4, 5},
         {0x01, 0x30, 0x21, 0x21, 0x3B, 0x04, 0, 1, 2, 3, 4, 5, 0x05, 0x30, 0x30, 0x3C, 0x35, 0x03}},
        {"longer prefix", "ABC", "", QuietStatus,
         {0x01, 0x30, 0x21, 0x21, 'A', 'B', 'C', 0x3B, 0x04, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
          0x05, 0x30, 0x34, 0x37, 0x3C, 0x03}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hex(BuildAnswerFrame(0x21, 0x21, c.prefix, c.data, c.status)), Hex(c.frame));
    }
}

TEST(Frames, AnswerDataLimit) {
    // An answer's LEN starts at 0x30, not 0x24, so its data can hold 207 bytes at most where a
    // request holds 219.
    const Bytes longest = BuildAnswerFrame(0x20, 0x30, "", std::string(MaxAnswerData, '1'));
    EXPECT_EQ(longest[1], 0xFF);
    EXPECT_THROW(BuildAnswerFrame(0x20, 0x30, "", std::string(MaxAnswerData + 1, '1')),
                 std::length_error);
}

TEST(Frames, SplitFieldsAtSemicolons) {
    struct Case { std::string data; std::vector<std::string> fields; };
    // A semicolon ends a field rather than separating two, so "1;2;" and "1;2" split alike and a
    // closing semicolon adds no empty field. Semicolons with nothing before them do give empty
    // fields, as ";;x;" shows.
    const Case cases[] = {
        {"", {}},
        {"1;", {"1"}},
        {"1;2;", {"1", "2"}},
        {"1;2", {"1", "2"}},
        {";;x;", {"", "", "x"}},
        {"abc", {"abc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(SplitFields(c.data), c.fields);
    }
}

TEST(Frames, ParseRequestFrame) {
    // The broken variants below are copies of this frame. Counted from the end, ETX is at size -
    // 1, the checksum characters at size - 5 to size - 2, and ENQ at size - 6.
    const Bytes good = BuildRequestFrame(0x25, 0x41, "OP1;12;x");
    Bytes bad_sum = good;
    bad_sum[good.size() - 2] ^= 0x01;
    Bytes long_len = good;  // LEN one too big, checksum made right again
    ++long_len[1];
    WriteChecksum(long_len);
    Bytes short_len = good;
    --short_len[1];
    WriteChecksum(short_len);
    // The checksum is written again after the change, as for the two LEN variants, so that the
    // missing ENQ is the only thing wrong and cannot be reported as BadChecksum instead.
    Bytes no_enq = good;
    no_enq[good.size() - 6] = 'y';
    WriteChecksum(no_enq);
    Bytes no_etx = good;
    no_etx.back() = 0x00;

    struct Case { const char* name; Bytes frame; FrameError error; };
    // The "too short" frame has one byte less than the shortest request, which is ten. Its
    // checksum does match, 0x23 + 0x20 + 0x05 = 0x48, so only its size can be the reason for the
    // error.
    const Case cases[] = {
        {"good", good, FrameError::None},
        {"bad checksum", bad_sum, FrameError::BadChecksum},
        {"LEN too big", long_len, FrameError::BadLength},
        {"LEN too small", short_len, FrameError::BadLength},
        {"no ENQ", no_enq, FrameError::NoEnq},
        {"no ETX", no_etx, FrameError::NotAFrame},
        {"no SOH", Bytes(good.begin() + 1, good.end()), FrameError::NotAFrame},
        {"too short", {SOH, 0x23, 0x20, ENQ, '0', '0', '4', '8', ETX}, FrameError::TooShort},
        {"empty", {}, FrameError::NotAFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseRequestFrame(c.frame).error, c.error) << FrameErrorName(ParseRequestFrame(c.frame).error);
    }

    const Request r = ParseRequestFrame(good).request;
    EXPECT_EQ(r.seq, 0x25);
    EXPECT_EQ(r.cmd, 0x41);
    EXPECT_EQ(r.data, "OP1;12;x");
    EXPECT_EQ(r.prefix, "OP1");
    EXPECT_EQ(r.fields, (std::vector<std::string>{"OP1", "12", "x"}));
}

TEST(Frames, DataBytesPassUnchanged) {
    // Windows-1251 text and control bytes other than the frame's own stay as they are.
    const std::string data = "\xCF\xF0\xE8\x05\x04\x16;\xFF";
    // The data holds 0x05, the value of ENQ, so a parser that took the first such byte as the end
    // of the data would cut it short. The frame goes straight to ParseRequestFrame here, not
    // through the stream search in Feed.
    const Request r = ParseRequestFrame(BuildRequestFrame(0x20, 0xFF, data)).request;
    EXPECT_EQ(r.data, data);
    EXPECT_EQ(r.prefix, "\xCF\xF0\xE8\x05\x04\x16");
}

// ---- finding request frames in the byte stream ---------------------------------

// An answer with no data to a request whose first field is `prefix`.
Bytes QuietAnswer(std::uint8_t seq, std::uint8_t cmd, const std::string& prefix) {
    // Leaves the status out and so relies on the default of BuildAnswerFrame, which is what the
    // register sends when no responder sets another.
    return BuildAnswerFrame(seq, cmd, prefix, "");
}

TEST(VirtualRegisterFeed, FindsRequestsInTheStream) {
    const Bytes a = BuildRequestFrame(0x21, 0x30, "A;");
    const Bytes b = BuildRequestFrame(0x22, 0x31, "B;1;");
    Bytes bad_sum = a;
    // Changes the data but keeps the old checksum. In bad_len below the checksum is made to match
    // again, so that there LEN alone is wrong.
    bad_sum[4] = 'Z';
    Bytes bad_len = a;
    bad_len[1] = 0x30;
    WriteChecksum(bad_len);
    const Bytes overlong = Concat({{SOH, 0xFF, 0x20, 0x30}, Bytes(300, 'x'), {ENQ, '0', '0', '0', '0', ETX}});

    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> answers;  // what comes out, in order
        std::vector<std::string> data;  // the requests recorded
        std::size_t rejected;
    };
    // A NAK answers a frame that was begun and found bad, one for each such frame, however long it
    // ran. Bytes outside a frame get nothing. A frame cut short by a new SOH is dropped without a
    // NAK and is not counted as rejected, and one without its ETX is simply still waiting.
    const Case cases[] = {
        {"one good frame", a, {QuietAnswer(0x21, 0x30, "A")}, {"A;"}, 0},
        {"bad checksum", bad_sum, {Nak()}, {}, 1},
        {"LEN not matching", bad_len, {Nak()}, {}, 1},
        {"longer than any request", overlong, {Nak()}, {}, 1},
        {"garbage before, between and after", Concat({{'x', SYN, ETX}, a, {0x00, 'q', NAK}, b, {'z'}}),
         {QuietAnswer(0x21, 0x30, "A"), QuietAnswer(0x22, 0x31, "B")}, {"A;", "B;1;"}, 0},
        {"SOH restarts a frame", Concat({Bytes(a.begin(), a.begin() + 5), b}),
         {QuietAnswer(0x22, 0x31, "B")}, {"B;1;"}, 0},
        {"a frame without SOH is ignored", Bytes(a.begin() + 1, a.end()), {}, {}, 0},
        {"bad frame, then a good one", Concat({bad_sum, b}), {Nak(), QuietAnswer(0x22, 0x31, "B")}, {"B;1;"}, 1},
        {"a request without its end gets nothing yet", Bytes(a.begin(), a.end() - 1), {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // How the bytes are grouped must not matter, so each stream is also fed one byte per call
        // to a fresh register, with the same answers, recorded requests and reject count expected.
        for (bool byte_by_byte : {false, true}) {
            SCOPED_TRACE(byte_by_byte ? "byte by byte" : "in one piece");
            VirtualRegister reg;
            std::vector<Piece> out;
            if (byte_by_byte) {
                for (std::uint8_t byte : c.stream)
                    for (Piece& p : reg.Feed(&byte, 1)) out.push_back(std::move(p));
            } else {
                out = reg.Feed(c.stream);
            }
            std::vector<Piece> expected;
            for (const Bytes& answer : c.answers) expected.push_back({0ms, answer});
            ASSERT_EQ(out.size(), expected.size());
            for (std::size_t i = 0; i < out.size(); ++i) {
                EXPECT_EQ(out[i].delay, 0ms);
                EXPECT_EQ(Hex(out[i].bytes), Hex(expected[i].bytes));
            }
            std::vector<std::string> data;
            for (const Request& r : reg.Requests()) data.push_back(r.data);
            EXPECT_EQ(data, c.data);
            EXPECT_EQ(reg.RejectedFrames(), c.rejected);
        }
    }
}

TEST(VirtualRegisterFeed, FrameCompletedAcrossFeeds) {
    VirtualRegister reg;
    const Bytes a = BuildRequestFrame(0x21, 0x30, "A;");
    // The first four bytes are SOH, LEN, SEQ and CMD. The register has to keep them between calls,
    // since the second call brings only the data and the end of the frame.
    EXPECT_TRUE(reg.Feed(a.data(), 4).empty());
    const auto out = reg.Feed(a.data() + 4, a.size() - 4);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Hex(out[0].bytes), Hex(QuietAnswer(0x21, 0x30, "A")));
}

// ---- answers ------------------------------------------------------------------

TEST(VirtualRegisterAnswer, WorkedExample) {
    VirtualRegister reg;
    reg.SetResponder([](const Request&) { return Reply{.data = "12;"}; });
    const auto out = reg.Feed(BuildRequestFrame(0x21, 0x21, "P;"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].delay, 0ms);
    EXPECT_EQ(Hex(out[0].bytes), Hex(KnownAnswer));
}

TEST(VirtualRegisterAnswer, PrefixDataAndStatus) {
    struct Case {
        const char* name;
        std::string request_data;
        Reply reply;
        Bytes answer;
    };
    const StatusBytes busy = {0x81, 0x80, 0xA0, 0x80, 0x80, 0x9F};
    // When the reply names no prefix, the register echoes the request's first field, cut to 19
    // characters. A prefix set by the responder is not cut: the one of 22 characters goes out
    // whole.
    const Case cases[] = {
        {"prefix echoes the first field", "OP7;1;2;", Reply{}, QuietAnswer(0x20, 0x40, "OP7")},
        {"no ';': the whole data is the prefix", "OP7", Reply{}, QuietAnswer(0x20, 0x40, "OP7")},
        {"no data: empty prefix", "", Reply{}, QuietAnswer(0x20, 0x40, "")},
        {"echo cut to 19 characters", std::string(25, 'n') + ";",
         Reply{}, QuietAnswer(0x20, 0x40, std::string(19, 'n'))},
        {"data and status from the responder", "P;", Reply{.data = "5;6;", .status = busy},
         BuildAnswerFrame(0x20, 0x40, "P", "5;6;", busy)},
        {"prefix from the responder, sent as given", "P;",
         Reply{"1;", QuietStatus, std::string(22, 'L')},
         BuildAnswerFrame(0x20, 0x40, std::string(22, 'L'), "1;")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualRegister reg;
        // Capturing the case by reference is sound because the register lives only for this pass
        // of the loop, and the responder is called only from within Feed.
        reg.SetResponder([&](const Request&) { return c.reply; });
        const auto out = reg.Feed(BuildRequestFrame(0x20, 0x40, c.request_data));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(Hex(out[0].bytes), Hex(c.answer));
    }
}

TEST(VirtualRegisterAnswer, ResponderSeesTheParsedRequest) {
    VirtualRegister reg;
    std::vector<Request> seen;
    reg.SetResponder([&](const Request& r) {
        seen.push_back(r);
        return Reply{};
    });
    reg.Feed(BuildRequestFrame(0x33, 0x52, "1;\xC0\xC1;2.50;"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].seq, 0x33);
    EXPECT_EQ(seen[0].cmd, 0x52);
    EXPECT_EQ(seen[0].fields, (std::vector<std::string>{"1", "\xC0\xC1", "2.50"}));
    EXPECT_FALSE(seen[0].repeat);
}

TEST(VirtualRegisterAnswer, TooMuchReplyDataIsAnError) {
    VirtualRegister reg;
    reg.SetResponder([](const Request&) { return Reply{.data = std::string(MaxAnswerData + 1, '1')}; });
    // The limit on answer data is met while the register handles the request, so the exception
    // comes out of Feed to the caller and the data is not cut to fit.
    EXPECT_THROW(reg.Feed(BuildRequestFrame(0x20, 0x40, "")), std::length_error);
}

// ---- faults -------------------------------------------------------------------

// The request of the worked example and its known answer.
const Bytes ExampleRequest = BuildRequestFrame(0x21, 0x21, "P;");

// Copies the half-open range from `from` to `to`; the caller must keep from <= to <= size, as
// nothing is checked here.
Bytes Part(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// Takes the bytes by value, so the shared KnownAnswer is left as it was.
Bytes WithByte(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

TEST(VirtualRegisterFaults, EachFault) {
    const std::size_t n = KnownAnswer.size();
    const Bytes syn{SYN};
    struct Case {
        const char* name;
        std::vector<Misbehaviour> faults;
        std::vector<Piece> pieces;
    };
    // A piece's delay counts from the piece before it. With a SYN each 400 ms over 1000 ms, two
    // SYNs go out and the answer follows after the 200 ms left over. Split offsets may come
    // unsorted, and those past the end, such as 99, are ignored. A cut counts frame bytes only,
    // but a split counts the garbage too: offset 3 after "gh" leaves one answer byte in the first
    // part.
    const Case cases[] = {
        {"none", {}, {{0ms, KnownAnswer}}},
        {"NAK", {fault::Nak{}}, {{0ms, Nak()}}},
        {"wrong checksum", {fault::WrongChecksum{}}, {{0ms, WithByte(KnownAnswer, n - 2, '8')}}},
        {"silence", {fault::Silence{}}, {}},
        {"wrong final byte", {fault::WrongFinalByte{0x20}}, {{0ms, WithByte(KnownAnswer, n - 1, 0x20)}}},
        {"garbage", {fault::Garbage{{'x', 0x00, 0x7F}}}, {{0ms, Concat({{'x', 0x00, 0x7F}, KnownAnswer})}}},
        {"cut after 9 bytes", {fault::CutAfter{9}}, {{0ms, Part(KnownAnswer, 0, 9)}}},
        {"cut after nothing", {fault::CutAfter{0}}, {}},
        {"cut past the end", {fault::CutAfter{100}}, {{0ms, KnownAnswer}}},
        {"late", {fault::Delay{1500ms}}, {{1500ms, KnownAnswer}}},
        {"SYN", {fault::Syn{1000ms, 3000ms}}, {{1000ms, syn}, {1000ms, syn}, {1000ms, syn}, {0ms, KnownAnswer}}},
        {"SYN, duration not a multiple", {fault::Syn{400ms, 1000ms}},
         {{400ms, syn}, {400ms, syn}, {200ms, KnownAnswer}}},
        {"SYN without interval is only a wait", {fault::Syn{0ms, 700ms}}, {{700ms, KnownAnswer}}},
        {"split at offsets", {fault::Split{{10, 4, 99}, 300ms}},
         {{0ms, Part(KnownAnswer, 0, 4)}, {300ms, Part(KnownAnswer, 4, 10)}, {300ms, Part(KnownAnswer, 10, n)}}},
        {"split every 8 bytes", {fault::Split{{}, 50ms, 8}},
         {{0ms, Part(KnownAnswer, 0, 8)}, {50ms, Part(KnownAnswer, 8, 16)}, {50ms, Part(KnownAnswer, 16, n)}}},
        // Combinations: each fault keeps its place in the order of the line.
        {"late NAK", {fault::Nak{}, fault::Delay{200ms}}, {{200ms, Nak()}}},
        {"NAK is not damaged", {fault::Nak{}, fault::WrongChecksum{}, fault::WrongFinalByte{}}, {{0ms, Nak()}}},
        {"SYN then silence", {fault::Syn{1000ms, 2000ms}, fault::Silence{}}, {{1000ms, syn}, {1000ms, syn}}},
        {"garbage and cut: the cut is of the frame", {fault::CutAfter{2}, fault::Garbage{{'g'}}},
         {{0ms, Concat({{'g'}, Part(KnownAnswer, 0, 2)})}}},
        {"garbage split with the answer, late, after SYN",
         {fault::Split{{3}, 10ms}, fault::Garbage{{'g', 'h'}}, fault::Delay{5ms}, fault::Syn{100ms, 100ms}},
         {{100ms, syn}, {5ms, Concat({{'g', 'h'}, Part(KnownAnswer, 0, 1)})}, {10ms, Part(KnownAnswer, 1, n)}}},
        {"two delays add up", {fault::Delay{100ms}, fault::Delay{50ms}}, {{150ms, KnownAnswer}}},
        {"the shortest cut wins", {fault::CutAfter{7}, fault::CutAfter{3}}, {{0ms, Part(KnownAnswer, 0, 3)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualRegister reg;
        reg.SetResponder([](const Request&) { return Reply{.data = "12;"}; });
        // All the faults share the cue for the next request, so they act together on one answer.
        // The order in which they are added does not decide the result, as the combined cases
        // show.
        for (const Misbehaviour& f : c.faults) reg.AddFault({Cue::Next(), f});
        const auto out = reg.Feed(ExampleRequest);
        ASSERT_EQ(out.size(), c.pieces.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(out[i].delay, c.pieces[i].delay);
            EXPECT_EQ(Hex(out[i].bytes), Hex(c.pieces[i].bytes));
        }
        // The request is recorded whatever happened to its answer, even when nothing was sent
        // back.
        ASSERT_EQ(reg.Requests().size(), 1u);
        // Faults act on the answer only: the next request is answered plainly.
        const auto after = reg.Feed(BuildRequestFrame(0x22, 0x21, "P;"));
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(Hex(after[0].bytes), Hex(BuildAnswerFrame(0x22, 0x21, "P", "12;")));
    }
}

TEST(VirtualRegisterFaults, WrongChecksumIsOnlyInTheChecksum) {
    VirtualRegister reg;
    reg.AddFault({Cue::Next(), fault::WrongChecksum{}});
    const Bytes sent = reg.Feed(BuildRequestFrame(0x2F, 0x21, "Q;")).at(0).bytes;
    Bytes right = sent;
    // Writing the checksum anew must give exactly the plain answer, which proves that the fault
    // touched no other byte.
    WriteChecksum(right);
    EXPECT_NE(Hex(sent), Hex(right));
    EXPECT_EQ(Hex(right), Hex(QuietAnswer(0x2F, 0x21, "Q")));
}

TEST(VirtualRegisterFaults, Cues) {
    // Which of six requests (commands 0x30 0x31 0x30 0x31 0x30 0x31) get the NAK.
    struct Case { const char* name; std::vector<Cue> cues; std::string naked; };
    // Requests are counted from 1. Two cues for the next request are both spent on the first one
    // instead of queueing for the second, while a cue for a command stays armed and fires each
    // time that command comes.
    const Case cases[] = {
        {"next", {Cue::Next()}, "100000"},
        {"next, twice", {Cue::Next(), Cue::Next()}, "100000"},
        {"the fourth", {Cue::Nth(4)}, "000100"},
        {"every third", {Cue::EveryNth(3)}, "001001"},
        {"every first", {Cue::EveryNth(1)}, "111111"},
        {"every zeroth means none", {Cue::EveryNth(0)}, "000000"},
        {"command 0x31", {Cue::ForCommand(0x31)}, "010101"},
        {"the second and the fifth", {Cue::Nth(2), Cue::Nth(5)}, "010010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualRegister reg;
        for (const Cue& cue : c.cues) reg.AddFault({cue, fault::Nak{}});
        std::string naked;
        for (int i = 0; i < 6; ++i) {
            // Each request gets a new sequence value, so none of them is taken for a repeat of the
            // one before.
            const auto seq = static_cast<std::uint8_t>(0x21 + i);
            const auto cmd = static_cast<std::uint8_t>(0x30 + i % 2);
            const auto out = reg.Feed(BuildRequestFrame(seq, cmd, "x;"));
            ASSERT_EQ(out.size(), 1u);
            naked += out[0].bytes == Nak() ? '1' : '0';
        }
        EXPECT_EQ(naked, c.naked);
    }
}

TEST(VirtualRegisterFaults, MalformedFramesAreNotRequestsForCues) {
    VirtualRegister reg;
    reg.AddFault({Cue::Nth(1), fault::Silence{}});
    Bytes bad = ExampleRequest;
    // The data byte no longer agrees with the checksum. The frame gets its NAK for that, but does
    // not use up the cue for the first request, which then silences the good frame.
    bad[4] = 'Q';
    EXPECT_EQ(reg.Feed(bad).at(0).bytes, Nak());
    EXPECT_TRUE(reg.Feed(ExampleRequest).empty());
}

TEST(VirtualRegisterFaults, ClearFaults) {
    VirtualRegister reg;
    reg.AddFault({Cue::ForCommand(0x21), fault::Nak{}});
    EXPECT_EQ(reg.Feed(ExampleRequest).at(0).bytes, Nak());
    // Without this call the fault would hit the next request too, because a command cue is not
    // spent when it fires.
    reg.ClearFaults();
    EXPECT_EQ(Hex(reg.Feed(BuildRequestFrame(0x22, 0x21, "P;")).at(0).bytes),
              Hex(QuietAnswer(0x22, 0x21, "P")));
}

// ---- repeats ------------------------------------------------------------------

class VirtualRegisterRepeat : public ::testing::Test {
protected:
    void SetUp() override {
        // The answer carries the number of responder calls, so "1;" coming back a second time can
        // only be a replay, while "2;" means the request ran. The responder holds `this`, and so
        // counts in the fixture's own member.
        reg.SetResponder([this](const Request&) {
            ++calls;
            return Reply{.data = std::to_string(calls) + ";"};
        });
    }
    Bytes Send(std::uint8_t seq, std::uint8_t cmd, const std::string& data = "P;") {
        const auto out = reg.Feed(BuildRequestFrame(seq, cmd, data));
        // Gives the last piece, or no bytes for silence. The faults used with this fixture yield
        // one piece at most, so nothing is lost by this.
        return out.empty() ? Bytes{} : out.back().bytes;
    }
    static Bytes Answer(std::uint8_t seq, std::uint8_t cmd, const std::string& data) {
        return BuildAnswerFrame(seq, cmd, "P", data);
    }
    std::vector<bool> RepeatFlags() const {
        std::vector<bool> flags;
        for (const Request& r : reg.Requests()) flags.push_back(r.repeat);
        return flags;
    }

    VirtualRegister reg;
    int calls = 0;
};

TEST_F(VirtualRegisterRepeat, SameSeqAndCommandGetTheSameAnswer) {
    EXPECT_EQ(Hex(Send(0x21, 0x30)), Hex(Answer(0x21, 0x30, "1;")));
    EXPECT_EQ(Hex(Send(0x21, 0x30)), Hex(Answer(0x21, 0x30, "1;")));
    // A repeat is known by SEQ and CMD together, and only against the last request: changing
    // either one, as the sends below do, runs the responder again.
    EXPECT_EQ(Hex(Send(0x21, 0x30, "other;")), Hex(Answer(0x21, 0x30, "1;")));  // data not compared
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Hex(Send(0x22, 0x30)), Hex(Answer(0x22, 0x30, "2;")));  // next sequence value
    EXPECT_EQ(Hex(Send(0x22, 0x31)), Hex(Answer(0x22, 0x31, "3;")));  // same value, other command
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(RepeatFlags(), (std::vector<bool>{false, true, true, false, false}));
}

TEST_F(VirtualRegisterRepeat, LostAnswerIsRecovered) {
    struct Case { const char* name; Misbehaviour lost; };
    const Case cases[] = {
        {"silence", fault::Silence{}},
        {"cut off", fault::CutAfter{5}},
        {"wrong checksum", fault::WrongChecksum{}},
        {"wrong final byte", fault::WrongFinalByte{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The new register drops the old one's remembered answer and faults, but has no responder
        // either, so SetUp has to install it again. The call count belongs to the fixture and is
        // reset separately.
        reg = VirtualRegister{};
        SetUp();
        calls = 0;
        reg.AddFault({Cue::Next(), c.lost});
        Send(0x21, 0x30);
        // What the register remembers is the answer before the fault spoiled it, so the repeat
        // brings it whole and the command does not run twice.
        EXPECT_EQ(Hex(Send(0x21, 0x30)), Hex(Answer(0x21, 0x30, "1;")));
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(VirtualRegisterRepeat, RefusedRequestIsNotRemembered) {
    Send(0x21, 0x30);
    reg.AddFault({Cue::Next(), fault::Nak{}});
    EXPECT_EQ(Send(0x22, 0x30), Nak());
    // The NAK is decided before the responder is asked, so the refused request has had no effect.
    EXPECT_EQ(calls, 1);
    // The device refused it, so sending it again runs it.
    EXPECT_EQ(Hex(Send(0x22, 0x30)), Hex(Answer(0x22, 0x30, "2;")));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(RepeatFlags(), (std::vector<bool>{false, false, false}));
}

TEST_F(VirtualRegisterRepeat, FaultsApplyToARepeat) {
    Send(0x21, 0x30);
    reg.AddFault({Cue::Next(), fault::CutAfter{4}});
    // The cut applies to the replayed copy alone; the remembered answer stays complete, as the
    // next repeat shows.
    EXPECT_EQ(Hex(Send(0x21, 0x30)), Hex(Part(Answer(0x21, 0x30, "1;"), 0, 4)));
    EXPECT_EQ(Hex(Send(0x21, 0x30)), Hex(Answer(0x21, 0x30, "1;")));
    EXPECT_EQ(calls, 1);
}

TEST_F(VirtualRegisterRepeat, MalformedFrameBetweenDoesNotBreakTheRepeat) {
    Send(0x21, 0x30);
    // The bad frame carries another sequence value, 0x22. Had it been remembered as the last
    // request, sending 0x21 again would have run the responder a second time.
    Bytes bad = BuildRequestFrame(0x22, 0x30, "P;");
    bad[4] = 'Q';
    EXPECT_EQ(reg.Feed(bad).at(0).bytes, Nak());
    EXPECT_EQ(Hex(Send(0x21, 0x30)), Hex(Answer(0x21, 0x30, "1;")));
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ecrsim
