// The one static context of the device connection, alive from load to unload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "commands/command_state.h"
#include "ecrlink/ecrlink.h"
#include "link/wire.h"

namespace ecr {

// The OS handle of the port: a HANDLE on Windows, a file descriptor elsewhere.
using PortHandle = std::intptr_t;
inline constexpr PortHandle InvalidPort = -1;

inline constexpr std::size_t FrameBufferSize = 300;
using wire::MaxRequestData;
inline constexpr std::size_t RxDataSize = 300;
inline constexpr std::size_t RxPrefixSize = 20;
inline constexpr std::size_t AnswerCopySize = 129;
inline constexpr std::size_t FieldSlots = 20;

// LinkErrors bits.
inline constexpr std::uint8_t ChecksumBit = 1;
inline constexpr std::uint8_t NakBit = 4;

// Receiver states, as RxState holds them.
enum RxStateId : std::int32_t {
    AwaitSoh, AwaitLen, AwaitSeq, AwaitCmd, InPrefix, InData,
    AwaitEot, InStatus, AwaitEnq, InChecksum, AwaitEtx,
    RxStateCount
};

// ---- the parts of the link state, each with the file that writes it ----------------
// A library file takes the parts it writes as references and the parts it only reads as
// const references to Link (see the top of each), so the compiler holds it to its share.

// Written by link/serial_port.cpp (InitFPport, CloseFPport); read by the exchange.
struct PortState {
    PortHandle Port = 0;
};

// Whether the link is free for the next exchange, and, while one runs, whether its
// answer has ended. Its name and meanings are the interface's; three files set it:
//   link/serial_port.cpp  1 in InitFPport, opened or not: the library is ready
//   link/exchange.cpp     0 when an exchange begins (calls are refused from then on),
//                         1 when it ends, whatever came
//   link/frame_protocol.cpp  1 when an ETX ends a frame or a NAK comes: an answer ended
// The decoder reads 0 at the end of an exchange as "no answer".
struct LinkGate {
    std::uint8_t Idle = 0;
};

// The answer receiver: written only by link/frame_protocol.cpp, byte by byte; the
// decoder and the exchange read it.
struct ReceiverState {
    std::int32_t FrameDone = 0;
    std::int32_t RxState = AwaitSoh;
    std::uint8_t RxStatus[6] = {};
    char RxPrefix[RxPrefixSize] = {};
    std::uint8_t RxLength = 0;
    std::uint32_t RxSum = 0;
    std::uint32_t RxChecksum = 0;
    std::uint8_t RxCount = 0;
    std::uint32_t RxPrefixLen = 0;
    // 1 when the last frame's ETX came after its four checksum characters; 0 when an
    // ETX ended it early, so that it cannot pass for an answer whose checksum matched.
    std::uint8_t RxFrameWhole = 0;
};

// The answer's data and link errors: link/frame_protocol.cpp fills and clears them, and
// link/answer_decoder.cpp finishes them: it adds the checksum error and cuts the data
// into the record's fields in place, where CmdResult.Fields point.
struct AnswerState {
    std::uint8_t LinkErrors = 0;
    char RxData[RxDataSize] = {};
};

// The exchange record: written by link/exchange.cpp and, for the record's answer
// fields, link/answer_decoder.cpp.
struct ExchangeRecord {
    std::uint8_t Seq = 0;
    std::uint8_t PrevSeq = 0;
    std::int32_t LastCmd = 0;
    char LastData[TextBufferSize] = {};
    std::int32_t EmptyReads = 0;
    char AnswerCopy[AnswerCopySize] = {};
    ::CmdResult CmdResult = {};
};

// The command entry points' state, CommandState, is theirs: commands/command_state.h.

// The whole of it: one static object, alive from load to unload. The tests, the fuzz
// targets and the benchmarks look at it whole.
struct LinkState : PortState, LinkGate, ReceiverState, AnswerState, ExchangeRecord, CommandState {};

extern constinit LinkState Link;

}  // namespace ecr
