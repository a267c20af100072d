// Logging and error recording with the source file's name and line.
//
// Messages are written as the system writes them, beginning with "%s:%d"
// (or "%s (%d)"); BRAX_LOG fills those two with this source file's base name
// without extension (set per file by the build as BRAX_SRC) and the line.
// Every noted secret (common/secrets.h) is masked in the message before the
// platform logs it, whatever the message quotes.
#ifndef BRAX_COMMON_LOG_H
#define BRAX_COMMON_LOG_H

#include <syslog.h>

#include "braxplatform.h"

namespace brax {
// BLIBCLog of the formatted message with the noted secrets masked.
void LogMasked(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
}  // namespace brax

#ifndef BRAX_SRC
#define BRAX_SRC __FILE__
#endif

#define BRAX_LOG(pri, fmt, ...) ::brax::LogMasked((pri), fmt, BRAX_SRC, __LINE__, ##__VA_ARGS__)
#define BRAX_ERR_SET(code) BLIBCErrSetEx((code), BRAX_SRC, __LINE__)
// The caller's position, for helpers that log on a caller's behalf.
#define BRAX_HERE BRAX_SRC, __LINE__

// The common "bad argument" report: logs the failed condition, records 0x0D00.
#define BRAX_CHECK_ARG(cond, failValue)                                                  \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            BRAX_LOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", #cond, 0);           \
            BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);                                             \
            return failValue;                                                            \
        }                                                                                \
    } while (0)

#endif
