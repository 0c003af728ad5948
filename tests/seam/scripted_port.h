// A port that answers reads from a script, linked in place of the platform's port.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace ecrtest {

struct ScriptedRead {
    int Count;            // 1: Byte came; 0: nothing did
    std::uint8_t Byte;
    std::uint32_t Error;  // with Count 0: the OS's error code, 0 for a quiet line
};

struct ScriptedPort {
    std::deque<ScriptedRead> Reads;  // an empty script reads as a quiet line
    int ErrorsCleared = 0;
    std::vector<std::uint8_t> Written;  // every byte the link wrote, in order
};

// The one port every port operation of the link reaches.
ScriptedPort& Port();

}  // namespace ecrtest
