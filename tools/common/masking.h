// The mode passwords of a SetModePsw request never appear in what the tools show:
// neither decoded, nor as raw bytes, nor by their number or lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ecrtools {

inline constexpr std::int32_t SetModePswCode = 0x2B;

// How many leading bytes of a request's data may be shown: all of it, but of a
// SetModePsw only the first field and its ';'.
std::size_t ShowableRequestBytes(std::int32_t command, std::string_view data);

// The request's data as it may be shown: "1;***;***;***;" for a SetModePsw.
std::string ShownRequest(std::int32_t command, std::string_view data);

}  // namespace ecrtools
