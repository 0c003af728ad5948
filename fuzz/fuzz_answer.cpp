// Arbitrary bytes from the line through the answer receiver and the decoding, over
// several exchanges in a row, so that whatever one exchange leaves in the receiver
// (a state mid-frame, a stale prefix, a sum) meets the next one.
//
// Input: exchanges one after another, each a header byte, a length byte and that many
// line bytes (or what is left). The header's low 3 bits pick the command sent (among
// those whose answers get a fix-up and a few plain ones), bit 3 ends the exchange with
// a failed read.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "link/answer_decoder.h"
#include "link/exchange.h"
#include "link/frame_protocol.h"
#include "library/library_state.h"

namespace {

using ecr::Link;
using ecrfuzz::Require;
using ecrfuzz::TextInside;

constexpr std::int32_t CommandsSent[8] = {0x21, 0x32, 0x35, 0x3E, 0x5A, 0x132, 0x00, -1};
constexpr std::uint8_t FailedReadAtEnd = 0x08;
constexpr std::uint32_t LinkFlags = ECR_LINK_FLAGS;
constexpr std::uint32_t DeviceFlags = ECR_DEVICE_FLAGS;

// The bytes arrive back to back; reading stops once a frame is done.
void Receive(const std::string& bytes, bool failedReadAtEnd) {
    for (char c : bytes) {
        if (Link.FrameDone != 0) break;
        ecr::FeedAnswerByte(static_cast<std::uint8_t>(c));
    }
    if (failedReadAtEnd && Link.FrameDone == 0) Link.RxState = ecr::AwaitSoh;  // as a failed read leaves it
}

int PopCount(std::uint32_t value) {
    int n = 0;
    for (; value != 0; value &= value - 1) ++n;
    return n;
}

void CheckRecord(std::int32_t code, std::uint8_t idleBefore, const char (&dataBefore)[ecr::RxDataSize],
                 char* const (&fieldsBefore)[ecr::FieldSlots]) {
    const CmdResult& r = Link.CmdResult;
    Require(r.Command == code && r.Reserved == 0, "Command and Reserved");
    Require(r.FieldCount >= 0 && r.FieldCount <= static_cast<std::int32_t>(ecr::FieldSlots), "FieldCount 0..20");

    for (std::size_t i = 0; i < ecr::FieldSlots; ++i) {
        if (r.Fields[i] != nullptr) Require(TextInside(r.Fields[i], Link.RxData, ecr::RxDataSize), "field inside RxData");
    }
    if (r.FieldCount == 0) {
        Require(std::memcmp(r.Fields, fieldsBefore, sizeof r.Fields) == 0, "Fields unchanged after empty data");
    } else {
        Require(r.Fields[0] == Link.RxData, "first field at the start of the data");
        for (std::int32_t i = 1; i < r.FieldCount; ++i) {
            Require(r.Fields[i] != nullptr && r.Fields[i] > r.Fields[i - 1], "fields in order");
        }
        for (std::size_t i = static_cast<std::size_t>(r.FieldCount); i < ecr::FieldSlots; ++i) {
            Require(r.Fields[i] == nullptr, "unused fields null");
        }
    }

    Require(r.Answer == Link.AnswerCopy, "Answer is AnswerCopy");
    Require(TextInside(r.Answer, Link.AnswerCopy, ecr::AnswerCopySize), "Answer at most 128 characters");
    const std::size_t answerLength = std::strlen(r.Answer);
    Require(std::memcmp(r.Answer, dataBefore, answerLength) == 0, "Answer is the data as received");
    Require((r.FieldCount == 0) == (answerLength == 0), "fields exactly when there is data");

    Require(std::memchr(r.Prefix, '\0', sizeof r.Prefix) != nullptr, "Prefix terminated");
    Require(r.Request == Link.LastData && TextInside(r.Request, Link.LastData, ecr::TextBufferSize), "Request");
    Require(r.Description != nullptr && r.Description == CmdDescription(code), "Description");

    const std::uint32_t link = r.Status & LinkFlags;
    Require(PopCount(link) <= 1, "at most one link flag");
    Require(link == 0 || r.Status == link, "no device flag beside a link flag");
    Require((r.Status & ~(LinkFlags | DeviceFlags)) == 0, "only defined flags");
    Require((idleBefore == 0) == (r.Status == ECR_NO_ANSWER), "NoAnswer exactly when no answer ended");
    for (std::size_t i = 0; i < sizeof r.StatusBytes; ++i) {
        Require(r.StatusBytes[i] == (Link.RxStatus[i] & 0x7F), "StatusBytes are the status bytes without bit 7");
    }
}

void RunExchange(ecrfuzz::Input& in) {
    const std::uint8_t header = in.Byte();
    const std::int32_t code = CommandsSent[header & 7];
    const std::string bytes = in.Bytes(in.Byte());

    ecr::BeginExchange(code, "1;");
    Receive(bytes, (header & FailedReadAtEnd) != 0);

    const std::uint8_t idleBefore = Link.Idle;
    char dataBefore[ecr::RxDataSize];
    std::memcpy(dataBefore, Link.RxData, sizeof dataBefore);
    char* fieldsBefore[ecr::FieldSlots];
    std::memcpy(fieldsBefore, Link.CmdResult.Fields, sizeof fieldsBefore);

    ecr::DecodeAnswer();
    CheckRecord(code, idleBefore, dataBefore, fieldsBefore);

    Link.Idle = 1;
    Link.FrameDone = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ecr::ResetLibraryState();
    Link.Port = ecr::InvalidPort;
    Link.Idle = 1;  // as after InitFPport
    ecrfuzz::Input in(data, size);
    do {
        RunExchange(in);
    } while (in.Left() > 0);
    return 0;
}
