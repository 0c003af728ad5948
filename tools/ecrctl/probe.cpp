#include "probe.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "sim/frames.h"

namespace ecrctl {
namespace {

// Not 1, with which every process that loads the library starts: a scan's read must not
// make a program's first request look like a repeat of it.
constexpr std::uint8_t ProbeSeq = 0x5A;
constexpr std::uint8_t GetDateTimeCode = 0x21;

// EOT, six status bytes, ENQ, four checksum characters, ETX.
constexpr std::size_t AnswerTail = 13;
constexpr std::size_t StatusSize = 6;
// SOH LEN SEQ CMD, the longest prefix a register sends, ';', the most data, the tail.
constexpr std::size_t MaxAnswerFrame = 4 + ecrsim::MaxPrefix + 1 + ecrsim::MaxAnswerData + AnswerTail;

// The frame from an SOH to the ETX at `end`, taken apart and built again by the encoder:
// equal bytes mean LEN, layout and checksum are all right.
bool IsProbeAnswer(std::span<const std::uint8_t> frame) {
    if (frame.size() < 4 + 1 + AnswerTail || frame[2] != ProbeSeq || frame[3] != GetDateTimeCode) return false;
    const std::size_t eot = frame.size() - AnswerTail;
    if (frame[eot] != ecrsim::EOT) return false;
    const std::string_view body(reinterpret_cast<const char*>(frame.data()) + 4, eot - 4);
    const std::size_t fieldEnd = body.find(ecrsim::FieldEnd);
    if (fieldEnd == std::string_view::npos || body.size() - fieldEnd - 1 > ecrsim::MaxAnswerData) return false;
    ecrsim::StatusBytes status{};
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(eot + 1), StatusSize, status.begin());
    const ecrsim::Bytes rebuilt = ecrsim::BuildAnswerFrame(ProbeSeq, GetDateTimeCode, body.substr(0, fieldEnd),
                                                           body.substr(fieldEnd + 1), status);
    return std::equal(frame.begin(), frame.end(), rebuilt.begin(), rebuilt.end());
}

}  // namespace

std::vector<std::uint8_t> ProbeRequest() { return ecrsim::BuildRequestFrame(ProbeSeq, GetDateTimeCode, "1;"); }

bool AnswersProbe(std::span<const std::uint8_t> received) {
    for (std::size_t start = 0; start < received.size(); ++start) {
        if (received[start] != ecrsim::SOH) continue;
        const std::size_t last = std::min(received.size(), start + MaxAnswerFrame);
        for (std::size_t end = start + 1; end < last; ++end)
            if (received[end] == ecrsim::ETX && IsProbeAnswer(received.subspan(start, end - start + 1)))
                return true;
    }
    return false;
}

std::string FoundText(const FoundRegister& found, bool json) {
    if (!json) return found.Port + " " + std::to_string(found.Baud) + "\n";
    const nlohmann::ordered_json line = {{"port", found.Port}, {"baud", found.Baud}};
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace ecrctl
