// The mobiles paired with the appliance at the push service, and which push
// services are switched on.
#include <cstdio>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/log.h"
#include "pushservice_internal.h"

using namespace brax::push;

namespace {

// Talks to the push service about paired mobiles and reads the local switches for push by mobile
// and mail. The two service requests follow one pattern: fill a RequestMap with action, category
// and token, then post it to the register script, stopping at the first step that fails.
// GetEnabledServices sends nothing and only reads the settings file. The exported functions at the
// end pass their arguments through brax::Edge to the functions here.
int UnpairMobile(const char *szCategory, const char *szTargetId)
{
    if (!szCategory || !szTargetId) {
        BRAX_LOG(LOG_ERR, "%s:%d BRAXPushserviceUnpairMobile failed: wrong parameter");
        return -1;
    }
    RequestMap req;
    if (!req.ok()) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    if (!req.Set(kFieldAction, kActionUnpairMobile)) {
        BRAX_LOG(LOG_ERR, kMsgCantSetAction);
        return -1;
    }
    if (!req.Set(kFieldCategory, szCategory)) {
        BRAX_LOG(LOG_ERR, kMsgCantSetCategory);
        return -1;
    }
    // The token goes in through the map's address because setting a field may reallocate the map;
    // req.h is read again only for the send.
    if (!SetHxToken(&req.h, 16)) {
        BLIBCLog(LOG_ERR, kMsgTokenFailedPlain);
        return -1;
    }
    if (!req.Set(kFieldTargetId, szTargetId)) {
        BRAX_LOG(LOG_ERR, "%s:%d Cant set target_id");
        return -1;
    }
    // The request needs a place for the answer, but its text is not looked at: the return code
    // alone decides.
    char answer[4096];
    if (BRAXSendSnsRequest(kRegisterScript, req.h, nullptr, answer, sizeof(answer)) != 0) {
        BRAX_LOG(LOG_ERR, kMsgSendFailed);
        return -1;
    }
    return 0;
}

int GetMobileList(const char *szCategory, char *szResponse, int cbResponse)
{
    if (!szCategory) {
        BRAX_LOG(LOG_ERR, "%s:%d BRAXPushserviceGetMobileList failed: wrong parameter");
        return -1;
    }
    // A cbResponse of 1 is refused too, as it would hold nothing but the NUL.
    BRAX_CHECK_ARG(szResponse && cbResponse > 1, -1);
    RequestMap req;
    if (!req.ok()) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    if (!req.Set(kFieldAction, "get_mobile_list")) {
        BRAX_LOG(LOG_ERR, kMsgCantSetAction);
        return -1;
    }
    if (!req.Set(kFieldCategory, szCategory)) {
        BRAX_LOG(LOG_ERR, kMsgCantSetCategory);
        return -1;
    }
    if (!SetHxToken(&req.h, 16)) {
        BLIBCLog(LOG_ERR, kMsgTokenFailedPlain);
        return -1;
    }
    // The answer goes into the caller's buffer as received; picking the mobiles out of it is the
    // caller's task.
    if (BRAXSendSnsRequest(kRegisterScript, req.h, nullptr, szResponse, cbResponse) != 0) {
        BRAX_LOG(LOG_ERR, kMsgSendFailed);
        return -1;
    }
    return 0;
}

int GetEnabledServices(SzHash **ppHash)
{
    if (!ppHash) {
        BRAX_LOG(LOG_ERR, "%s:%d Hash variable is NULL");
        return -1;
    }
    char mobile[4096] = "no";
    char mail[4096] = "no";
    int r = BLIBCFileGetKeyValue(kInfoFile, "pushservice_mobile_enabled", mobile, sizeof(mobile));
    if (r < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get key from %s", kInfoFile);
        return -1;
    }
    // A result of 0 is no error here: the service then counts as switched off. The buffer is set
    // again so that the answer does not depend on what the lookup left in it.
    if (r == 0)
        std::snprintf(mobile, sizeof(mobile), "no");
    r = BLIBCFileGetKeyValue(kInfoFile, "pushservice_mail_enabled", mail, sizeof(mail));
    if (r < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get key from %s", kInfoFile);
        return -1;
    }
    if (r == 0)
        std::snprintf(mail, sizeof(mail), "no");
    // Both settings are read before the map is touched, so a read error leaves it unchanged. If
    // only the second set fails, "mobile" stays in the map although -1 is returned.
    if (BLIBCSzHashSetValue(ppHash, "mobile", mobile) != 0 || BLIBCSzHashSetValue(ppHash, "mail", mail) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to set hash value");
        return -1;
    }
    return 0;
}

}  // namespace

int BRAXPushserviceUnpairMobile(const char *szEventCategory, const char *szTargetId)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return UnpairMobile(szEventCategory, szTargetId); });
}

int BRAXPushserviceGetMobileList(const char *szEventCategory, char *szResponse, int cbResponse)
{
    return brax::Edge(-1, BRAX_HERE, __func__,
                      [&] { return GetMobileList(szEventCategory, szResponse, cbResponse); });
}

// The map receives the settings' text as stored, so a caller may find values other than "yes" and
// "no".
int BRAXPushserviceGetEnabledServices(SzHash **ppHash)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return GetEnabledServices(ppHash); });
}
