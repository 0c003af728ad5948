/* What this tree's own tools and bindings may ask of the library beyond its API. These
 * functions are exported (exports/ecrlink_private.def) but are no part of the interface
 * a point-of-sale program uses: this header is not installed, and they may change with
 * the tools. */
#ifndef ECRLINK_ECRLINK_TOOLS_H
#define ECRLINK_ECRLINK_TOOLS_H

#include <stdint.h>

#include "ecrlink/ecrlink.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The OS's error code of the last port operation that failed, in this process: opening
 * the port (InitFPport's -1), applying its time-outs, or a read. errno on POSIX (for a
 * network port also a resolver's or the socket's code), GetLastError() or the socket's
 * code on Windows; 0 when none has failed since the library was loaded. A later success
 * does not clear it, so ask right after the call that failed. */
ECR_API uint32_t ECR_CALL EcrLastPortError(void);

#ifdef __cplusplus
}
#endif

#endif
