// The lines of --trace, without their timestamps: each frame as raw hex and then its
// decoded fields. Pure text work; the serving loop stamps and writes them.
//
// The mode passwords of a SetModePsw request (code 0x2B, every field after the first)
// never appear: neither in the decoded data nor in the raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/virtual_register.h"

namespace ecrsim {

std::string HexBytes(const std::uint8_t* bytes, std::size_t size);
inline std::string HexBytes(const Bytes& bytes) { return HexBytes(bytes.data(), bytes.size()); }

// A device text for people: quoted, Windows-1251 shown as UTF-8, control bytes as \xHH.
std::string ShowText(std::string_view text);

// The request's data as the trace may show it: "1;***;***;***;" for a SetModePsw.
std::string ShownData(const Request& request);

// One complete frame from the host, SOH to ETX; `number` is the request number it
// gets if it is well formed.
std::vector<std::string> RequestLines(const Bytes& frame, std::size_t number);
// Bytes from the host outside any frame.
std::string StrayLine(const Bytes& bytes);
// One piece of what the register sends, as written.
std::string PieceLine(const Piece& piece);
// The answer frame among all the pieces of one answer, decoded, with what is wrong
// with it (cut off, checksum, final byte); nothing when the pieces hold no frame.
std::vector<std::string> AnswerLines(const Bytes& sent);

}  // namespace ecrsim
