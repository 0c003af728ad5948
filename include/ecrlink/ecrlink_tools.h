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

/* The kinds of a command entry point's parameters: the letters of the command list. */
#define ECR_ARG_TEXT    's' /* const char*, Windows-1251 */
#define ECR_ARG_INTEGER 'i' /* int32_t */
#define ECR_ARG_AMOUNT  'x' /* double */

/* One argument of a command entry point; Kind says which member holds it. */
typedef struct EcrCallArg {
    double Amount;
    const char* Text;
    int32_t Integer;
    int32_t Kind;
} EcrCallArg;

/* The characters of command data the library keeps; data longer than that is cut. */
#define ECR_DATA_KEPT 299

/* EcrFormatCallData's own error words, beside the entry points' (-100 to -103). */
#define ECR_ERR_UNKNOWN_CALL (-110) /* no command entry point has that name */
#define ECR_ERR_ARGUMENTS    (-111) /* not one argument of the parameter's kind per parameter */

/* The command data that the entry point `name` would send for `args` (count of them, one
 * per parameter in the prototype's order), and the error word it would set, with no port:
 * nothing is sent and none of the library's state is read or written, so any thread may
 * call it at any time, also before InitFPport. The data goes into data[0 .. size - 1],
 * always NUL-terminated when size > 0 (what does not fit there is cut); *length (when
 * length is not null) is its length in characters, or ECR_DATA_KEPT + 1 when it runs past
 * what the library keeps. Returns ECR_OK when it goes out in one frame, else
 * ECR_ERR_DATA_TOO_LONG or ECR_ERR_CONTROL_BYTE (the data is written as the entry point
 * would record it), ECR_ERR_NOT_FINITE, ECR_ERR_BAD_EAN13, ECR_ERR_UNKNOWN_CALL or
 * ECR_ERR_ARGUMENTS (no data: an empty text, length 0). */
ECR_API int32_t ECR_CALL EcrFormatCallData(const char* name, const EcrCallArg* args, int32_t count, char* data,
                                           int32_t size, int32_t* length);

#ifdef __cplusplus
}
#endif

#endif
