// Push delivery: one notification rendered from its mail template, wrapped
// into an event document with the appliance's identity, and posted to the
// service's kEventScript once the service's minimum sending interval passed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <json-c/json.h>

#include "braxsysnotify.h"
#include "common/detach.h"
#include "common/attempt.h"
#include "common/edge.h"
#include "common/delivery_note.h"
#include "common/log.h"
#include "common/raii.h"
#include "common/names.h"
#include "common/utf8.h"
#include "push_resend.h"
#include "pushservice_internal.h"

using namespace brax::push;

namespace {

// Renders a notification, packs it into a JSON event document and posts it to the push service.
// The exported send functions lead through SendEx or directly to SendCustomized, which runs
// DeliverReported at once or detached; ResendPush rebuilds the arguments from a saved text and
// calls DeliverReported itself. Deliver does the work in a fixed order: registration, request
// fields, text, document, waiting, post. The steps share the thread's LastTransport, from which a
// failure takes its detail, and the interval and last sending time kept in the settings file.
const char kIntervalKey[] = "pushservice_sending_interval";
const char kLastTimeKey[] = "pushservice_last_sending_time";
constexpr const char *kCustomMails = brax::kCustomContentFile;
const char kMsgHashToJson[] = "%s:%d HashParamToJsonEventContent Failed";
const long kMaxSendingInterval = BRAX_PUSH_MAX_SENDING_INTERVAL;
// The longest event document sent.
const size_t kMaxEventContent = 4094;

// Dropping the only reference to a root object frees its members too, so strings and texts taken
// from it must be copied or used before that.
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
    // The object takes over the reference to s, so s must not be put separately.
    json_object_object_add(obj, key, s);
    return true;
}

long ReadLong(const char *key)
{
    char buf[32];
    // A missing key and a value without leading digits both give 0, which means no waiting in
    // WaitSendingInterval.
    return ReadKey(kInfoFile, key, buf, sizeof(buf)) ? std::strtol(buf, nullptr, 10) : 0;
}

// Fills in the fields sent beside the event document. It stops at the first failure and leaves the
// fields set so far in the map, so a caller should drop the map after -1.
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
    // A missing or empty mark is treated as "no", which leads to a new registration instead of an
    // error.
    if (!ReadKey(kInfoFile, kKeyInfoUpdated, value, sizeof(value)) || !value[0]) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get pushservice_hx_info_updated, use no instead.");
        std::snprintf(value, sizeof(value), "no");
    }
    // Only the exact value "yes" spares the request; otherwise the result is that of the update.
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
    // A last time in the future, as after the clock was set back, would stretch the wait by the
    // difference. Taking now instead limits it to one interval.
    if (last > now)
        last = now;
    // Only this wait is limited; the stored interval stays as the service gave it.
    if (interval > kMaxSendingInterval) {
        BRAX_LOG(LOG_WARNING, "%s:%d Sending interval %ld s from the service is above the maximum, waiting at most %ld s",
                 interval, kMaxSendingInterval);
        interval = kMaxSendingInterval;
    }
    // With an interval of 30 and a last sending 10 seconds ago this sleeps for about 20 seconds.
    // An interval of 0 or less does not wait at all.
    while (std::time(nullptr) - last < interval)
        ::sleep(1);
}

// Registers the chat account again when the service has not accepted it
// yet; false when there is none or the service refused it.
bool ChatAccountReady(const char *szFilter, const char *word, const char *updatedKey, const char *accountKey,
                      int (*update)(const char *, const char *, char *, int), const char *szCategory)
{
    // A target filter that does not name this chat service needs no account, so the push may go
    // on.
    if (!std::strstr(szFilter, word))
        return true;
    char updated[16];
    if (ReadKey(kInfoFile, updatedKey, updated, sizeof(updated)) && std::strcmp(updated, "yes") == 0)
        return true;
    std::string account = ReadKey(kInfoFile, accountKey, 4096);
    char answer[4096];
    // An empty account fails without a request. Otherwise the account is sent again, and the push
    // depends on the service accepting it.
    return !account.empty() && update(account.c_str(), szCategory, answer, sizeof(answer)) == 0;
}

// The event document's members, in the order they are written.
struct EventDocument {
    std::string lan;
    std::string subject;
    std::string body;
    // Tells an empty body from none: when set, "raw_context" is written even if the text is empty.
    bool hasBody = false;
    std::vector<std::pair<std::string, std::string>> extra;
    bool hasExtra = false;
};

// Compact JSON text of the document; "" when it cannot be made.
std::string Serialise(const EventDocument &d)
{
    // doc owns the whole tree, so each early return below frees what has been built.
    JsonPtr doc(json_object_new_object());
    if (!doc || !AddString(doc.get(), kFieldLan, d.lan.c_str()) || !AddString(doc.get(), "raw_data", d.subject.c_str()) ||
        (d.hasBody && !AddString(doc.get(), "raw_context", d.body.c_str())))
        return "";
    if (d.hasExtra) {
        json_object *extra = json_object_new_object();
        if (!extra)
            return "";
        // Attached before it is filled, so that extra is freed along with doc when one of its
        // members cannot be made.
        json_object_object_add(doc.get(), "extra_data", extra);
        for (const auto &kv : d.extra)
            if (!AddString(extra, kv.first.c_str(), kv.second.c_str()))
                return "";
    }
    const char *text = json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    // The text belongs to doc; returning a std::string copies it before doc is released.
    return text ? text : "";
}

// The document as text of at most kMaxEventContent bytes: the longest text
// member is shortened at a character boundary, as little as will do, until
// the text fits, so the service always gets a whole JSON document. "" when
// it cannot be made.
std::string FitDocument(EventDocument &d)
{
    std::string text = Serialise(d);
    bool shortened = false;
    // Each pass either makes the document fit or empties one member, so the loop ends. A failed
    // Serialise gives an empty text, which ends it as well and is returned as the failure.
    while (text.size() > kMaxEventContent) {
        std::string *longest = &d.subject;
        // The strict comparison means that on equal length the subject is shortened before the
        // body, and the body before the extra data.
        if (d.hasBody && d.body.size() > longest->size())
            longest = &d.body;
        for (auto &kv : d.extra)
            if (kv.second.size() > longest->size())
                longest = &kv.second;
        // All members that may be shortened are empty and the rest is still too long; language and
        // extra-data keys are not cut.
        if (longest->empty())
            return "";
        // The longest prefix that fits; the empty one when none does, and
        // the next member is shortened as well.
        const std::string whole = *longest;
        // Binary search over the prefix length, where lo is 0 or a length known to fit. Each try
        // is serialised because escaping makes the JSON longer than the raw text. If the rest
        // takes 200 bytes, a plain ASCII body of 5000 ends at 3894, as 4094 - 200.
        size_t lo = 0, hi = whole.size();
        while (lo < hi) {
            // Rounding up is needed for progress: with lo 0 and hi 1, rounding down would try 0
            // again and again.
            size_t mid = lo + (hi - lo + 1) / 2;
            longest->assign(whole, 0, brax::Utf8Cut(whole, mid));
            if (Serialise(d).size() <= kMaxEventContent)
                lo = mid;
            else
                hi = mid - 1;
        }
        // The last try may have been one that was too long, so the member is set once more to the
        // length found.
        longest->assign(whole, 0, brax::Utf8Cut(whole, lo));
        text = Serialise(d);
        shortened = true;
    }
    if (shortened)
        BRAX_LOG(LOG_INFO, "%s:%d Event content shortened to %zu bytes", text.size());
    return text;
}

// The extra data (with is_html for html mails); false when the event must
// be dropped.
bool CollectExtraData(EventDocument &doc, SzHash **ppExtra, SzHash **ppParams)
{
    if (ppExtra) {
        brax::ListPtr keys(BLIBCSzListAlloc(512));
        if (!keys) {
            BRAX_ERR_SET(BLIBC_ERR_FAILURE);
            BRAX_LOG(LOG_ERR, kMsgHashToJson);
            return false;
        }
        // The enumeration takes the list by address and may replace it, so ownership is given up
        // for the call and taken back with the pointer it leaves.
        SzList *raw = keys.release();
        int n = *ppExtra ? BLIBCSzHashEnumKey(*ppExtra, &raw) : -1;
        keys.reset(raw);
        // An empty map, a NULL map and a failed enumeration all mean no extra data here, and the
        // push goes on.
        if (n > 0) {
            doc.hasExtra = true;
            for (int i = 0; i < keys->nItem; ++i) {
                const char *key = BLIBCSzListGet(keys.get(), i);
                const char *value = key ? BLIBCSzHashGetValue(*ppExtra, key) : nullptr;
                // A key without a value drops the whole event instead of sending incomplete extra
                // data.
                if (!value) {
                    BRAX_ERR_SET(BLIBC_ERR_KEY_MISSING);
                    BRAX_LOG(LOG_ERR, kMsgHashToJson);
                    return false;
                }
                doc.extra.emplace_back(brax::Utf8Mend(key), brax::Utf8Mend(value));
            }
        }
    }
    // Deliver calls this after rendering, so the mail type is looked up in the map as the
    // rendering left it.
    const char *mailType = ppParams && *ppParams ? BLIBCSzHashGetValue(*ppParams, brax::kMailTypeKey) : nullptr;
    if (mailType && std::strcmp(mailType, "html") == 0) {
        doc.hasExtra = true;
        // Added last, so it replaces an "is_html" that the caller's extra data may hold: a JSON
        // object keeps one value for each key.
        doc.extra.emplace_back("is_html", "true");
    }
    return true;
}

// An appliance that names no push service has no push channel: nothing is
// attempted, and a send does not count it as a failure. True (a marked so)
// when there is none.
bool SkippedForNoService(brax::Attempt &a)
{
    char server[4096];
    if (ReadKey(kDefaultsFile, kServerKey, server, sizeof(server)) && server[0])
        return false;
    a.outcome = "skipped";
    a.detail = "no push service address is configured";
    return true;
}

brax::Attempt NewAttempt(const char *szCategory, const char *szTag, const char *szFilter)
{
    brax::Attempt a;
    a.channel = "push";
    a.target = std::string(szCategory) + " (" + szFilter + ")";
    a.tag = szTag;
    return a;
}

// Where an attempt ended before the event request: the stage, and the
// outcome of the service request made on the way (if any).
bool Stop(brax::Attempt &a, const char *stage, const std::string &what)
{
    const TransportOutcome &t = LastTransport();
    a.stage = stage;
    // If the step sent a request, its result is appended, as in "appliance description not
    // accepted: HTTP 500: {...}". Without a request the failure is local and is not marked
    // transient.
    a.detail = t.sent ? what + ": " + t.Detail() : what;
    a.transient = t.sent && t.Transient();
    // The constant result lets Deliver record the stop and leave with one return statement.
    return false;
}

// The notification's event request, with what comes before it; true when
// the service took the event. a gets the stage and detail of a failure.
bool Deliver(const char *szCategory, const char *szTag, const char *szTemplate, const char *szFilter,
             SzHash **ppParams, SzHash **ppExtra, SzHash **ppFiles, brax::Attempt &a)
{
    LastTransport() = TransportOutcome();
    if (SkippedForNoService(a))
        return false;
    if (HxInfoUpdated() < 0)
        return Stop(a, "register", "appliance description not accepted");
    struct Chat {
        const char *word, *updatedKey, *accountKey;
        int (*update)(const char *, const char *, char *, int);
    };
    const Chat chats[] = {
        {"msn", "pushservice_msn_account_updated", "pushservice_msn_account", BRAXPushserviceUpdateMsnAccount},
        {"skype", "pushservice_skype_account_updated", "pushservice_skype_account", BRAXPushserviceUpdateSkypeAccount},
    };
    for (const Chat &chat : chats) {
        LastTransport() = TransportOutcome();
        if (!ChatAccountReady(szFilter, chat.word, chat.updatedKey, chat.accountKey, chat.update, szCategory))
            return Stop(a, "register", std::string(chat.word) + " account not registered");
    }
    RequestMap req;
    if (!req.ok()) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return Stop(a, "compose", "out of memory");
    }
    LastTransport() = TransportOutcome();
    if (AddParamToHash(&req.h, szCategory, szFilter) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d AddParamToHash Failed.");
        return Stop(a, "token", "no service token or build version");
    }
    LastTransport() = TransportOutcome();
    char lang[16];
    if (!ReadKey(kInfoFile, kKeyMailLang, lang, sizeof(lang)) || !lang[0]) {
        BRAX_LOG(LOG_ERR, kMsgCantGetLanguage);
        return Stop(a, "compose", "no language");
    }
    EventDocument doc;
    doc.lan = brax::Utf8Mend(lang);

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
        return Stop(a, "compose", "no text for the tag");
    }
    doc.subject = brax::WithDeliveryNote(brax::Utf8Mend(subject), "\n");
    if (std::strstr(szFilter, "mail")) {
        doc.hasBody = true;
        doc.body = brax::Utf8Mend(body ? body : "");
    }
    if (!CollectExtraData(doc, ppExtra, ppParams))
        return Stop(a, "compose", "extra data cannot be read");

    std::string content = FitDocument(doc);
    if (content.empty() || !req.Set("event_content", content.c_str())) {
        BRAX_LOG(LOG_ERR, "%s:%d Cant set event_content");
        return Stop(a, "compose", "event document cannot be made");
    }

    CheckSendingInterval();
    char answer[4096];
    int rc = BRAXSendSnsRequest(kEventScript, req.h, ppFiles, answer, sizeof(answer));
    const TransportOutcome &sent = LastTransport();
    a.detail = sent.Detail();
    if (rc != 0) {
        BRAX_LOG(LOG_ERR, kMsgSendFailed);
        a.stage = "http";
        a.transient = sent.Transient();
        return false;
    }
    a.stage = "done";
    char now[32];
    std::snprintf(now, sizeof(now), "%ld", static_cast<long>(std::time(nullptr)));
    if (BLIBCINFOSetKeyValue(kLastTimeKey, now) != 0) {
        BRAX_LOG(LOG_ERR, kMsgInfoSetFailedState, BRAX_PUSH_ERR_STATE);
        return true;
    }
    char interval[8];
    if (BRAXPushserviceGetResponseValue(answer, "interval", interval, sizeof(interval)) != 1 ||
        BLIBCINFOSetKeyValue(kIntervalKey, interval) != 0)
        BRAX_LOG(LOG_ERR, "%s:%d Failed to set interval. [0x%04X %s:%d]", BRAX_PUSH_ERR_STATE);
    return true;
}

// The map as a JSON object, or NULL (no map, or it cannot be read).
json_object *MapObject(SzHash **ppHash)
{
    char *text = nullptr;
    if (!ppHash || !*ppHash || BRAXHashToJsonString(ppHash, &text) != 0)
        return nullptr;
    // The parser builds its own objects, so the text can be freed right away. The caller owns the
    // result until it is added to another object.
    json_object *obj = json_tokener_parse(text);
    std::free(text);
    return obj;
}

// What sending the same push again needs: category, tag, template file,
// target filter, and the caller's parameter, extra-data and file maps.
std::string ResendText(const char *szCategory, const char *szTag, const char *szTemplate, const char *szFilter,
                       SzHash **ppParams, SzHash **ppExtra, SzHash **ppFiles)
{
    JsonPtr obj(json_object_new_object());
    if (!obj || !AddString(obj.get(), "category", szCategory) || !AddString(obj.get(), "tag", szTag) ||
        (szTemplate && !AddString(obj.get(), "template", szTemplate)) || !AddString(obj.get(), "filter", szFilter))
        return "";
    const std::pair<const char *, SzHash **> maps[] = {{"params", ppParams}, {"extra", ppExtra}, {"files", ppFiles}};
    // A map that is absent or cannot be read is left out of the text, and the other members are
    // still written. Adding o hands its ownership to obj.
    for (const auto &m : maps)
        if (json_object *o = MapObject(m.second))
            json_object_object_add(obj.get(), m.first, o);
    const char *text = json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    return text ? text : "";
}

// One push notification delivered and reported as one attempt.
bool DeliverReported(const char *szCategory, const char *szTag, const char *szTemplate, const char *szFilter,
                     SzHash **ppParams, SzHash **ppExtra, SzHash **ppFiles)
{
    brax::AttemptTimer timer;
    brax::Attempt a = NewAttempt(szCategory, szTag, szFilter);
    // Taken before the texts are rendered, which adds the system's patterns to the map.
    a.resend = ResendText(szCategory, szTag, szTemplate, szFilter, ppParams, ppExtra, ppFiles);
    a.sent = Deliver(szCategory, szTag, szTemplate, szFilter, ppParams, ppExtra, ppFiles, a);
    a.detail = brax::EscapePeerText(a.detail.substr(0, brax::Utf8Cut(a.detail, 1024)));
    a.durationMs = timer.ElapsedMs();
    brax::ReportAttempt(a);
    return a.sent;
}

void SendCustomized(const char *szCategory, const char *szTag, const char *szTemplate, const char *szFilter,
                    SzHash **ppParams, SzHash **ppExtra, SzHash **ppFiles, int blocking)
{
    // ppExtra, ppFiles and szTemplate may be NULL, but ppParams may not, as the mail text is
    // rendered with it.
    if (!szCategory || !szFilter || !szTag || !ppParams) {
        BRAX_LOG(LOG_ERR, "%s:%d BRAXPushserviceSendNotificationForToken failed: wrong parameter");
        return;
    }
    // An empty filter names no target: nothing is sent and no attempt is reported.
    if (!szFilter[0])
        return;
    if (blocking) {
        DeliverReported(szCategory, szTag, szTemplate, szFilter, ppParams, ppExtra, ppFiles);
        return;
    }
    // Inside the lambdas __func__ would be the name of their call operator, so this function's
    // name is kept here.
    const char *fn = __func__;
    brax::RunDetached(BRAX_HERE, [&] {
        brax::EdgeVoid(BRAX_HERE, fn,
                       [&] { DeliverReported(szCategory, szTag, szTemplate, szFilter, ppParams, ppExtra, ppFiles); });
    });
}

void SendEx(const char *szCategory, const char *szFilter, const char *szTag, SzHash **ppParams,
            SzHash **ppExtra, SzHash **ppFiles, int blocking)
{
    char subject[4096] = {0};
    char content[4096] = {0};
    // The texts read here are discarded; the call only finds out whether the tag has customised
    // content. Deliver then reads the text itself with the path chosen below. A NULL tag skips the
    // lookup and is refused by SendCustomized.
    bool custom = szTag && BRAXSysNotifyGetNotificationContent(kCustomMails, szTag, subject, sizeof(subject),
                                                               content, sizeof(content)) == 0;
    SendCustomized(szCategory, szTag, custom ? kCustomMails : nullptr, szFilter, ppParams, ppExtra, ppFiles,
                   blocking);
}

// The string members of a JSON object into a new map; NULL when the member
// is absent or not an object.
brax::HashPtr ObjectMap(json_object *parent, const char *member)
{
    json_object *obj = nullptr;
    if (!json_object_object_get_ex(parent, member, &obj) || !json_object_is_type(obj, json_type_object))
        return nullptr;
    // Held as a raw pointer while it is filled, since setting a value may move the map; HashPtr
    // takes it over only at the end.
    SzHash *h = BLIBCSzHashAlloc(512);
    json_object_object_foreach(obj, key, value)
    {
        // Members that are not strings are skipped. A failed set gives up the whole map, so a
        // partly filled one is not returned.
        if (h && json_object_is_type(value, json_type_string) && BLIBCSzHashSetValue(&h, key, json_object_get_string(value)) != 0) {
            BLIBCSzHashFree(h);
            return nullptr;
        }
    }
    return brax::HashPtr(h);
}

// The returned text belongs to parent and is valid only while parent lives; NULL means absent or
// not a string.
const char *StringMember(json_object *parent, const char *member)
{
    json_object *value = nullptr;
    return json_object_object_get_ex(parent, member, &value) && json_object_is_type(value, json_type_string)
               ? json_object_get_string(value)
               : nullptr;
}

}  // namespace

namespace brax::push {

brax::Attempt PlannedAttempt(const char *szCategory, const char *szTag, const char *szFilter)
{
    brax::Attempt a = NewAttempt(szCategory, szTag, szFilter);
    SkippedForNoService(a);
    return a;
}

int ResendPush(const std::string &resend)
{
    // Has to outlive the delivery, because category, tag, filter and template point into it.
    JsonPtr obj(json_tokener_parse(resend.c_str()));
    const char *category = obj ? StringMember(obj.get(), "category") : nullptr;
    const char *tag = obj ? StringMember(obj.get(), "tag") : nullptr;
    const char *filter = obj ? StringMember(obj.get(), "filter") : nullptr;
    if (!category || !tag || !filter || !*filter) {
        BRAX_LOG(LOG_ERR, "%s:%d Not a push to send again: %s", brax::EscapePeerText(resend).c_str());
        return -1;
    }
    brax::HashPtr params = ObjectMap(obj.get(), "params");
    // Rendering needs a parameter map, so an empty one takes the place of a missing one.
    if (!params)
        params.reset(BLIBCSzHashAlloc(512));
    brax::HashPtr extra = ObjectMap(obj.get(), "extra");
    brax::HashPtr files = ObjectMap(obj.get(), "files");
    // The delivery takes the addresses of the map pointers and may change them. The scope guard
    // refers to these variables and so frees the maps as they are at the end.
    SzHash *p = params.release(), *e = extra.release(), *f = files.release();
    auto release = brax::OnScopeExit([&] {
        BLIBCSzHashFree(p);
        BLIBCSzHashFree(e);
        BLIBCSzHashFree(f);
    });
    if (!p)
        return -1;
    // Absent extra data and files are passed as NULL, as the first send did, so the new attempt's
    // resend text leaves them out as well.
    return DeliverReported(category, tag, StringMember(obj.get(), "template"), filter, &p, e ? &e : nullptr,
                           f ? &f : nullptr)
               ? 0
               : -1;
}

}  // namespace brax::push

// Uses the template path as given, without the lookup for customised content that the other send
// functions make.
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

// Passes 0 for blocking, so the delivery runs detached and its outcome shows only in the reported
// attempt.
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

// Returns 0 when the description is already marked as accepted, else the result of sending it
// again; Deliver takes only a negative result as failure.
int CheckHxInfoUpdated(void)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return HxInfoUpdated(); });
}

// May block the caller for up to kMaxSendingInterval seconds. It does not record a sending time;
// Deliver does that after a successful post.
void CheckSendingInterval(void)
{
    brax::EdgeVoid(BRAX_HERE, __func__, [&] { WaitSendingInterval(); });
}

// May itself contact the service for the token, which is why Deliver clears the transport outcome
// before and after calling it.
int AddParamToHash(SzHash **ppHash, const char *szEventCategory, const char *szTargetFilter)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return AddParams(ppHash, szEventCategory, szTargetFilter); });
}
