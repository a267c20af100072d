// Personal notifications to the paired mobile devices of a user or of every
// member of a group: one queued event per user, delivered by the sender
// program; pairing, updating and unpairing devices with the push service.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <strings.h>

#include <json-c/json.h>

#include "braxsysnotify.h"
#include "common/attempt.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/raii.h"
#include "pushservice/pushservice_internal.h"
#include "device_internal.h"
#include "personal_internal.h"
#include "journal/journal.h"
#include "storage/silence.h"

using brax::push::RequestMap;

namespace {

// Personal notifications start as a tag, a user or "@group", and optional parameters; each
// recipient gets an event whose parameters are packed as JSON, and once it is queued the sender
// program is launched to deliver it. Device management takes the other path: a request map is
// filled from the device record, sent to the push service, and the local device row is changed
// according to the answer. Pairing asks the service first and stores the row afterwards, because
// the row needs the target id the service returns. Unpairing deletes the row first, so that the
// remaining rows show whether the service still needs that target.
const char kSender[] = "/usr/brax/bin/notification_send";
const char kMsgBadParameter[] = "%s:%d Bad parameter!";
const char kMsgCreateFailed[] = "%s:%d create db failed;";
const char kMsgSetFailed[] = "%s:%d BLIBCSzHashSetValue failed. key:%s, value:%s";
const char kMsgRequestFailed[] = "%s:%d Request SNS failed.";

struct Kind {
    const char *type;
    const char *pairMethod;
    const char *unpairMethod;
    const char *updateMethod;
    const char *pairInfoMethod;
};
// Maps a device type to the method names sent to the service. The row of null pointers ends the
// search in FindKind, so new types belong in front of it.
const Kind kKinds[] = {
    {"android", "android_pair", "android_unpair", "android_update", "android_pair_info"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The comparison ignores case, so "Android" finds the "android" row. A null or unknown type gives
// nullptr, which Pair and Update turn into a failure before anything is sent.
const Kind *FindKind(const char *type)
{
    for (const Kind *k = kKinds; type && k->type; ++k)
        if (strcasecmp(k->type, type) == 0)
            return k;
    return nullptr;
}

// Drops one reference to the json-c object. Members fetched from an object are borrowed from it,
// so only the root is held in a JsonPtr.
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

struct EventFree {
    void operator()(NEvent *e) const { BRAXNEventFree(e); }
};

// The parameters as a JSON object text: "extra_data" and "ios" hold JSON
// texts and go in as JSON (null when they do not parse), the others as strings.
bool ParamsToJson(SzHash *pParams, std::string &out)
{
    brax::ListPtr keys(BLIBCSzListAlloc(512));
    if (!keys) {
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return false;
    }
    // The enumeration takes the address of the list pointer and can therefore change it. Ownership
    // is given up before the call and taken back from whatever pointer comes out, so a stale
    // pointer is never freed.
    SzList *raw = keys.release();
    BLIBCSzHashEnumKey(pParams, &raw);
    keys.reset(raw);
    JsonPtr obj(json_object_new_object());
    if (!obj)
        return false;
    for (int i = 0; i < keys->nItem; ++i) {
        const char *key = BLIBCSzListGet(keys.get(), i);
        // Keys without a value are left out of the object instead of being written as null.
        const char *value = key ? BLIBCSzHashGetValue(pParams, key) : nullptr;
        if (!value)
            continue;
        json_object *member = std::strcmp(key, "extra_data") == 0 || std::strcmp(key, "ios") == 0
                                  ? json_tokener_parse(value)
                                  : json_object_new_string(value);
        // The object takes over the reference to the member, so freeing obj later frees the
        // members too; a separate put here would release them twice.
        json_object_object_add(obj.get(), key, member);
    }
    // The returned text belongs to obj and dies with it, hence the copy into out.
    out = json_object_to_json_string(obj.get());
    return true;
}

// True when a silence holds the tag's personal notifications: the event is
// not queued and its "silenced" row is reported instead.
bool Silenced(const char *szTag, const char *szUser, const char *szPkg)
{
    const long long now = static_cast<long long>(::time(nullptr));
    std::vector<brax::storage::Silence> silences;
    brax::storage::ActiveSilences(now, false, silences);
    const brax::storage::Silence *s = brax::storage::Holding(silences, szTag, "personal");
    if (!s)
        return false;
    brax::Attempt a;
    a.channel = "personal";
    a.target = std::string(szUser) + " (" + (szPkg ? szPkg : "hxm") + ")";
    a.tag = szTag;
    a.outcome = brax::journal::kSilenced;
    a.detail = brax::storage::SilenceDetail(*s, now);
    brax::ReportAttempt(a);
    return true;
}

int QueueEvent(const char *szTag, const char *szUser, const char *szPkg, int targetId, SzHash **ppParams)
{
    if (szTag && szUser && Silenced(szTag, szUser, szPkg))
        return 0;
    NEvent *raw = nullptr;
    if (!szTag || !szUser || BRAXNEventAlloc(&raw) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Lost paramters szTag or szUser");
        return -1;
    }
    std::unique_ptr<NEvent, EventFree> event(raw);
    std::string extra;
    if (ppParams && *ppParams && !ParamsToJson(*ppParams, extra))
        return -1;
    if (BRAXNeventSetCString(&event->tag, szTag) < 0 || BRAXNeventSetCString(&event->username, szUser) < 0 ||
        BRAXNeventSetCString(&event->pkg_name, szPkg ? szPkg : "hxm") < 0 ||
        BRAXNeventSetCString(&event->extra_info, extra.c_str()) < 0)
        return -1;
    event->sns_target_id = targetId < 0 ? 0 : targetId;
    event->status = 0;
    event->sent_time = 0;
    if (BRAXNeventPush(event.get()) != 0) {
        brax::storage::ReportNotQueued(*event);
        return -1;
    }
    return BLIBCExecl(kSender, 0xfb, nullptr);
}

// A leading "@" selects a group: "alice" queues one event, "@staff" queues one for each member of
// that group. An empty name and a bare "@" are refused before any lookup.
int SendPersonal(const char *szTag, const char *szUser, const char *szPkg, int targetId, SzHash **ppParams)
{
    if (!szUser || !szUser[0]) {
        BRAX_LOG(LOG_ERR, kMsgBadParameter);
        return -1;
    }
    if (szUser[0] != '@')
        return QueueEvent(szTag, szUser, szPkg, targetId, ppParams);
    if (!szUser[1]) {
        BRAX_LOG(LOG_ERR, kMsgBadParameter);
        return -1;
    }
    char group[1024] = {0};
    if (BLIBGroupRealNameGet(szUser, group, sizeof(group)) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d BLIBGroupRealNameGet failed. %s", szUser);
        return -1;
    }
    brax::ListPtr members(BLIBCSzListAlloc(1024));
    if (!members) {
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return -1;
    }
    // As with the key list in ParamsToJson, the call may change the pointer, so it is released
    // first and owned again before the error check, which frees it on the failing path as well.
    SzList *raw = members.release();
    int n = BRAXGroupListMember(group, &raw);
    members.reset(raw);
    if (n < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d BRAXGroupListMember failed. %s", group);
        return -1;
    }
    // An empty group keeps this -1. Otherwise a failing member does not stop the loop, and the
    // value returned is the one from the last member.
    int result = -1;
    for (int i = 0; i < members->nItem; ++i)
        result = QueueEvent(szTag, BLIBCSzListGet(members.get(), i), szPkg, targetId, ppParams);
    return result;
}

// The fields every pair and update request carries, in front of the method
// and the appliance token.
bool FillDeviceRequest(RequestMap &req, const NDevice *pDevice, const char *method)
{
    if ((pDevice->identity && BRAXJsonStringToHash(pDevice->identity, &req.h) < 0) ||
        (pDevice->mobile_info && BRAXJsonStringToHash(pDevice->mobile_info, &req.h) < 0))
        return false;
    // Callers pass a null method when the device type has no entry in the table, so an unknown
    // type ends here.
    if (!method)
        return false;
    const char *const fields[][2] = {{brax::push::kFieldAction, method}, {brax::push::kFieldCategory, pDevice->pkg_name}};
    for (const auto &kv : fields) {
        // A missing package name is treated like a failed set; the log prints "(null)" because a
        // null pointer must not reach %s.
        if (!kv[1] || !req.Set(kv[0], kv[1])) {
            BRAX_LOG(LOG_ERR, kMsgSetFailed, kv[0], kv[1] ? kv[1] : "(null)");
            return false;
        }
    }
    if (!brax::push::SetHxToken(&req.h, 32)) {
        BRAX_LOG(LOG_ERR, brax::push::kMsgTokenFailed);
        return false;
    }
    return true;
}

// The answer's "success" member is true.
bool Succeeded(json_object *answer)
{
    json_object *success = nullptr;
    // The null test covers answers that were not JSON. json-c converts other types here, so a
    // non-zero number or a non-empty string also counts as true.
    return answer && json_object_object_get_ex(answer, "success", &success) && json_object_get_boolean(success);
}

int UnPair(NDevice *pDevice);

// Sends the request to the service's register script, its answer parsed
// into answer (NULL when it is not JSON); false (logged) when the request failed.
bool Ask(RequestMap &req, JsonPtr &answer)
{
    char text[4096];
    if (BRAXSendSnsRequest(brax::push::kRegisterScript, req.h, nullptr, text, sizeof(text)) != 0) {
        BRAX_LOG(LOG_ERR, brax::push::kMsgSendFailed);
        return false;
    }
    answer.reset(json_tokener_parse(text));
    return true;
}

// Stores a paired device; one that cannot be stored is unpaired again.
int Store(NDevice *pDevice)
{
    if (BRAXNdeviceCreate(pDevice) != 0) {
        BRAX_LOG(LOG_ERR, kMsgCreateFailed);
        UnPair(pDevice);
        return -1;
    }
    return 0;
}

// Each step must succeed before the next: request built, sent, accepted, target id found, row
// stored. A failure before Store leaves the local database untouched.
int Pair(NDevice *pDevice)
{
    BRAX_CHECK_ARG(NULL != pDevice, -1);
    RequestMap req;
    if (!req.ok()) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    const Kind *kind = FindKind(pDevice->type);
    if (!FillDeviceRequest(req, pDevice, kind ? kind->pairMethod : nullptr))
        return -1;
    if (!req.Set("oauth_id", "37164"))
        return -1;
    JsonPtr parsed;
    if (!Ask(req, parsed))
        return -1;
    if (!Succeeded(parsed.get())) {
        BRAX_LOG(LOG_ERR, kMsgRequestFailed);
        return -1;
    }
    json_object *target = nullptr;
    if (!json_object_object_get_ex(parsed.get(), brax::push::kFieldTargetId, &target)) {
        BRAX_LOG(LOG_ERR, "%s:%d target_id is not found from SNS.");
        return -1;
    }
    // Has to be set before Store, which writes the record including this id.
    pDevice->sns_target_id = static_cast<long>(json_object_get_int64(target));
    return Store(pDevice);
}

int PairWithoutSns(NDevice *pDevice)
{
    BRAX_CHECK_ARG(NULL != pDevice, -1);
    return Store(pDevice);
}

int Update(NDevice *pDevice)
{
    BRAX_CHECK_ARG(NULL != pDevice, -1);
    RequestMap req;
    if (!req.ok()) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    const Kind *kind = FindKind(pDevice->type);
    if (!kind || !kind->updateMethod)
        return -1;
    if (!FillDeviceRequest(req, pDevice, kind->updateMethod))
        return -1;
    JsonPtr parsed;
    if (!Ask(req, parsed))
        return -1;
    // A refusal by the service is only logged and the local row is still updated; a request that
    // could not be sent at all has already returned above.
    if (!Succeeded(parsed.get()))
        BRAX_LOG(LOG_ERR, "%s:%d Request SNS (method: %s)failed.", kind->updateMethod);
    if (BRAXNdeviceUpdate(pDevice) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d BRAXNdeviceUpdate db failed;");
        return -1;
    }
    return 0;
}

// One pass: drops the device's row, and tells the service only when no
// remaining device of the package (of any user) shares its target id.
// False when the request cannot be built.
bool UnPairPass(RequestMap &req, NDevice *pDevice)
{
    if (!req.Set(brax::push::kFieldAction, brax::push::kActionUnpairMobile)) {
        BRAX_LOG(LOG_ERR, "%s:%d Can not set action");
        return false;
    }
    char target[512];
    // Request values are strings, so the id is formatted first. The whole request is prepared
    // before the row is deleted, so a failure up to here leaves the row in place.
    std::snprintf(target, sizeof(target), "%ld", pDevice->sns_target_id);
    if (!req.Set(brax::push::kFieldTargetId, target) || !pDevice->pkg_name || !req.Set(brax::push::kFieldCategory, pDevice->pkg_name))
        return false;
    if (!brax::push::SetHxToken(&req.h, 32)) {
        BRAX_LOG(LOG_ERR, brax::push::kMsgTokenFailed);
        return false;
    }
    if (BRAXNdeviceDelete(pDevice->id) != 0)
        BRAX_LOG(LOG_ERR, "%s:%d BRAXNdeviceDelete failed.");
    // Counted after the delete, so this device no longer keeps its own target alive. With two
    // devices on target 101, unpairing the first leaves a count of 1 and the service is not told;
    // unpairing the second gives 0 and it is.
    int n = brax::storage::DevicesWithTarget(pDevice->pkg_name, pDevice->sns_target_id);
    if (n < 0)
        BRAX_LOG(LOG_ERR, "%s:%d Get BRAXPersonalNotifictionDeviceList failed.");
    // A failed count (below 0) is handled like no remaining device. The service's answer does not
    // affect the result, since the local row has been dealt with already.
    if (n <= 0) {
        JsonPtr ignored;
        Ask(req, ignored);
    }
    pDevice->filled = 0;
    return true;
}

int UnPair(NDevice *pDevice)
{
    BRAX_CHECK_ARG(NULL != pDevice, -1);
    RequestMap req;
    if (!req.ok()) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    if (BRAXNdeviceRead(pDevice) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d BRAXNdeviceRead Failed.");
        return -1;
    }
    if (!UnPairPass(req, pDevice))
        return -1;
    // Reading again shows whether a row still matches the device; if so, one more pass removes it.
    // The outcome of this second pass does not change the result.
    if (BRAXNdeviceRead(pDevice) == 0)
        UnPairPass(req, pDevice);
    return 0;
}

// The return value is the target id itself, not a success flag; -1 means the device could not be
// read.
int Stat(NDevice *pDevice)
{
    BRAX_CHECK_ARG(NULL != pDevice, -1);
    if (BRAXNdeviceRead(pDevice) != 0)
        return -1;
    return static_cast<int>(pDevice->sns_target_id);
}

}  // namespace

int BRAXSendPersonalNotifictionWithTargetId(const char *szTag, const char *szUser, const char *szPkg, int targetId,
                                            SzHash **ppParams)
{
    return brax::Edge(-1, BRAX_HERE, __func__,
                      [&] { return SendPersonal(szTag, szUser, szPkg, targetId, ppParams); });
}

// Target id 0 addresses every paired device of the user and package.
int BRAXSendPersonalNotifiction(const char *szTag, const char *szUser, const char *szPkg, SzHash **ppParams)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return SendPersonal(szTag, szUser, szPkg, 0, ppParams); });
}

int BRAXPersonalNotifictionDevicePair(NDevice *pDevice)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return Pair(pDevice); });
}

// For callers that already have the target id in the record: it is stored as given, without a
// pairing request.
int BRAXPersonalNotifictionDevicePairWithoutSNS(NDevice *pDevice)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return PairWithoutSns(pDevice); });
}

int BRAXPersonalNotifictionDeviceUnPair(NDevice *pDevice)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return UnPair(pDevice); });
}

int BRAXPersonalNotifictionDeviceUpdate(NDevice *pDevice)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return Update(pDevice); });
}

int BRAXPersonalNotifictionDeviceStat(NDevice *pDevice)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return Stat(pDevice); });
}

int BRAXPersonalNotifictionDeviceList(const char *szUser, const char *szPkg, NDevice **ppList)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return BRAXNdeviceList(szUser, szPkg, ppList); });
}

int BRAXPersonalNotifictionDeviceListWithTargetId(const char *szUser, const char *szPkg, unsigned int targetId,
                                                  NDevice **ppList)
{
    return brax::Edge(-1, BRAX_HERE, __func__,
                      [&] { return BRAXNdeviceListWithTargetId(szUser, szPkg, targetId, ppList); });
}
