// The one static context of the device connection, alive from load to unload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ecrlink/ecrlink.h"

namespace ecr {

// The OS handle of the port: a HANDLE on Windows, a file descriptor elsewhere.
using PortHandle = std::intptr_t;
inline constexpr PortHandle InvalidPort = -1;

inline constexpr std::size_t FrameBufferSize = 300;
inline constexpr std::size_t MaxRequestData = 219;  // LEN = n + 0x24 must fit one byte
inline constexpr std::size_t RxDataSize = 300;
inline constexpr std::size_t RxPrefixSize = 20;
inline constexpr std::size_t AnswerCopySize = 129;
inline constexpr std::size_t TextBufferSize = 300;  // CmdBuffer and LastData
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

struct LinkState {
    // serial port
    PortHandle Port = 0;

    // frame protocol
    std::uint8_t Seq = 0;
    std::uint8_t PrevSeq = 0;
    std::uint8_t Idle = 0;
    std::int32_t FrameDone = 0;
    std::int32_t RxState = AwaitSoh;
    std::uint8_t LinkErrors = 0;
    std::uint8_t RxStatus[6] = {};
    char RxPrefix[RxPrefixSize] = {};
    char RxData[RxDataSize] = {};
    std::uint8_t RxLength = 0;
    std::uint32_t RxSum = 0;
    std::uint32_t RxChecksum = 0;
    std::uint8_t RxCount = 0;
    std::uint32_t RxPrefixLen = 0;
    // 1 when the last frame's ETX came after its four checksum characters; 0 when an
    // ETX ended it early, so that it cannot pass for an answer whose checksum matched.
    std::uint8_t RxFrameWhole = 0;

    // answer decoding
    char AnswerCopy[AnswerCopySize] = {};
    ::CmdResult CmdResult = {};

    // exchanges
    std::int32_t LastCmd = 0;
    char LastData[TextBufferSize] = {};
    std::int32_t EmptyReads = 0;

    // command entry points
    char CmdBuffer[TextBufferSize] = {};
    ::CmdResult* LastResult = nullptr;
    std::int32_t MessageNum = 4249;
    std::int32_t Decimals = 2;
};

extern constinit LinkState Link;

}  // namespace ecr
