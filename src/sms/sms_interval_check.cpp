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
#include "common/lock_file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/raii.h"
#include "sms_send_internal.h"

namespace brax::sms {
namespace {

constexpr const char *kStampSurveillance = "/tmp/LastSmsTime.Surveillance";
constexpr const char *kStampManagement = "/tmp/LastSmsTime.Management";
constexpr long kLockWaitMs = 1500;
constexpr int64_t kMaxStampAhead = 24 * 60 * 60;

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
    UniqueFd fd = OpenOwnLockFile(szStamp, &created, "stamp");
    if (!fd.ok()) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to open /tmp/LastSmsTime (%m)");
        BRAX_LOG(LOG_ERR, created ? "%s:%d Failed to set las sms time" : "%s:%d Failed to get last sms time");
        return -1;
    }
    if (!LockExclusiveWithin(fd.get(), kLockWaitMs)) {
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
