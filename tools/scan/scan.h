// Finding registers without being told where: every serial port at every speed of the
// scan, each port on a thread of its own.
#pragma once

#include <vector>

#include "probe.h"

namespace ecrtools {

// The environment variable that names a folder whose entries are scanned instead of the
// machine's ports (tests show their own pseudo-terminals this way).
inline constexpr const char* ScanFolderVariable = "ECRCTL_SCAN_FOLDER";

// Every port and speed where a register answered, in the order of the ports and then
// of ScanSpeeds.
std::vector<FoundRegister> FindRegisters();

}  // namespace ecrtools
