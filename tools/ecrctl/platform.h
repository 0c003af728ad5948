// What differs between Windows and the rest for a console program: the encoding of the
// command line and of the standard streams, and the operating system's words for a port
// that did not open. The serial ports themselves are the port scan's (tools/scan).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ecrctl {

// The program's arguments as UTF-8, without the program name.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// The standard streams as bytes: no newline translation, UTF-8 on a console.
void PrepareStreams();

// Why the port of this name did not open, in the operating system's words, from the error
// the library kept (EcrLastPortError right after InitFPport refused it): no such port, no
// permission, in use, not a serial port; 0 when the library refused it itself.
std::string WhyPortDidNotOpen(const std::string& port, std::uint32_t error);

}  // namespace ecrctl
