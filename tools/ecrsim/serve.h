// The line ecrsim serves on, and the loop that feeds it to the register: a new
// pseudo-terminal, a real serial port with --device, or raw TCP with --listen.
#pragma once

#include <functional>
#include <string>

#include "sim/virtual_register.h"

namespace ecrsim {

struct ServeSettings {
    std::string link;
    std::string device;
    std::string listen;  // HOST:PORT; one client at a time
    long baud = 9600;
    bool pace = false;
    bool trace = false;
};

using TraceOut = std::function<void(const std::string& line)>;

// Opens the line, makes the link, prints the port's path as stdout's first line and
// serves until SIGINT or SIGTERM. Returns the exit status: 0 after a signal, 1 when
// the line or the link cannot be set up or the serial port fails. SIGINT and SIGTERM
// must be blocked in every thread before the call (BlockStopSignals).
int Serve(const ServeSettings& settings, VirtualRegister& reg, const TraceOut& trace);

void BlockStopSignals();

}  // namespace ecrsim
