// The result record: the decoding of an answer into CmdResult.
#pragma once

#include "ecrlink/ecrlink.h"  // CmdDescription, exported

namespace ecr {

// Turns what the receiver left in Link (status bytes, prefix, data, sums) and the last
// command's code and data into Link.CmdResult. Runs once at the end of every accepted
// exchange, whether an answer came or not; it cuts Link.RxData into fields in place.
// Writes every field of the record but Command and Reserved.
void DecodeAnswer();

}  // namespace ecr
