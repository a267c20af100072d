// The three exported operations of libbraxsmtp.
#include <cstdlib>
#include <cstring>
#include <new>

#include "smtp_internal.h"

namespace {

void FreeChain(BRAXSMTPADDR *a)
{
    while (a) {
        BRAXSMTPADDR *next = a->pNext;
        std::free(a->szName);
        std::free(a->szAddress);
        std::free(a);
        a = next;
    }
}

}  // namespace

extern "C" int BRAXSMTPSendEmail(BRAXSMTP *pSmtp, BRAXSMTPErrorFn pfnError)
{
    try {
        if (!pSmtp) {
            if (pfnError)
                pfnError("connect: no mail to send");
            return -1;
        }
        return brax::smtp::Send(*pSmtp, [pfnError](const std::string &line) {
            if (pfnError)
                pfnError(line.c_str());
        });
    } catch (const std::exception &e) {
        if (pfnError)
            pfnError((std::string("connect: ") + e.what()).c_str());
    } catch (...) {
        if (pfnError)
            pfnError("connect: unexpected failure");
    }
    return -1;
}

extern "C" void BRAXSMTPFreeBRAXSMTP(BRAXSMTP *pSmtp)
{
    if (!pSmtp)
        return;
    FreeChain(pSmtp->pTo);
    FreeChain(pSmtp->pFrom);
    FreeChain(pSmtp->pCc);
    FreeChain(pSmtp->pBcc);
    char *strings[] = {pSmtp->szServer,      pSmtp->szUser,     pSmtp->szSubject,
                       pSmtp->szBody,        pSmtp->szHeaders,  pSmtp->szAttachHeaders,
                       pSmtp->szMultipartType, pSmtp->szBoundary, pSmtp->szAttachPath};
    for (char *s : strings)
        std::free(s);
    if (pSmtp->szPassword) {
        explicit_bzero(pSmtp->szPassword, std::strlen(pSmtp->szPassword));
        std::free(pSmtp->szPassword);
    }
    std::memset(pSmtp, 0, sizeof(*pSmtp));
}

extern "C" char *SzBase64Encode(const char *szData, int cb)
{
    if (!szData || cb < 0)
        return nullptr;
    try {
        std::string b64 = brax::smtp::Base64(reinterpret_cast<const unsigned char *>(szData),
                                             static_cast<size_t>(cb));
        return strdup(b64.c_str());
    } catch (...) {
        return nullptr;
    }
}
