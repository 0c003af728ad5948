// Frames as the fiscal register sees them: requests coming in from the host,
// answers going out. Pure byte work, no I/O; tests use these to make byte vectors.
// Written apart from the library's encoder and parser on purpose: it is the tests' oracle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/wire.h"

namespace ecrsim {

using Bytes = std::vector<std::uint8_t>;
using StatusBytes = std::array<std::uint8_t, 6>;

using ecr::wire::ENQ;
using ecr::wire::EOT;
using ecr::wire::ETX;
using ecr::wire::FieldEnd;
using ecr::wire::MaxAnswerData;
using ecr::wire::MaxRequestData;
using ecr::wire::NAK;
using ecr::wire::RequestOverhead;
using ecr::wire::SOH;
using ecr::wire::SYN;
inline constexpr std::size_t MaxPrefix = 19;  // what the host keeps of an answer's prefix
inline constexpr std::size_t MaxRequestFrame = MaxRequestData + RequestOverhead;

inline constexpr StatusBytes QuietStatus = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// The four checksum characters of a 16-bit sum: 0x30 + nibble, most significant first.
std::array<std::uint8_t, 4> ChecksumChars(std::uint16_t sum);

// Rewrites the four checksum characters of a complete frame (either direction) from
// its LEN..ENQ stretch, i.e. bytes 1 to size-6. Lets a test change a byte of a frame
// and keep its checksum right. Frames shorter than SOH LEN ENQ + 4 + ETX are left alone.
void WriteChecksum(Bytes& frame);

// seq and cmd are the wire bytes. Throws std::length_error for data over 219 bytes.
Bytes BuildRequestFrame(std::uint8_t seq, std::uint8_t cmd, std::string_view data);

// The answer frame: SOH LEN SEQ CMD prefix ';' data EOT status ENQ checksum ETX,
// LEN counting only the data. The prefix goes out as given (a longer one than the
// host keeps is a test's business). Throws std::length_error for data over 207 bytes.
Bytes BuildAnswerFrame(std::uint8_t seq, std::uint8_t cmd, std::string_view prefix,
                       std::string_view data, const StatusBytes& status = QuietStatus);

// Command data split at ';'. Each field is followed by ';', so "1;2;" is {"1", "2"};
// a last field without its ';' still counts ("1;2" is {"1", "2"}); "" has no fields.
std::vector<std::string> SplitFields(std::string_view data);

struct Request {
    std::uint8_t seq = 0;   // the SEQ byte as it came
    std::uint8_t cmd = 0;
    std::string data;
    std::string prefix;     // the first field: data up to the first ';'
    std::vector<std::string> fields;
    bool repeat = false;    // same SEQ and CMD as the last request the device took
};

enum class FrameError {
    None,
    NotAFrame,    // no SOH first or no ETX last
    TooShort,     // fewer bytes than an empty request
    NoEnq,        // no ENQ before the checksum characters
    BadChecksum,
    BadLength,    // LEN does not match the frame's length
};

const char* FrameErrorName(FrameError error);

struct ParsedRequest {
    FrameError error = FrameError::None;
    Request request;  // filled only when error is None
};

// Parses one complete request frame, SOH through ETX.
ParsedRequest ParseRequestFrame(const std::uint8_t* frame, std::size_t size);
inline ParsedRequest ParseRequestFrame(const Bytes& frame) {
    return ParseRequestFrame(frame.data(), frame.size());
}

}  // namespace ecrsim
