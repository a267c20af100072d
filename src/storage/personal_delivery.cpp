// Delivery of the queued personal notification events to the push service:
// one request per target id, each reported as one delivery attempt; what was
// not delivered goes back into the queue with its count of failed deliveries.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "braxsysnotify.h"
#include "common/attempt.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/utf8.h"
#include "personal_internal.h"
#include "pushservice/pushservice_internal.h"

using brax::push::LastTransport;
using brax::push::RequestMap;
using brax::push::TransportOutcome;

namespace {

struct EventFree {
    void operator()(NEvent *e) const { BRAXNEventListFree(&e); }
};
using EventPtr = std::unique_ptr<NEvent, EventFree>;

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

const char *Text(const char *sz) { return sz ? sz : ""; }

// Failed deliveries so far: a waiting event's status is 0 when new and -n
// after n failed deliveries.
int FailedSoFar(const NEvent &e) { return e.status < 0 ? static_cast<int>(-e.status) : 0; }

// What delivering the event to that target again needs.
std::string ResendText(const NEvent &e, long target)
{
    JsonPtr obj(json_object_new_object());
    if (!obj)
        return "";
    json_object_object_add(obj.get(), "tag", json_object_new_string(Text(e.tag)));
    json_object_object_add(obj.get(), "username", json_object_new_string(Text(e.username)));
    json_object_object_add(obj.get(), "pkg_name", json_object_new_string(Text(e.pkg_name)));
    json_object_object_add(obj.get(), "target_id", json_object_new_int64(target));
    json_object_object_add(obj.get(), "extra_info", json_object_new_string(Text(e.extra_info)));
    const char *text = json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    return text ? text : "";
}

// The target ids the event goes to: its own, or for 0 those of every paired
// device of its user and package in ascending order (devices stored without
// the service have none).
std::vector<long> Targets(const NEvent &e)
{
    if (e.sns_target_id != 0)
        return {e.sns_target_id};
    std::vector<long> targets;
    NDevice *devices = nullptr;
    if (e.username && e.pkg_name && BRAXNdeviceList(e.username, e.pkg_name, &devices) > 0) {
        std::set<long> seen;
        for (const NDevice *d = devices; d; d = d->next)
            if (d->sns_target_id != 0 && seen.insert(d->sns_target_id).second)
                targets.push_back(d->sns_target_id);
    }
    BRAXNDeviceListFree(&devices);
    std::sort(targets.begin(), targets.end());
    return targets;
}

void Report(brax::Attempt &a, const brax::AttemptTimer &timer)
{
    a.detail = brax::EscapePeerText(a.detail.substr(0, brax::Utf8Cut(a.detail, 1024)));
    a.durationMs = timer.ElapsedMs();
    brax::ReportAttempt(a);
}

// Whether a failed delivery now is the event's last: an earlier one goes
// back into the queue, which delivers it again, so its report carries no
// resend (a retry from it would deliver the event twice).
bool LastChance(const NEvent &e) { return FailedSoFar(e) + 1 >= brax::storage::kMaxEventDeliveries; }

// Posts the event to one target id; one attempt, reported. True when the
// service took it.
bool DeliverTo(const NEvent &e, long target, bool lastChance)
{
    brax::AttemptTimer timer;
    brax::Attempt a;
    a.channel = "personal";
    a.target = std::string(Text(e.username)) + " (" + Text(e.pkg_name) + ", device " + std::to_string(target) + ")";
    a.tag = Text(e.tag);
    a.resend = ResendText(e, target);
    auto report = [&] {
        if (!a.sent && !lastChance)
            a.resend.clear();
        Report(a, timer);
    };
    LastTransport() = TransportOutcome();
    char serial[32] = {0};
    char token[46] = {0};
    if (BRAXPushserviceGetHxToken(serial, sizeof(serial), token, sizeof(token)) != 0) {
        const TransportOutcome &t = LastTransport();
        a.stage = "token";
        a.detail = t.sent ? "no service token: " + t.Detail() : "no service token";
        a.transient = t.sent && t.Transient();
        report();
        return false;
    }
    RequestMap req;
    std::string targetText = std::to_string(target);
    const char *const fields[][2] = {
        {brax::push::kFieldAction, "personal_event"}, {brax::push::kFieldCategory, Text(e.pkg_name)},
        {brax::push::kFieldToken, token},             {"tag", Text(e.tag)},
        {"username", Text(e.username)},               {brax::push::kFieldTargetId, targetText.c_str()},
        {"extra_info", Text(e.extra_info)},
    };
    bool built = req.ok();
    for (const auto &kv : fields)
        built = built && req.Set(kv[0], kv[1]);
    if (!built) {
        a.stage = "compose";
        a.detail = "request cannot be built";
        report();
        return false;
    }
    char answer[4096] = {0};
    int rc = BRAXSendSnsRequest(brax::push::kEventScript, req.h, nullptr, answer, sizeof(answer));
    const TransportOutcome &t = LastTransport();
    a.detail = t.Detail();
    a.sent = rc == 0 && std::strstr(answer, brax::push::kSuccess);
    a.stage = a.sent ? "done" : "http";
    // A service that answered 2xx without success refused the event.
    a.transient = !a.sent && t.Transient();
    report();
    return a.sent;
}

// Reports an event that reached no device, addressed to its user and
// package; with a resend text when a later delivery may still take it.
void ReportUndelivered(const NEvent &e, const char *szStage, const char *szDetail, bool resend)
{
    brax::AttemptTimer timer;
    brax::Attempt a;
    a.channel = "personal";
    a.target = std::string(Text(e.username)) + " (" + Text(e.pkg_name) + ")";
    a.tag = Text(e.tag);
    a.stage = szStage;
    a.detail = szDetail;
    if (resend)
        a.resend = ResendText(e, e.sns_target_id);
    Report(a, timer);
}

// The report of an event that found no device to go to.
void ReportNoDevice(const NEvent &e, bool lastChance) { ReportUndelivered(e, "target", "no paired device", lastChance); }

// Delivers the event to each of its targets; the targets that did not get
// it, all of them when there is none.
std::vector<long> DeliverAll(const NEvent &e, const std::vector<long> &targets, bool lastChance)
{
    std::vector<long> failed;
    for (long target : targets)
        if (!DeliverTo(e, target, lastChance))
            failed.push_back(target);
    return failed;
}

// A copy of the event for the queue or the log.
EventPtr Copy(const NEvent &e)
{
    NEvent *raw = nullptr;
    if (BRAXNEventAlloc(&raw) != 0)
        return nullptr;
    EventPtr c(raw);
    for (auto [field, value] : {std::pair{&c->tag, e.tag}, {&c->username, e.username}, {&c->pkg_name, e.pkg_name},
                                {&c->extra_info, e.extra_info}})
        if (value && BRAXNeventSetCString(field, value) < 0)
            return nullptr;
    c->sns_target_id = e.sns_target_id;
    c->status = e.status;
    return c;
}

struct Run {
    int delivered = 0;
    int kept = 0;
    int dropped = 0;
    std::set<long> putBack;  // ids of the events this run put back
};

// Puts the event back for the devices of targetId that did not get it, or
// drops it after its last allowed delivery.
void PutBack(const NEvent &e, long targetId, Run &run)
{
    int failed = FailedSoFar(e) + 1;
    if (failed >= brax::storage::kMaxEventDeliveries) {
        BRAX_LOG(LOG_ERR, "%s:%d Event %ld (%s for %s) not delivered after %d attempts, dropped", e.id,
                 brax::EscapePeerText(Text(e.tag)).c_str(), brax::EscapePeerText(Text(e.username)).c_str(), failed);
        ++run.dropped;
        return;
    }
    EventPtr again = Copy(e);
    if (again) {
        again->sns_target_id = targetId;
        again->status = -failed;
    }
    if (!again || BRAXNeventPush(again.get()) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Event %ld (%s for %s) cannot be put back into the queue, lost", e.id,
                 brax::EscapePeerText(Text(e.tag)).c_str(), brax::EscapePeerText(Text(e.username)).c_str());
        ++run.dropped;
        return;
    }
    BRAX_LOG(LOG_WARNING, "%s:%d Event %ld (%s for %s) not delivered (attempt %d of %d), kept as event %ld", e.id,
             brax::EscapePeerText(Text(e.tag)).c_str(), brax::EscapePeerText(Text(e.username)).c_str(), failed,
             brax::storage::kMaxEventDeliveries, again->id);
    run.putBack.insert(again->id);
    ++run.kept;
}

// Logs the event as sent (the copy keeps the queued record as it was).
void LogSent(const NEvent &e)
{
    EventPtr sent = Copy(e);
    if (sent)
        sent->status = 0;
    if (!sent || BRAXNeventLogSave(sent.get()) != 0)
        BRAX_LOG(LOG_ERR, "%s:%d Event %ld delivered but not logged", e.id);
}

// One waiting event: delivered to every target, logged once when any got it.
void Handle(const NEvent &e, Run &run)
{
    std::vector<long> targets = Targets(e);
    if (targets.empty()) {
        ReportNoDevice(e, LastChance(e));
        PutBack(e, e.sns_target_id, run);
        return;
    }
    std::vector<long> failed = DeliverAll(e, targets, LastChance(e));
    if (failed.size() < targets.size())
        LogSent(e);
    if (failed.empty()) {
        ++run.delivered;
    } else if (failed.size() == targets.size()) {
        // Nobody got it: it goes back as it was queued, so a device paired
        // in the meantime gets it too.
        PutBack(e, e.sns_target_id, run);
    } else {
        for (long target : failed)
            PutBack(e, target, run);
    }
}

int SendQueued(int *pnDelivered, int *pnKept, int *pnDropped)
{
    Run run;
    int result = 0;
    for (;;) {
        NEvent *raw = nullptr;
        int r = BRAXNeventPop(&raw);
        if (r < 0) {
            result = -1;
            break;
        }
        if (r == 0)
            break;
        EventPtr e(raw);
        if (run.putBack.count(e->id)) {
            // Every event that waited before this one has had its attempt
            // in this run: it waits for the next run, as it was.
            if (BRAXNeventPush(e.get()) != 0)
                BRAX_LOG(LOG_ERR, "%s:%d Event %ld cannot be put back into the queue, lost", e->id);
            break;
        }
        Handle(*e, run);
    }
    for (auto [out, n] : {std::pair{pnDelivered, run.delivered}, {pnKept, run.kept}, {pnDropped, run.dropped}})
        if (out)
            *out = n;
    if (result == 0 && (run.kept || run.dropped))
        result = 1;
    return result;
}

}  // namespace

namespace brax::storage {

void ReportNotQueued(const NEvent &e) { ReportUndelivered(e, "queue", "the event cannot be queued", true); }

int ResendPersonal(const std::string &resend)
{
    JsonPtr obj(json_tokener_parse(resend.c_str()));
    json_object *member = nullptr;
    auto text = [&](const char *name) -> const char * {
        return obj && json_object_object_get_ex(obj.get(), name, &member) && json_object_is_type(member, json_type_string)
                   ? json_object_get_string(member)
                   : nullptr;
    };
    EventPtr e;
    NEvent *raw = nullptr;
    const char *tag = text("tag"), *user = text("username"), *pkg = text("pkg_name"), *extra = text("extra_info");
    long target = obj && json_object_object_get_ex(obj.get(), "target_id", &member) ? json_object_get_int64(member) : 0;
    if (!tag || !user || !pkg || !extra || target < 0 || BRAXNEventAlloc(&raw) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Not an event to deliver again: %s", brax::EscapePeerText(resend).c_str());
        return -1;
    }
    e.reset(raw);
    if (BRAXNeventSetCString(&e->tag, tag) < 0 || BRAXNeventSetCString(&e->username, user) < 0 ||
        BRAXNeventSetCString(&e->pkg_name, pkg) < 0 || BRAXNeventSetCString(&e->extra_info, extra) < 0)
        return -1;
    e->sns_target_id = target;
    std::vector<long> targets = Targets(*e);
    if (targets.empty()) {
        ReportNoDevice(*e, true);
        return -1;
    }
    std::vector<long> failed = DeliverAll(*e, targets, true);
    if (failed.size() < targets.size())
        LogSent(*e);
    return failed.empty() ? 0 : -1;
}

}  // namespace brax::storage

int BRAXPersonalNotifictionSendQueued(int *pnDelivered, int *pnKept, int *pnDropped)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return SendQueued(pnDelivered, pnKept, pnDropped); });
}
