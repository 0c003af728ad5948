/*
 * Turns the bytes that pass on the line into readable trace lines; it keeps no state and sends
 * nothing. A request frame gives its hex bytes, then either the decoded fields or the reason it is
 * malformed. An answer is shown twice: PieceLine prints each piece as it goes out, and AnswerLines
 * decodes the pieces joined together. Since answers may be damaged on purpose, the decoder checks
 * sizes before it indexes and reports oddities in brackets instead of failing.
 */
#include "tools/ecrsim/trace.h"

#include <algorithm>
#include <cstdio>

#include "tools/common/codepage.h"
#include "tools/common/masking.h"

namespace ecrsim {

namespace {

constexpr std::uint8_t AnswerLenBase = 0x30;
constexpr std::size_t StatusCount = 6;
constexpr std::size_t ChecksumCount = 4;

std::string Hex2(unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", value & 0xFFu);
    return buf;
}

std::string SeqCmd(std::uint8_t seq, std::uint8_t cmd) {
    return "SEQ 0x" + Hex2(seq) + " CMD 0x" + Hex2(cmd);
}

constexpr std::size_t FrameHeaderSize = 4;  // SOH LEN SEQ CMD

// The bytes of a request frame that may be shown: of a SetModePsw only the header and
// the first field.
std::size_t ShownRequestBytes(const Bytes& frame) {
    if (frame.size() < FrameHeaderSize) return frame.size();
    const std::string_view rest(reinterpret_cast<const char*>(frame.data()) + FrameHeaderSize,
                                frame.size() - FrameHeaderSize);
    // The masking helper sees only what follows the header, so the header's four bytes are added
    // back to get a count from the frame's start.
    return FrameHeaderSize + ecrtools::ShowableRequestBytes(frame[3], rest);
}

}  // namespace

std::string HexBytes(const std::uint8_t* bytes, std::size_t size) {
    std::string out;
    out.reserve(size * 3);
    for (std::size_t i = 0; i < size; ++i) {
        if (i > 0) out += ' ';
        out += Hex2(bytes[i]);
    }
    return out;
}

std::string ShowText(std::string_view text) {
    std::string plain;
    for (char c : text) {
        // Compared as unsigned: where char is signed, Windows-1251 letters from 0x80 up would be
        // negative and be escaped as control bytes.
        const auto b = static_cast<std::uint8_t>(c);
        if (b < 0x20 || b == 0x7F) {
            plain += "\\x" + Hex2(b);
        } else if (c == '"' || c == '\\') {
            plain += '\\';
            plain += c;
        } else {
            plain += c;
        }
    }
    return "\"" + ecrtools::Cp1251ToUtf8(plain) + "\"";
}

std::string ShownData(const Request& request) { return ecrtools::ShownRequest(request.cmd, request.data); }

std::vector<std::string> RequestLines(const Bytes& frame, std::size_t number) {
    const ParsedRequest parsed = ParseRequestFrame(frame);
    const std::size_t shown = ShownRequestBytes(frame);
    std::string raw = HexBytes(frame.data(), shown);
    // The stars mark that bytes were held back. This comes before the error check, so a malformed
    // frame is masked as well.
    if (shown < frame.size()) raw += " ***";
    if (parsed.error != FrameError::None)
        return {"host>    " + raw,
                std::string("       = malformed (") + FrameErrorName(parsed.error) + "): answered with NAK"};
    const Request& r = parsed.request;
    return {"host> #" + std::to_string(number) + " " + raw,
            "       = " + SeqCmd(r.seq, r.cmd) + " data " + ShowText(ShownData(r))};
}

std::string StrayLine(const Bytes& bytes) { return "host>    " + HexBytes(bytes) + "  (outside a frame)"; }

std::string PieceLine(const Piece& piece) {
    std::string line = "ecr>     " + HexBytes(piece.bytes);
    // Only a piece of exactly one byte gets a label; the same value inside a longer piece is left
    // as plain hex.
    if (piece.bytes.size() == 1 && piece.bytes[0] == SYN) line += "  SYN";
    if (piece.bytes.size() == 1 && piece.bytes[0] == NAK) line += "  NAK";
    if (piece.delay.count() > 0) line += "  (after " + std::to_string(piece.delay.count()) + "ms)";
    return line;
}

// Finds the first SOH and reads the fields by position from there. Without an SOH, as for a lone
// NAK, there is nothing to decode and the list is empty.
std::vector<std::string> AnswerLines(const Bytes& sent) {
    const auto soh = std::find(sent.begin(), sent.end(), SOH);
    if (soh == sent.end()) return {};
    const Bytes f(soh, sent.end());
    std::string line = "       = ";
    std::vector<std::string> problems;
    if (soh != sent.begin()) problems.push_back(std::to_string(soh - sent.begin()) + " bytes before SOH");
    if (f.size() < 4) return {line + "an answer cut off after " + std::to_string(f.size()) + " bytes"};
    line += SeqCmd(f[2], f[3]);
    const auto semicolon = std::find(f.begin() + 4, f.end(), static_cast<std::uint8_t>(FieldEnd));
    line += " prefix " + ShowText(std::string(f.begin() + 4, semicolon));
    if (semicolon == f.end()) return {line + "  (cut off in the prefix)"};
    const std::size_t dataStart = static_cast<std::size_t>(semicolon - f.begin()) + 1;
    // LEN carries the data size plus 0x30, so 0x33 means 3 bytes; a LEN below the base counts as
    // no data rather than wrapping round.
    const std::size_t dataSize = f[1] >= AnswerLenBase ? f[1] - AnswerLenBase : 0;
    const std::size_t dataEnd = std::min(dataStart + dataSize, f.size());
    line += " data " + ShowText(std::string(f.begin() + static_cast<std::ptrdiff_t>(dataStart),
                                            f.begin() + static_cast<std::ptrdiff_t>(dataEnd)));
    // Offsets the frame should have by its LEN, even if it ends sooner. With a one-byte prefix and
    // 3 data bytes, data starts at 6, EOT is at 9, ENQ at 16, and the whole frame is 22 bytes.
    const std::size_t eot = dataStart + dataSize;
    const std::size_t enq = eot + 1 + StatusCount;
    const std::size_t whole = enq + 1 + ChecksumCount + 1;
    if (eot < f.size() && f[eot] != EOT) problems.push_back("no EOT after the data");
    // This test also keeps the unsigned subtraction below from wrapping on a short answer.
    if (f.size() > eot + 1)
        line += " status " + HexBytes(f.data() + eot + 1, std::min(StatusCount, f.size() - eot - 1));
    if (f.size() < whole) {
        problems.push_back("cut off after " + std::to_string(f.size()) + " bytes of " + std::to_string(whole));
    } else {
        Bytes check(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(whole));
        // The checksum is worked out anew on a copy ending in ETX, and only its four bytes are
        // compared, so a wrong final byte is reported as just that and not as a wrong checksum
        // too.
        check.back() = ETX;
        WriteChecksum(check);
        if (!std::equal(check.begin() + static_cast<std::ptrdiff_t>(enq + 1), check.end() - 1,
                        f.begin() + static_cast<std::ptrdiff_t>(enq + 1)))
            problems.push_back("wrong checksum");
        if (f[whole - 1] != ETX) problems.push_back("final byte " + Hex2(f[whole - 1]) + " instead of ETX");
        if (f.size() > whole) problems.push_back(std::to_string(f.size() - whole) + " bytes after the frame");
    }
    for (const std::string& p : problems) line += "  [" + p + "]";
    return {line};
}

}  // namespace ecrsim
