/*
 * Logs a caught exception, then records a failure code.
 */
#include "edge.h"

namespace brax {

void LogEdgeException(const char *src, int line, const char *fn, const char *what)
{
    // A null what must not reach %s.
    BLIBCLog(LOG_ERR, "%s:%d %s: %s", src, line, fn, what ? what : "");
    BLIBCErrSetEx(BLIBC_ERR_FAILURE, src, line);
}

}  // namespace brax
