// The Telnet side of a network port with the COM-port option: what goes on the wire
// for the line's data and settings, and what the data is once the Telnet commands are
// taken out of what arrives. Bytes in, bytes out; the connection itself is elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ecr {

// Outgoing data of n bytes never needs more than this many.
inline constexpr std::size_t TelnetEncodedSize(std::size_t n) { return 2 * n; }
// The longest run of replies and requests the session keeps for sending.
inline constexpr std::size_t TelnetOutgoingSize = 96;

// What one session has agreed and is in the middle of; kept in the port's state.
struct TelnetSession {
    // An option on one side: off, asked for by us and not answered yet, or on.
    enum class Side : std::uint8_t { Off, Asked, On };
    enum class InState : std::uint8_t { Data, DataAfterCr, Command, Option, Sub, SubCommand };
    static constexpr std::size_t SubSize = 16;

    Side local[256] = {};   // what this end does (WILL / WONT)
    Side remote[256] = {};  // what the server does (DO / DONT asked of it)
    bool comPortRefused = false;
    std::uint32_t acknowledgedBaud = 0;
    InState in = InState::Data;
    std::uint8_t verb = 0;
    std::uint8_t sub[SubSize] = {};
    std::size_t subLength = 0;
    std::uint8_t out[TelnetOutgoingSize] = {};
    std::size_t outLength = 0;
};

// Starts a new session: forgets what the last peer agreed, and queues the requests a
// client opens with (binary both ways, the COM-port option).
void StartTelnetSession();
// The speed and 8N1, as the COM-port option's settings, queued for sending.
void QueueLineSettings(std::int32_t baudRate);
// The server is asked to empty both of its buffers.
void QueuePurge();

// Whether the server took the COM-port option: 1 yes, -1 refused, 0 not answered yet.
int ComPortAgreed();
// The speed the server reported in its answer to the last speed setting; 0 before one.
std::uint32_t AcknowledgedBaud();

// Takes what arrived, n bytes, and keeps the data bytes in `data` (which may be `in`
// itself); returns their count. Answers to the peer's negotiation are queued.
std::size_t DecodeTelnet(const std::uint8_t* in, std::size_t n, std::uint8_t* data);
// Data bytes as they go on the wire: 0xFF doubled (and CR followed by NUL when the
// server has not agreed to binary data). `out` takes TelnetEncodedSize(n) bytes.
std::size_t EncodeTelnet(const std::uint8_t* in, std::size_t n, std::uint8_t* out);

// What is queued for sending, and its length; TakeOutgoing empties the queue.
const std::uint8_t* OutgoingTelnet(std::size_t* length);
void TakeOutgoing();

}  // namespace ecr
