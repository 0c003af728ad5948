// The one reader of whole files for the tools and the service: a path is UTF-8 on every
// platform (on Windows it is opened by its wide name, which the ANSI code page would spoil).
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace ecrtools {

// The whole file as bytes, or nullopt when it cannot be opened or read to its end (a
// folder opens on some systems but does not read).
std::optional<std::string> ReadWholeFile(const std::string& path);

// fopen(path, "rb") with a UTF-8 path (read_file_posix.cpp, read_file_win32.cpp).
std::FILE* OpenForReading(const std::string& path);

}  // namespace ecrtools
