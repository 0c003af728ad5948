/*
 * Converts the UTF-8 path to UTF-16 in two calls, the first measuring it with its terminating
 * null, the second filling the buffer _wfopen reads.
 */
#include <windows.h>

#include "read_file.h"

namespace ecrtools {

std::FILE* OpenForReading(const std::string& path) {
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
    if (size <= 1) return nullptr;  // empty, or not UTF-8
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, wide.data(), size);
    return _wfopen(wide.c_str(), L"rb");
}

}  // namespace ecrtools
