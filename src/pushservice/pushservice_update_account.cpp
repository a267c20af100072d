// Mail, MSN and Skype accounts the push service forwards notifications to:
// register or cancel, and record whether the service accepted it.
#include <cstring>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/log.h"
#include "pushservice_internal.h"

using namespace brax::push;

namespace {

// Logs a failed write itself, so callers just return -1 without a message of their own.
bool SetInfo(const char *key, const char *value)
{
    if (BLIBCINFOSetKeyValue(key, value) != 0) {
        BRAX_LOG(LOG_ERR, kMsgInfoSetFailedState, BRAX_PUSH_ERR_STATE);
        return false;
    }
    return true;
}

// Holds "no" from the start of an update until an accepted answer turns it to "yes".
const char kMailUpdated[] = "pushservice_mail_account_updated";

// A null szAccount cancels and a non-null one registers; an empty string is not null, so it takes
// the register path. The result is 0 only when the answer contains kSuccess and the flag was then
// stored as "yes".
int UpdateMailAccount(const char *szAccount, const char *szCategory, int resendVerify, char *szResponse,
                      int cbResponse)
{
    // The category is required for a cancel too, since it is sent in both cases.
    if (!szCategory) {
        BRAX_LOG(LOG_ERR, "%s:%d BRAXPushserviceUpdateMailAccount failed: wrong parameter");
        return -1;
    }
    BRAX_CHECK_ARG(szResponse && cbResponse > 1, -1);
    RequestMap req;
    if (!req.ok()) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    // Written before the request is built, so every later early return leaves the account marked
    // as not updated. If this write fails, nothing is sent.
    if (!SetInfo(kMailUpdated, "no"))
        return -1;
    if (!req.Set("target_type", "mail")) {
        BRAX_LOG(LOG_ERR, "%s:%d Cant set target_type");
        return -1;
    }
    if (!req.Set(kFieldAction, szAccount ? "update_account" : "cancel_account")) {
        BRAX_LOG(LOG_ERR, kMsgCantSetAction);
        return -1;
    }
    // A cancel leaves the account field out altogether instead of sending it empty.
    if (szAccount && !req.Set(kFieldAccount, szAccount)) {
        BRAX_LOG(LOG_ERR, kMsgCantSetAccount);
        return -1;
    }
    if (!req.Set(kFieldCategory, szCategory)) {
        BRAX_LOG(LOG_ERR, kMsgCantSetCategory);
        return -1;
    }
    // Zero omits the field; there is no "false" value on the wire.
    if (resendVerify && !req.Set("resend_verify", "true")) {
        BRAX_LOG(LOG_ERR, "%s:%d Cant set resend_verify");
        return -1;
    }
    if (!SetHxToken(&req.h, 32)) {
        BRAX_LOG(LOG_ERR, kMsgTokenFailed);
        return -1;
    }
    char lang[16];
    // The settings key doubles as the request field name here, while the hx_info request sends the
    // same value under kFieldLan.
    if (!ReadKey(kInfoFile, kKeyMailLang, lang, sizeof(lang)) || !req.Set(kKeyMailLang, lang)) {
        BRAX_LOG(LOG_ERR, kMsgCantGetLanguage);
        return -1;
    }
    char hostname[4096] = {0};
    if (BRAXLnxGetHostname(hostname, sizeof(hostname)) < 0 || !req.Set(kFieldHostname, hostname)) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't get hostname");
        return -1;
    }
    // Any nonzero result ends the update here, a positive one included.
    if (BRAXSendSnsRequest(kConnectScript, req.h, nullptr, szResponse, cbResponse) != 0) {
        BRAX_LOG(LOG_ERR, kMsgSendFailed);
        return -1;
    }
    // A plain substring search, not a parse: kSuccess must match the answer's text exactly,
    // spacing included.
    if (!std::strstr(szResponse, kSuccess)) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to update mail account to SNS server, response: %s", szResponse);
        return -1;
    }
    // If this write fails the caller gets -1 although the service has accepted the account, and
    // the flag still says "no".
    return SetInfo(kMailUpdated, "yes") ? 0 : -1;
}

// What sets one chat service apart: the settings key for its flag and the two values of the action
// field, chosen by whether an account is given.
struct Chat {
    const char *updatedKey;
    const char *registerAction;
    const char *cancelAction;
};
const Chat kMsn{"pushservice_msn_account_updated", "update_msn_account", "cancel_msn_account"};
const Chat kSkype{"pushservice_skype_account_updated", "update_skype_account", "cancel_skype_account"};

// The MSN and Skype requests differ only in names; the caller has checked
// the category and logs the failed answer with its own service name.
int UpdateChatAccount(const Chat &chat, const char *szAccount, const char *szCategory, char *szResponse,
                      int cbResponse)
{
    // Three results leave this function: 0 for accepted and recorded, -1 for a failure already
    // logged here, and 1 for an answer without kSuccess, which the caller has to log.
    BRAX_CHECK_ARG(szResponse && cbResponse > 1, -1);
    RequestMap req;
    if (!req.ok()) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    if (!SetInfo(chat.updatedKey, "no"))
        return -1;
    // With kMsn and a null account this sends "cancel_msn_account"; with an account it sends
    // "update_msn_account".
    if (!req.Set(kFieldAction, szAccount ? chat.registerAction : chat.cancelAction)) {
        BRAX_LOG(LOG_ERR, kMsgCantSetAction);
        return -1;
    }
    // Sent with a registration only, like the account field below.
    if (szAccount && !req.Set("bot_name", "true")) {
        BRAX_LOG(LOG_ERR, "%s:%d Cant set bot_name");
        return -1;
    }
    if (!req.Set(kFieldCategory, szCategory)) {
        BRAX_LOG(LOG_ERR, kMsgCantSetCategory);
        return -1;
    }
    if (szAccount && !req.Set(kFieldAccount, szAccount)) {
        BRAX_LOG(LOG_ERR, kMsgCantSetAccount);
        return -1;
    }
    if (!SetHxToken(&req.h, 16)) {
        BLIBCLog(LOG_ERR, kMsgTokenFailedPlain);
        return -1;
    }
    if (BRAXSendSnsRequest(kImScript, req.h, nullptr, szResponse, cbResponse) != 0) {
        BRAX_LOG(LOG_ERR, kMsgSendFailed);
        return -1;
    }
    // The flag stays "no" on this path, and szResponse keeps the answer for the caller's log line.
    if (!std::strstr(szResponse, kSuccess))
        return 1;
    return SetInfo(chat.updatedKey, "yes") ? 0 : -1;
}

}  // namespace

int BRAXPushserviceUpdateMailAccount(const char *szAccount, const char *szEventCategory, int resendVerify,
                                     char *szResponse, int cbResponse)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        return UpdateMailAccount(szAccount, szEventCategory, resendVerify, szResponse, cbResponse);
    });
}

int BRAXPushserviceUpdateMsnAccount(const char *szAccount, const char *szEventCategory, char *szResponse,
                                    int cbResponse)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        // Checked before the shared function, which passes the category on without testing it for
        // null.
        if (!szEventCategory) {
            BRAX_LOG(LOG_ERR, "%s:%d BRAXPushserviceUpdateMsnAccount failed: wrong parameter");
            return -1;
        }
        int r = UpdateChatAccount(kMsn, szAccount, szEventCategory, szResponse, cbResponse);
        // Turns the internal 1 into -1, so callers of the public function see only 0 or -1 from
        // this code.
        if (r > 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to update msn account to SNS server, response: %s", szResponse);
            return -1;
        }
        return r;
    });
}

int BRAXPushserviceUpdateSkypeAccount(const char *szAccount, const char *szEventCategory, char *szResponse,
                                      int cbResponse)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        if (!szEventCategory) {
            BRAX_LOG(LOG_ERR, "%s:%d BRAXPushserviceUpdateSkypeAccount failed: wrong parameter");
            return -1;
        }
        // Same path with kSkype: "pushservice_skype_account_updated" goes to "no", the request is
        // sent, and "yes" follows only an accepted answer.
        int r = UpdateChatAccount(kSkype, szAccount, szEventCategory, szResponse, cbResponse);
        if (r > 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to update skype account to SNS server, response: %s", szResponse);
            return -1;
        }
        return r;
    });
}
