// The BRAXMAIL record's memory and its recipient list.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/edge.h"
#include "common/log.h"
#include "mail_internal.h"

namespace {

// Manages the heap memory of a BRAXMAIL: its C strings and its recipient vector, which the first
// SetMailList creates. A new list replaces the old one as a whole and is then read by count and
// index. Freeing sets the pointers to null, so a record can be freed again or filled anew.
constexpr size_t kLocalMax = 64;
constexpr size_t kDomainMax = 255;

bool IsValidAddress(const std::string &addr)
{
    size_t at = addr.find('@');
    return at != std::string::npos && addr.size() <= BRAX_MAIL_ADDR_MAX && at <= kLocalMax &&
           addr.size() - at - 1 <= kDomainMax;
}

void FreeString(char *&sz)
{
    std::free(sz);
    sz = nullptr;
}

int SetMailList(BRAXMAIL *pMail, const char *const *szMails, int count)
{
    if (!pMail) {
        BRAX_LOG(LOG_ERR, "%s:%d pMailSetting should not be NULL");
        return -1;
    }
    if (!szMails) {
        BRAX_LOG(LOG_ERR, "%s:%d szMails should not be NULL");
        return -1;
    }
    if (!pMail->pMailList)
        pMail->pMailList = new BRAXMAILLIST;
    std::vector<std::string> &list = pMail->pMailList->entries;
    list.clear();
    // The first null or empty item ends the list, even when count is larger.
    for (int i = 0; i < count && szMails[i] && szMails[i][0]; ++i) {
        std::string addr = szMails[i];
        if (!IsValidAddress(addr) || std::find(list.begin(), list.end(), addr) != list.end()) {
            BRAX_LOG(LOG_ERR, "%s:%d Set mail list failed, address: %s", szMails[i]);
            continue;
        }
        list.push_back(std::move(addr));
    }
    // -1 does not mean that nothing was stored: three items with one duplicate leave two in the
    // list and return -1. A count of 0 empties the list and returns 0.
    return static_cast<int>(list.size()) == count ? 0 : -1;
}

int GetMailByIndex(const BRAXMAIL *pMail, int idx, char *szBuf, int cbBuf)
{
    if (!pMail || !pMail->pMailList)
        return -1;
    const std::vector<std::string> &list = pMail->pMailList->entries;
    if (idx < 0 || static_cast<size_t>(idx) >= list.size()) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to BRAXMailGetMailByIndex: invaild index");
        return -1;
    }
    try {
        const std::string &entry = list.at(static_cast<size_t>(idx));
        if (szBuf && cbBuf > 0) {
            std::memset(szBuf, 0, static_cast<size_t>(cbBuf));
            // string::copy writes no terminator; the memset above provides it. The result is the
            // full length even when the text is cut: 10 characters into a buffer of 8 copy 7 and
            // return 10.
            entry.copy(szBuf, static_cast<size_t>(cbBuf) - 1);
        }
        return static_cast<int>(entry.size());
    } catch (const std::exception &e) {
        BRAX_LOG(LOG_ERR, "%s:%d BRAXMailGetMailByIndex failed. Reason: %s", e.what());
        return -1;
    }
}

}  // namespace

extern "C" {

void BRAXMailFreeData(BRAXMAIL *pMail)
{
    if (!pMail)
        return;
    delete pMail->pMailList;
    // Cleared as well, so that a later BRAXMailFree cannot free it twice.
    pMail->pMailList = nullptr;
}

void BRAXMailFree(BRAXMAIL *pMail)
{
    if (!pMail)
        return;
    // Wiped while the pointer is still valid. explicit_bzero is used because a plain memset just
    // before free may be optimised away.
    if (pMail->szPassword)
        explicit_bzero(pMail->szPassword, std::strlen(pMail->szPassword));
    for (char **sz : {&pMail->szServer, &pMail->szUser, &pMail->szPassword, &pMail->szMail1, &pMail->szMail2,
                      &pMail->szSubjectPrefix, &pMail->szTextDir, &pMail->szFromName, &pMail->szFromMail})
        FreeString(*sz);
    BRAXMailFreeData(pMail);
}

int BRAXMailSetTextDir(BRAXMAIL *pMail, const char *szDir)
{
    if (!pMail || !szDir)
        return -1;
    // Copied before the old value is freed, so a failed allocation keeps the old directory and
    // szDir may even be the record's own string.
    char *copy = strdup(szDir);
    if (!copy)
        return -1;
    std::free(pMail->szTextDir);
    pMail->szTextDir = copy;
    return 0;
}

// -1 means no record or no list yet; 0 means a list without entries.
int BRAXMailGetMailNum(const BRAXMAIL *pMail)
{
    if (!pMail || !pMail->pMailList)
        return -1;
    return static_cast<int>(pMail->pMailList->entries.size());
}

int BRAXMailGetMailByIndex(const BRAXMAIL *pMail, int idx, char *szBuf, int cbBuf)
{
    return GetMailByIndex(pMail, idx, szBuf, cbBuf);
}

int BRAXMailSetMailList(BRAXMAIL *pMail, const char *const *szMails, int count)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return SetMailList(pMail, szMails, count); });
}

}  // extern "C"
