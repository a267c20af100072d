// Channel senders whose own implementation is not part of this build yet:
// each only notes the call, so that the dispatcher links and runs without it.
#include "braxsysnotify.h"
#include "common/log.h"

void BRAXSysNotifySms(NString *, int, int) { BRAX_LOG(LOG_DEBUG, "%s:%d SMS delivery not built"); }

void BRAXWebhookSendMessage(NString *, SzHash **, const char *, int)
{
    BRAX_LOG(LOG_DEBUG, "%s:%d webhook delivery not built");
}
