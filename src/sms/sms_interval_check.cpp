// The SMS rate limit: one time stamp file per kind of message.
//
// The files live in the world-writable /tmp and are written by root, so a
// stamp is opened without following a link and is taken only when it is a
// regular file of our own with one link; anything else at its name (a link,
// another user's file, a directory, a fifo) is removed and a stamp of our
// own created exclusively with mode 0600, so no one else can hold SMS back.
// The check and the update of a stamp happen under one exclusive lock, so of
// several senders that start together only one passes the interval.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/path.h"
#include "common/raii.h"
#include "sms_send_internal.h"

namespace brax::sms {
namespace {

constexpr const char *kStampSurveillance = "/tmp/LastSmsTime.Surveillance";
constexpr const char *kStampManagement = "/tmp/LastSmsTime.Management";
constexpr int kLockRetries = 150;
constexpr int64_t kMaxStampAhead = 24 * 60 * 60;
constexpr useconds_t kLockPauseUs = 10000;

// Removes whatever is at the stamp's name; false when it cannot be removed.
bool RemoveEntry(const std::string &path)
{
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    return errno == EISDIR && ::rmdir(path.c_str()) == 0;
}

// Opens the stamp for reading and writing; *created tells whether this call
// made it. An invalid descriptor (errno set) when no stamp of our own can be
// opened or made.
UniqueFd OpenStamp(const char *szStamp, bool *created)
{
    const std::string path = Path(szStamp);
    *created = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd.ok() && errno == ENOENT) {
            fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd.ok() && errno == EEXIST)
                continue;  // another sender made it just now
            *created = fd.ok();
            return fd;
        }
        if (fd.ok()) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0)
                return UniqueFd();
            if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid())
                return fd;
        } else if (errno != ELOOP && errno != EISDIR && errno != ENXIO) {
            return fd;
        }
        BRAX_LOG(LOG_WARNING, "%s:%d %s is not a stamp of our own; it is replaced", szStamp);
        if (!RemoveEntry(path))
            return UniqueFd();
    }
    errno = EEXIST;
    return UniqueFd();
}

// The exclusive lock, with the bounded retries of every stamp user.
bool LockStamp(int fd)
{
    for (int tries = 0;; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if ((errno != EWOULDBLOCK && errno != EINTR) || tries >= kLockRetries)
            return false;
        ::usleep(kLockPauseUs);
    }
}

// The leading decimal number of the stamp; false on a read error.
bool ReadStamp(int fd, long &stamp)
{
    char buf[1025] = "";
    ssize_t n;
    do {
        n = ::pread(fd, buf, sizeof(buf) - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    buf[n] = '\0';
    stamp = std::strtol(buf, nullptr, 10);
    return true;
}

bool WriteStamp(int fd, time_t now)
{
    char buf[32];
    int len = std::snprintf(buf, sizeof(buf), "%ld", static_cast<long>(now));
    if (::ftruncate(fd, 0) != 0)
        return false;
    ssize_t n;
    do {
        n = ::pwrite(fd, buf, static_cast<size_t>(len), 0);
    } while (n < 0 && errno == EINTR);
    return n == len;
}

int IntervalCheck(int intervalEnabled, int interval, int kind)
{
    if (!intervalEnabled)
        return 0;
    time_t now = std::time(nullptr);
    if (now == static_cast<time_t>(-1))
        return -1;
    if (kind != kKindSurveillance && kind != kKindManagement)
        return -1;
    const char *szStamp = kind == kKindSurveillance ? kStampSurveillance : kStampManagement;

    bool created = false;
    UniqueFd fd = OpenStamp(szStamp, &created);
    if (!fd.ok()) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to open /tmp/LastSmsTime (%m)");
        BRAX_LOG(LOG_ERR, created ? "%s:%d Failed to set las sms time" : "%s:%d Failed to get last sms time");
        return -1;
    }
    if (!LockStamp(fd.get())) {
        BRAX_LOG(LOG_ERR, created ? "%s:%d Failed to set las sms time" : "%s:%d Failed to get last sms time");
        return -1;
    }
    // The lock goes with the descriptor when it closes.
    long stamp = 0;
    if (!ReadStamp(fd.get(), stamp)) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get last sms time");
        return -1;
    }
    // An empty stamp is one that its creator has not written yet (or never
    // will): no message of this kind has gone.
    struct stat st {};
    bool empty = ::fstat(fd.get(), &st) == 0 && st.st_size == 0;
    // A stamp ahead of the clock holds messages back until its time plus the
    // interval (a clock set back), but one more than a day ahead is taken as
    // stale: a clock once set far ahead must not silence SMS for months.
    if (!empty && static_cast<int64_t>(stamp) - static_cast<int64_t>(now) > kMaxStampAhead) {
        BRAX_LOG(LOG_WARNING, "%s:%d The last SMS time %ld of %s lies more than a day ahead of the clock; stamped anew",
                 stamp, szStamp);
    } else if (!empty) {
        int32_t elapsed = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(stamp));
        if (elapsed < static_cast<int64_t>(interval) * 60) {
            BRAX_LOG(LOG_DEBUG, "%s:%d less than interval");
            return -1;
        }
    }
    if (!WriteStamp(fd.get(), now)) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to write /tmp/LastSmsTime (%m)");
        if (empty)
            BRAX_LOG(LOG_ERR, "%s:%d Failed to set las sms time");
        else
            BRAX_LOG(LOG_ERR, "%s:%d Failed to set last sms time (%d)", static_cast<int>(now));
        return -1;
    }
    return 0;
}

}  // namespace
}  // namespace brax::sms

extern "C" int BRAXSmsIntervalCheck(int intervalEnabled, int interval, int kind)
{
    return brax::Edge(-1, BRAX_HERE, __func__,
                      [&] { return brax::sms::IntervalCheck(intervalEnabled, interval, kind); });
}
