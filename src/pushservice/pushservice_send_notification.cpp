// Push delivery: one notification rendered from its mail template, wrapped
// into an event document with the appliance's identity, and posted to the
// service's kEventScript once the service's minimum sending interval passed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <json-c/json.h>

#include "braxsysnotify.h"
#include "common/detach.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/raii.h"
#include "common/names.h"
#include "pushservice_internal.h"

using namespace brax::push;

namespace {

const char kIntervalKey[] = "pushservice_sending_interval";
const char kLastTimeKey[] = "pushservice_last_sending_time";
constexpr const char *kCustomMails = brax::kCustomContentFile;
const char kMsgHashToJson[] = "%s:%d HashParamToJsonEventContent Failed";
const long kMaxSendingInterval = BRAX_PUSH_MAX_SENDING_INTERVAL;

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Adds a string member; false when the value cannot be made.
bool AddString(json_object *obj, const char *key, const char *value)
{
    json_object *s = json_object_new_string(value);
    if (!s)
        return false;
    json_object_object_add(obj, key, s);
    return true;
}

long ReadLong(const char *key)
{
    char buf[32];
    return ReadKey(kInfoFile, key, buf, sizeof(buf)) ? std::strtol(buf, nullptr, 10) : 0;
}

int AddParams(SzHash **ppHash, const char *szCategory, const char *szFilter)
{
    BRAX_CHECK_ARG(ppHash && szCategory && szFilter, -1);
    char localTime[32] = {0};
    time_t now = std::time(nullptr);
    struct tm tmNow;
    if (!localtime_r(&now, &tmNow) || std::strftime(localTime, sizeof(localTime), "%Y-%m-%d %X %z", &tmNow) == 0 ||
        BLIBCSzHashSetValue(ppHash, "local_time", localTime) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Cant set local_time");
        return -1;
    }
    if (BLIBCSzHashSetValue(ppHash, "target_filter", szFilter) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Cant set target_filter");
        return -1;
    }
    if (BLIBCSzHashSetValue(ppHash, kFieldCategory, szCategory) != 0) {
        BRAX_LOG(LOG_ERR, kMsgCantSetCategory);
        return -1;
    }
    if (!SetHxToken(ppHash, 16)) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to set hx token.");
        return -1;
    }
    if (!SetFromFile(ppHash, kFieldVersion, kVersionFile, kKeyBuild, 16)) {
        BRAX_LOG(LOG_ERR, kMsgCantGetBuild);
        return -1;
    }
    return 0;
}

int HxInfoUpdated()
{
    char value[16];
    if (!ReadKey(kInfoFile, kKeyInfoUpdated, value, sizeof(value)) || !value[0]) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get pushservice_hx_info_updated, use no instead.");
        std::snprintf(value, sizeof(value), "no");
    }
    if (std::strcmp(value, "yes") == 0)
        return 0;
    char answer[4096];
    return BRAXPushserviceUpdateHxInfo(answer, sizeof(answer));
}

void WaitSendingInterval()
{
    time_t now = std::time(nullptr);
    long interval = ReadLong(kIntervalKey);
    long last = ReadLong(kLastTimeKey);
    if (last > now)
        last = now;
    if (interval > kMaxSendingInterval) {
        BRAX_LOG(LOG_WARNING, "%s:%d Sending interval %ld s from the service is above the maximum, waiting at most %ld s",
                 interval, kMaxSendingInterval);
        interval = kMaxSendingInterval;
    }
    while (std::time(nullptr) - last < interval)
        ::sleep(1);
}

// Registers the chat account again when the service has not accepted it
// yet; false when there is none or the service refused it.
bool ChatAccountReady(const char *szFilter, const char *word, const char *updatedKey, const char *accountKey,
                      int (*update)(const char *, const char *, char *, int), const char *szCategory)
{
    if (!std::strstr(szFilter, word))
        return true;
    char updated[16];
    if (ReadKey(kInfoFile, updatedKey, updated, sizeof(updated)) && std::strcmp(updated, "yes") == 0)
        return true;
    std::string account = ReadKey(kInfoFile, accountKey, 4096);
    char answer[4096];
    return !account.empty() && update(account.c_str(), szCategory, answer, sizeof(answer)) == 0;
}

// The extra-data object (with is_html for html mails), attached to the
// document when it has content; false when the event must be dropped.
bool AddExtraData(json_object *doc, SzHash **ppExtra, SzHash **ppParams)
{
    JsonPtr extra;
    if (ppExtra) {
        brax::ListPtr keys(BLIBCSzListAlloc(512));
        if (!keys) {
            BRAX_ERR_SET(BLIBC_ERR_FAILURE);
            BRAX_LOG(LOG_ERR, kMsgHashToJson);
            return false;
        }
        SzList *raw = keys.release();
        int n = *ppExtra ? BLIBCSzHashEnumKey(*ppExtra, &raw) : -1;
        keys.reset(raw);
        if (n > 0) {
            extra.reset(json_object_new_object());
            for (int i = 0; extra && i < keys->nItem; ++i) {
                const char *key = BLIBCSzListGet(keys.get(), i);
                const char *value = key ? BLIBCSzHashGetValue(*ppExtra, key) : nullptr;
                if (!value || !AddString(extra.get(), key, value)) {
                    BRAX_ERR_SET(BLIBC_ERR_KEY_MISSING);
                    BRAX_LOG(LOG_ERR, kMsgHashToJson);
                    return false;
                }
            }
        }
    }
    const char *mailType = ppParams && *ppParams ? BLIBCSzHashGetValue(*ppParams, brax::kMailTypeKey) : nullptr;
    if (mailType && std::strcmp(mailType, "html") == 0) {
        if (!extra)
            extra.reset(json_object_new_object());
        if (!extra || !AddString(extra.get(), "is_html", "true")) {
            BRAX_LOG(LOG_ERR, "%s:%d Null input in AddToJsonEventContainExtraData");
            BRAX_LOG(LOG_ERR, "%s:%d Fail to add is_html to extra data");
            return false;
        }
    }
    if (extra)
        json_object_object_add(doc, "extra_data", extra.release());
    return true;
}

void Deliver(const char *szCategory, const char *szTag, const char *szTemplate, const char *szFilter,
             SzHash **ppParams, SzHash **ppExtra, SzHash **ppFiles)
{
    if (HxInfoUpdated() < 0)
        return;
    if (!ChatAccountReady(szFilter, "msn", "pushservice_msn_account_updated", "pushservice_msn_account",
                          BRAXPushserviceUpdateMsnAccount, szCategory) ||
        !ChatAccountReady(szFilter, "skype", "pushservice_skype_account_updated", "pushservice_skype_account",
                          BRAXPushserviceUpdateSkypeAccount, szCategory))
        return;
    RequestMap req;
    if (!req.ok()) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return;
    }
    if (AddParamToHash(&req.h, szCategory, szFilter) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d AddParamToHash Failed.");
        return;
    }
    char lang[16];
    if (!ReadKey(kInfoFile, kKeyMailLang, lang, sizeof(lang)) || !lang[0]) {
        BRAX_LOG(LOG_ERR, kMsgCantGetLanguage);
        return;
    }
    JsonPtr doc(json_object_new_object());
    if (!doc || !AddString(doc.get(), kFieldLan, lang))
        return;

    std::string dir;
    const char *readLang = lang;
    if (szTemplate) {
        char buf[4095];
        std::snprintf(buf, sizeof(buf), "%s", szTemplate);
        char *slash = std::strrchr(buf, '/');
        if (slash)
            *slash = '\0';
        else
            buf[0] = '\0';
        dir = buf;
        readLang = "";
    }
    char subject[4096] = {0};
    char *body = nullptr;
    auto freeBody = brax::OnScopeExit([&] { std::free(body); });
    if (BRAXMailReadByTagAndConvertRealEx(readLang, szTag, subject, sizeof(subject), &body, ppParams,
                                          szTemplate ? dir.c_str() : nullptr) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Fail to get mail content, lan: %s, tag: %s, dir: %s", readLang, szTag,
                 szTemplate ? dir.c_str() : "(null)");
        return;
    }
    if (!AddString(doc.get(), "raw_data", subject))
        return;
    if (std::strstr(szFilter, "mail") && !AddString(doc.get(), "raw_context", body ? body : ""))
        return;
    if (!AddExtraData(doc.get(), ppExtra, ppParams))
        return;

    char content[4095];
    const char *text = json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    if (!text || (std::snprintf(content, sizeof(content), "%s", text), !req.Set("event_content", content))) {
        BRAX_LOG(LOG_ERR, "%s:%d Cant set event_content");
        return;
    }

    CheckSendingInterval();
    char answer[4096];
    if (BRAXSendSnsRequest(kEventScript, req.h, ppFiles, answer, sizeof(answer)) != 0) {
        BRAX_LOG(LOG_ERR, kMsgSendFailed);
        return;
    }
    char now[32];
    std::snprintf(now, sizeof(now), "%ld", static_cast<long>(std::time(nullptr)));
    if (BLIBCINFOSetKeyValue(kLastTimeKey, now) != 0) {
        BRAX_LOG(LOG_ERR, kMsgInfoSetFailedState, BRAX_PUSH_ERR_STATE);
        return;
    }
    char interval[8];
    if (BRAXPushserviceGetResponseValue(answer, "interval", interval, sizeof(interval)) != 1 ||
        BLIBCINFOSetKeyValue(kIntervalKey, interval) != 0)
        BRAX_LOG(LOG_ERR, "%s:%d Failed to set interval. [0x%04X %s:%d]", BRAX_PUSH_ERR_STATE);
}

void SendCustomized(const char *szCategory, const char *szTag, const char *szTemplate, const char *szFilter,
                    SzHash **ppParams, SzHash **ppExtra, SzHash **ppFiles, int blocking)
{
    if (!szCategory || !szFilter || !szTag || !ppParams) {
        BRAX_LOG(LOG_ERR, "%s:%d BRAXPushserviceSendNotificationForToken failed: wrong parameter");
        return;
    }
    if (!szFilter[0])
        return;
    if (blocking) {
        Deliver(szCategory, szTag, szTemplate, szFilter, ppParams, ppExtra, ppFiles);
        return;
    }
    const char *fn = __func__;
    brax::RunDetached(BRAX_HERE, [&] {
        brax::EdgeVoid(BRAX_HERE, fn,
                       [&] { Deliver(szCategory, szTag, szTemplate, szFilter, ppParams, ppExtra, ppFiles); });
    });
}

void SendEx(const char *szCategory, const char *szFilter, const char *szTag, SzHash **ppParams,
            SzHash **ppExtra, SzHash **ppFiles, int blocking)
{
    char subject[4096] = {0};
    char content[4096] = {0};
    bool custom = szTag && BRAXSysNotifyGetNotificationContent(kCustomMails, szTag, subject, sizeof(subject),
                                                               content, sizeof(content)) == 0;
    SendCustomized(szCategory, szTag, custom ? kCustomMails : nullptr, szFilter, ppParams, ppExtra, ppFiles,
                   blocking);
}

}  // namespace

void BRAXPushserviceSendNotificationCustomized(const char *szEventCategory, const char *szTag,
                                               const char *szTemplatePath, const char *szTargetFilter,
                                               SzHash **ppParams, SzHash **ppExtraData, SzHash **ppFiles,
                                               int blocking)
{
    brax::EdgeVoid(BRAX_HERE, __func__, [&] {
        SendCustomized(szEventCategory, szTag, szTemplatePath, szTargetFilter, ppParams, ppExtraData, ppFiles,
                       blocking);
    });
}

void BRAXPushserviceSendNotificationEx(const char *szEventCategory, const char *szTargetFilter, const char *szTag,
                                       SzHash **ppParams, SzHash **ppExtraData, SzHash **ppFiles, int blocking)
{
    brax::EdgeVoid(BRAX_HERE, __func__, [&] {
        SendEx(szEventCategory, szTargetFilter, szTag, ppParams, ppExtraData, ppFiles, blocking);
    });
}

void BRAXPushserviceSendNotificationWithFile(const char *szEventCategory, const char *szTargetFilter,
                                             const char *szTag, SzHash **ppParams, SzHash **ppExtraData,
                                             SzHash **ppFiles)
{
    brax::EdgeVoid(BRAX_HERE, __func__,
                   [&] { SendEx(szEventCategory, szTargetFilter, szTag, ppParams, ppExtraData, ppFiles, 0); });
}

void BRAXPushserviceSendNotification(const char *szEventCategory, const char *szTargetFilter, const char *szTag,
                                     SzHash **ppParams, SzHash **ppExtraData)
{
    brax::EdgeVoid(BRAX_HERE, __func__,
                   [&] { SendEx(szEventCategory, szTargetFilter, szTag, ppParams, ppExtraData, nullptr, 0); });
}

int CheckHxInfoUpdated(void)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return HxInfoUpdated(); });
}

void CheckSendingInterval(void)
{
    brax::EdgeVoid(BRAX_HERE, __func__, [&] { WaitSendingInterval(); });
}

int AddParamToHash(SzHash **ppHash, const char *szEventCategory, const char *szTargetFilter)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return AddParams(ppHash, szEventCategory, szTargetFilter); });
}
