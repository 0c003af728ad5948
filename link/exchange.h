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

// Whether command data can go out in one frame. Data over MaxRequestData bytes does
// not fit; data holding a control byte would be taken for framing by the register (a
// text could carry a whole second request). Checked in this order, up to the data's NUL.
enum class RequestData : std::uint8_t { Frameable, TooLong, HoldsControlByte };
RequestData CheckRequestData(const char* data);

// The one result record, which every command call returns.
::CmdResult* ResultRecord();

// Runs one exchange of `code` with `data`. Returns 0 when it ran to its end, whatever
// its outcome (that is in the result record), -1 when refused. Data that is not
// Frameable is recorded but not written: the exchange then ends at once with NoAnswer.
std::int32_t Exchange(std::int32_t code, const char* data);

// A repeat of the last command, as SendLast and SendLastEx make it: PrepareRepeat is
// false while an exchange runs; otherwise, with newSeq 0, the repeat carries the last
// command's sequence value again. RepeatLastCommand then runs its exchange.
bool PrepareRepeat(std::int32_t newSeq);
std::int32_t RepeatLastCommand();

}  // namespace ecr
