// The decoding of answers into the result record.
#include "link/answer_decoder.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link/link_state.h"
#include "link/status_flags.h"

// Callers read the record by fixed offsets: its layout must never move.
namespace {

constexpr bool Pointers32 = sizeof(void*) == 4;
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
static_assert(offsetof(::CmdResult, FieldCount) == 0);
static_assert(offsetof(::CmdResult, Command) == 4);
static_assert(offsetof(::CmdResult, Reserved) == 8);
static_assert(offsetof(::CmdResult, Status) == 12);
static_assert(offsetof(::CmdResult, Description) == 16);
static_assert(offsetof(::CmdResult, Request) == (Pointers32 ? 20 : 24));
static_assert(offsetof(::CmdResult, Answer) == (Pointers32 ? 24 : 32));
static_assert(offsetof(::CmdResult, Prefix) == (Pointers32 ? 28 : 40));
static_assert(offsetof(::CmdResult, Fields) == (Pointers32 ? 48 : 60));
static_assert(offsetof(::CmdResult, StatusBytes) == (Pointers32 ? 128 : 220));
static_assert(sizeof(::CmdResult) == (Pointers32 ? 134 : 226));
static_assert(sizeof(::CmdResult::Fields) / sizeof(char*) == ecr::FieldSlots);
static_assert(sizeof(::CmdResult::StatusBytes) == sizeof(ecr::LinkState::RxStatus));

}  // namespace

namespace ecr {
namespace {

// The parts of the link state this file writes, and those it only reads.
constinit ExchangeRecord& Record = Link;
constinit AnswerState& Answer = Link;
constinit const ReceiverState& Rx = Link;
constinit const LinkGate& Gate = Link;

// ---- the status flag word -----------------------------------------------------

constexpr std::uint8_t StatusBitsKept = 0x7F;
constexpr std::size_t StatusByteCount = sizeof(LinkState::RxStatus);

// Only when an answer was terminated (Idle set again by the receiver) is there a
// checksum to compare.
// A frame that an ETX ended early has no checksum of its own: whatever the two sums
// hold then (zero at load, or the last answer's), it is not a good answer.
void CheckChecksum() {
    const bool unchecked = Rx.RxFrameWhole == 0 || Rx.RxChecksum != Rx.RxSum;
    if (Gate.Idle != 0 && unchecked) Answer.LinkErrors |= ChecksumBit;
}

void CopyStatusBytes() {
    for (std::size_t i = 0; i < StatusByteCount; ++i) {
        Record.CmdResult.StatusBytes[i] = static_cast<std::uint8_t>(Rx.RxStatus[i] & StatusBitsKept);
    }
}

std::uint32_t DeviceFlagsOf(const std::uint8_t (&status)[StatusByteCount]) {
    std::uint32_t flags = 0;
    for (const StatusFlag& f : DeviceFlags()) {
        if ((status[f.StatusByte] >> f.Bit) & 1u) flags |= f.Flag;
    }
    return flags;
}

// At most one link flag, and device flags only when the link had nothing to report.
std::uint32_t StatusWord() {
    if (Gate.Idle == 0) return ECR_NO_ANSWER;
    if (Answer.LinkErrors & NakBit) return ECR_NAK_RECEIVED;
    if (Answer.LinkErrors & ChecksumBit) return ECR_CHECKSUM_ERROR;
    return DeviceFlagsOf(Rx.RxStatus);
}

// ---- the answer text ----------------------------------------------------------

// Leaves room for the text's terminator and for the character a fix-up inserts.
constexpr std::size_t MaxAnswerText = RxDataSize - 2;
constexpr std::size_t MaxPrefixText = sizeof(::CmdResult::Prefix) - 1;
constexpr std::size_t MaxAnswerCopy = AnswerCopySize - 1;

std::size_t BoundedLength(const char* text, std::size_t limit) {
    const void* end = std::memchr(text, '\0', limit);
    return end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - text) : limit;
}

// The receiver ends the data with its terminator only once all of it has come. An
// answer cut off inside its data leaves the receiver in InData with the RxCount bytes
// that arrived at the start of RxData, and after them whatever the buffer held before:
// the text ends after the bytes that arrived. However stale the buffer, the text ends
// inside it. Returns the text's length.
std::size_t EndAnswerText() {
    std::size_t limit = MaxAnswerText;
    if (Rx.RxState == InData) limit = std::min<std::size_t>(Rx.RxCount, limit);
    const std::size_t length = BoundedLength(Answer.RxData, limit);
    Answer.RxData[length] = '\0';
    return length;
}

// Answer shows the data as it arrived, before fix-ups and cuts. The copy's last byte
// is never written, so it always reads as a text of at most 128 characters.
void CopyAnswer(std::size_t length) {
    const std::size_t n = std::min(length, MaxAnswerCopy);
    std::memcpy(Record.AnswerCopy, Answer.RxData, n);
    if (n < MaxAnswerCopy) Record.AnswerCopy[n] = '\0';
}

// ---- fix-ups of some commands' answers, chosen by the code that was sent ----------

constexpr std::int32_t CommaAfterFirstA = 0x32;
constexpr std::int32_t CommaAfterFirstB = 0x35;
constexpr std::int32_t CommaAtNinth = 0x3E;
constexpr std::int32_t SpacesToCommas = 0x5A;
constexpr std::size_t NinthIndex = 8;
constexpr std::size_t SpacesScanned = 20;
constexpr std::size_t MinFixUpLength = 2;

std::size_t InsertCommaAfterFirst(std::size_t length) {
    std::memmove(Answer.RxData + 2, Answer.RxData + 1, length);  // the rest and its terminator
    Answer.RxData[1] = ',';
    return length + 1;
}

// Data of exactly 8 characters has no ninth to replace and stays as it is.
void PutCommaAtNinth(std::size_t length) {
    if (length > NinthIndex) Answer.RxData[NinthIndex] = ',';
}

void ReplaceLeadingSpaces(std::size_t length) {
    const std::size_t n = std::min(length, SpacesScanned);
    for (std::size_t i = 0; i < n; ++i) {
        if (Answer.RxData[i] == ' ') Answer.RxData[i] = ',';
    }
}

// Returns the text's new length.
std::size_t ApplyFixUp(std::size_t length) {
    if (length < MinFixUpLength) return length;
    switch (Record.LastCmd) {
    case CommaAfterFirstA:
    case CommaAfterFirstB:
        return InsertCommaAfterFirst(length);
    case CommaAtNinth:
        PutCommaAtNinth(length);
        break;
    case SpacesToCommas:
        ReplaceLeadingSpaces(length);
        break;
    default:
        break;
    }
    return length;
}

// ---- prefix and fields --------------------------------------------------------

// Like the data, a prefix cut off before its ';' has no terminator yet: it ends after
// the RxPrefixLen characters that came.
void CopyPrefix() {
    std::size_t limit = MaxPrefixText;
    if (Rx.RxState == InPrefix) limit = std::min<std::size_t>(Rx.RxPrefixLen, limit);
    const std::size_t n = BoundedLength(Rx.RxPrefix, limit);
    std::memcpy(Record.CmdResult.Prefix, Rx.RxPrefix, n);
    std::memset(Record.CmdResult.Prefix + n, 0, sizeof(::CmdResult::Prefix) - n);
}

constexpr char Separator = ';';

void DropTrailingSeparator(std::size_t& length) {
    if (length > 0 && Answer.RxData[length - 1] == Separator) Answer.RxData[--length] = '\0';
}

// Cuts RxData in place at each ';' that has a character after it; a ';' that ends the
// text never starts a field. The record holds 20 fields: after 19 cuts the last entry
// keeps the rest of the data unsplit. Empty data leaves Fields as they were.
// Returns the field count.
std::int32_t SplitFields(std::size_t length) {
    if (length == 0) return 0;
    ::CmdResult& result = Record.CmdResult;
    for (std::size_t i = 0; i < FieldSlots; ++i) result.Fields[i] = nullptr;
    result.Fields[0] = Answer.RxData;
    DropTrailingSeparator(length);
    std::size_t cuts = 0;
    for (std::size_t i = 0; i < length && cuts < FieldSlots - 1; ++i) {
        if (Answer.RxData[i] != Separator || i + 1 >= length) continue;
        Answer.RxData[i] = '\0';
        result.Fields[++cuts] = Answer.RxData + i + 1;
        DropTrailingSeparator(length);
    }
    return static_cast<std::int32_t>(cuts + 1);
}

}  // namespace

void DecodeAnswer() {
    ::CmdResult& result = Record.CmdResult;
    CheckChecksum();
    CopyStatusBytes();
    const std::uint32_t status = StatusWord();
    std::size_t length = EndAnswerText();
    CopyAnswer(length);
    length = ApplyFixUp(length);
    CopyPrefix();
    result.Status = status;
    result.Description = CmdDescription(Record.LastCmd);
    result.Request = Record.LastData;
    result.Answer = Record.AnswerCopy;
    result.FieldCount = SplitFields(length);
}

}  // namespace ecr
