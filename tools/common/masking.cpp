#include "common/masking.h"

namespace ecrtools {

std::size_t ShowableRequestBytes(std::int32_t command, std::string_view data) {
    if ((command & 0xFF) != SetModePswCode) return data.size();
    const std::size_t end = data.find(';');
    return end == std::string_view::npos ? 0 : end + 1;
}

std::string ShownRequest(std::int32_t command, std::string_view data) {
    const std::size_t shown = ShowableRequestBytes(command, data);
    if (shown == data.size()) return std::string(data);
    // The same mask whatever was sent, so that it tells nothing about the secrets.
    return std::string(data.substr(0, shown)) + (shown == 0 ? "***" : "***;***;***;");
}

}  // namespace ecrtools
