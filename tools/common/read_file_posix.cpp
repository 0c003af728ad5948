/*
 * Hands the path's bytes to fopen unchanged, in binary mode.
 */
#include "read_file.h"

namespace ecrtools {

std::FILE* OpenForReading(const std::string& path) { return std::fopen(path.c_str(), "rb"); }

}  // namespace ecrtools
