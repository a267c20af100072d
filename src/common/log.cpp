#include "common/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/secrets.h"

namespace brax {

void LogMasked(int priority, const char *fmt, ...)
{
    const int savedErrno = errno;  // %m refers to the caller's errno
    char small[2048];
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int n = std::vsnprintf(small, sizeof(small), fmt, ap);
    va_end(ap);
    std::string text;
    if (n < 0) {
        text = fmt;
    } else if (static_cast<size_t>(n) < sizeof(small)) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        errno = savedErrno;
        std::vsnprintf(&text[0], text.size(), fmt, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    try {
        text = MaskNotedSecrets(text);
    } catch (...) {
        text = "(a log message that could not be masked)";
    }
    BLIBCLog(priority, "%s", text.c_str());
    errno = savedErrno;
}

}  // namespace brax
