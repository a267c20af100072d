// The non-blocking senders: the whole send runs in a detached child.
#include "common/detach.h"
#include "common/log.h"
#include "mail_internal.h"

extern "C" void BRAXMailSendMessageWithHeaderWithoutBlock(const char *szTag, SzHash **ppParams, const char *szTo,
                                                          const BRAXMAIL *pMail, SzHash *pHeaders)
{
    if (!szTag || !*szTag)
        return;
    brax::RunDetached(BRAX_HERE, [&] { BRAXMailSendMessageWithHeader(szTag, ppParams, szTo, pMail, pHeaders); });
}

extern "C" void BRAXMailSendMessageWithoutBlock(const char *szTag, SzHash **ppParams, const char *szTo,
                                                const BRAXMAIL *pMail)
{
    BRAXMailSendMessageWithHeaderWithoutBlock(szTag, ppParams, szTo, pMail, nullptr);
}
