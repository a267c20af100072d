// The retry runner (see sysnotify_retry.h).
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <json/json.h>

#include "braxsysnotify.h"
#include "common/detach.h"
#include "common/library_dir.h"
#include "common/spawn.h"
#include "common/edge.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/priv.h"
#include "common/raii.h"
#include "journal/journal.h"
#include "journal/json_text.h"
#include "sysnotify/sysnotify_deliver.h"
#include "sysnotify/sysnotify_retry.h"

#include "pushservice/push_resend.h"
#include "sms/sms_resend.h"
#include "storage/personal_internal.h"
#include "webhook/webhook_resend.h"

namespace brax::sysnotify {
namespace {

using journal::Pending;
using journal::Resender;
using journal::RetryContext;
using journal::Row;

constexpr int kMapCapacity = 512;
// The runner looks at the spool at least this often while it waits, so a
// delivery spooled meanwhile with an earlier time is not kept waiting.
constexpr long long kMaxSleepMs = 1000;
// How long the runner waits for a journal another process holds, each time.
constexpr int kFlushWaitMs = 1000;
constexpr int kRowTries = 600;
constexpr int kLockTries = 3;
constexpr int kLockPauseMs = 20;

std::string Text(const Json::Value &v, const char *key) { return v[key].isString() ? v[key].asString() : ""; }

// The caller's parameters of the first attempt, as a new map.
HashPtr ParamMap(const Json::Value &resend)
{
    HashPtr map(BLIBCSzHashAlloc(kMapCapacity));
    if (!map || !resend["params"].isObject())
        return map;
    SzHash *h = map.release();
    BRAXJsonStringToHash(journal::JsonText(resend["params"]).c_str(), &h);
    return HashPtr(h);
}

// Mail: {"tag", "textdir", "params", "to"}, recomposed with the mail
// settings of now, to the recipients that failed; the mail channel reports
// the attempt.
bool ResendMail(const std::string &json, Attempt *)
{
    Json::Value v;
    if (!journal::ParseObject(json, v))
        return false;
    BRAXMAIL mail{};
    auto freeMail = OnScopeExit([&] { BRAXMailFree(&mail); });
    if (BRAXMailGet(&mail) < 0)
        return false;
    const std::string textDir = Text(v, "textdir");
    if (!textDir.empty())
        BRAXMailSetTextDir(&mail, textDir.c_str());
    HashPtr map = ParamMap(v);
    SzHash *h = map.release();
    const std::string to = Text(v, "to");
    BRAXMailSendMessage(Text(v, "tag").c_str(), &h, to.empty() ? nullptr : to.c_str(), &mail);
    map.reset(h);
    return true;
}


// The push service and the personal notifications report their attempts
// themselves.
bool ResendPush(const std::string &json, Attempt *) { return brax::push::ResendPush(json) == 0; }
bool ResendPersonal(const std::string &json, Attempt *) { return brax::storage::ResendPersonal(json) == 0; }

// Who sends a spooled delivery of each channel again. A channel without an
// entry here (the desktop and relay programs run in the caller, which does
// not retry) ends its spooled deliveries as failed.
Resender BuiltIn(const std::string &channel)
{
    if (channel == "mail")
        return ResendMail;
    if (channel == "webhook")
        return brax::webhook::WebhookResend;
    if (channel == "sms")
        return brax::sms::SmsResend;
    if (channel == "push")
        return ResendPush;
    if (channel == "personal")
        return ResendPersonal;
    return nullptr;
}

std::mutex &ReplacementMutex()
{
    static std::mutex mu;
    return mu;
}
std::map<std::string, Resender> &Replacements()
{
    static std::map<std::string, Resender> m;
    return m;
}

Resender Find(const std::string &channel)
{
    {
        std::lock_guard<std::mutex> lock(ReplacementMutex());
        auto it = Replacements().find(channel);
        if (it != Replacements().end())
            return it->second;
    }
    return BuiltIn(channel);
}

// The runner's own row for the delivery's next attempt (a resend that
// reported nothing, one given up), logged at error level.
void RecordResendRow(const Pending &p, const char *outcome, const std::string &detail, const char *what)
{
    Row row;
    row.timeMs = journal::NowMs();
    row.sendId = p.sendId;
    row.tag = p.tag;
    row.channel = p.channel;
    row.target = p.target;
    row.attempt = p.attempt + 1;
    row.outcome = outcome;
    row.stage = "resend";
    row.detail = detail;
    BRAX_LOG(LOG_ERR, "%s:%d %s [%s] by %s to %s: %s", what, row.tag.c_str(), row.channel.c_str(),
             row.target.c_str(), row.detail.c_str());
    journal::RecordRow(row);
}

void Resend(const Pending &p)
{
    RetryContext context;
    context.sendId = p.sendId;
    context.attempt = p.attempt + 1;
    Resender fn = Find(p.channel);
    if (fn) {
        journal::SetRetryContext(&context);
        auto clear = OnScopeExit([] { journal::SetRetryContext(nullptr); });
        Attempt out;
        fn(p.resend, &out);
        if (context.reports == 0 && !out.channel.empty())
            ReportAttempt(out);
    }
    if (context.reports == 0)
        RecordResendRow(p, journal::kFailed, fn ? "the channel reported no outcome" : "this channel cannot send again",
                        "Retry of");
}

// A delivery whose resend was begun twice by runners that died.
void GiveUp(const Pending &p) { RecordResendRow(p, journal::kGaveUp, journal::kEndedEarly, "Gave up delivering"); }

// Everything that waits, until nothing does: the rows for the journal, the
// deliveries of processes that died, the retries when their time comes.
void Drain()
{
    journal::SpoolScan scan;
    for (int rowTries = 0;;) {
        // Rows that the journal does not take (a lock held for long, a full
        // disk) stay in the spool for a later runner after kRowTries.
        const bool rowsLeft = !journal::FlushRows(kFlushWaitMs) && ++rowTries < kRowTries;
        for (journal::HeldIntent &held : journal::AbandonedIntents())
            RecoverDelivery(held);
        std::vector<Pending> entries = scan.Entries();
        if (entries.empty()) {
            if (!rowsLeft)
                return;
            ::usleep(100 * 1000);
            continue;
        }
        auto first = std::min_element(entries.begin(), entries.end(),
                                      [](const Pending &a, const Pending &b) { return a.nextMs < b.nextMs; });
        long long wait = first->nextMs - journal::NowMs();
        if (wait > 0) {
            ::usleep(static_cast<useconds_t>(std::min(wait, kMaxSleepMs) * 1000));
            continue;
        }
        // The entry stays while it is sent, marked: a runner that dies
        // meanwhile leaves it for the next, which sends it once more.
        Pending p = *first;
        if (p.started >= 2) {
            GiveUp(p);
            journal::Unspool(p.file);
            continue;
        }
        ++p.started;
        if (!journal::MarkStarted(p))
            continue;
        Resend(p);
        journal::Unspool(p.file);
    }
}

// The starter of journal::StartRunner: the delivery program as the runner
// (started without a fork, holding nothing of this process), else a
// detached child that keeps no terminal or pipe of its parent open (a caller
// reading its output to the end would wait as long as the runner).
void StartDetachedRunner()
{
    const std::string dir = LibraryDir();
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    pid_t pid = -1;
    if (!dir.empty() && null.ok() && SpawnDetached(dir + kDeliverProgram, {kRunnerArgument}, null.get(), &pid) == 0)
        return;
    RunDetached(BRAX_HERE, [] {
        ReleaseOutput();
        RunRetries();
    });
}

const bool g_starterInstalled = (journal::SetRunnerStarter(StartDetachedRunner), true);

}  // namespace

Resender SetResender(const std::string &channel, Resender fn)
{
    std::lock_guard<std::mutex> lock(ReplacementMutex());
    auto &m = Replacements();
    Resender previous = m.count(channel) ? m[channel] : nullptr;
    if (fn)
        m[channel] = fn;
    else
        m.erase(channel);
    return previous;
}

void ReleaseOutput()
{
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null.ok())
        for (int fd = 0; fd <= 2; ++fd)
            ::dup2(null.get(), fd);
}

int RunRetries()
{
    (void)g_starterInstalled;
    for (bool ran = false;; ran = true) {
        journal::RunnerLock lock;
        int rc = lock.Take();
        // A look at whether a runner is alive holds the lock for a moment
        // only; a runner holds it for as long as it works.
        for (int i = 0; rc == 0 && i < kLockTries; ++i) {
            ::usleep(kLockPauseMs * 1000);
            rc = lock.Take();
        }
        if (rc < 0)
            return -1;
        if (rc == 0)
            return ran ? 0 : 1;
        Drain();
        lock.Release();
        // Work that came while the lock was being let go: its sender found
        // the lock held and counted on this runner.
        if (!journal::SomethingPending())
            return 0;
    }
}

}  // namespace brax::sysnotify

int BRAXNotifyRetryRun(void)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [] { return brax::sysnotify::RunRetries(); });
}
