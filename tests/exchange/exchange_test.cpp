// Exchanges over a real line against the virtual register: what the host gets in the
// record for good and broken answers, the waits, repeats and the state one exchange
// leaves to the next.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "ecrlink/ecrlink_tools.h"
#include "library/library_state.h"
#include "sim/frames.h"
#include "support/entry_point_cases.h"
#include "support/exchange_fixture.h"

namespace {

using namespace std::chrono_literals;
using ecrsim::Cue;
using ecrsim::Reply;
using ecrsim::Request;
using ecrtest::ExchangeTest;
using ecrtest::MillisecondsOf;
namespace fault = ecrsim::fault;

constexpr std::uint32_t LinkFlags = ECR_LINK_FLAGS;

std::string FieldsOf(const CmdResult& r) {
    std::string s;
    for (int i = 0; i < r.FieldCount; ++i) s += std::string("[") + r.Fields[i] + "]";
    return s;
}

ecrsim::VirtualRegister::Responder Always(Reply reply) {
    return [reply](const Request&) { return reply; };
}

TEST_F(ExchangeTest, DecodesWellFormedAnswers) {
    struct Case {
        const char* name;
        std::int32_t code;
        const char* data;
        Reply reply;
        std::uint32_t status;
        std::string fields;
        const char* prefix;
    };
    const Case cases[] = {
        {"plain fields", 0x21, "7;", {"12;34;", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, {}}, 0,
         "[12][34]", "7"},
        {"device flags", 0x20, "1;a;b;", {"", {0x41, 0x40, 0x40, 0x40, 0x40, 0x40}, {}}, 0x1, "",
         "1"},
        {"every device flag", 0x20, "1;", {"x", {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F}, {}},
         0x18FF7FFF, "[x]", "1"},
        {"fix-up of 0x32 by the code sent", 0x32, "1;1;D;", {"12;34;", ecrsim::QuietStatus, {}},
         0, "[1,2][34]", "1"},
        {"0x132 frames as 0x32 but gets no fix-up", 0x132, "1;", {"12;34;", ecrsim::QuietStatus, {}},
         0, "[12][34]", "1"},
        {"data bytes as they came", 0x61, "9;", {"\xC0\xE1;\x7F;", ecrsim::QuietStatus, {}}, 0,
         "[\xC0\xE1][\x7F]", "9"},
        {"longest answer", 0x23, "1;", {std::string(207, 'z'), ecrsim::QuietStatus, {}}, 0,
         "[" + std::string(207, 'z') + "]", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device->Answer(Always(c.reply));
        const CmdResult r = Copy(SendCmdAll(c.code, c.data));
        EXPECT_EQ(+r.Status, c.status);
        EXPECT_EQ(FieldsOf(r), c.fields);
        EXPECT_STREQ(r.Prefix, c.prefix);
        EXPECT_EQ(+r.Command, c.code);
        EXPECT_STREQ(r.Request, c.data);
        EXPECT_EQ(std::string(r.Answer), c.reply.data.substr(0, 128));
        EXPECT_EQ(+r.Description, CmdDescription(c.code));
        for (int i = 0; i < 6; ++i) EXPECT_EQ(+r.StatusBytes[i], c.reply.status[i] & 0x7F);
        const Request sent = device->Requests().back();
        EXPECT_EQ(sent.cmd, c.code & 0xFF);
        EXPECT_EQ(sent.data, c.data);
    }
}

TEST_F(ExchangeTest, EveryEntryPointPutsItsCodeAndDataOnTheWire) {
    for (const ecrtest::EntryPointCase& c : ecrtest::EntryPointCases()) {
        SCOPED_TRACE(c.Name);
        std::int32_t err = 12345;
        CmdResult* r = c.Call(&err);
        EXPECT_EQ(r, &ecr::Link.CmdResult);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(+r->Status & LinkFlags, 0u);
        ASSERT_FALSE(device->Requests().empty());
        const Request sent = device->Requests().back();
        EXPECT_EQ(sent.cmd, c.Code & 0xFF);
        EXPECT_EQ(sent.data, c.Data);
    }
}

TEST_F(ExchangeTest, SequenceValuesOfNewCommandsAndRepeats) {
    SendCmdAll(0x21, "1;");
    EXPECT_EQ(ecr::Link.PrevSeq, 0);
    EXPECT_EQ(ecr::Link.Seq, 1);
    EXPECT_EQ(SendLast(0), 0);
    EXPECT_EQ(SendLast(0), 0);
    EXPECT_EQ(SendLast(1), 0);
    CmdResult* r = SendLastEx(0);
    EXPECT_EQ(r, &ecr::Link.CmdResult);
    EXPECT_EQ(ecr::Commands.LastResult, r);
    EXPECT_STREQ(r->Request, "1;");
    EXPECT_EQ(+r->Request, ecr::Link.LastData);

    const std::vector<Request> sent = device->Requests();
    ASSERT_EQ(sent.size(), 5u);
    const std::uint8_t expected[] = {0x21, 0x21, 0x21, 0x22, 0x22};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].seq, expected[i]);
        EXPECT_EQ(sent[i].cmd, 0x21);
        EXPECT_EQ(sent[i].data, "1;");
    }
}

TEST_F(ExchangeTest, SeqWrapsAt256) {
    ecr::Link.Seq = 254;
    for (int i = 0; i < 3; ++i) SendCmdAll(0x21, "1;");
    const std::vector<Request> sent = device->Requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].seq, 255 % 95 + 0x20);
    EXPECT_EQ(sent[1].seq, 0x20);  // Seq 0
    EXPECT_EQ(sent[2].seq, 0x21);
    EXPECT_EQ(ecr::Link.Seq, 1);
}

TEST_F(ExchangeTest, RepeatBeforeAnyCommandSendsCodeZeroWithEmptyData) {
    EXPECT_EQ(SendLast(0), 0);
    ASSERT_EQ(device->Requests().size(), 1u);
    EXPECT_EQ(device->Requests()[0].cmd, 0x00);
    EXPECT_EQ(device->Requests()[0].data, "");
    EXPECT_EQ(ecr::Link.Seq, 1);
}

TEST_F(ExchangeTest, NakThenSilenceEndsAbout100msAfterTheNak) {
    device->AddFault({Cue::Next(), fault::Nak{}});
    CmdResult r{};
    const double ms = MillisecondsOf([&] { r = Copy(SendCmdAll(0x21, "1;")); });
    EXPECT_EQ(+r.Status, ECR_NAK_RECEIVED);
    EXPECT_EQ(+r.FieldCount, 0);
    EXPECT_GE(ms, 50);
    EXPECT_LT(ms, 1500);
}

TEST_F(ExchangeTest, WrongChecksumIsReportedAndTheDataStillDecoded) {
    device->Answer(Always({"5;6;", {0x41, 0x80, 0x80, 0x80, 0x80, 0x80}, {}}));
    device->AddFault({Cue::Next(), fault::WrongChecksum{}});
    const CmdResult r = Copy(SendCmdAll(0x21, "1;"));
    EXPECT_EQ(+r.Status, ECR_CHECKSUM_ERROR);
    EXPECT_EQ(FieldsOf(r), "[5][6]");
    EXPECT_EQ(+r.StatusBytes[0], 0x41);
}

TEST_F(ExchangeTest, WrongFinalByteEndsAtOnceWithNoAnswer) {
    device->AddFault({Cue::Next(), fault::WrongFinalByte{0x04}});
    CmdResult r{};
    const double ms = MillisecondsOf([&] { r = Copy(SendCmdAll(0x21, "1;")); });
    EXPECT_EQ(+r.Status, ECR_NO_ANSWER);
    EXPECT_LT(ms, 1500);
}

TEST_F(ExchangeTest, SilenceEndsAfterAboutFiveSeconds) {
    device->AddFault({Cue::Next(), fault::Silence{}});
    CmdResult r{};
    const double ms = MillisecondsOf([&] { r = Copy(SendCmdAll(0x21, "1;")); });
    EXPECT_EQ(+r.Status, ECR_NO_ANSWER);
    EXPECT_GE(ms, 4500);
    EXPECT_LT(ms, 9000);
}

TEST_F(ExchangeTest, SynKeepAliveLongerThanTheSilenceLimitKeepsOneExchangeWaiting) {
    device->Answer(Always({"ok;", ecrsim::QuietStatus, {}}));
    device->AddFault({Cue::Next(), fault::Syn{1000ms, 7000ms}});
    CmdResult r{};
    const double ms = MillisecondsOf([&] { r = Copy(SendCmdAll(0x21, "1;")); });
    EXPECT_EQ(+r.Status, 0u);
    EXPECT_EQ(FieldsOf(r), "[ok]");
    EXPECT_GE(ms, 6500);
    EXPECT_LT(ms, 12000);
}

TEST_F(ExchangeTest, AnswerInTimedPiecesIsOneAnswer) {
    device->Answer(Always({"abc;def;", ecrsim::QuietStatus, {}}));
    device->AddFault({Cue::Next(), fault::Split{{}, 150ms, 3}});
    const CmdResult r = Copy(SendCmdAll(0x21, "1;"));
    EXPECT_EQ(+r.Status, 0u);
    EXPECT_EQ(FieldsOf(r), "[abc][def]");
}

TEST_F(ExchangeTest, GarbageBeforeTheFrameIsIgnored) {
    device->Answer(Always({"v;", ecrsim::QuietStatus, {}}));
    device->AddFault({Cue::Next(), fault::Garbage{{0x16, 0x41, 0x04, 0x05, 0x00, 0x3B}}});
    const CmdResult r = Copy(SendCmdAll(0x21, "1;"));
    EXPECT_EQ(+r.Status, 0u);
    EXPECT_EQ(FieldsOf(r), "[v]");
}

TEST_F(ExchangeTest, LateBytesFromBeforeTheExchangeAreThrownAway) {
    device->Answer([](const Request& q) { return Reply{"fresh" + q.data, ecrsim::QuietStatus, {}}; });
    SendCmdAll(0x21, "1;");
    // A whole stale answer lands on the line between two exchanges.
    const ecrsim::Bytes stale =
        ecrsim::BuildAnswerFrame(0x21, 0x21, "OLD", "stale;", ecrsim::QuietStatus);
    const ecr::PortHandle observer = ecrtest::OpenObserver(line->PortName());
    ASSERT_TRUE(line->Write(stale.data(), stale.size()));
    for (int i = 0; i < 400 && ecrtest::PendingInput(observer) < int(stale.size()); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ecrtest::CloseObserver(observer);

    const CmdResult r = Copy(SendCmdAll(0x22, "2;"));
    EXPECT_EQ(+r.Status, 0u);
    EXPECT_STREQ(r.Prefix, "2");
    EXPECT_EQ(FieldsOf(r), "[fresh2]");
}

TEST_F(ExchangeTest, AfterCloseTheExchangeRunsAndEndsAtOnceWithNoAnswer) {
    ASSERT_NE(CloseFPport(), 0);
    CmdResult r{};
    const double ms = MillisecondsOf([&] { r = Copy(SendCmdAll(0x21, "1;")); });
    EXPECT_EQ(+r.Status, ECR_NO_ANSWER);
    EXPECT_EQ(ecr::Link.Seq, 1);
    EXPECT_LT(ms, 1500);
}

TEST_F(ExchangeTest, DataTooLongForAFrameIsNotWritten) {
    const std::string tooLong(220, 'd');
    const std::string longest(219, 'd');
    CmdResult r{};
    const double ms = MillisecondsOf([&] { r = Copy(SendCmdAll(0x21, tooLong.c_str())); });
    EXPECT_EQ(+r.Status, ECR_NO_ANSWER);
    EXPECT_LT(ms, 1500);
    EXPECT_EQ(std::string(ecr::Link.LastData), tooLong);
    EXPECT_EQ(SendLast(0), 0);  // the repeat is refused the same way
    EXPECT_EQ(+ecr::Link.CmdResult.Status, ECR_NO_ANSWER);
    EXPECT_TRUE(device->Requests().empty());

    const std::string huge(1000, 'h');  // LastData keeps what fits
    SendCmdAll(0x21, huge.c_str());
    EXPECT_EQ(std::strlen(ecr::Link.LastData), ecr::TextBufferSize - 1);

    r = Copy(SendCmdAll(0x21, longest.c_str()));
    EXPECT_EQ(+r.Status, 0u);
    ASSERT_EQ(device->Requests().size(), 1u);
    EXPECT_EQ(device->Requests()[0].data, longest);
}

// A text holding a whole request frame for another command (here 0xA1, a Z report)
// would make the register run that command: nothing of it reaches the line.
TEST(SmuggledFrame, APrintTextHoldingARequestFrameWritesNothing) {
    ecr::ResetLibraryState();
    auto line = ecrtest::TestLine::Open();
    ecrtest::SimDevice device(*line);  // started once the device end has been read raw
    ASSERT_NE(InitFPport(line->PortName().c_str(), 115200), -1);
    const ecrsim::Bytes frame = ecrsim::BuildRequestFrame(0x28, 0xA1, "1;0;");
    const std::string text(frame.begin(), frame.end());

    std::int32_t err = 12345;
    CmdResult r{};
    const double ms = MillisecondsOf([&] { r = *PrintText("1", text.c_str(), &err); });
    EXPECT_EQ(err, ECR_ERR_CONTROL_BYTE);
    EXPECT_EQ(+r.Status, ECR_NO_ANSWER);
    EXPECT_EQ(+r.Command, 0x61);
    EXPECT_LT(ms, 1500);
    EXPECT_EQ(SendLast(0), 0);
    EXPECT_EQ(+SendLastEx(1)->Status, ECR_NO_ANSWER);
    std::uint8_t bytes[300];
    EXPECT_EQ(line->Read(bytes, sizeof bytes, 300), 0) << "the device end received bytes";

    device.Start();  // the line carries what may go out
    EXPECT_EQ(+PrintText("1", "plain", &err)->Status, 0u);
    EXPECT_EQ(err, ECR_OK);
    device.Stop();
    CloseFPport();
    const std::vector<Request> requests = device.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].cmd, 0x61);
    EXPECT_EQ(requests[0].data, "1;plain;");
}

// Only the six framing bytes are held back: the other low bytes reach the register.
TEST_F(ExchangeTest, LowBytesThatDoNotFrameReachTheRegister) {
    const std::string text = "\x02\t\x1B\x06\x14\x17\x1F\x7F";
    std::int32_t err = 12345;
    EXPECT_EQ(+PrintText("1", text.c_str(), &err)->Status, 0u);
    EXPECT_EQ(err, ECR_OK);
    EXPECT_EQ(+SendCmdAll(0x40, (text + ";").c_str())->Status, 0u);
    const std::vector<Request> requests = device->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].data, "1;" + text + ";");
    EXPECT_EQ(requests[1].data, text + ";");
}

TEST_F(ExchangeTest, NullDataIsSentAsEmptyData) {
    SendCmdAll(0x21, nullptr);
    ASSERT_EQ(device->Requests().size(), 1u);
    EXPECT_EQ(device->Requests()[0].data, "");
    EXPECT_STREQ(ecr::Link.CmdResult.Request, "");
}

TEST_F(ExchangeTest, StateOneExchangeLeavesToTheNext) {
    device->Answer(Always({"a;b;", ecrsim::QuietStatus, {}}));
    SendCmdAll(0x21, "P1;");
    char* const first = ecr::Link.CmdResult.Fields[0];
    char* const second = ecr::Link.CmdResult.Fields[1];

    // An answer with empty data: no fields, the entries stay where they were.
    device->Answer(Always({"", ecrsim::QuietStatus, {}}));
    CmdResult r = Copy(SendCmdAll(0x21, "P2;"));
    EXPECT_EQ(+r.FieldCount, 0);
    EXPECT_EQ(+r.Fields[0], first);
    EXPECT_STREQ(r.Fields[0], "");
    EXPECT_EQ(+r.Fields[1], second);
    EXPECT_STREQ(r.Prefix, "P2");

    // A NAK: the prefix is the last one that arrived.
    device->AddFault({Cue::Next(), fault::Nak{}});
    r = Copy(SendCmdAll(0x21, "P3;"));
    EXPECT_EQ(+r.Status, ECR_NAK_RECEIVED);
    EXPECT_STREQ(r.Prefix, "P2");
    for (std::uint8_t b : r.StatusBytes) EXPECT_EQ(b, 0);
}

TEST_F(ExchangeTest, AnswerCutInItsDataThenTheNextAnswerStartsAfresh) {
    device->Answer(Always({"abcdef;", ecrsim::QuietStatus, {}}));
    device->AddFault({Cue::Next(), fault::CutAfter{9}});  // SOH LEN SEQ CMD '1' ';' a b c
    CmdResult r = Copy(SendCmdAll(0x21, "1;"));
    EXPECT_EQ(+r.Status, ECR_NO_ANSWER);
    EXPECT_EQ(ecr::Link.RxState, ecr::InData);  // not reset by the exchange
    EXPECT_STREQ(r.Answer, "abc");

    r = Copy(SendCmdAll(0x21, "2;"));
    EXPECT_EQ(+r.Status, 0u);
    EXPECT_EQ(FieldsOf(r), "[abcdef]");
    EXPECT_STREQ(r.Prefix, "2");
}

TEST(ExchangeBeforeInit, IsRefusedAndChangesNothing) {
    ecr::ResetLibraryState();
    const CmdResult* r = SendCmdAll(0x21, "1;");
    EXPECT_EQ(r, &ecr::Link.CmdResult);
    const CmdResult zero{};
    EXPECT_EQ(std::memcmp(r, &zero, sizeof zero), 0);
    EXPECT_EQ(ecr::Link.Seq, 0);
    EXPECT_EQ(ecr::Link.LastCmd, 0);
    EXPECT_EQ(SendLast(0), -1);
    EXPECT_EQ(SendLast(1), -1);
    EXPECT_EQ(SendLastEx(0), nullptr);
    EXPECT_EQ(ecr::Commands.LastResult, nullptr);
    EXPECT_EQ(ecr::Link.Seq, 0);
}

// The exchange on a port that did not open, and the OS's reason its read gave.
std::uint32_t ExchangeOnTheMissingPort() {
    EXPECT_EQ(InitFPport(ecrtest::MissingPortName().c_str(), 9600), -1);
    CmdResult r{};
    const double ms = MillisecondsOf([&] { r = *SendCmdAll(0x21, "1;"); });
    EXPECT_EQ(+r.Status, ECR_NO_ANSWER);
    EXPECT_LT(ms, 1500);
    EXPECT_EQ(ecr::Link.Idle, 1);
    return EcrLastPortError();
}

TEST(ExchangeOnAPortThatFailedToOpen, EndsAtOnceWithNoAnswer) {
    ecr::ResetLibraryState();
    EXPECT_NE(ExchangeOnTheMissingPort(), 0u);
}

// The port's operations are chosen when it opens: after a line of this run's kind (a
// serial line, a socket, an RFC 2217 server), a port that fails to open is a serial
// line's again, and the old line hears nothing of the exchange.
TEST_F(ExchangeTest, APortThatFailsToOpenAfterAnotherKindIsASerialLinesAgain) {
    ASSERT_EQ(+SendCmdAll(0x21, "1;")->Status, 0);
    device->Stop();
    const std::uint32_t reasonAfterTheLine = ExchangeOnTheMissingPort();
    std::uint8_t heard[64];
    EXPECT_LE(line->Read(heard, sizeof heard, 200), 0) << "the old line got bytes";

    ecr::ResetLibraryState();
    EXPECT_EQ(reasonAfterTheLine, ExchangeOnTheMissingPort()) << "as on a port that never opened";
}

}  // namespace
