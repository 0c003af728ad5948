/*
 * Collects a file in 4096-byte chunks; the error flag is read before fclose because the stream may
 * not be used after it.
 */
#include "read_file.h"

namespace ecrtools {

std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::FILE* f = OpenForReading(path);
    if (!f) return std::nullopt;
    std::string text;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return text;
}

}  // namespace ecrtools
