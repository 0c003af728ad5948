// The command entry points: each formats its arguments by its data template and sends
// them with its command code. What they share lives here.
#pragma once

#include <cstdint>

#include "commands/command_data.h"
#include "ecrlink/ecrlink.h"

namespace ecr {

// The caller may pass a null error word; nothing is written through it then.
void SetErrorWord(std::int32_t* err, std::int32_t value);

// PrintTotal's rule for its flag: it sends 1 for any value but 0.
constexpr std::int32_t OneIfNotZero(std::int32_t value) { return value != 0 ? 1 : 0; }

// The error word of formatted data that is finite: ECR_OK when it goes out in one frame.
// The exchange itself refuses to write what is not frameable, by the same check.
std::int32_t DataErrorWord(const char* data, FormattedData formatted);

// Ends an entry point once its data is formatted: an amount that is not finite stops it
// before any exchange; any other data goes to SendCmdAll, which sends only data that fits
// one frame and holds no control byte. Sets the error word, stores the result in
// LastResult and returns it.
::CmdResult* SendCommandData(std::int32_t code, const char* data, FormattedData formatted, std::int32_t* err);

}  // namespace ecr
