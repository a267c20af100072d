// The non-blocking senders: the whole send runs in a detached child.
#include <cerrno>
#include <unistd.h>

#include "common/log.h"
#include "mail_internal.h"

// The caller gets no result: the outcome of the send stays in the child, and a failed fork is only
// logged.
extern "C" void BRAXMailSendMessageWithHeaderWithoutBlock(const char *szTag, SzHash **ppParams, const char *szTo,
                                                          const BRAXMAIL *pMail, SzHash *pHeaders)
{
    if (!szTag || !*szTag)
        return;
    pid_t pid = BLIBCProcForkEx(BLIBC_FORK_DETACH);
    if (pid < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to fork(). errno=[%d/%m]", errno);
        return;
    }
    if (pid > 0)
        return;
    // Closes the inherited lock descriptors without unlocking them for the parent; left open, they
    // could keep a lock held after the parent exits.
    BLIBCFileCloseLock();
    BRAXMailSendMessageWithHeader(szTag, ppParams, szTo, pMail, pHeaders);
    // Skips the exit handlers and stdio buffers copied from the parent, which would otherwise run
    // or be flushed twice.
    _exit(0);
}

extern "C" void BRAXMailSendMessageWithoutBlock(const char *szTag, SzHash **ppParams, const char *szTo,
                                                const BRAXMAIL *pMail)
{
    BRAXMailSendMessageWithHeaderWithoutBlock(szTag, ppParams, szTo, pMail, nullptr);
}
