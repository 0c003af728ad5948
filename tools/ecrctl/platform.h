// What differs between Windows and the rest for a console program: the encoding of the
// command line and of the standard streams, and file names.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ecrctl {

// The program's arguments as UTF-8, without the program name.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// The standard streams as bytes: no newline translation, UTF-8 on a console.
void PrepareStreams();

// Why the port of this name does not open, in the operating system's words, asked after
// InitFPport refused it: no such port, no permission, in use, not a serial port.
std::string WhyPortDidNotOpen(const std::string& port);

// The whole file, or nullopt when it cannot be read; `path` is UTF-8.
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace ecrctl
