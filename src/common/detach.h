// The detached child of a sender that does not block its caller.
//
//   if (blocking == 0) { brax::RunDetached(BRAX_HERE, [&] { Send(..., 1); }); return; }
//
// The child (re-parented at once, never a zombie of the caller) first drops
// its copies of the caller's file locks and starts clean (child.h: one set
// of ids, no descriptor of the caller, a fixed environment), does the work
// and ends with _exit(0) whatever happened; the caller returns without
// waiting.
#ifndef BRAX_COMMON_DETACH_H
#define BRAX_COMMON_DETACH_H

#include <cerrno>
#include <syslog.h>
#include <unistd.h>

#include "braxplatform.h"
#include "common/child.h"

namespace brax {

// True in a detached child of a send and in the delivery program: the
// journal retries transient failures of such a process later.
void MarkDetachedChild();
bool InDetachedChild();

template <class F>
void RunDetached(const char *src, int line, F &&work)
{
    pid_t pid = BLIBCProcForkEx(BLIBC_FORK_DETACH);
    if (pid < 0) {
        BLIBCLog(LOG_ERR, "%s:%d Failed to fork(). errno=[%d/%m]", src, line, errno);
        return;
    }
    if (pid > 0)
        return;
    BLIBCFileCloseLock();
    if (!StartCleanChild(ObservingDelivery()))
        ::_exit(1);
    MarkDetachedChild();
    try {
        work();
    } catch (...) {
    }
    ::_exit(0);
}

}  // namespace brax

#endif
