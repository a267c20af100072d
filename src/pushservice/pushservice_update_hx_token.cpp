// The appliance's identity at the push service: serial number, service
// token (requested once and kept in the settings store), authorisation
// token for pairing, and the revoke when the serial number changed.
#include <cstdio>
#include <cstring>
#include <string>

#include "braxsysnotify.h"
#include "common/secrets.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/priv.h"
#include "common/raii.h"
#include "pushservice_internal.h"

using namespace brax::push;

namespace {

// Includes the terminating zero, so a token has at most 45 characters.
const int kTokenSize = 46;

int GetHxSerial(char *szSerial, int cbSerial)
{
    BRAX_CHECK_ARG(szSerial && cbSerial > 0, -1);
    if (BLIBGetSerialNumber(szSerial, cbSerial) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get serial number from flash. [0x%04X %s:%d]", BRAX_PUSH_ERR_STATE);
        return -1;
    }
    return 0;
}

int UpdateHxToken(char *szResponse, int cbResponse)
{
    BRAX_CHECK_ARG(szResponse && cbResponse > 1, -1);
    RequestMap req;
    if (!req.ok()) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    SzHash *&h = req.h;
    if (BLIBCSzHashSetValue(&h, kFieldAction, "update_hx_token") != 0) {
        BRAX_LOG(LOG_ERR, kMsgCantSetAction);
        return -1;
    }
    if (!SetFromFile(&h, kFieldModel, kDefaultsFile, kKeyModel, 32)) {
        BRAX_LOG(LOG_ERR, kMsgCantGetModel);
        return -1;
    }
    if (!SetFromFile(&h, kFieldVersion, kVersionFile, kKeyBuild, 16)) {
        BRAX_LOG(LOG_ERR, kMsgCantGetBuild);
        return -1;
    }
    char serial[32] = {0};
    if (GetHxSerial(serial, sizeof(serial)) != 0 || BLIBCSzHashSetValue(&h, kFieldSerial, serial) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Cant set serial number");
        return -1;
    }
    char hostname[4096] = {0};
    if (BRAXLnxGetHostname(hostname, sizeof(hostname)) < 0 || BLIBCSzHashSetValue(&h, kFieldHostname, hostname) != 0) {
        BRAX_LOG(LOG_ERR, kMsgHostname);
        return -1;
    }
    std::string apiKey;
    if (!RunAuthTool("get", apiKey) || BLIBCSzHashSetValue(&h, "api_key", apiKey.c_str()) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't set api key");
        return -1;
    }
    char mac[4095] = {0};
    if (BRAXHxinfoCloudServiceGetMacAddress(mac, sizeof(mac)) < 0 ||
        BLIBCSzHashSetValue(&h, "mac_address", mac) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't set MAC address");
        return -1;
    }
    if (!SetFromFile(&h, "product_name", kDefaultsFile, "upnpmodelname", 4095)) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't set product name");
        return -1;
    }
    if (!SetFromFile(&h, kFieldLan, kInfoFile, kKeyMailLang, 16)) {
        BRAX_LOG(LOG_ERR, kMsgCantGetLanguage);
        return -1;
    }
    if (BRAXSendSnsRequest(kRegisterScript, h, nullptr, szResponse, cbResponse) < 0) {
        BRAX_LOG(LOG_ERR, kMsgSendFailed);
        return -1;
    }
    if (std::strstr(szResponse, "\"message\":\"ERR_NOTFOUND\"")) {
        BRAX_LOG(LOG_ERR, "%s:%d Api key is not found, revoking ...");
        std::string ignored;
        RunAuthTool("revoke", ignored);
        return -1;
    }
    if (std::strstr(szResponse, kSuccess))
        return 0;
    BRAX_LOG(LOG_ERR, "%s:%d Failed to get hx token, response: %s", szResponse);
    return -1;
}

// szToken must have room for kTokenSize bytes; the size is assumed, not passed in.
int GenerateHxTokenImpl(char *szToken, const char *szSerial)
{
    char answer[4095];
    if (BRAXPushserviceUpdateHxToken(answer, sizeof(answer)) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d BRAXPushserviceUpdateHxToken failed.");
        return -1;
    }
    // Anything but exactly 1 is a failure, so a result of 0 is rejected as well.
    if (BRAXPushserviceGetResponseValue(answer, kFieldToken, szToken, kTokenSize) != 1) {
        BRAX_LOG(LOG_ERR, "%s:%d BRAXPushserviceGetResponseValue failed, response: %s", answer);
        return -1;
    }
    bool stored;
    {
        // The block limits the section to the two settings writes: priv is destroyed at the
        // closing brace, before any logging.
        brax::PrivilegedSection priv(BRAX_HERE);
        // The serial is stored beside the token so that GetHxToken can later tell whether the
        // token belongs to this appliance. If the token can't be written, the serial is not
        // attempted.
        stored = BLIBCINFOSetKeyValue(kKeyToken, szToken) == 0 && BLIBCINFOSetKeyValue(kKeySerial, szSerial) == 0;
    }
    if (!stored) {
        BRAX_LOG(LOG_ERR, kMsgInfoSetFailed);
        return -1;
    }
    return 0;
}

// Returns the stored token if it was issued for the current serial number, otherwise requests one.
// On failure szToken is left as the caller passed it, while szSerial may already be filled.
int GetHxToken(char *szSerial, int cbSerial, char *szToken, int cbToken)
{
    BRAX_CHECK_ARG(szSerial && cbSerial > 0 && szToken && cbToken > 0, -1);
    std::memset(szSerial, 0, static_cast<size_t>(cbSerial));
    // The whole serial number is compared and stored: a caller's 16-byte
    // buffer cuts a longer one, which must not count as a changed serial.
    char serial[36] = {0};
    if (GetHxSerial(serial, sizeof(serial)) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d GetHxSerial failed");
        return -1;
    }
    // Cuts to the caller's size and terminates: a 16-byte buffer receives at most 15 characters.
    std::snprintf(szSerial, static_cast<size_t>(cbSerial), "%s", serial);
    char storedSerial[36] = {0};
    char storedToken[kTokenSize] = {0};
    int rSerial = BLIBCFileGetKeyValue(kInfoFile, kKeySerial, storedSerial, sizeof(storedSerial));
    int rToken = BLIBCFileGetKeyValue(kInfoFile, kKeyToken, storedToken, sizeof(storedToken));
    // Negative means the lookup failed and ends the call; zero falls through to requesting a new
    // token.
    if (rSerial < 0 || rToken < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d BLIBCFileGetKeyValue failed");
        return -1;
    }
    // An empty stored token counts as none, so it leads to a new request instead of being
    // returned.
    if (rSerial > 0 && rToken > 0 && storedToken[0]) {
        if (std::strcmp(storedSerial, serial) != 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Serial number has been changed");
            // The old token belongs to another serial number. After a complete revoke both keys
            // are gone, so this call fails and the next one requests a fresh token.
            BRAXPushserviceRevoke();
            return -1;
        }
        std::snprintf(szToken, static_cast<size_t>(cbToken), "%s", storedToken);
        return 0;
    }
    // GenerateHxToken writes up to kTokenSize bytes without knowing the caller's size, so it gets
    // a local buffer and the result is cut to cbToken afterwards.
    char fresh[kTokenSize] = {0};
    if (GenerateHxToken(fresh, serial) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d GenerateHxToken Failed");
        return -1;
    }
    std::snprintf(szToken, static_cast<size_t>(cbToken), "%s", fresh);
    return 0;
}

// A return of 0 means the request went through, not that the service granted a token: the answer
// isn't examined here, so the caller has to read szResponse.
int GetAuthToken(char *szResponse, int cbResponse)
{
    BRAX_CHECK_ARG(szResponse && cbResponse > 1, -1);
    RequestMap req;
    if (!req.ok()) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    SzHash *&h = req.h;
    if (BLIBCSzHashSetValue(&h, kFieldAction, "get_auth_token") != 0) {
        BRAX_LOG(LOG_ERR, kMsgCantSetAction);
        return -1;
    }
    if (!SetHxToken(&h, 32)) {
        BLIBCLog(LOG_ERR, kMsgTokenFailedPlain);
        return -1;
    }
    if (BRAXSendSnsRequest(kRegisterScript, h, nullptr, szResponse, cbResponse) != 0) {
        BRAX_LOG(LOG_ERR, kMsgSendFailed);
        return -1;
    }
    return 0;
}

// Changes local settings only; no request goes to the service. It stops at the first failed write,
// leaving the earlier resets in place.
int Revoke()
{
    BRAX_LOG(LOG_INFO, "%s:%d Revoking push service ...");
    static const char *const kReset[][2] = {
        {"pushservice_mobile_enabled", "no"}, {"pushservice_msn_enabled", "no"},
        {"pushservice_skype_enabled", "no"},  {"pushservice_mail_enabled", "no"},
        {"pushservice_msn_account", ""},      {"pushservice_skype_account", ""},
        {"pushservice_mail_account", ""},     {"pushservice_msn_bot", "--"},
        {"pushservice_skype_bot", "--"},
    };
    for (const auto &kv : kReset) {
        if (BLIBCINFOSetKeyValue(kv[0], kv[1]) != 0) {
            BRAX_LOG(LOG_ERR, kMsgInfoSetFailed);
            return -1;
        }
    }
    // Removed last on purpose of order: if a reset above fails, the old token and serial are still
    // stored, so after a serial change the next GetHxToken sees the mismatch and revokes again.
    if (BLIBCINFORemoveKey(kKeyToken) != 0 || BLIBCINFORemoveKey(kKeySerial) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d BLIBCINFORemoveKey failed.");
        return -1;
    }
    return 0;
}

}  // namespace

int BRAXPushserviceGetHxSerial(char *szSerial, int cbSerial)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return GetHxSerial(szSerial, cbSerial); });
}

int BRAXPushserviceGetHxToken(char *szSerial, int cbSerial, char *szToken, int cbToken)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        const int rc = GetHxToken(szSerial, cbSerial, szToken, cbToken);
        if (rc == 0)
            brax::NoteSecret(szToken);
        return rc;
    });
}

int BRAXPushserviceUpdateHxToken(char *szResponse, int cbResponse)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return UpdateHxToken(szResponse, cbResponse); });
}

int BRAXPushserviceGetAuthToken(char *szResponse, int cbResponse)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return GetAuthToken(szResponse, cbResponse); });
}

// Also called by GetHxToken when the serial number has changed.
int BRAXPushserviceRevoke(void)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return Revoke(); });
}

// Checks both pointers because GenerateHxTokenImpl uses them untested; the size of szToken can't
// be checked and remains the caller's duty.
int GenerateHxToken(char *szToken, const char *szSerial)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        BRAX_CHECK_ARG(szToken && szSerial, -1);
        return GenerateHxTokenImpl(szToken, szSerial);
    });
}
