#include "link/exchange.h"

#include <cstring>

#include "link/answer_decoder.h"
#include "link/frame_protocol.h"
#include "link/link_state.h"
#include "link/serial_port.h"

namespace ecr {
namespace {

// Keeps at most TextBufferSize - 1 characters; copying LastData onto itself keeps it.
void RecordLastCommand(std::int32_t code, const char* data) {
    if (data != Link.LastData) {
        const std::size_t n = strnlen(data, TextBufferSize - 1);
        std::memmove(Link.LastData, data, n);
        Link.LastData[n] = '\0';
    }
    Link.LastCmd = code;
}

void AdvanceSeq(std::int32_t code) {
    Link.PrevSeq = Link.Seq;
    Link.CmdResult.Command = code;
    ++Link.Seq;  // wraps from 255 to 0
}

// Data that cannot be framed is not written: the wait then ends at once, as on a
// port that takes nothing.
bool Frameable(const char* data) { return strnlen(data, MaxRequestData + 1) <= MaxRequestData; }

// Frames the copy in LastData: the caller's text may lie in RxData, which is emptied
// before the request goes out.
void SendRequest(std::int32_t code) {
    std::uint8_t frame[FrameBufferSize];
    const std::uint8_t length = BuildRequestFrame(code, Link.LastData, Link.Seq, frame);
    DrainOutput(Link.Port);
    DiscardPending(Link.Port, PurgeBeforeWrite);  // a late answer or stray bytes go
    WriteAll(Link.Port, frame, length);
}

// Reads while bytes keep coming; every byte restarts the count of empty reads.
void AwaitAnswer() {
    Link.EmptyReads = 0;
    while (Link.EmptyReads < SilenceLimit) {
        while (Link.FrameDone == 0 && ReceiveByte() != 0) {
        }
        if (Link.Idle == 1) return;
        ++Link.EmptyReads;
    }
}

void ForgetPreviousAnswer() {
    Link.CmdResult.Status = 0;
    Link.CmdResult.FieldCount = 0;
    std::memset(Link.RxStatus, 0, sizeof Link.RxStatus);
    Link.Idle = 0;
    Link.LinkErrors = 0;
    Link.RxData[0] = '\0';
}

}  // namespace

void BeginExchange(std::int32_t code, const char* data) {
    RecordLastCommand(code, data);
    AdvanceSeq(code);
    ForgetPreviousAnswer();
}

void EndExchange() {
    DecodeAnswer();
    Link.Idle = 1;
    Link.FrameDone = 0;
}

std::int32_t Exchange(std::int32_t code, const char* data) {
    if (Link.Idle == 0) return -1;
    if (data == nullptr) data = "";
    const bool frameable = Frameable(data);
    BeginExchange(code, data);
    if (frameable) {
        SendRequest(code);
        AwaitAnswer();
    }
    EndExchange();
    return 0;
}

}  // namespace ecr

using namespace ecr;

extern "C" ECR_API CmdResult* ECR_CALL SendCmdAll(std::int32_t code, const char* data) {
    Exchange(code, data);
    return &Link.CmdResult;
}

namespace {

bool PrepareRepeat(std::int32_t newSeq) {
    if (Link.Idle == 0) return false;
    if (newSeq == 0) Link.Seq = Link.PrevSeq;
    return true;
}

}  // namespace

extern "C" ECR_API std::int32_t ECR_CALL SendLast(std::int32_t NewSeq) {
    if (!PrepareRepeat(NewSeq)) return -1;
    return Exchange(Link.LastCmd, Link.LastData);
}

extern "C" ECR_API CmdResult* ECR_CALL SendLastEx(std::int32_t NewSeq) {
    if (!PrepareRepeat(NewSeq)) return nullptr;
    Link.LastResult = SendCmdAll(Link.LastCmd, Link.LastData);
    return Link.LastResult;
}
