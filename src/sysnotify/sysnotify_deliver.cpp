// Delivery of a send's channels after the desktop: in the caller for a
// blocking send, else in the delivery program (started without a fork of
// the caller, so a large caller pays nothing for its size) or, when that
// cannot be started, in one detached child of the caller. Both run
// DeliverChannels with the same records and maps.
#include "sysnotify/sysnotify_deliver.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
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
#include "sysnotify/sysnotify_retry.h"
#include "utils/curl_observer.h"

namespace brax::sysnotify {
namespace {

// Capacity asked for each map that DeliverParsed rebuilds; Document sets no matching limit on the
// pairs it writes.
constexpr int kMapCapacity = 512;

// The map's pairs in their order: [[key, value], ...].
Json::Value MapPairs(SzHash *map)
{
    // A null map and a failed enumeration both give an empty array, so the reader rebuilds an
    // empty map either way. A map holding A=1 becomes [["A", "1"]].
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
        // DeliverParsed keeps only pairs of two strings, so a null here would lose the key as well
        // as the value.
        pair.append(value ? value : "");
        pairs.append(pair);
    }
    return pairs;
}

// Null stays JSON null so that Copy restores nullptr: a field that was not set remains distinct
// from one set to an empty string.
Json::Value Text(const char *s) { return s ? Json::Value(s) : Json::Value(Json::nullValue); }

// A heap copy of the text for a record, nullptr for JSON null.
char *Copy(const Json::Value &v) { return v.isString() ? strdup(v.asCString()) : nullptr; }

// Runs parallel to kRecordMembers: the same index names a field in the document and in the record.
// Both loops take their bound from this table, so a name added here without its member would index
// past the end of the other one.
const char *const kRecordFields[] = {"tag", "id", "category", "level", "title", "desktop", "subject", "content",
                                     "appId"};
char *NString::*const kRecordMembers[] = {&NString::tag,     &NString::id,      &NString::category,
                                          &NString::level,   &NString::title,   &NString::desktop,
                                          &NString::subject, &NString::content, &NString::appId};

// The index in maps of the map (added when new): the mail and the mobile
// channels may share the caller's map, and must share it again.
int MapIndex(SzHash **map, std::vector<SzHash **> &seen, Json::Value &maps)
{
    // Compares the address of the caller's handle, not the contents. When mail and mobile point at
    // the same handle both get index 0; two equal maps behind different handles get 0 and 1.
    for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i] == map)
            return static_cast<int>(i);
    seen.push_back(map);
    maps.append(MapPairs(*map));
    return static_cast<int>(seen.size() - 1);
}

// Writes what DeliverParsed needs to build the Delivery again elsewhere. The "mail" and "mobile"
// objects exist only when those channels are on, and their presence is what the reading side
// tests. The tag does not go through Text, since Readable refuses a document whose tag is not a
// string.
std::string Document(const Delivery &d, const std::string &sendId, const std::string &intent)
{
    Json::Value doc(Json::objectValue);
    doc["sendId"] = sendId;
    doc["intent"] = intent;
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
    // Stored last, because the MapIndex calls above are what fill the array.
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
        // A write of 0 bytes counts as a failure too; otherwise the loop could repeat without
        // progress.
        if (n <= 0)
            return UniqueFd();
        done += static_cast<size_t>(n);
    }
    // The writes leave the offset at the end, and a descriptor passed to another process shares
    // that offset, so without this the program would read an empty document.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
        return UniqueFd();
    return fd;
}

// Starts the delivery program with the document (its spool entry when
// there is one, else an anonymous file); false when it did not start.
bool StartProgram(const std::string &document, int intentFd)
{
    const std::string dir = LibraryDir();
    const std::string program = dir + kDeliverProgram;
    // The entry is duplicated so that closing doc on return leaves the caller's descriptor open:
    // Finish still needs it if a child has to deliver instead.
    UniqueFd doc = intentFd >= 0 ? UniqueFd(::dup(intentFd)) : DocumentFile(document);
    int rc = doc.ok() ? 0 : errno;
    pid_t pid = -1;
    // With an empty library directory the program name would be a relative path, looked up from
    // the caller's working directory; that counts as not found.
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

// The delivering process's end: its entry goes, and it stays on as the
// retry runner when anything waits (it keeps no output of its caller open).
void FinishDelivery(const std::string &intent)
{
    // The entry goes before the retries begin, so that a death while they run does not leave this
    // completed send to be finished again.
    journal::RemoveIntent(intent);
    if (!journal::SomethingPending())
        return;
    ReleaseOutput();
    RunRetries();
}

}  // namespace

namespace {

// True when every target the channel would address already has a row of
// the send being finished: the process that ended had recorded each outcome.
bool AllRecorded(const Delivery &d, const char *channel)
{
    // Compares the targets that PlannedAttempts names now with the journal's rows for this send
    // and channel. With targets A and B and a row for A alone the answer is false, and the whole
    // channel step runs again.
    std::vector<journal::Row> rows;
    journal::Query query;
    query.sendId = d.finishing;
    query.channel = channel;
    // A journal that cannot be read counts as nothing recorded: the channel is then attempted
    // again rather than dropped.
    if (!journal::List(query, rows) || rows.empty())
        return false;
    bool planned = false;
    for (const Attempt &a : PlannedAttempts(d)) {
        if (a.channel != channel)
            continue;
        planned = true;
        if (std::none_of(rows.begin(), rows.end(), [&](const journal::Row &r) { return r.target == a.target; }))
            return false;
    }
    // Without this flag a channel with no planned attempt would pass as fully recorded, as the
    // loop would have found nothing missing.
    return planned;
}

}  // namespace

void DeliverChannels(const Delivery &d)
{
    Holds holds(d);
    // Takes one channel through its gates in order: switched on and selected, not already
    // recorded, not held. The begin and done marks around the delivery are what RecoverDelivery
    // later counts to decide whether to skip, repeat or give up.
    auto step = [&](const char *channel, bool on, auto &&deliver) {
        if (!on || (!d.only.empty() && d.only != channel))
            return;
        if (!d.finishing.empty() && AllRecorded(d, channel)) {
            // Marked done without a delivery, so that a further recovery skips the channel by its
            // mark alone.
            journal::MarkIntent(d.intentFd, std::string("done ") + channel);
            return;
        }
        // A held channel leaves no mark, so if this process dies later, the recovery sees it as
        // not begun and asks about the hold again.
        if (!holds.Go(channel))
            return;
        // Written before the delivery: a death in the middle must count as a begun attempt, or a
        // channel that ends the process each time would never reach the limit in RecoverDelivery.
        journal::MarkIntent(d.intentFd, std::string("begin ") + channel);
        {
            DeliveryNoteScope note(holds.Note(channel));
            deliver();
        }
        // Done means that the step returned, not that the message arrived; the calls below give no
        // result back to this function.
        journal::MarkIntent(d.intentFd, std::string("done ") + channel);
    };
    step("mail", d.mail != nullptr, [&] { BRAXMailSendMessage(d.tag, d.mailMap, nullptr, d.mail); });
    step("sms", d.sms, [&] { BRAXSysNotifySms(d.record, 1, d.phoneFormat); });
    step("push", d.mobile, [&] {
        BRAXPushserviceSendNotificationCustomized("system", d.tag, d.templateFile, "mobile", d.mobileMap, nullptr,
                                                  nullptr, 1);
    });
    step("webhook", d.mobile, [&] { BRAXWebhookSendMessage(d.record, d.mobileMap, nullptr, 1); });
}

// Must follow DeliverChannels in its channels, order and arguments, since AllRecorded matches
// these targets against what was journaled. It does not look at d.only or at holds, so callers
// filter by channel themselves.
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

// The member order matters: started comes last because its thread reads intent and assigns
// intentFd, which must both be constructed by then. The thread also reads d by reference, so the
// Delivery has to outlive it.
struct DetachedDelivery::Start {
    std::string intent;
    UniqueFd intentFd;
    Background<bool> started;
    // The send id is the caller's thread's; the entry is kept before the
    // program starts.
    explicit Start(const Delivery &d)
        : intent(journal::IntentName(journal::CurrentSendId())),
          started([this, &d, id = journal::CurrentSendId()] {
              const std::string document = Document(d, id, intent);
              // When the entry cannot be written the descriptor is -1, and StartProgram falls back
              // to an anonymous file. Other code may touch intentFd only after started.Wait().
              intentFd = journal::WriteIntent(intent, document);
              return StartProgram(document, intentFd.get());
          })
    {
    }
};

DetachedDelivery::DetachedDelivery(const Delivery &d) : d_(d)
{
    // The function's name is tested before the call because the symbol may resolve to null. For an
    // observing caller no Start is made, which sends Finish down the child path, where the
    // requests stay in a fork of the caller.
    const bool observed = BRAXNotifyObservingDelivery && BRAXNotifyObservingDelivery() != 0;
    if (!observed)
        start_.reset(new Start(d));
}

// Delivers nothing itself: if the program did not start and Finish was not called, the channels
// are not attempted.
DetachedDelivery::~DetachedDelivery() = default;

void DetachedDelivery::WaitStarted()
{
    if (waited_)
        return;
    // Set first so that the background result is waited for once at most; Finish calls this again
    // after a caller already has. Without a Start, started_ stays false.
    waited_ = true;
    started_ = start_ && start_->started.Wait();
}

void DetachedDelivery::Finish()
{
    if (finished_)
        return;
    finished_ = true;
    WaitStarted();
    if (started_) {
        start_->intentFd.reset();  // the program holds the entry now
        return;
    }
    std::string intent;
    UniqueFd intentFd;
    if (start_) {
        // The thread may have written the entry even though the program failed to start, so the
        // child takes over that name and descriptor instead of writing a second entry.
        intent = start_->intent;
        intentFd = std::move(start_->intentFd);
    } else {
        intent = journal::IntentName(journal::CurrentSendId());
        intentFd = journal::WriteIntent(intent, Document(d_, journal::CurrentSendId(), intent));
    }
    // A copy, as d_ is const and only the child's delivery needs the descriptor. Its pointers
    // still lead to the caller's record and maps, which the forked child sees in its own memory.
    Delivery d = d_;
    d.intentFd = intentFd.get();
    RunDetached(BRAX_HERE, [&] {
        DeliverChannels(d);
        FinishDelivery(intent);
    });
}

namespace {

// The document's delivery in this process (intentFd: its entry, or -1).
bool DeliverParsed(const Json::Value &doc, int intentFd, const std::string &only, const std::string &finishing)
{
    Maps maps;
    // mapOf hands out addresses of elements, so the vector must not reallocate once it is filled.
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
        // A missing, negative or too large index gives nullptr. With one map, index 0 gives its
        // handle and index 1 gives nullptr.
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

    // Held in a local string because d.tag only points into it; templateFile below is declared
    // outside its block for the same reason.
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
            // d.mail stays null, so the mail step is passed over while the other channels still go
            // out.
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
    d.intentFd = intentFd;
    d.only = only;
    d.finishing = finishing;
    DeliverChannels(d);
    // True says that the document could be carried out, not that any channel succeeded.
    return true;
}

bool Readable(const std::string &text, Json::Value &doc)
{
    if (!journal::ParseObject(text, doc) || !doc["tag"].isString() || !doc["record"].isObject() ||
        !doc["maps"].isArray()) {
        BRAX_LOG(LOG_ERR, "%s:%d The delivery document cannot be read");
        return false;
    }
    // Set before any delivery, so that this process works with the sender's library directory; a
    // document without one leaves the present setting alone.
    if (doc["libdir"].isString())
        SetLibraryDir(doc["libdir"].asString());
    return true;
}

}  // namespace

bool DeliverDocument(const std::string &text)
{
    Json::Value doc;
    if (!Readable(text, doc))
        return false;
    const std::string intent = doc["intent"].isString() ? doc["intent"].asString() : "";
    {
        // The scope covers this send's delivery only. It ends before FinishDelivery, which may go
        // on to run the retries.
        journal::SendScope send(doc["sendId"].asString());
        MarkDetachedChild();
        // Standard input is the delivery's spool entry, locked.
        if (!DeliverParsed(doc, intent.empty() ? -1 : 0, "", ""))
            return false;
    }
    // Not reached when DeliverParsed fails, so the entry is then left in the spool.
    FinishDelivery(intent);
    return true;
}

void RecoverDelivery(journal::HeldIntent &held)
{
    Json::Value doc;
    const journal::Intent &in = held.intent;
    BRAX_LOG(LOG_INFO, "%s:%d Finishing the delivery of send %s, whose process ended", in.sendId.c_str());
    // An unreadable document skips all the steps but still loses its entry below, so it does not
    // come back on every recovery.
    if (Readable(in.document, doc)) {
        const bool mail = doc["mail"].isObject(), mobile = doc["mobile"].isObject();
        const std::pair<const char *, bool> steps[] = {
            {"mail", mail}, {"sms", doc["sms"].asBool()}, {"push", mobile}, {"webhook", mobile}};
        for (const auto &step : steps) {
            const std::string channel = step.first;
            if (!step.second || std::count(in.done.begin(), in.done.end(), channel) > 0)
                continue;
            // One begin without a done gives begun = 1, and the channel is delivered as attempt 2,
            // which adds a second begin. If that process dies as well, begun is 2 and a "gave up"
            // row with attempt 3 is recorded instead.
            const int begun = static_cast<int>(std::count(in.begun.begin(), in.begun.end(), channel));
            if (begun >= 2) {
                journal::Row row;
                row.timeMs = journal::NowMs();
                row.sendId = in.sendId;
                row.tag = doc["tag"].asString();
                row.channel = channel;
                row.attempt = begun + 1;
                row.outcome = journal::kGaveUp;
                row.stage = "deliver";
                row.detail = journal::kEndedEarly;
                BRAX_LOG(LOG_ERR, "%s:%d Gave up delivering [%s] by %s: %s", row.tag.c_str(), channel.c_str(),
                         row.detail.c_str());
                journal::RecordRow(row);
                continue;
            }
            journal::RetryContext context;
            context.sendId = in.sendId;
            context.attempt = begun + 1;
            journal::SetRetryContext(&context);
            // Declared after context, so the pointer is cleared before the context it refers to is
            // destroyed at the end of each pass.
            auto clear = OnScopeExit([] { journal::SetRetryContext(nullptr); });
            // The document is rebuilt for each channel, with only limiting it to this one. Passing
            // the send id as finishing turns on the AllRecorded check, so a channel whose outcomes
            // were all journaled before the death is not sent again.
            DeliverParsed(doc, held.fd.get(), channel, in.sendId);
        }
    }
    journal::RemoveIntent(in.file);
    // Released after the removal: the lock lasts until the entry is gone, so no other process can
    // take it up in between.
    held.fd.reset();
}

}  // namespace brax::sysnotify
