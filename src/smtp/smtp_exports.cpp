// The three exported operations of libbraxsmtp.
#include <cstdlib>
#include <cstring>
#include <new>

#include "smtp_internal.h"
#include "smtp_record.h"

// Puts a C interface over the C++ mail code. A send wraps the caller's C callbacks in function
// objects, hands them to Send and returns its result; the plain send takes the same path without
// options. The send and the Base64 encoder turn C++ exceptions into -1 or NULL, so that none
// crosses into a C caller.
extern "C" int BRAXSMTPSendEmailEx(BRAXSMTP *pSmtp, BRAXSMTPErrorFn pfnError, const BRAXSMTPSENDOPTS *pOpts)
{
    try {
        if (!pSmtp) {
            if (pfnError)
                pfnError("connect: no mail to send");
            return -1;
        }
        brax::smtp::Options options;
        if (pOpts && pOpts->szHeloName)
            options.heloName = pOpts->szHeloName;
        if (pOpts && pOpts->pfnOutcome) {
            // Captures the pointer, not a copy: pOpts must stay valid until Send returns.
            options.outcome = [pOpts](const brax::smtp::Outcome &o) {
                BRAXSMTPOUTCOME out{o.address.empty() ? nullptr : o.address.c_str(), o.sent ? 1 : 0,
                                    o.stage.c_str(), o.reply.c_str(), o.transient ? 1 : 0};
                pOpts->pfnOutcome(pOpts->pUser, &out);
            };
        }
        return brax::smtp::Send(
            *pSmtp,
            [pfnError](const std::string &line) {
                if (pfnError)
                    pfnError(line.c_str());
            },
            options);
    } catch (const std::exception &e) {
        // An exception is reported through pfnError only; pfnOutcome is not called from here.
        if (pfnError)
            pfnError((std::string("connect: ") + e.what()).c_str());
    } catch (...) {
        if (pfnError)
            pfnError("connect: unexpected failure");
    }
    return -1;
}

extern "C" int BRAXSMTPSendEmail(BRAXSMTP *pSmtp, BRAXSMTPErrorFn pfnError)
{
    return BRAXSMTPSendEmailEx(pSmtp, pfnError, nullptr);
}

extern "C" void BRAXSMTPFreeBRAXSMTP(BRAXSMTP *pSmtp)
{
    if (!pSmtp)
        return;
    brax::smtp::FreeRecord(*pSmtp);
}

extern "C" char *SzBase64Encode(const char *szData, int cb)
{
    // A negative cb would become a huge size_t in the cast below.
    if (!szData || cb < 0)
        return nullptr;
    try {
        std::string b64 = brax::smtp::Base64(reinterpret_cast<const unsigned char *>(szData),
                                             static_cast<size_t>(cb));
        // strdup allocates with malloc, so the caller releases the result with free.
        return strdup(b64.c_str());
    } catch (...) {
        return nullptr;
    }
}
