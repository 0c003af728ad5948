/* The public header is plain C: this file is compiled as C99. */
#include <stddef.h>

#include "ecrlink/ecrlink.h"

size_t CmdResultSizeSeenFromC(void) { return sizeof(CmdResult); }
size_t StatusBytesOffsetSeenFromC(void) { return offsetof(CmdResult, StatusBytes); }
