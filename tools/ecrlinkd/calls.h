// The register's command entry points as the service sees them: the catalogue, checking
// and converting the arguments of a call, and (in the worker) running it. The only place
// that uses the library and the tools' call table (tools/calls).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ecrlinkd {

using nlohmann::json;

struct PreparedCall {
    std::string Name;
    json LineArgs = json::array();   // for the worker: one per parameter, texts in UTF-8
    json ShownArgs = json::array();  // for the journal: the same with secrets masked
    bool Secret = false;             // ShownArgs differ from LineArgs
};

// A call checked in full: arguments by name or in order, kinds, ranges, the code page
// and the length of the command data. On failure `Status` is 400 or 404 and `Error`
// names the call and the parameter, which `Parameter` holds where one is at fault.
struct Checked {
    int Status = 200;
    std::string Error;
    PreparedCall Call;
    std::string Parameter;
};
Checked CheckCall(const std::string& name, const json& args);

// Every entry point with its code, description (UTF-8) and parameters.
json Catalogue();

// A call's arguments as the journal keeps them (in order, secrets masked) by the names
// the catalogue gives them; as they are when the call is unknown or their number is not
// its parameters'.
json NamedArgs(const std::string& name, const json& args);

// The device flags by name.
std::uint32_t FlagBits(const json& names);    // "S0.B1"... to their bits; unknown names are 0
bool KnownFlag(const std::string& name);
std::vector<std::string> FlagNamesOf(std::uint32_t bits);

// Worker side. Opens the port; false when it cannot be opened.
bool OpenPort(const std::string& port, std::int32_t baud);
// The OS's error of the library's last failed port operation (0 when it refused the port
// itself): ask right after OpenPort failed.
std::uint32_t LastPortError();
void ClosePort();
// Runs a call (arguments as CheckCall made them) and returns the decoded record.
json RunCall(const std::string& name, const json& lineArgs);
// Repeats the last call with the same sequence value.
json RepeatLast();

}  // namespace ecrlinkd
