// The send entry points: one notification to the HA partner, the central
// management relay, the desktop and every channel that the settings and the
// tag's filter value turn on, then the summary line and the plug-in report.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "braxsysnotify.h"
#include "common/attempt.h"
#include "common/background.h"
#include "common/edge.h"
#include "common/lock_file.h"
#include "common/log.h"
#include "common/nstring.h"
#include "common/path.h"
#include "common/raii.h"
#include "common/names.h"
#include "journal/journal.h"
#include "common/texts.h"
#include "journal/json_text.h"
#include "sysnotify/sysnotify_content.h"
#include "sysnotify/sysnotify_deliver.h"
#include "text/port_queries.h"
#include "utils/json_escape.h"

namespace brax::sysnotify {
namespace {

constexpr const char *kInfoFile = BLIBC_INFO_FILE;
constexpr const char *kRelayTag = brax::kRelayingTag;
constexpr const char *kRelayProgram = "/usr/brax/bin/braxnclient_send";
constexpr const char *kDesktopProgram = "/usr/brax/bin/braxhxmnotify";
constexpr const char *kRelayName = "braxnclient_send";
constexpr const char *kDesktopTarget = "@administrators";
constexpr const char *kParamsFilePrefix = "/tmp/tempparams.";
constexpr const char *kTargetFilterPrefix = "/tmp/temp_notification_target_filter.";
constexpr const char *kSelfJoinFilter = "/tmp/self_join_notification_filter";
constexpr const char *kFilterLineFormat = "%s=\"%s\"\n";
constexpr const char *kDefaultCompany = "Norvane HarBox";
constexpr int kMapCapacity = 512;
constexpr int kPathSize = 4096;
constexpr int kEnabledSize = 16;
constexpr int kCompanySize = 4096;
constexpr int kPhoneFormatDefault = 2;

// A map made by the dispatcher for one step; the handle may be replaced
// while keys are added, so it is owned as a plain handle.
struct OwnMap {
    SzHash *handle = nullptr;
    OwnMap() = default;
    OwnMap(const OwnMap &) = delete;
    OwnMap &operator=(const OwnMap &) = delete;
    ~OwnMap() { BLIBCSzHashFree(handle); }
    bool Make()
    {
        handle = BLIBCSzHashAlloc(kMapCapacity);
        return handle != nullptr;
    }
};

bool InfoIs(const char *szKey, const char *szWanted, int cbValue)
{
    std::vector<char> value(static_cast<size_t>(cbValue), '\0');
    return BLIBCFileGetKeyValue(kInfoFile, szKey, value.data(), cbValue) > 0 &&
           std::strcmp(value.data(), szWanted) == 0;
}

bool InfoYes(const char *szKey) { return InfoIs(szKey, "yes", kEnabledSize); }

// A per-send file in /tmp: the prefix and six random characters, made
// exclusively with mode 0600 (mkostemp), so two sends of one process, or a
// file planted at a guessed name, never meet. The file goes with the owner.
class OwnTempFile {
public:
    OwnTempFile() = default;
    OwnTempFile(const OwnTempFile &) = delete;
    OwnTempFile &operator=(const OwnTempFile &) = delete;
    ~OwnTempFile() { Remove(); }

    bool Create(const char *szPrefix)
    {
        constexpr const char kRandom[] = "XXXXXX";
        std::string real = brax::Path(std::string(szPrefix) + kRandom);
        UniqueFd fd(::mkostemp(&real[0], O_CLOEXEC));
        if (!fd.ok()) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to make a file %sXXXXXX (%m)", szPrefix);
            return false;
        }
        real_ = real;
        name_ = szPrefix + real.substr(real.size() - (sizeof(kRandom) - 1));
        return true;
    }
    void Remove()
    {
        if (!real_.empty())
            ::unlink(real_.c_str());
        real_.clear();
        name_.clear();
    }
    // The appliance path, as programs and the platform are given it.
    const std::string &Name() const { return name_; }

private:
    std::string name_;
    std::string real_;
};

// The map as JSON text ("" when it cannot be converted), for what a retry
// of an attempt needs.
std::string MapJson(SzHash **ppMap)
{
    if (!ppMap)
        return "{}";
    char *json = nullptr;
    std::string out = BRAXHashToJsonString(ppMap, &json) >= 0 && json ? json : "";
    std::free(json);
    return out;
}

std::string Quoted(const std::string &text) { return "\"" + ::sysnotify::utils::JsonEscape(text) + "\""; }

// Reports the run of an outside program that the send waits for: sent when
// it started and exited with 0.
void ReportProgramRun(const char *szChannel, const char *szTarget, const char *szTag, int rc, long long durationMs,
                      std::string resend)
{
    Attempt a;
    a.channel = szChannel;
    a.target = szTarget;
    a.tag = szTag;
    a.sent = rc == 0;
    a.stage = rc == 0 ? "done" : "exec";
    if (rc < 0)
        a.detail = "not started";
    else if (rc > 0)
        a.detail = "exit status " + std::to_string(rc);
    a.durationMs = durationMs;
    a.resend = std::move(resend);
    ReportAttempt(a);
}

// Writes "tag=cms" into the self-join filter file that every send of a
// self-joined appliance shares, through the platform's atomic rewrite. An
// entry at the name that is not a regular file of this user (a link or a file
// another user planted in /tmp) is removed first, so its content is neither
// read nor carried over. The rewrite's result: 1 written.
int WriteSelfJoinFilter(const char *szTag)
{
    std::string real = brax::Path(kSelfJoinFilter);
    struct stat st;
    if (::lstat(real.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
        BRAX_LOG(LOG_ERR, "%s:%d Removing %s: not a file of our own", kSelfJoinFilter);
        ::unlink(real.c_str());
    }
    brax::SettingsLock lock(kSelfJoinFilter);
    if (!lock.ok())
        return -1;
    return BLIBCFileSetKeyValue(kSelfJoinFilter, szTag, "cms", kFilterLineFormat);
}

// The relay program of the central management server, given tag,
// parameters and text directory. It is started at its step on a thread of
// its own and runs while the send goes on; Finish() waits for it, reports
// the run and removes the parameters file (the destructor does it on a path
// that did not).
class RelayRun {
public:
    RelayRun() = default;
    RelayRun(const RelayRun &) = delete;
    RelayRun &operator=(const RelayRun &) = delete;
    ~RelayRun() { Finish(); }

    // False when the parameters file could not be made, in which case the
    // relay is not run.
    bool Start(const char *szTag, SzHash **ppMap, const char *szPath)
    {
        timer_ = AttemptTimer();
        if (!params_.Create(kParamsFilePrefix))
            return false;
        const char *name = params_.Name().c_str();
        if (ppMap && BLIBCFileSetPair(name, *ppMap) == -1)
            BRAX_LOG(LOG_ERR, "%s:%d Set parametes to %s error", name);
        tag_ = szTag;
        std::string json = MapJson(ppMap);
        if (!json.empty())
            resend_ = "{\"tag\":" + Quoted(szTag) + ",\"textdir\":" + Quoted(szPath ? szPath : "") +
                      ",\"params\":" + json + "}";
        run_.emplace([this, tagArg = "tag=" + tag_, fileArg = "hashfile=" + params_.Name(),
                      dirArg = std::string("textdir=") + (szPath ? szPath : "")] {
            int rc = BLIBCExec(kRelayProgram, tagArg.c_str(), fileArg.c_str(), dirArg.c_str(), nullptr);
            durationMs_ = timer_.ElapsedMs();
            return rc;
        }, -1);
        return true;
    }

    void Finish()
    {
        if (!run_)
            return;
        const int rc = run_->Wait();
        run_.reset();
        ReportProgramRun("cms", kRelayName, tag_.c_str(), rc, durationMs_, std::move(resend_));
        params_.Remove();
    }

private:
    AttemptTimer timer_;
    OwnTempFile params_;
    std::string tag_;
    std::string resend_;
    long long durationMs_ = 0;
    std::optional<Background<int>> run_;
};

// The parameters as JSON text (a new heap string), after the system info
// patterns were added to them, or to a fresh map when the caller gave none;
// nullptr when there is none.
CPtr<char> SysNotifyParamsJson(SzHash **ppMap)
{
    char *json = nullptr;
    auto convert = [&](SzHash **pp) {
        if (BRAXNotifyParamGetSystemInfo(pp) < 0)
            return;
        if (BRAXHashToJsonString(pp, &json) < 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Hash to json failed.");
            std::free(json);
            json = nullptr;
        }
    };
    if (ppMap) {
        convert(ppMap);
    } else {
        OwnMap own;
        if (own.Make())
            convert(&own.handle);
        else
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCSzHashAlloc failed.(%X)", BLIBCErrGet());
    }
    return CPtr<char>(json);
}

const char *Value(SzHash **ppMap, const char *szKey) { return ppMap ? BLIBCSzHashGetValue(*ppMap, szKey) : nullptr; }

// The desktop notifier, run with the tag, its options from the map and the
// JSON text. Its argument vector is taken when the texts are found, before
// the mail channel adds its "MAIL_TYPE" to the map; the program runs once the
// channels' delivery is under way, and its run is reported with the relay's.
class DesktopRun {
public:
    void Prepare(const char *szTag, SzHash **ppMap, const char *szJson)
    {
        if (ppMap) {
            const char *encode = Value(ppMap, "DESKTOP_NOTIFY_HTML_ENCODE");
            if (encode && std::strcmp(encode, "false") == 0)
                args_.insert(args_.end(), {"-e", "false"});
            if (const char *type = Value(ppMap, brax::kMailTypeKey))
                args_.insert(args_.end(), {"-p", type});
            if (const char *className = Value(ppMap, "DESKTOP_NOTIFY_CLASSNAME"))
                args_.insert(args_.end(), {"-c", className});
        }
        args_.insert(args_.end(), {kDesktopTarget, szTag});
        if (const char *fn = Value(ppMap, "DESKTOP_NOTIFY_FN"))
            args_.insert(args_.end(), {"--fn", fn});
        args_.emplace_back(szJson);
        tag_ = szTag;
        prepared_ = true;
    }

    // Runs the program and waits for it (nothing when not prepared or run).
    void Run()
    {
        if (!prepared_ || ran_)
            return;
        ran_ = true;
        timer_ = AttemptTimer();
        std::vector<const char *> argv{kDesktopProgram};
        for (const std::string &a : args_)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        rc_ = BLIBCExecv(kDesktopProgram, const_cast<char *const *>(argv.data()), 1);
        durationMs_ = timer_.ElapsedMs();
    }

    void Report()
    {
        if (!ran_ || reported_)
            return;
        reported_ = true;
        std::string args;
        for (const std::string &a : args_)
            args += (args.empty() ? "" : ",") + Quoted(a);
        ReportProgramRun("desktop", kDesktopTarget, tag_.c_str(), rc_, durationMs_,
                         "{\"tag\":" + Quoted(tag_) + ",\"args\":[" + args + "]}");
    }

private:
    std::vector<std::string> args_;
    std::string tag_;
    bool prepared_ = false, ran_ = false, reported_ = false;
    int rc_ = -1;
    AttemptTimer timer_;
    long long durationMs_ = 0;
};

bool Wants(const char *szTag, const char *szChannel, const std::string &filterFile)
{
    return BRAXSysNotifyCheckNotificationTargetCustomized(szTag, szChannel, filterFile.c_str()) == 1;
}

// The map the mail gets (a fresh one without the caller's) with its
// "MAIL_TYPE", when mail is on, has a server and recipients and the filter
// names it. False only when the map for it cannot be made.
bool PrepareMail(const char *szTag, SzHash **ppMap, BRAXMAIL *pMail, const std::string &filterFile, OwnMap &own,
                 Delivery &d, std::string &summary)
{
    if (!pMail || !InfoYes("smtp_mail_enabled") || !pMail->szServer || !*pMail->szServer ||
        BRAXMailGetMailNum(pMail) <= 0 || !Wants(szTag, "mail", filterFile))
        return true;
    if (!ppMap) {
        if (!own.Make()) {
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCSzHashAlloc failed.(%X)", BLIBCErrGet());
            return false;
        }
        ppMap = &own.handle;
    }
    if (!BLIBCSzHashGetValue(*ppMap, brax::kMailTypeKey) && BLIBCSzHashSetValue(ppMap, brax::kMailTypeKey, "html") < 0)
        BRAX_LOG(LOG_ERR, "%s:%d Failed to set [MAIL_TYPE] to [html]");
    d.mail = pMail;
    d.mailMap = ppMap;
    summary += ",mail";
    return true;
}

// The map push and webhooks get: the caller's, or a fresh one with the
// company name and the system info. False when it cannot be made or filled.
bool PrepareMobile(SzHash **ppMap, OwnMap &own, Delivery &d)
{
    if (!ppMap) {
        char company[kCompanySize] = "";
        if (BLIBCFileGetKeyValue(kInfoFile, "mailfrom", company, sizeof(company)) <= 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to get company name.");
            std::snprintf(company, sizeof(company), "%s", kDefaultCompany);
        }
        if (!own.Make()) {
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCSzHashAlloc failed.(%X)", BLIBCErrGet());
            return false;
        }
        if (BLIBCSzHashSetValue(&own.handle, "%COMPANY_NAME%", company) < 0 ||
            BRAXNotifyParamGetSystemInfo(&own.handle) == -1)
            return false;
        ppMap = &own.handle;
    }
    d.mobile = true;
    d.mobileMap = ppMap;
    return true;
}

// What a send would do, learnt by going through the dispatcher's own
// sequence without delivering: the texts file it reads, whether the tag has
// a text there, and the attempts it would make, in its order.
struct Plan {
    std::string textFile;
    bool textFound = false;
    std::vector<Attempt> attempts;

    void Add(const char *szChannel, const char *szTarget, const char *szTag)
    {
        Attempt a;
        a.channel = szChannel;
        a.target = szTarget;
        a.tag = szTag;
        attempts.push_back(a);
    }
};

// The central sequence of one send. ppParams is the caller's map address or
// null; a null handle counts as no map. With a plan, nothing is run or
// delivered: the plan gets what would be.
int SysNotifyDispatch(const char *szTag, const char *szLang, const char *szPath, const char *szFilterFile,
                      SzHash **ppParams, int blocking, int phoneFormat, Plan *plan = nullptr)
{
    if (!szTag || !szFilterFile) {
        BRAX_LOG(LOG_ERR, "%s:%d Wrong parameters");
        return -1;
    }
    journal::SendScope send;  // one send id for every attempt of this notification
    // The outside programs the send waits for run side by side with its own
    // work: the web server port queries of the text lookup from here on,
    // the relay from its step on, the desktop notifier while the delivery
    // program is started. Each is waited for and reported before the send
    // returns.
    RelayRun relay;
    DesktopRun desktop;
    // On every way out once the texts were found the desktop notifier runs,
    // and the relay's run is reported before the desktop's (after the port
    // queries are closed: see the reports at the end).
    auto finishRuns = OnScopeExit([&] {
        desktop.Run();
        relay.Finish();
        desktop.Report();
    });
    text::PortQueriesAhead ports;
    SzHash **map = ppParams && *ppParams ? ppParams : nullptr;
    const bool fromRelay = std::strcmp(szTag, kRelayTag) == 0;
    std::string filterFile = szFilterFile;
    std::string summary;

    OwnTempFile planFilter;
    if (!fromRelay && InfoYes("notification_cms_enable") && InfoYes("join_hxm_cms")) {
        if (Wants(szTag, "cms", filterFile)) {
            if (plan)
                plan->Add("cms", kRelayName, szTag);
            else if (relay.Start(szTag, map, szPath))
                summary += ",cms";
        }
        if (InfoYes("hxm_cms_self_join")) {
            // A plan leaves the shared self-join file as it is and reads a
            // private one written the same way.
            if (!plan && WriteSelfJoinFilter(szTag) == 1)
                filterFile = kSelfJoinFilter;
            else if (plan && planFilter.Create(kTargetFilterPrefix) &&
                     BLIBCFileSetKeyValue(planFilter.Name().c_str(), szTag, "cms", kFilterLineFormat) > 0)
                filterFile = planFilter.Name();
        }
    }

    OwnTempFile targetFilter;
    if (const char *setting = Value(map, "FILTER_SETTING")) {
        if (!targetFilter.Create(kTargetFilterPrefix) ||
            BLIBCFileSetKeyValue(targetFilter.Name().c_str(), szTag, setting, kFilterLineFormat) <= 0)
            return -1;
        filterFile = targetFilter.Name();
    }

    // Settings that cannot be read (a secret that no longer decrypts) turn
    // their channel off for this send; the other channels still go out.
    BRAXMAIL mail{};
    auto freeMail = OnScopeExit([&] { BRAXMailFree(&mail); });
    const bool mailRead = BRAXMailGet(&mail) >= 0;
    if (!mailRead)
        BRAX_LOG(LOG_ERR, "%s:%d BRAXMailGet failed");
    BRAXSMS_V2 sms{};
    auto freeSms = OnScopeExit([&] { BRAXSmsFree_v2(&sms); });
    const bool smsRead = BRAXSmsGet_v2(&sms) >= 0;
    if (!smsRead)
        BRAX_LOG(LOG_ERR, "%s:%d BRAXSmsGet failed");

    std::string textFile, textDir;
    if (!brax::TextsFile(szPath, szLang, textFile, textDir))
        return -1;
    if (plan)
        plan->textFile = textFile;
    if (mailRead)
        BRAXMailSetTextDir(&mail, textDir.c_str());
    if (smsRead)
        BRAXSmsSetTextDir_v2(&sms, textDir.c_str());

    NStringPtr record(BRAXNotifyStringNew());
    if (!record) {
        BRAX_LOG(LOG_ERR, "%s:%d out of memory");
        return -1;
    }
    CPtr<char> json = SysNotifyParamsJson(map);
    if (!json) {
        BRAX_LOG(LOG_ERR, "%s:%d Hash to json failed. tag: %s", szTag);
        return -1;
    }
    if (BRAXNotifyStringGet(textFile.c_str(), szTag, map, record.get()) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d get tag(%s) from %s failed", szTag, textFile.c_str());
        return -1;
    }
    if (plan)
        plan->textFound = true;

    if (!fromRelay) {
        if (plan)
            plan->Add("desktop", kDesktopTarget, szTag);
        else
            desktop.Prepare(szTag, map, json.get());
        summary += ",desktop";
    }

    Delivery d;
    d.tag = szTag;
    d.record = record.get();
    d.phoneFormat = phoneFormat;
    OwnMap mailMap, mobileMap;
    if (!PrepareMail(szTag, map, mailRead ? &mail : nullptr, filterFile, mailMap, d, summary))
        return -1;
    if (smsRead && BRAXSmsIsEnabled() && Wants(szTag, "sms", filterFile)) {
        d.sms = true;
        summary += ",sms";
    }
    bool complete = true;
    if (Wants(szTag, "mobile", filterFile)) {
        summary += ",mobile";
        d.templateFile = szPath ? textFile.c_str() : nullptr;
        complete = PrepareMobile(map, mobileMap, d);
    }
    if (plan) {
        for (Attempt &a : PlannedAttempts(d))
            plan->attempts.push_back(std::move(a));
        return complete ? 0 : -1;
    }
    // One process delivers every channel of the send; without blocking it
    // is the delivery program, which the caller starts without a copy of
    // itself, on a thread of its own while the desktop notifier runs here.
    // The relay and desktop runs are reported before the channels' attempts
    // of a blocking send, in the order they were made.
    const bool channels = d.mail || d.sms || d.mobile;
    std::optional<DetachedDelivery> detached;
    if (channels && !blocking)
        detached.emplace(d);
    desktop.Run();
    if (channels && blocking) {
        relay.Finish();
        desktop.Report();
        DeliverChannels(d);
    }
    if (complete) {
        if (!summary.empty()) {
            summary[0] = ' ';
            BRAX_LOG(LOG_INFO, "%s:%d SYSNOTIFY: [%s] was sent to%s", szTag, summary.c_str());
        }
        BRAXSysNotifySDKHook(record.get(), json.get());
    }
    // The reports enter the privileged section, which changes the ids of
    // the whole process: no thread of the send may be starting a program
    // then, or the program would start with them.
    if (detached)
        detached->WaitStarted();
    relay.Finish();
    desktop.Report();
    if (detached)
        detached->Finish();
    return complete ? 0 : -1;
}

int SendCustomizedEx(const char *szTag, const char *szPath, const char *szFilterFile, SzHash **ppParams,
                     int blocking, int phoneFormat, Plan *plan = nullptr)
{
    const std::string lang = brax::MailLang();
    return SysNotifyDispatch(szTag, lang.c_str(), szPath, szFilterFile, ppParams, blocking, phoneFormat, plan);
}

// The text directory a send of the tag reads: the customized content's when
// the tag has one, else the standard texts (NULL).
const char *SendPath(const char *szTag)
{
    char subject[kPathSize] = "";
    char content[kPathSize] = "";
    return BRAXSysNotifyGetNotificationContent(kContentFile, szTag, subject, sizeof(subject), content,
                                               sizeof(content)) >= 0
               ? kNotificationDir
               : nullptr;
}

int SendEx(const char *szTag, SzHash **ppParams, int blocking)
{
    OwnMap own;
    if (BRAXHAIsRunning() == 1) {
        if (!ppParams || !*ppParams) {
            if (!own.Make())
                return -1;
            ppParams = &own.handle;
        }
        // A definite answer other than 1 keeps the notification with the
        // partner; a hand-over that failed (no answer) must not lose it.
        int rc = BRAXHASendNotifyDataToRemote(szTag, ppParams, blocking);
        if (rc < 0)
            BRAX_LOG(LOG_ERR, "%s:%d Failed to hand [%s] over to the HA partner (%d, braxerr=[0x%04X]); sending it here",
                     szTag ? szTag : "", rc, BLIBCErrGet());
        else if (rc != 1)
            return rc;
    }
    return SendCustomizedEx(szTag, SendPath(szTag), kFilterFile, ppParams, blocking, kPhoneFormatDefault);
}

int PlanSend(const char *szTag, const char *szPath, SzHash **ppParams, char **pszJson)
{
    if (!szTag || !pszJson) {
        BRAX_LOG(LOG_ERR, "%s:%d Wrong parameters");
        return -1;
    }
    Plan plan;
    const int rc = SendCustomizedEx(szTag, szPath ? szPath : SendPath(szTag), kFilterFile, ppParams, 1,
                                    kPhoneFormatDefault, &plan);
    if (rc != 0 && !(plan.textFile.size() && !plan.textFound))
        return -1;
    Json::Value doc(Json::objectValue);
    doc["tag"] = szTag;
    doc["textFile"] = plan.textFile;
    doc["attempts"] = Json::Value(Json::arrayValue);
    for (const Attempt &a : plan.attempts) {
        Json::Value v(Json::objectValue);
        v["channel"] = a.channel;
        v["target"] = a.target;
        if (!a.outcome.empty()) {
            v["outcome"] = a.outcome;
            v["detail"] = a.detail;
        }
        doc["attempts"].append(v);
    }
    *pszJson = strdup(journal::JsonText(doc).c_str());
    if (!*pszJson)
        return -1;
    return plan.textFound ? 0 : 1;
}

}  // namespace
}  // namespace brax::sysnotify

int BRAXSysNotifySendNotifiction(const char *szTag, SzHash **ppParams)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return brax::sysnotify::SendEx(szTag, ppParams, 0); });
}

int BRAXSysNotifySendNotifictionEx(const char *szTag, SzHash **ppParams, int blocking)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return brax::sysnotify::SendEx(szTag, ppParams, blocking); });
}

int BRAXSysNotifyPlanNotification(const char *szTag, const char *szPath, SzHash **ppParams, char **pszJson)
{
    return brax::Edge(-1, BRAX_HERE, __func__,
                      [&] { return brax::sysnotify::PlanSend(szTag, szPath, ppParams, pszJson); });
}

int BRAXSysNotifySendNotificationCustomized(const char *szTag, const char *szPath, const char *szFilterFile,
                                            SzHash **ppParams, int blocking)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        return brax::sysnotify::SendCustomizedEx(szTag, szPath, szFilterFile, ppParams, blocking,
                                                 brax::sysnotify::kPhoneFormatDefault);
    });
}

int BRAXSysNotifySendNotificationCustomizedEx(const char *szTag, const char *szPath, const char *szFilterFile,
                                              SzHash **ppParams, int blocking, int phoneFormat)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        return brax::sysnotify::SendCustomizedEx(szTag, szPath, szFilterFile, ppParams, blocking, phoneFormat);
    });
}
