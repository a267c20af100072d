// The appliance's description at the push service (model, build, host name,
// language), sent whenever it is not known to be up to date.
#include <cstring>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/log.h"
#include "pushservice_internal.h"

using namespace brax::push;

namespace {


// Builds the description field by field and gives up at the first one that can't be read or set,
// so a partial description is not sent.
int UpdateHxInfo(char *szResponse, int cbResponse)
{
    BRAX_CHECK_ARG(szResponse && cbResponse > 1, -1);
    RequestMap req;
    if (!req.ok()) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    // Marked stale first; each failure below then leaves "no" behind.
    if (BLIBCINFOSetKeyValue(kKeyInfoUpdated, "no") != 0) {
        BRAX_LOG(LOG_ERR, kMsgInfoSetFailedState, BRAX_PUSH_ERR_STATE);
        return -1;
    }
    if (!req.Set(kFieldAction, "hx_info")) {
        BRAX_LOG(LOG_ERR, kMsgCantSetAction);
        return -1;
    }
    char model[64];
    if (!ReadKey(kInfoFile, kKeyModel, model, sizeof(model)) || !req.Set("model", model)) {
        BRAX_LOG(LOG_ERR, kMsgCantGetModel);
        return -1;
    }
    char build[16];
    if (!ReadKey(kVersionFile, kKeyBuild, build, sizeof(build)) || !req.Set("hx_version", build)) {
        BRAX_LOG(LOG_ERR, kMsgCantGetBuild);
        return -1;
    }
    // The serial is cut to 15 characters if longer, which is harmless to the change check because
    // that compares the full number. The token buffer matches kTokenSize; a smaller one would cut
    // the token.
    char serial[16] = {0};
    char token[46] = {0};
    // May itself contact the service: with no stored token, this call requests one and stores it
    // before returning.
    if (BRAXPushserviceGetHxToken(serial, sizeof(serial), token, sizeof(token)) != 0 ||
        !req.Set(kFieldToken, token) || !req.Set("hx_sn", serial)) {
        BLIBCLog(LOG_ERR, kMsgTokenFailedPlain);
        return -1;
    }
    char hostname[4096] = {0};
    if (BRAXLnxGetHostname(hostname, sizeof(hostname)) < 0 || !req.Set(kFieldHostname, hostname)) {
        BRAX_LOG(LOG_ERR, kMsgHostname);
        return -1;
    }
    char lang[16];
    if (!ReadKey(kInfoFile, kKeyMailLang, lang, sizeof(lang)) || !req.Set(kFieldLan, lang)) {
        BRAX_LOG(LOG_ERR, kMsgCantGetLanguage);
        return -1;
    }
    // Only a negative result stops here; a positive one goes on to the answer checks below.
    if (BRAXSendSnsRequest(kRegisterScript, req.h, nullptr, szResponse, cbResponse) < 0) {
        BRAX_LOG(LOG_ERR, kMsgSendFailed);
        return -1;
    }
    if (std::strstr(szResponse, "\"message\":\"ERR_UNAUTHORIZED\"")) {
        BRAX_LOG(LOG_ERR, "%s:%d HX token is invalid, delete current token ...");
        // With the keys gone, the next token lookup requests a new one; this call still fails. The
        // token goes first, so if removing the serial fails, the missing token alone is enough to
        // force that request.
        for (const char *key : {kKeyToken, kKeySerial}) {
            if (BLIBCINFORemoveKey(key) != 0) {
                BRAX_LOG(LOG_ERR, "%s:%d Failed to remove key: %s", key);
                break;
            }
        }
        return -1;
    }
    // Only this branch returns 0, and only once the "yes" is stored.
    if (std::strstr(szResponse, kSuccess)) {
        if (BLIBCINFOSetKeyValue(kKeyInfoUpdated, "yes") != 0) {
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
