#include "link/exchange.h"

#include <cstring>

#include "link/answer_decoder.h"
#include "link/frame_protocol.h"
#include "link/link_state.h"
#include "link/serial_port.h"
#include "link/wire.h"

namespace ecr {
namespace {

// The parts of the link state this file writes, and those it only reads.
constinit ExchangeRecord& Record = Link;
constinit LinkGate& Gate = Link;
constinit const PortState& Serial = Link;
constinit const ReceiverState& Rx = Link;

// Keeps at most TextBufferSize - 1 characters; copying LastData onto itself keeps it.
void RecordLastCommand(std::int32_t code, const char* data) {
    if (data != Record.LastData) {
        const std::size_t n = strnlen(data, TextBufferSize - 1);
        std::memmove(Record.LastData, data, n);
        Record.LastData[n] = '\0';
    }
    Record.LastCmd = code;
}

void AdvanceSeq(std::int32_t code) {
    Record.PrevSeq = Record.Seq;
    Record.CmdResult.Command = code;
    ++Record.Seq;  // wraps from 255 to 0
}

// Frames the copy in LastData: the caller's text may lie in RxData, which is emptied
// before the request goes out.
void SendRequest(std::int32_t code) {
    std::uint8_t frame[FrameBufferSize];
    const std::uint8_t length = BuildRequestFrame(code, Record.LastData, Record.Seq, frame);
    DrainOutput(Serial.Port);
    DiscardPending(Serial.Port, PendingData::Queued);  // a late answer or stray bytes go
    WriteAll(Serial.Port, frame, length);
}

// Reads while bytes keep coming; every byte restarts the count of empty reads.
void AwaitAnswer() {
    Record.EmptyReads = 0;
    while (Record.EmptyReads < SilenceLimit) {
        while (Rx.FrameDone == 0 && ReceiveByte() != 0) Record.EmptyReads = 0;
        if (Gate.Idle == 1) return;
        ++Record.EmptyReads;
    }
}

void ForgetPreviousAnswer() {
    Record.CmdResult.Status = 0;
    Record.CmdResult.FieldCount = 0;
    ForgetReceivedAnswer();
    Gate.Idle = 0;
}

}  // namespace

RequestData CheckRequestData(const char* data) {
    const std::size_t length = strnlen(data, MaxRequestData + 1);
    if (length > MaxRequestData) return RequestData::TooLong;
    for (std::size_t i = 0; i < length; ++i) {
        if (wire::IsControlByte(static_cast<std::uint8_t>(data[i]))) return RequestData::HoldsControlByte;
    }
    return RequestData::Frameable;
}

void BeginExchange(std::int32_t code, const char* data) {
    RecordLastCommand(code, data);
    AdvanceSeq(code);
    ForgetPreviousAnswer();
}

void EndExchange() {
    DecodeAnswer();
    Gate.Idle = 1;
    AwaitNextFrame();
}

std::int32_t Exchange(std::int32_t code, const char* data) {
    if (Gate.Idle == 0) return -1;
    if (data == nullptr) data = "";
    // Data that cannot be framed is not written: the wait then ends at once, as on a
    // port that takes nothing.
    const bool frameable = CheckRequestData(data) == RequestData::Frameable;
    BeginExchange(code, data);
    if (frameable) {
        SendRequest(code);
        AwaitAnswer();
    }
    EndExchange();
    return 0;
}

::CmdResult* ResultRecord() { return &Record.CmdResult; }

bool PrepareRepeat(std::int32_t newSeq) {
    if (Gate.Idle == 0) return false;
    if (newSeq == 0) Record.Seq = Record.PrevSeq;
    return true;
}

std::int32_t RepeatLastCommand() { return Exchange(Record.LastCmd, Record.LastData); }

}  // namespace ecr

using namespace ecr;

extern "C" ECR_API CmdResult* ECR_CALL SendCmdAll(std::int32_t code, const char* data) {
    Exchange(code, data);
    return &Record.CmdResult;
}

extern "C" ECR_API std::int32_t ECR_CALL SendLast(std::int32_t NewSeq) {
    if (!PrepareRepeat(NewSeq)) return -1;
    return RepeatLastCommand();
}
