// The retry runner: one at a time, under a lock; it sends each pending
// delivery again when its time comes and exits when nothing is pending.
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
#include "common/fs.h"
#include "common/log.h"
#include "common/priv.h"
#include "common/raii.h"
#include "journal/journal.h"
#include "journal/json_text.h"

#include "pushservice/push_resend.h"
#include "sms/sms_resend.h"
#include "storage/personal_internal.h"
#include "webhook/webhook_resend.h"

namespace brax::journal {
namespace {

constexpr int kMapCapacity = 512;
// The runner looks at the spool at least this often while it waits, so a
// delivery spooled meanwhile with an earlier time is not kept waiting.
constexpr long long kMaxSleepMs = 1000;

std::string Text(const Json::Value &v, const char *key) { return v[key].isString() ? v[key].asString() : ""; }

// The caller's parameters of the first attempt, as a new map.
HashPtr ParamMap(const Json::Value &resend)
{
    HashPtr map(BLIBCSzHashAlloc(kMapCapacity));
    if (!map || !resend["params"].isObject())
        return map;
    SzHash *h = map.release();
    BRAXJsonStringToHash(JsonText(resend["params"]).c_str(), &h);
    return HashPtr(h);
}

// Mail: {"tag", "textdir", "params", "to"}, recomposed with the mail
// settings of now, to the recipients that failed; the mail channel reports
// the attempt.
bool ResendMail(const std::string &json, Attempt *)
{
    Json::Value v;
    if (!ParseObject(json, v))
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

void Resend(const Pending &p)
{
    RetryContext context;
    context.sendId = p.sendId;
    context.attempt = p.attempt + 1;
    Resender fn = Find(p.channel);
    if (fn) {
        SetRetryContext(&context);
        auto clear = OnScopeExit([] { SetRetryContext(nullptr); });
        Attempt out;
        fn(p.resend, &out);
        if (context.reports == 0 && !out.channel.empty())
            ReportAttempt(out);
    }
    if (context.reports > 0)
        return;
    Row row;
    row.timeMs = NowMs();
    row.sendId = p.sendId;
    row.tag = p.tag;
    row.channel = p.channel;
    row.target = p.target;
    row.attempt = context.attempt;
    row.outcome = kFailed;
    row.stage = "resend";
    row.detail = fn ? "the channel reported no outcome" : "this channel cannot send again";
    BRAX_LOG(LOG_ERR, "%s:%d Retry of [%s] by %s to %s: %s", row.tag.c_str(), row.channel.c_str(),
             row.target.c_str(), row.detail.c_str());
    RecordRow(row);
}

// Sends every spooled delivery when its time comes, until none is left.
void Drain()
{
    for (;;) {
        std::vector<Pending> entries = SpoolEntries();
        if (entries.empty())
            return;
        auto first = std::min_element(entries.begin(), entries.end(),
                                      [](const Pending &a, const Pending &b) { return a.nextMs < b.nextMs; });
        long long wait = first->nextMs - NowMs();
        if (wait > 0) {
            ::usleep(static_cast<useconds_t>(std::min(wait, kMaxSleepMs) * 1000));
            continue;
        }
        // Taken out of the spool before it is sent: a delivery is never
        // sent twice, even when this runner dies while sending it.
        Unspool(first->file);
        Resend(*first);
    }
}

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

int RunRetries()
{
    for (bool ran = false;; ran = true) {
        BLIBCFILELOCK *lock = nullptr;
        int rc;
        {
            PrivilegedSection priv(BRAX_HERE);
            MakeDirs("/usr/brax/etc/notification");
            rc = BLIBCFileLockTimeByFile(kRunnerLock, 1, 0, &lock);
        }
        if (rc < 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Can't lock %s. braxerr=[0x%04X]", kRunnerLock, BLIBCErrGet());
            return -1;
        }
        if (rc == 0)
            return ran ? 0 : 1;
        Drain();
        BLIBCFileUnlockByFile(lock);
        // A delivery spooled while the lock was being let go: its sender
        // found the lock held and counted on this runner.
        if (SpoolEntries().empty())
            return 0;
    }
}

void StartRunner()
{
    RunDetached(BRAX_HERE, [] {
        // The runner may wait for hours: it keeps no terminal or pipe of the
        // sender's open (a caller reading the sender's output to its end
        // would wait as long).
        UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (null.ok())
            for (int fd = 0; fd <= 2; ++fd)
                ::dup2(null.get(), fd);
        RunRetries();
    });
}

}  // namespace brax::journal
