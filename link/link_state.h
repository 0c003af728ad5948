// The one static context of the device connection, alive from load to unload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ecrlink/ecrlink.h"
#include "link/telnet_port.h"
#include "link/wire.h"

namespace ecr {

// The OS handle of the port: a HANDLE on Windows, a file descriptor elsewhere.
using PortHandle = std::intptr_t;
inline constexpr PortHandle InvalidPort = -1;

inline constexpr std::size_t FrameBufferSize = 300;
inline constexpr std::size_t TextBufferSize = 300;  // LastData, and the commands' CmdBuffer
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

// The operations on one kind of port (link/serial_port.h); a serial line's until a
// port of another kind is open.
struct PortOperations;
extern const PortOperations SerialLine;

inline constexpr std::size_t ReadAheadSize = 512;

// Bytes a port has taken from the OS ahead of the link, handed out one read at a time.
struct ReadAhead {
    std::uint8_t Bytes[ReadAheadSize] = {};
    std::size_t Next = 0;
    std::size_t End = 0;
};

// The connection of a socket:// or rfc2217:// port: written by link/network_port.cpp,
// and for its Telnet session by link/telnet_port.cpp.
struct NetworkConnection {
    PortHandle Socket = 0;
    bool SpeaksTelnet = false;
    bool Failed = false;
    std::uint32_t Failure = 0;
    TelnetSession Telnet = {};
};

// Written by link/serial_port.cpp (InitFPport, CloseFPport, and the port's last error);
// the read-ahead by the port operations that read ahead; read by the exchange.
struct PortState {
    PortHandle Port = 0;
    const PortOperations* Operations = &SerialLine;
    // The OS's error code of the last port operation that failed; 0 when none has.
    std::uint32_t LastError = 0;
    ReadAhead Ahead = {};
    NetworkConnection Network = {};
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

// The whole of the link's state: one static object, alive from load to unload, defined
// with the rest of the library's state in library/library_state.cpp. The commands keep
// theirs beside it (commands/command_state.h).
struct LinkState : PortState, LinkGate, ReceiverState, AnswerState, ExchangeRecord {};

extern constinit LinkState Link;

}  // namespace ecr
