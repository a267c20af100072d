// BRAXMailFillSMTPStruct: the settings into the SMTP library's request.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/edge.h"
#include "common/log.h"
#include "mail_internal.h"

namespace {

// Builds the SMTP library's request from a BRAXMAIL record: server and login first, then the
// sender, then the chain of recipients. Strings and nodes are heap copies, so the request does not
// depend on the record afterwards; null strings stay null. On failure, whatever has been filled in
// so far stays in the request for the caller to release.
char *Dup(const char *sz) { return sz ? strdup(sz) : nullptr; }

// A null szAddress gives a node without an address; only a failed allocation gives nullptr.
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

    const std::vector<std::string> to = brax::mail::Recipients(*pMail, szTo);
    if (to.empty()) {
        pSmtp->pTo = NewNode(nullptr);
        if (!pSmtp->pTo) {
            BRAX_LOG(LOG_ERR, "%s (%d) Failed to malloc pTo.");
            return -1;
        }
        return 0;
    }
    BRAXSMTPADDR **tail = &pSmtp->pTo;
    for (const std::string &addr : to) {
        *tail = NewNode(addr.c_str());
        if (!*tail) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to calloc().");
            return -1;
        }
        tail = &(*tail)->pNext;
    }
    return 0;
}

}  // namespace

namespace brax::mail {

// Each stored address after the first goes in front, so the chain runs from
// the last stored address back to the first.
std::vector<std::string> Recipients(const BRAXMAIL &mail, const char *szTo)
{
    if (szTo && *szTo)
        return {szTo};
    std::vector<std::string> to;
    for (int i = 0, n = BRAXMailGetMailNum(&mail); i < n; ++i) {
        char addr[BRAX_MAIL_ADDR_MAX + 1] = {0};
        if (BRAXMailGetMailByIndex(&mail, i, addr, sizeof(addr)) <= 0)
            break;
        to.insert(i == 0 ? to.end() : to.begin(), addr);
    }
    return to;
}

}  // namespace brax::mail

extern "C" int BRAXMailFillSMTPStruct(BRAXSMTP *pSmtp, const BRAXMAIL *pMail, const char *szFromName,
                                      const char *szTo)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return FillSMTPStruct(pSmtp, pMail, szFromName, szTo); });
}
