// BRAXMailFillSMTPStruct: the settings into the SMTP library's request.
#include <cstdlib>
#include <cstring>

#include "common/edge.h"
#include "common/secrets.h"
#include "common/log.h"
#include "mail_internal.h"

namespace {

char *Dup(const char *sz) { return sz ? strdup(sz) : nullptr; }

BRAXSMTPADDR *NewNode(const char *szAddress)
{
    auto *n = static_cast<BRAXSMTPADDR *>(std::calloc(1, sizeof(BRAXSMTPADDR)));
    if (n && szAddress && !(n->szAddress = strdup(szAddress))) {
        std::free(n);
        return nullptr;
    }
    return n;
}

int FillSMTPStruct(BRAXSMTP *pSmtp, const BRAXMAIL *pMail, const char *szFromName, const char *szTo)
{
    if (!pSmtp || !pMail || !szFromName) {
        BRAX_LOG(LOG_ERR, "%s (%d) Bad parameter.");
        return -1;
    }
    if (!pMail->szServer || !*pMail->szServer) {
        BRAX_LOG(LOG_ERR, "%s (%d) SMTP server can't be empty.");
        return -1;
    }
    pSmtp->szServer = Dup(pMail->szServer);
    pSmtp->port = pMail->port;
    pSmtp->authType = pMail->authType;
    if (pMail->authType != BRAX_MAIL_AUTH_NONE) {
        pSmtp->szUser = Dup(pMail->szUser);
        pSmtp->szPassword = Dup(pMail->szPassword);
        // A caller's own record may hold an account the settings do not.
        if (pMail->szPassword)
            brax::NoteMailAccount(pMail->szUser ? pMail->szUser : "", pMail->szPassword);
    }
    pSmtp->useSSL = pMail->useSSL;

    // One byte more than the longest address, so that none is cut.
    char first[BRAX_MAIL_ADDR_MAX + 1] = {0};
    bool hasFirst = BRAXMailGetMailNum(pMail) > 0 && BRAXMailGetMailByIndex(pMail, 0, first, sizeof(first)) > 0;
    bool hasTo = szTo && *szTo;

    const char *fromAddress = nullptr;
    if (pMail->szFromMail && *pMail->szFromMail)
        fromAddress = pMail->szFromMail;
    else if (hasFirst)
        fromAddress = first;
    else if (hasTo)
        fromAddress = szTo;
    pSmtp->pFrom = NewNode(fromAddress);
    if (!pSmtp->pFrom || !(pSmtp->pFrom->szName = strdup(szFromName))) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to malloc pFrom.");
        return -1;
    }

    if (hasTo) {
        pSmtp->pTo = NewNode(szTo);
    } else {
        pSmtp->pTo = NewNode(hasFirst ? first : nullptr);
    }
    if (!pSmtp->pTo) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to malloc pTo.");
        return -1;
    }
    if (hasTo || !hasFirst)
        return 0;
    // Each further recipient goes in front, so the chain runs from the last
    // stored address back to the first.
    for (int i = 1, n = BRAXMailGetMailNum(pMail); i < n; ++i) {
        char addr[BRAX_MAIL_ADDR_MAX + 1] = {0};
        if (BRAXMailGetMailByIndex(pMail, i, addr, sizeof(addr)) <= 0)
            break;
        BRAXSMTPADDR *node = NewNode(addr);
        if (!node) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to calloc().");
            return -1;
        }
        node->pNext = pSmtp->pTo;
        pSmtp->pTo = node;
    }
    return 0;
}

}  // namespace

extern "C" int BRAXMailFillSMTPStruct(BRAXSMTP *pSmtp, const BRAXMAIL *pMail, const char *szFromName,
                                      const char *szTo)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return FillSMTPStruct(pSmtp, pMail, szFromName, szTo); });
}
