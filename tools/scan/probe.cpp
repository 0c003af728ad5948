#include "probe.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "link/wire.h"

namespace ecrtools {
namespace {

namespace wire = ecr::wire;

// Not 1, with which every process that loads the library starts: a scan's read must not
// make a program's first request look like a repeat of it.
constexpr std::uint8_t ProbeSeq = 0x5A;
constexpr std::uint8_t GetDateTimeCode = 0x21;
constexpr std::string_view ProbeData = "1;";

constexpr std::uint8_t RequestLenBase = 0x20;  // LEN - 0x20 = the bytes from LEN through ENQ
constexpr std::uint8_t AnswerLenBase = 0x30;   // LEN - 0x30 = the data bytes after the prefix
constexpr std::size_t ChecksumSize = 4;
constexpr std::size_t TailSize = ChecksumSize + 1;  // the checksum characters and ETX
// EOT, six status bytes, ENQ, four checksum characters, ETX.
constexpr std::size_t AnswerTail = 13;
constexpr std::size_t StatusSize = 6;
constexpr std::size_t MaxPrefix = 19;  // the longest prefix a register sends
// SOH LEN SEQ CMD, the prefix, ';', the most data, the tail.
constexpr std::size_t MaxAnswerFrame = 4 + MaxPrefix + 1 + wire::MaxAnswerData + AnswerTail;

// The four checksum characters over LEN through ENQ (all but SOH and the tail): 0x30 and
// a nibble of the 16-bit sum each, the most significant first.
std::array<std::uint8_t, ChecksumSize> ChecksumOf(std::span<const std::uint8_t> frame) {
    unsigned sum = 0;
    for (std::size_t i = 1; i + TailSize < frame.size(); ++i) sum += frame[i];
    std::array<std::uint8_t, ChecksumSize> chars{};
    for (std::size_t i = 0; i < ChecksumSize; ++i)
        chars[i] = static_cast<std::uint8_t>(0x30 + ((sum >> (12 - 4 * i)) & 0x0F));
    return chars;
}

bool ChecksumRight(std::span<const std::uint8_t> frame) {
    const auto expected = ChecksumOf(frame);
    return std::equal(expected.begin(), expected.end(), frame.end() - static_cast<std::ptrdiff_t>(TailSize));
}

// The frame from an SOH to the ETX at its end: SOH LEN SEQ CMD prefix ';' data EOT status
// ENQ checksum ETX, to the probe's sequence value and command, LEN counting the data.
bool IsProbeAnswer(std::span<const std::uint8_t> frame) {
    if (frame.size() < 4 + 1 + AnswerTail || frame[2] != ProbeSeq || frame[3] != GetDateTimeCode) return false;
    const std::size_t eot = frame.size() - AnswerTail;
    if (frame[eot] != wire::EOT || frame[eot + 1 + StatusSize] != wire::ENQ) return false;
    const std::string_view body(reinterpret_cast<const char*>(frame.data()) + 4, eot - 4);
    const std::size_t fieldEnd = body.find(wire::FieldEnd);
    if (fieldEnd == std::string_view::npos) return false;
    const std::size_t dataSize = body.size() - fieldEnd - 1;
    return dataSize <= wire::MaxAnswerData && std::size_t{frame[1]} == dataSize + AnswerLenBase &&
           ChecksumRight(frame);
}

}  // namespace

std::vector<std::uint8_t> ProbeRequest() {
    std::vector<std::uint8_t> frame = {wire::SOH, static_cast<std::uint8_t>(ProbeData.size() + 4 + RequestLenBase),
                                       ProbeSeq, GetDateTimeCode};
    for (const char c : ProbeData) frame.push_back(static_cast<std::uint8_t>(c));
    frame.push_back(wire::ENQ);
    frame.insert(frame.end(), ChecksumSize, '0');
    frame.push_back(wire::ETX);
    const auto checksum = ChecksumOf(frame);
    std::copy(checksum.begin(), checksum.end(), frame.end() - static_cast<std::ptrdiff_t>(TailSize));
    return frame;
}

bool AnswersProbe(std::span<const std::uint8_t> received) {
    for (std::size_t start = 0; start < received.size(); ++start) {
        if (received[start] != wire::SOH) continue;
        const std::size_t last = std::min(received.size(), start + MaxAnswerFrame);
        for (std::size_t end = start + 1; end < last; ++end)
            if (received[end] == wire::ETX && IsProbeAnswer(received.subspan(start, end - start + 1)))
                return true;
    }
    return false;
}

std::string FoundText(const FoundRegister& found, bool json) {
    if (!json) return found.Port + " " + std::to_string(found.Baud) + "\n";
    const nlohmann::ordered_json line = {{"port", found.Port}, {"baud", found.Baud}};
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace ecrtools
