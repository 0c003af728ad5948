#include "link/frame_protocol.h"

#include <cstring>

#include "link/serial_port.h"

namespace ecr {
namespace {

// The parts of the link state this file writes, and those it only reads.
constinit ReceiverState& Rx = Link;
constinit AnswerState& Answer = Link;
constinit LinkGate& Gate = Link;
constinit const PortState& Serial = Link;

constexpr std::uint8_t RequestLenBase = 0x20 + 4;  // LEN counts LEN, SEQ, CMD and ENQ too
constexpr std::uint8_t SeqBase = 0x20;
constexpr std::uint8_t SeqRange = 95;
constexpr std::uint8_t AnswerLenBase = 0x30;
constexpr std::uint8_t ChecksumDigitBase = 0x30;
constexpr std::uint8_t StatusByteCount = 6;
constexpr std::uint8_t ChecksumDigits = 4;

void AddToSum(std::uint8_t byte) { Rx.RxSum += byte; }

void GoTo(RxStateId state) { Rx.RxState = state; }

// ---- one handler per receiver state ----

void OnAwaitSoh(std::uint8_t byte) {
    Rx.RxSum = 0;
    if (byte == SOH) GoTo(AwaitLen);
}

void OnAwaitLen(std::uint8_t byte) {
    if (byte < AnswerLenBase) return GoTo(AwaitSoh);
    Rx.RxLength = static_cast<std::uint8_t>(byte - AnswerLenBase);
    AddToSum(byte);
    GoTo(AwaitSeq);
}

void OnAwaitSeq(std::uint8_t byte) {
    if (byte < SeqBase) return GoTo(AwaitSoh);
    AddToSum(byte);
    GoTo(AwaitCmd);
}

void OnAwaitCmd(std::uint8_t byte) {
    AddToSum(byte);
    Rx.RxCount = 0;
    Rx.RxPrefixLen = 0;
    Rx.RxPrefix[0] = '\0';
    Answer.RxData[0] = '\0';
    GoTo(InPrefix);
}

void OnInPrefix(std::uint8_t byte) {
    AddToSum(byte);
    if (byte == PrefixEnd) {
        Rx.RxPrefix[Rx.RxPrefixLen] = '\0';
        Rx.RxPrefixLen = 0;
        return GoTo(Rx.RxLength > 0 ? InData : AwaitEot);
    }
    // A prefix longer than the field keeps its first characters; the frame goes on.
    if (Rx.RxPrefixLen < RxPrefixSize - 1) {
        Rx.RxPrefix[Rx.RxPrefixLen++] = static_cast<char>(byte);
    }
}

void OnInData(std::uint8_t byte) {
    if (Rx.RxCount >= Rx.RxLength) return GoTo(AwaitEot);
    Answer.RxData[Rx.RxCount++] = static_cast<char>(byte);
    // Terminated after every byte, so data cut off by an ETX, a NAK or a failed read
    // ends after the bytes that arrived instead of running into an older answer.
    Answer.RxData[Rx.RxCount] = '\0';
    AddToSum(byte);
    if (Rx.RxCount == Rx.RxLength) GoTo(AwaitEot);
}

void OnAwaitEot(std::uint8_t byte) {
    if (byte != EOT) return GoTo(AwaitSoh);
    Rx.RxCount = 0;
    AddToSum(byte);
    GoTo(InStatus);
}

void OnInStatus(std::uint8_t byte) {
    if (Rx.RxCount >= StatusByteCount) return GoTo(AwaitEnq);
    Rx.RxStatus[Rx.RxCount++] = byte;
    AddToSum(byte);
    if (Rx.RxCount == StatusByteCount) GoTo(AwaitEnq);
}

void OnAwaitEnq(std::uint8_t byte) {
    if (byte != ENQ) return GoTo(AwaitSoh);
    Rx.RxCount = 0;
    Rx.RxChecksum = 0;
    AddToSum(byte);
    GoTo(InChecksum);
}

void OnInChecksum(std::uint8_t byte) {
    // Plain arithmetic: a character outside '0'..'?' still counts as its value - 0x30.
    Rx.RxChecksum = Rx.RxChecksum * 16u + byte - ChecksumDigitBase;
    if (++Rx.RxCount == ChecksumDigits) GoTo(AwaitEtx);
}

void OnAwaitEtx(std::uint8_t byte) {
    Rx.FrameDone = 1;
    if (byte == ETX) Gate.Idle = 1;
    GoTo(AwaitSoh);
}

using StateHandler = void (*)(std::uint8_t);

constexpr StateHandler StateHandlers[RxStateCount] = {
    OnAwaitSoh, OnAwaitLen,  OnAwaitSeq,  OnAwaitCmd,   OnInPrefix, OnInData,
    OnAwaitEot, OnInStatus,  OnAwaitEnq,  OnInChecksum, OnAwaitEtx,
};

}  // namespace

std::uint8_t BuildRequestFrame(std::int32_t command, const char* data, std::uint8_t seq,
                               std::uint8_t (&frame)[FrameBufferSize]) {
    const std::size_t n = std::strlen(data);
    frame[0] = SOH;
    frame[1] = static_cast<std::uint8_t>(n + RequestLenBase);
    frame[2] = static_cast<std::uint8_t>(seq % SeqRange + SeqBase);
    frame[3] = static_cast<std::uint8_t>(command & 0xFF);
    std::memcpy(frame + 4, data, n);
    frame[4 + n] = ENQ;
    std::uint32_t sum = 0;
    for (std::size_t i = 1; i <= 4 + n; ++i) sum += frame[i];
    for (std::size_t i = 8 + n; i >= 5 + n; --i) {
        frame[i] = static_cast<std::uint8_t>(ChecksumDigitBase + sum % 16);
        sum /= 16;
    }
    frame[9 + n] = ETX;
    return static_cast<std::uint8_t>(n + 10);
}

void FeedAnswerByte(std::uint8_t byte) {
    switch (byte) {
    case SOH:
        GoTo(AwaitSoh);
        break;
    case ETX:
        Rx.RxFrameWhole = Rx.RxState == AwaitEtx ? 1 : 0;
        if (Rx.RxState != AwaitEtx) Answer.LinkErrors = 0;  // an earlier NAK no longer counts
        GoTo(AwaitEtx);
        break;
    case NAK:
        GoTo(AwaitSoh);
        Answer.LinkErrors = NakBit;
        Gate.Idle = 1;
        return;
    default:
        break;
    }
    StateHandlers[Rx.RxState](byte);
}

void ForgetReceivedAnswer() {
    std::memset(Rx.RxStatus, 0, sizeof Rx.RxStatus);
    Answer.LinkErrors = 0;
    Answer.RxData[0] = '\0';
}

void AwaitNextFrame() { Rx.FrameDone = 0; }

std::int32_t ReceiveByte() {
    std::uint8_t byte = 0;
    std::uint32_t error = 0;
    if (ReadOneByte(Serial.Port, &byte, &error) != 1) {
        if (error != 0) {
            ClearPortError(Serial.Port);
            GoTo(AwaitSoh);  // whatever frame was coming is lost
        }
        return 0;
    }
    FeedAnswerByte(byte);
    return 1;
}

}  // namespace ecr
