// Release of a mail record's strings and address nodes. Inline, so that the
// mail channel can release a request it filled even when this library could
// not be loaded.
#ifndef BRAX_SMTP_RECORD_H
#define BRAX_SMTP_RECORD_H

#include <cstdlib>
#include <cstring>

#include "braxsmtp.h"

namespace brax::smtp {

inline void FreeAddressChain(BRAXSMTPADDR *a)
{
    while (a) {
        BRAXSMTPADDR *next = a->pNext;
        std::free(a->szName);
        std::free(a->szAddress);
        std::free(a);
        a = next;
    }
}

// Every string and node of the record freed (the password wiped first) and
// the record cleared; the record itself stays the caller's.
inline void FreeRecord(BRAXSMTP &smtp)
{
    FreeAddressChain(smtp.pTo);
    FreeAddressChain(smtp.pFrom);
    FreeAddressChain(smtp.pCc);
    FreeAddressChain(smtp.pBcc);
    char *strings[] = {smtp.szServer,  smtp.szUser,          smtp.szSubject,       smtp.szBody,
                       smtp.szHeaders, smtp.szAttachHeaders, smtp.szMultipartType, smtp.szBoundary,
                       smtp.szAttachPath};
    for (char *s : strings)
        std::free(s);
    if (smtp.szPassword) {
        explicit_bzero(smtp.szPassword, std::strlen(smtp.szPassword));
        std::free(smtp.szPassword);
    }
    std::memset(&smtp, 0, sizeof(smtp));
}

}  // namespace brax::smtp

#endif
