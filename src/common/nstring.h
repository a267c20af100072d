// Owner of an NString record made by BRAXNotifyStringNew, and the check a
// channel makes before sending one.
#ifndef BRAX_COMMON_NSTRING_H
#define BRAX_COMMON_NSTRING_H

#include <memory>
#include <syslog.h>

#include "braxplatform.h"
#include "braxsysnotify.h"

namespace brax {

struct NStringDeleter {
    void operator()(NString *p) const { BRAXNotifyStringFree(p); }
};
using NStringPtr = std::unique_ptr<NString, NStringDeleter>;

// True when the record is valid and has a subject to send; otherwise logs
// why, at the caller's position (BRAX_HERE), and gives false.
inline bool NStringSendable(const NString *pNString, const char *src, int line)
{
    if (!pNString || pNString->valid < 1) {
        BLIBCLog(LOG_ERR, "%s:%d pNString invalid.", src, line);
        return false;
    }
    if (!pNString->subject) {
        BLIBCLog(LOG_ERR, "%s:%d no content to send.", src, line);
        return false;
    }
    return true;
}

}  // namespace brax

#endif
