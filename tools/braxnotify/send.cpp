// braxnotify send: one notification through the dispatcher, as a daemon of
// the appliance would raise it, with what became of each delivery attempt.
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include "braxsysnotify.h"
#include "cli.h"
#include "journal_view.h"

namespace {

int RunSend(const std::vector<std::string> &args);

const brax::cli::Command kSend{
    "send", "send TAG [PATTERN=VALUE ...] [--blocking] [--json] [--dry-run] [--filter WORDS] [--dir DIR] [-v|-q]",
    "Send a notification to every channel that is on for it and print its send id (--blocking: wait, print "
    "each attempt and the summary line, exit 1 when one failed; --dry-run: list the channels and targets only; "
    "-v: also each request as it is made, secrets masked; -q: only errors)",
    RunSend};
brax::cli::Registrar reg{kSend};

constexpr const char *kStandardFilter = "/usr/brax/etc/notification/notification_filter.settings";
constexpr const char *kSummaryMark = "SYSNOTIFY: [";

struct MapOwner {
    SzHash *map = BLIBCSzHashAlloc(512);
    ~MapOwner() { BLIBCSzHashFree(map); }
};

// The log lines the library writes during one blocking send, taken from the
// caller's BRAX_LOG_FILE (what it gained) or from a private file for the
// send. A blocking send leaves no child behind that could still write to it.
class LogCapture {
public:
    LogCapture()
    {
        const char *file = std::getenv("BRAX_LOG_FILE");
        if (file && *file) {
            path_ = file;
            struct stat st;
            if (::stat(file, &st) == 0)
                offset_ = st.st_size;
            return;
        }
        const char *dir = std::getenv("TMPDIR");
        std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/braxnotify-log.XXXXXX";
        int fd = ::mkostemp(&tmpl[0], O_CLOEXEC);
        if (fd < 0)
            return;
        ::close(fd);
        path_ = tmpl;
        own_ = true;
        ::setenv("BRAX_LOG_FILE", path_.c_str(), 1);
    }
    ~LogCapture()
    {
        if (own_) {
            ::unsetenv("BRAX_LOG_FILE");
            ::unlink(path_.c_str());
        }
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The summary message ("SYSNOTIFY: [TAG] was sent to ..."), or "".
    std::string Summary() const
    {
        std::ifstream in(path_);
        in.seekg(offset_);
        std::string line, summary;
        while (std::getline(in, line)) {
            size_t at = line.find(kSummaryMark);
            if (at != std::string::npos)
                summary = line.substr(at);
        }
        return summary;
    }

private:
    std::string path_;
    std::streamoff offset_ = 0;
    bool own_ = false;
};

// The attempts the library records while the object lives.
class AttemptWatch {
public:
    AttemptWatch() { BRAXNotifyAttemptObserverAdd(Add, this); }
    ~AttemptWatch() { BRAXNotifyAttemptObserverRemove(Add, this); }
    AttemptWatch(const AttemptWatch &) = delete;
    AttemptWatch &operator=(const AttemptWatch &) = delete;
    const Json::Value &Attempts() const { return attempts_; }

private:
    static void Add(const char *json, void *self)
    {
        Json::Value v;
        if (brax::cli::ParseJson(json, v))
            static_cast<AttemptWatch *>(self)->attempts_.append(v);
    }
    Json::Value attempts_{Json::arrayValue};
};

// The send id of one send made by this command.
class SendId {
public:
    SendId() { ok_ = BRAXNotifySendBegin(id_, sizeof(id_)) == 0; }
    ~SendId() { BRAXNotifySendEnd(); }
    SendId(const SendId &) = delete;
    SendId &operator=(const SendId &) = delete;
    bool ok() const { return ok_; }
    const char *get() const { return id_; }

private:
    char id_[64] = "";
    bool ok_ = false;
};

bool InfoYes(const char *key)
{
    char value[16] = "";
    return BLIBCFileGetKeyValue(BLIBC_INFO_FILE, key, value, sizeof(value)) > 0 && std::strcmp(value, "yes") == 0;
}

// "+886*****789": the country code and the last three digits.
std::string MaskPhone(const std::string &code, const std::string &number)
{
    const size_t keep = number.size() > 3 ? 3 : 0;
    return "+" + code + std::string(number.size() - keep, '*') + number.substr(number.size() - keep);
}

// The host (and port) of a URL, without credentials, path or query, as the
// webhook channel names its target.
std::string Host(const std::string &url)
{
    size_t begin = url.find("://");
    begin = begin == std::string::npos ? 0 : begin + 3;
    std::string authority = url.substr(begin, url.find_first_of("/?#", begin) - begin);
    size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority = authority.substr(at + 1);
    return authority;
}

// The channels and masked targets a send of the tag would use, as the
// dispatcher decides them: the settings and the tag's filter value.
Json::Value DryRun(const std::string &tag, const std::string *filterWords)
{
    auto wants = [&](const char *channel) {
        if (filterWords)
            return filterWords->find(channel) != std::string::npos;
        return BRAXSysNotifyCheckNotificationTargetCustomized(tag.c_str(), channel, kStandardFilter) == 1;
    };
    Json::Value out(Json::arrayValue);
    auto add = [&](const char *channel, const std::string &target) {
        Json::Value v(Json::objectValue);
        v["channel"] = channel;
        v["target"] = target;
        char *silence = nullptr;
        if (BRAXNotifySilenceFind(tag.c_str(), channel, &silence) == 1) {
            v["silenced"] = silence;
            std::free(silence);
        }
        out.append(v);
    };
    if (InfoYes("notification_cms_enable") && InfoYes("join_hxm_cms") && wants("cms"))
        add("cms", "central management server");
    add("desktop", "@administrators");
    BRAXMAIL mail{};
    if (BRAXMailGet(&mail) == 0 && InfoYes("smtp_mail_enabled") && mail.szServer && *mail.szServer &&
        BRAXMailGetMailNum(&mail) > 0 && wants("mail")) {
        std::string to;
        char addr[BRAX_MAIL_ADDR_MAX + 1];
        for (int i = 0; i < BRAXMailGetMailNum(&mail); ++i)
            if (BRAXMailGetMailByIndex(&mail, i, addr, sizeof(addr)) > 0)
                to += (to.empty() ? "" : ",") + std::string(addr);
        add("mail", to);
    }
    BRAXMailFree(&mail);
    if (BRAXSmsIsEnabled() && wants("sms")) {
        if (BRAXSMSCONF_V2 *sms = BRAXSmsConfGet_v2()) {
            const std::pair<const char *, const char *> phones[] = {{sms->szPhone1Code, sms->szPhone1Num},
                                                                   {sms->szPhone2Code, sms->szPhone2Num}};
            for (const auto &p : phones)
                if (p.second && *p.second)
                    add("sms", MaskPhone(p.first ? p.first : "", p.second));
            BRAXSmsConfFree_v2(sms);
        }
    }
    if (wants("mobile")) {
        add("push", "paired mobile devices");
        BRAXWEBHOOKCONF conf;
        conf.readProviders();
        for (const auto &p : conf.getProviders())
            add("webhook", p.first + " (" + Host(p.second.url_template) + ")");
    }
    return out;
}

int RunSend(const std::vector<std::string> &args)
{
    brax::cli::ParsedArgs parsed;
    std::string error;
    if (!brax::cli::ParseArgs(args, {"filter", "dir"}, {"blocking", "json", "dry-run"}, parsed, error))
        return brax::cli::UsageError(kSend, error);
    if (parsed.positional.empty())
        return brax::cli::UsageError(kSend, "missing TAG");
    const std::string tag = parsed.positional[0];
    MapOwner params;
    if (!params.map)
        return brax::cli::Fail("out of memory");
    for (size_t i = 1; i < parsed.positional.size(); ++i) {
        const std::string &pair = parsed.positional[i];
        size_t eq = pair.find('=');
        if (eq == std::string::npos || eq == 0)
            return brax::cli::UsageError(kSend, "not PATTERN=VALUE: " + pair);
        if (BLIBCSzHashSetValue(&params.map, pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str()) < 0)
            return brax::cli::Fail("out of memory");
    }
    if (const std::string *filter = parsed.get("filter"))
        if (BLIBCSzHashSetValue(&params.map, "FILTER_SETTING", filter->c_str()) < 0)
            return brax::cli::Fail("out of memory");
    const int blocking = parsed.has("blocking") ? 1 : 0;
    const bool json = parsed.has("json");

    if (parsed.has("dry-run")) {
        Json::Value channels = DryRun(tag, parsed.get("filter"));
        if (json) {
            Json::Value v(Json::objectValue);
            v["tag"] = tag;
            v["channels"] = channels;
            std::printf("%s\n", brax::cli::JsonText(v).c_str());
        } else {
            for (const auto &c : channels) {
                if (c.isMember("silenced"))
                    std::printf("%s %s: silenced %s\n", c["channel"].asCString(), c["target"].asCString(),
                                c["silenced"].asCString());
                else
                    std::printf("%s %s\n", c["channel"].asCString(), c["target"].asCString());
            }
        }
        return 0;
    }

    SendId sendId;
    if (!sendId.ok())
        return brax::cli::Fail("cannot begin a send");
    std::unique_ptr<LogCapture> capture;
    std::unique_ptr<AttemptWatch> watch;
    if (blocking) {
        capture = std::make_unique<LogCapture>();
        watch = std::make_unique<AttemptWatch>();
    }
    int rc;
    if (const std::string *dir = parsed.get("dir"))
        rc = BRAXSysNotifySendNotificationCustomized(tag.c_str(), dir->c_str(), kStandardFilter, &params.map,
                                                     blocking);
    else
        rc = BRAXSysNotifySendNotifictionEx(tag.c_str(), &params.map, blocking);
    if (rc != 0)
        return brax::cli::Fail("sending " + tag + " failed (result " + std::to_string(rc) + ")");
    Json::Value attempts = watch ? watch->Attempts() : Json::Value(Json::arrayValue);
    bool allSent = true;
    for (const auto &a : attempts)
        allSent = allSent && !brax::cli::AttemptFailed(a);
    if (json) {
        Json::Value v(Json::objectValue);
        v["sendId"] = sendId.get();
        if (blocking)
            v["attempts"] = attempts;
        std::printf("%s\n", brax::cli::JsonText(v).c_str());
    } else if (capture) {
        for (const auto &a : attempts)
            std::printf("%s\n", brax::cli::AttemptLine(a).c_str());
        std::string summary = capture->Summary();
        if (!summary.empty())
            std::printf("%s\n", summary.c_str());
    } else {
        std::printf("%s\n", sendId.get());
    }
    return allSent ? 0 : 1;
}

}  // namespace
