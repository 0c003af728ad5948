// ecrsim's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ecrsim {

struct Options {
    std::string link;    // a symbolic link to the port, made at start, removed at exit
    long baud = 9600;    // the line rate of --device and of --pace
    bool pace = false;   // send answers no faster than the line rate
    std::string script;  // misbehaviour rules
    std::string tape;    // where printed lines go; stderr when empty
    bool trace = false;  // every frame to stderr
    std::string device;  // serve on this serial port instead of a new pseudo-terminal
    std::string listen;  // serve raw TCP on HOST:PORT instead, one client at a time
    bool help = false;
    bool version = false;
};

struct ParsedOptions {
    Options options;
    std::optional<std::string> error;  // for "ecrsim: <error>", exit status 2 (ecrtools::UsageExitCode)
};

// The arguments after the program name; "--name value" and "--name=value" both work.
ParsedOptions ParseCommandLine(const std::vector<std::string>& args);

std::string HelpText();
std::string VersionText();

}  // namespace ecrsim
