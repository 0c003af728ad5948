// The wire protocol: request frames out, answer frames in, one byte at a time.
#pragma once

#include <cstdint>

#include "link/link_state.h"
#include "link/wire.h"

namespace ecr {

using wire::ENQ;
using wire::EOT;
using wire::ETX;
using wire::NAK;
using wire::SOH;
using wire::SYN;
inline constexpr std::uint8_t PrefixEnd = wire::FieldEnd;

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
