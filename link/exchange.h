// Exchanges: one request out, one answer back, decoded into the result record.
#pragma once

#include <cstdint>

#include "ecrlink/ecrlink.h"

namespace ecr {

inline constexpr std::int32_t SilenceLimit = 50;  // empty reads in a row: about 5 s

// The two ends of every exchange around its request and wait: recording the command
// (LastCmd, LastData, Seq, the record's Command) and clearing what the previous answer
// left (status, field count, status bytes, data; Idle and LinkErrors to 0); then
// decoding what came, before the link is idle again.
void BeginExchange(std::int32_t code, const char* data);
void EndExchange();

// The one result record, which every command call returns.
::CmdResult* ResultRecord();

// Runs one exchange of `code` with `data`. Returns 0 when it ran to its end, whatever
// its outcome (that is in the result record), -1 when refused.
std::int32_t Exchange(std::int32_t code, const char* data);

}  // namespace ecr
