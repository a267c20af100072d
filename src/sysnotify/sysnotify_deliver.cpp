// Delivery of a send's channels after the desktop: in the caller for a
// blocking send, else in the delivery program (started without a fork of
// the caller, so a large caller pays nothing for its size) or, when that
// cannot be started, in one detached child of the caller. Both run
// DeliverChannels with the same records and maps.
#include "sysnotify/sysnotify_deliver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "common/background.h"
#include "common/delivery_note.h"
#include "common/detach.h"
#include "common/library_dir.h"
#include "common/log.h"
#include "common/nstring.h"
#include "common/raii.h"
#include "common/spawn.h"
#include "journal/journal.h"
#include "mail/mail_internal.h"
#include "pushservice/push_resend.h"
#include "sms/sms_send_internal.h"
#include "webhook/webhook_resend.h"
#include "journal/json_text.h"
#include "sysnotify/sysnotify_hold.h"
#include "utils/curl_observer.h"

namespace brax::sysnotify {
namespace {

constexpr int kMapCapacity = 512;

// The map's pairs in their order: [[key, value], ...].
Json::Value MapPairs(SzHash *map)
{
    Json::Value pairs(Json::arrayValue);
    SzList *keys = nullptr;
    if (!map || BLIBCSzHashEnumKey(map, &keys) < 0) {
        BLIBCSzListFree(keys);
        return pairs;
    }
    ListPtr own(keys);
    for (int i = 0; i < keys->nItem; ++i) {
        const char *key = BLIBCSzListGet(keys, i);
        const char *value = BLIBCSzHashGetValue(map, key);
        Json::Value pair(Json::arrayValue);
        pair.append(key);
        pair.append(value ? value : "");
        pairs.append(pair);
    }
    return pairs;
}

Json::Value Text(const char *s) { return s ? Json::Value(s) : Json::Value(Json::nullValue); }

// A heap copy of the text for a record, nullptr for JSON null.
char *Copy(const Json::Value &v) { return v.isString() ? strdup(v.asCString()) : nullptr; }

const char *const kRecordFields[] = {"tag", "id", "category", "level", "title", "desktop", "subject", "content",
                                     "appId"};
char *NString::*const kRecordMembers[] = {&NString::tag,     &NString::id,      &NString::category,
                                          &NString::level,   &NString::title,   &NString::desktop,
                                          &NString::subject, &NString::content, &NString::appId};

// The index in maps of the map (added when new): the mail and the mobile
// channels may share the caller's map, and must share it again.
int MapIndex(SzHash **map, std::vector<SzHash **> &seen, Json::Value &maps)
{
    for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i] == map)
            return static_cast<int>(i);
    seen.push_back(map);
    maps.append(MapPairs(*map));
    return static_cast<int>(seen.size() - 1);
}

std::string Document(const Delivery &d, const std::string &sendId)
{
    Json::Value doc(Json::objectValue);
    doc["sendId"] = sendId;
    doc["libdir"] = LibraryDir();
    doc["tag"] = d.tag;
    doc["phoneFormat"] = d.phoneFormat;
    Json::Value record(Json::objectValue);
    record["valid"] = d.record->valid;
    for (size_t i = 0; i < sizeof(kRecordFields) / sizeof(kRecordFields[0]); ++i)
        record[kRecordFields[i]] = Text(d.record->*kRecordMembers[i]);
    doc["record"] = record;
    std::vector<SzHash **> seen;
    Json::Value maps(Json::arrayValue);
    if (d.mail) {
        doc["mail"]["map"] = MapIndex(d.mailMap, seen, maps);
        doc["mail"]["textdir"] = Text(d.mail->szTextDir);
    }
    doc["sms"] = d.sms;
    if (d.mobile) {
        doc["mobile"]["map"] = MapIndex(d.mobileMap, seen, maps);
        doc["mobile"]["template"] = Text(d.templateFile);
    }
    doc["maps"] = maps;
    return journal::JsonText(doc);
}

// The document in an anonymous file (no name in /tmp to leave behind), read
// from its start; -1 on failure.
UniqueFd DocumentFile(const std::string &text)
{
    UniqueFd fd(::memfd_create("braxsysnotify-send", MFD_CLOEXEC));
    if (!fd.ok())
        return fd;
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return UniqueFd();
        done += static_cast<size_t>(n);
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
        return UniqueFd();
    return fd;
}

// Starts the delivery program with the document; false when it did not start.
bool StartProgram(const std::string &document)
{
    const std::string dir = LibraryDir();
    const std::string program = dir + kDeliverProgram;
    UniqueFd doc = DocumentFile(document);
    int rc = doc.ok() ? 0 : errno;
    pid_t pid = -1;
    if (rc == 0)
        rc = dir.empty() ? ENOENT : SpawnDetached(program, {}, doc.get(), &pid);
    if (rc != 0) {
        BRAX_LOG(LOG_DEBUG, "%s:%d Delivery program %s not started (%s); delivering from a child of this process",
                 program.c_str(), std::strerror(rc));
        return false;
    }
    return true;
}

// Owner of the maps rebuilt from a document.
struct Maps {
    std::vector<SzHash *> handles;
    ~Maps()
    {
        for (SzHash *h : handles)
            BLIBCSzHashFree(h);
    }
};

}  // namespace

void DeliverChannels(const Delivery &d)
{
    Holds holds(d);
    if (d.mail && holds.Go("mail")) {
        DeliveryNoteScope note(holds.Note("mail"));
        BRAXMailSendMessage(d.tag, d.mailMap, nullptr, d.mail);
    }
    if (d.sms && holds.Go("sms")) {
        DeliveryNoteScope note(holds.Note("sms"));
        BRAXSysNotifySms(d.record, 1, d.phoneFormat);
    }
    if (d.mobile && holds.Go("push")) {
        DeliveryNoteScope note(holds.Note("push"));
        BRAXPushserviceSendNotificationCustomized("system", d.tag, d.templateFile, "mobile", d.mobileMap, nullptr,
                                                  nullptr, 1);
    }
    if (d.mobile && holds.Go("webhook")) {
        DeliveryNoteScope note(holds.Note("webhook"));
        BRAXWebhookSendMessage(d.record, d.mobileMap, nullptr, 1);
    }
}

std::vector<Attempt> PlannedAttempts(const Delivery &d)
{
    std::vector<Attempt> out;
    auto add = [&out](std::vector<Attempt> more) {
        for (Attempt &a : more)
            out.push_back(std::move(a));
    };
    if (d.mail)
        out.push_back(mail::PlannedAttempt(*d.mail, d.tag));
    if (d.sms)
        add(sms::PlannedAttempts(d.tag, d.phoneFormat));
    if (d.mobile) {
        out.push_back(push::PlannedAttempt("system", d.tag, "mobile"));
        add(webhook::PlannedAttempts(d.tag));
    }
    return out;
}

struct DetachedDelivery::Start {
    Background<bool> started;
    // The send id is the caller's thread's.
    explicit Start(const Delivery &d)
        : started([&d, id = journal::CurrentSendId()] { return StartProgram(Document(d, id)); })
    {
    }
};

DetachedDelivery::DetachedDelivery(const Delivery &d) : d_(d)
{
    const bool observed = BRAXNotifyObservingDelivery && BRAXNotifyObservingDelivery() != 0;
    if (!observed)
        start_.reset(new Start(d));
}

DetachedDelivery::~DetachedDelivery() = default;

void DetachedDelivery::WaitStarted()
{
    if (waited_)
        return;
    waited_ = true;
    started_ = start_ && start_->started.Wait();
}

void DetachedDelivery::Finish()
{
    if (finished_)
        return;
    finished_ = true;
    WaitStarted();
    if (!started_)
        RunDetached(BRAX_HERE, [&] { DeliverChannels(d_); });
}

bool DeliverDocument(const std::string &text)
{
    Json::Value doc;
    if (!journal::ParseObject(text, doc) || !doc["tag"].isString() || !doc["record"].isObject() ||
        !doc["maps"].isArray()) {
        BRAX_LOG(LOG_ERR, "%s:%d The delivery document cannot be read");
        return false;
    }
    if (doc["libdir"].isString())
        SetLibraryDir(doc["libdir"].asString());
    journal::SendScope send(doc["sendId"].asString());
    journal::MarkDetachedChild();

    Maps maps;
    maps.handles.reserve(doc["maps"].size());
    for (const Json::Value &pairs : doc["maps"]) {
        SzHash *map = BLIBCSzHashAlloc(kMapCapacity);
        if (!map) {
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCSzHashAlloc failed.(%X)", BLIBCErrGet());
            return false;
        }
        maps.handles.push_back(map);
        for (const Json::Value &pair : pairs)
            if (pair.isArray() && pair.size() == 2 && pair[0].isString() && pair[1].isString())
                BLIBCSzHashSetValue(&maps.handles.back(), pair[0].asCString(), pair[1].asCString());
    }
    auto mapOf = [&](const Json::Value &channel) -> SzHash ** {
        const Json::Value &at = channel["map"];
        return at.isUInt() && at.asUInt() < maps.handles.size() ? &maps.handles[at.asUInt()] : nullptr;
    };

    NStringPtr record(BRAXNotifyStringNew());
    if (!record) {
        BRAX_LOG(LOG_ERR, "%s:%d out of memory");
        return false;
    }
    const Json::Value &fields = doc["record"];
    record->valid = fields["valid"].asInt();
    for (size_t i = 0; i < sizeof(kRecordFields) / sizeof(kRecordFields[0]); ++i)
        record.get()->*kRecordMembers[i] = Copy(fields[kRecordFields[i]]);

    const std::string tag = doc["tag"].asString();
    Delivery d;
    d.tag = tag.c_str();
    d.record = record.get();
    d.phoneFormat = doc["phoneFormat"].asInt();
    // The mail settings are read again here: their secrets never travel in
    // the document.
    BRAXMAIL mail{};
    auto freeMail = OnScopeExit([&] { BRAXMailFree(&mail); });
    if (doc["mail"].isObject()) {
        if (BRAXMailGet(&mail) < 0) {
            BRAX_LOG(LOG_ERR, "%s:%d BRAXMailGet failed");
        } else {
            if (doc["mail"]["textdir"].isString())
                BRAXMailSetTextDir(&mail, doc["mail"]["textdir"].asCString());
            d.mail = &mail;
            d.mailMap = mapOf(doc["mail"]);
        }
    }
    d.sms = doc["sms"].asBool();
    std::string templateFile;
    if (doc["mobile"].isObject()) {
        d.mobile = true;
        d.mobileMap = mapOf(doc["mobile"]);
        if (doc["mobile"]["template"].isString()) {
            templateFile = doc["mobile"]["template"].asString();
            d.templateFile = templateFile.c_str();
        }
    }
    DeliverChannels(d);
    return true;
}

}  // namespace brax::sysnotify
