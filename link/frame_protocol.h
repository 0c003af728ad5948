// The wire protocol: request frames out, answer frames in, one byte at a time.
#pragma once

#include <cstdint>

#include "link/link_state.h"

namespace ecr {

inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t ENQ = 0x05;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t SYN = 0x16;
inline constexpr std::uint8_t PrefixEnd = ';';

// Frames `data` (at most MaxRequestData bytes up to its NUL) for `command` with the
// sequence value `seq`; returns the frame's length, data length + 10.
std::uint8_t BuildRequestFrame(std::int32_t command, const char* data, std::uint8_t seq,
                               std::uint8_t (&frame)[FrameBufferSize]);

// Takes one received byte into the answer receiver (the fields Rx*, FrameDone, Idle and
// LinkErrors of Link).
void FeedAnswerByte(std::uint8_t byte);

// Before a request goes out: no status bytes, no data and no link errors of an earlier
// answer remain.
void ForgetReceivedAnswer();
// After an exchange: the receiver takes the next frame.
void AwaitNextFrame();

// Reads at most one byte from the port, waiting at most the read time-out, and feeds
// it to the receiver. Returns 1 when a byte came, 0 when none did; a read that failed
// clears the port's error and restarts the receiver.
std::int32_t ReceiveByte();

}  // namespace ecr
