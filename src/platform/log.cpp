// One logging facility for the platform and the library: syslog, plus a copy
// of every line in $BRAX_LOG_FILE when it is set.
#include "braxplatform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "platform_internal.h"

namespace {

const char *LevelName(int priority)
{
    static const char *const kNames[] = {"emerg", "alert", "crit", "err",
                                         "warning", "notice", "info", "debug"};
    return kNames[LOG_PRI(priority)];
}

}  // namespace

extern "C" void BLIBCLogV(int priority, const char *szFmt, va_list ap)
{
    if (!szFmt)
        return;
    int savedErrno = errno;  // %m in the format refers to the caller's errno
    char stackBuf[2048];
    va_list ap2;
    va_copy(ap2, ap);
    errno = savedErrno;
    int n = std::vsnprintf(stackBuf, sizeof(stackBuf), szFmt, ap);
    std::string heapBuf;
    const char *msg = stackBuf;
    if (n >= static_cast<int>(sizeof(stackBuf))) {
        heapBuf.resize(static_cast<size_t>(n) + 1);
        errno = savedErrno;
        std::vsnprintf(&heapBuf[0], heapBuf.size(), szFmt, ap2);
        heapBuf.resize(static_cast<size_t>(n));
        msg = heapBuf.c_str();
    }
    va_end(ap2);
    if (n < 0)
        msg = szFmt;

    syslog(priority, "%s", msg);

    const char *logFile = secure_getenv("BRAX_LOG_FILE");
    if (logFile && *logFile) {
        // The log file names a real path of the test harness, not an appliance
        // path, so it is not resolved under the root.
        int fd = ::open(logFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            std::string line = LevelName(priority);
            line += ' ';
            line += msg;
            if (line.empty() || line.back() != '\n')
                line += '\n';
            ssize_t w = ::write(fd, line.data(), line.size());
            (void)w;
            ::close(fd);
        }
    }
    errno = savedErrno;
}

extern "C" void BLIBCLog(int priority, const char *szFmt, ...)
{
    va_list ap;
    va_start(ap, szFmt);
    BLIBCLogV(priority, szFmt, ap);
    va_end(ap);
}
