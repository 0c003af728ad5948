/*
 * Builds request and answer frames byte by byte, and checks a request frame and takes it apart.
 * Both builders leave the end of the frame to AppendTail, which has WriteChecksum fill in the sum
 * once the bytes it covers stand; the parser computes the same sum over what it is given. Nothing
 * is kept between calls.
 */
#include "sim/frames.h"

#include <algorithm>
#include <stdexcept>

namespace ecrsim {

namespace {

constexpr std::uint8_t RequestLenBase = 0x20;  // LEN - 0x20 = bytes from LEN through ENQ
constexpr std::uint8_t AnswerLenBase = 0x30;   // LEN - 0x30 = data bytes after the prefix
constexpr std::size_t ChecksumSize = 4;
constexpr std::size_t TailSize = ChecksumSize + 1;  // checksum characters and ETX

// The checksum covers LEN through ENQ: everything but SOH and the tail.
std::uint16_t StretchSum(const std::uint8_t* frame, std::size_t size) {
    unsigned sum = 0;
    // Adding TailSize to i, not taking it from size, keeps a short frame from wrapping the
    // unsigned arithmetic. With size 10 this sums bytes 1 to 4.
    for (std::size_t i = 1; i + TailSize < size; ++i) sum += frame[i];
    return static_cast<std::uint16_t>(sum);
}

void Append(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

void AppendTail(Bytes& frame) {
    frame.push_back(ENQ);
    // The characters must stand here before WriteChecksum runs, since it finds the summed stretch
    // by counting back from the end; their value is overwritten and does not enter the sum.
    frame.insert(frame.end(), ChecksumSize, '0');
    frame.push_back(ETX);
    WriteChecksum(frame);
}

}  // namespace

std::array<std::uint8_t, 4> ChecksumChars(std::uint16_t sum) {
    std::array<std::uint8_t, 4> chars{};
    for (std::size_t i = 0; i < chars.size(); ++i) {
        // Shifts of 12, 8, 4 and 0: 0x01AF becomes 0x30 0x31 0x3A 0x3F, not hexadecimal letters.
        const unsigned shift = 12 - 4 * static_cast<unsigned>(i);
        chars[i] = static_cast<std::uint8_t>(0x30 + ((sum >> shift) & 0x0F));
    }
    return chars;
}

void WriteChecksum(Bytes& frame) {
    if (frame.size() < 3 + TailSize) return;
    const auto chars = ChecksumChars(StretchSum(frame.data(), frame.size()));
    std::copy(chars.begin(), chars.end(), frame.end() - static_cast<std::ptrdiff_t>(TailSize));
}

Bytes BuildRequestFrame(std::uint8_t seq, std::uint8_t cmd, std::string_view data) {
    if (data.size() > MaxRequestData)
        throw std::length_error("request data over 219 bytes cannot be framed");
    Bytes frame;
    frame.reserve(data.size() + RequestOverhead);
    frame.push_back(SOH);
    // The 4 counts LEN, SEQ, CMD and ENQ: no data gives 0x24, 219 bytes give 0xFF.
    frame.push_back(static_cast<std::uint8_t>(data.size() + 4 + RequestLenBase));
    frame.push_back(seq);
    frame.push_back(cmd);
    Append(frame, data);
    AppendTail(frame);
    return frame;
}

Bytes BuildAnswerFrame(std::uint8_t seq, std::uint8_t cmd, std::string_view prefix,
                       std::string_view data, const StatusBytes& status) {
    if (data.size() > MaxAnswerData)
        throw std::length_error("answer data over 207 bytes cannot be framed");
    Bytes frame;
    // 18 is SOH LEN SEQ CMD, the ';', EOT, six status bytes and the six from ENQ to ETX.
    frame.reserve(prefix.size() + data.size() + 18);
    frame.push_back(SOH);
    frame.push_back(static_cast<std::uint8_t>(data.size() + AnswerLenBase));
    frame.push_back(seq);
    frame.push_back(cmd);
    Append(frame, prefix);
    frame.push_back(FieldEnd);
    Append(frame, data);
    frame.push_back(EOT);
    frame.insert(frame.end(), status.begin(), status.end());
    AppendTail(frame);
    return frame;
}

std::vector<std::string> SplitFields(std::string_view data) {
    std::vector<std::string> fields;
    while (!data.empty()) {
        const std::size_t end = data.find(FieldEnd);
        fields.emplace_back(data.substr(0, end));
        if (end == std::string_view::npos) break;
        // Text ending in ';' leaves nothing here, so no empty last field is added, while "1;;2"
        // keeps its empty middle one.
        data.remove_prefix(end + 1);
    }
    return fields;
}

const char* FrameErrorName(FrameError error) {
    switch (error) {
    case FrameError::None: return "none";
    case FrameError::NotAFrame: return "not a frame";
    case FrameError::TooShort: return "too short";
    case FrameError::NoEnq: return "no ENQ";
    case FrameError::BadChecksum: return "bad checksum";
    case FrameError::BadLength: return "bad LEN";
    }
    return "?";
}

ParsedRequest ParseRequestFrame(const std::uint8_t* frame, std::size_t size) {
    ParsedRequest parsed;
    if (size < 2 || frame[0] != SOH || frame[size - 1] != ETX) {
        parsed.error = FrameError::NotAFrame;
        return parsed;
    }
    if (size < RequestOverhead) {
        parsed.error = FrameError::TooShort;
        return parsed;
    }
    // The size check above keeps this from wrapping below zero; in a 10-byte frame ENQ is byte 4.
    const std::size_t enq = size - TailSize - 1;
    if (frame[enq] != ENQ) {
        parsed.error = FrameError::NoEnq;
        return parsed;
    }
    const auto expected = ChecksumChars(StretchSum(frame, size));
    if (!std::equal(expected.begin(), expected.end(), frame + enq + 1)) {
        parsed.error = FrameError::BadChecksum;
        return parsed;
    }
    // Compared in a type wider than the byte, so a frame too long for LEN to express fails here:
    // 230 bytes would need 256.
    if (frame[1] != size - RequestOverhead + 4 + RequestLenBase) {
        parsed.error = FrameError::BadLength;
        return parsed;
    }
    Request& request = parsed.request;
    request.seq = frame[2];
    request.cmd = frame[3];
    request.data.assign(frame + 4, frame + enq);
    request.fields = SplitFields(request.data);
    request.prefix = request.data.substr(0, request.data.find(FieldEnd));
    return parsed;
}

}  // namespace ecrsim
