/*
 * Switches the effective group and user id to 0 in a constructor and puts the former ids back in
 * the destructor, logging each change through one helper. Neither end throws: errno is the only
 * result, 0 after success and 1 after a failed change, so it has to be read before another call
 * overwrites it. A failed change skips the steps that follow it.
 */
#include "priv.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "log.h"

namespace brax {
namespace {

using SetFn = int (*)(unsigned, unsigned, unsigned);

// Moves the effective id alone. -1 keeps the real and saved ids, which are what allow a process
// without root to switch back later.
int SetResUid(unsigned, unsigned id, unsigned) { return setresuid(static_cast<uid_t>(-1), id, static_cast<uid_t>(-1)); }
int SetResGid(unsigned, unsigned id, unsigned) { return setresgid(static_cast<gid_t>(-1), id, static_cast<gid_t>(-1)); }

// One id change; logs the warning on success when asked, the error on failure.
bool Change(const char *src, int line, const char *what, SetFn fn, unsigned id, bool warn)
{
    if (fn(static_cast<unsigned>(-1), id, static_cast<unsigned>(-1)) == 0) {
        if (warn)
            BLIBCLog(LOG_AUTH | LOG_DEBUG, "%s:%d WARNING: set%s(%d, %d, %d)", src, line, what, -1,
                     static_cast<int>(id), -1);
        return true;
    }
    char buf[1024] = "";
    // GNU strerror_r may return a static string instead of filling buf.
    const char *msg = strerror_r(errno, buf, sizeof(buf));
    BLIBCLog(LOG_AUTH | LOG_ERR, "%s:%d ERROR: set%s(%d, %d, %d) [%s]", src, line, what, -1,
             static_cast<int>(id), -1, msg);
    return false;
}

void Fail(const char *src, int line, const char *half)
{
    errno = 1;
    BLIBCLog(LOG_AUTH | LOG_ERR, "%s:%d ERROR: %s", src, line, half);
}

}  // namespace

PrivilegedSection::PrivilegedSection(const char *src, int line)
    : src_(src), line_(line), savedUid_(geteuid()), savedGid_(getegid())
{
    if (savedGid_ != 0 && !Change(src_, line_, "resgid", SetResGid, 0, true)) {
        Fail(src_, line_, "ENTERCriticalSection");
        return;
    }
    if (savedUid_ != 0 && !Change(src_, line_, "resuid", SetResUid, 0, true)) {
        Fail(src_, line_, "ENTERCriticalSection");
        return;
    }
    errno = 0;
}

PrivilegedSection::~PrivilegedSection()
{
    // Reads the ids afresh, since a failed entry or the scope's own code may have left something
    // other than 0. With 1000/1000 saved and 0/0 now, the user id is set to 0, the group to 1000
    // and last the user id to 1000. Dropping the user id earlier could forbid the group change.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    bool uidDiffers = uid != savedUid_;
    // Changing the group needs root, so the user id goes back to 0 first.
    if (uidDiffers && !Change(src_, line_, "resuid", SetResUid, 0, true)) {
        Fail(src_, line_, "LEAVECriticalSection");
        return;
    }
    if (gid != savedGid_ && !Change(src_, line_, "resgid", SetResGid, savedGid_, savedGid_ == 0)) {
        Fail(src_, line_, "LEAVECriticalSection");
        return;
    }
    if (uidDiffers && !Change(src_, line_, "resuid", SetResUid, savedUid_, savedUid_ == 0)) {
        Fail(src_, line_, "LEAVECriticalSection");
        return;
    }
    errno = 0;
}

}  // namespace brax
