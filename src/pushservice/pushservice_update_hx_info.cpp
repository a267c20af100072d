// The appliance's description at the push service (model, build, host name,
// language), sent whenever it is not known to be up to date.
#include <cstring>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/log.h"
#include "pushservice_internal.h"

using namespace brax::push;

namespace {

const char kUpdatedKey[] = "pushservice_hx_info_updated";

int UpdateHxInfo(char *szResponse, int cbResponse)
{
    BRAX_CHECK_ARG(szResponse && cbResponse > 1, -1);
    RequestMap req;
    if (!req.ok()) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    if (BLIBCINFOSetKeyValue(kUpdatedKey, "no") != 0) {
        BRAX_LOG(LOG_ERR, kMsgInfoSetFailedState, BRAX_PUSH_ERR_STATE);
        return -1;
    }
    if (!req.Set("action", "hx_info")) {
        BRAX_LOG(LOG_ERR, kMsgCantSetAction);
        return -1;
    }
    char model[64];
    if (!ReadKey(kInfoFile, "unique", model, sizeof(model)) || !req.Set("model", model)) {
        BRAX_LOG(LOG_ERR, kMsgCantGetModel);
        return -1;
    }
    char build[16];
    if (!ReadKey(kVersionFile, "buildnumber", build, sizeof(build)) || !req.Set("hx_version", build)) {
        BRAX_LOG(LOG_ERR, kMsgCantGetBuild);
        return -1;
    }
    char serial[16] = {0};
    char token[46] = {0};
    if (BRAXPushserviceGetHxToken(serial, sizeof(serial), token, sizeof(token)) != 0 ||
        !req.Set("hx_token", token) || !req.Set("hx_sn", serial)) {
        BLIBCLog(LOG_ERR, kMsgTokenFailedPlain);
        return -1;
    }
    char hostname[4096] = {0};
    if (BRAXLnxGetHostname(hostname, sizeof(hostname)) < 0 || !req.Set("hostname", hostname)) {
        BRAX_LOG(LOG_ERR, kMsgHostname);
        return -1;
    }
    char lang[16];
    if (!ReadKey(kInfoFile, "maillang", lang, sizeof(lang)) || !req.Set("lan", lang)) {
        BRAX_LOG(LOG_ERR, kMsgCantGetLanguage);
        return -1;
    }
    if (BRAXSendSnsRequest("register.php", req.h, nullptr, szResponse, cbResponse) < 0) {
        BRAX_LOG(LOG_ERR, kMsgSendFailed);
        return -1;
    }
    if (std::strstr(szResponse, "\"message\":\"ERR_UNAUTHORIZED\"")) {
        BRAX_LOG(LOG_ERR, "%s:%d HX token is invalid, delete current token ...");
        for (const char *key : {"pushservice_hxtoken", "pushservice_hxserial"}) {
            if (BLIBCINFORemoveKey(key) != 0) {
                BRAX_LOG(LOG_ERR, "%s:%d Failed to remove key: %s", key);
                break;
            }
        }
        return -1;
    }
    if (std::strstr(szResponse, kSuccess)) {
        if (BLIBCINFOSetKeyValue(kUpdatedKey, "yes") != 0) {
            BRAX_LOG(LOG_ERR, kMsgInfoSetFailedState, BRAX_PUSH_ERR_STATE);
            return -1;
        }
        return 0;
    }
    BRAX_LOG(LOG_ERR, "%s:%d Failed to update hx info to SNS server, response: %s", szResponse);
    return -1;
}

}  // namespace

int BRAXPushserviceUpdateHxInfo(char *szResponse, int cbResponse)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return UpdateHxInfo(szResponse, cbResponse); });
}
