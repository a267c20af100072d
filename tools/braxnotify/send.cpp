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

// Raises one notification through the library and reports what became of it. RunSend parses the
// arguments into a parameter map, then either lists the channels a send would use and stops, or
// opens a send id and calls the dispatcher. For a blocking send, a log capture and an attempt
// observer are set up before that call and read after it, since they see only what happens in
// between. The exit code is 1 when an observed attempt has an outcome other than "sent".
int RunSend(const std::vector<std::string> &args);

const brax::cli::Command kSend{
    "send", "send TAG [PATTERN=VALUE ...] [--blocking] [--json] [--dry-run] [--filter WORDS] [--dir DIR] [-v|-q]",
    "Send a notification to every channel that is on for it and print its send id (--blocking: wait, print "
    "the send id, each attempt and the summary line, exit 1 when one failed, a channel not set up is skipped; "
    "--dry-run: list the attempts it would make, nothing sent; -v: also each request as it is made, secrets "
    "masked; -q: only errors)",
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
            // Only what is written from here on counts. If the file does not exist yet, the offset
            // stays 0 and a file created during the send is read from its start.
            if (::stat(file, &st) == 0)
                offset_ = st.st_size;
            return;
        }
        const char *dir = std::getenv("TMPDIR");
        std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/braxnotify-log.XXXXXX";
        // mkostemp creates the file under a unique name by filling in the X's. The descriptor is
        // closed at once because the path is all that is needed.
        int fd = ::mkostemp(&tmpl[0], O_CLOEXEC);
        // Without a private file the path stays empty, so Summary cannot open anything and returns
        // "". The send itself goes on.
        if (fd < 0)
            return;
        ::close(fd);
        path_ = tmpl;
        own_ = true;
        ::setenv("BRAX_LOG_FILE", path_.c_str(), 1);
    }
    ~LogCapture()
    {
        // Only a file made here is removed. A BRAX_LOG_FILE set by the caller keeps both its
        // variable and its contents.
        if (own_) {
            ::unsetenv("BRAX_LOG_FILE");
            ::unlink(path_.c_str());
        }
    }
    // A copy would unlink the same file and unset the variable a second time.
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
            // The last match wins, and whatever precedes the mark on the line, such as a log
            // prefix, is cut off.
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
    AttemptWatch() { BRAXNotifyAttemptObserverAdd(brax::cli::AppendAttempt, &attempts_); }
    ~AttemptWatch() { BRAXNotifyAttemptObserverRemove(brax::cli::AppendAttempt, &attempts_); }
    AttemptWatch(const AttemptWatch &) = delete;
    AttemptWatch &operator=(const AttemptWatch &) = delete;
    const Json::Value &Attempts() const { return attempts_; }

private:
    Json::Value attempts_{Json::arrayValue};
};

// The send id of one send made by this command.
class SendId {
public:
    // Begin and end are paired by the lifetime of the object, so the id spans the send and the
    // output that follows. The end call runs even when beginning failed.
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

// What the library says a send of the tag would do ({"tag", "textFile",
// "attempts"}); the library's result: 0, 1 no text for the tag, -1.
int Plan(const std::string &tag, const std::string *dir, SzHash **params, Json::Value &plan)
{
    char *json = nullptr;
    const int rc = BRAXSysNotifyPlanNotification(tag.c_str(), dir ? dir->c_str() : nullptr, params, &json);
    if (rc < 0)
        return rc;
    const bool parsed = brax::cli::ParseJson(json, plan);
    std::free(json);
    if (!parsed)
        return -1;
    // An administrator's silence holds a channel back when the send is made.
    for (auto &a : plan["attempts"]) {
        char *silence = nullptr;
        if (BRAXNotifySilenceFind(tag.c_str(), a["channel"].asCString(), &silence) == 1) {
            a["silenced"] = silence;
            std::free(silence);
        }
    }
    return rc;
}

std::string NoText(const std::string &tag, const Json::Value &plan)
{
    return "no notification text for " + tag + " in " + plan["textFile"].asString();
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

    const std::string *dir = parsed.get("dir");
    if (parsed.has("dry-run")) {
        Json::Value plan;
        const int rc = Plan(tag, dir, &params.map, plan);
        if (rc < 0)
            return brax::cli::Fail("cannot work out the deliveries of " + tag + " (see the system log)");
        if (rc == 1)
            return brax::cli::Fail(NoText(tag, plan));
        if (json) {
            Json::Value v(Json::objectValue);
            v["tag"] = tag;
            v["channels"] = plan["attempts"];
            std::printf("%s\n", brax::cli::JsonText(v).c_str());
        } else {
            for (const auto &a : plan["attempts"]) {
                std::string line = a["channel"].asString() + " " + a["target"].asString();
                if (a.isMember("silenced"))
                    line += ": silenced " + a["silenced"].asString();
                else if (a.isMember("outcome"))
                    line += ": " + a["outcome"].asString() + ": " + a["detail"].asString();
                std::printf("%s\n", line.c_str());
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
    if (dir)
        rc = BRAXSysNotifySendNotificationCustomized(tag.c_str(), dir->c_str(), kStandardFilter, &params.map,
                                                     blocking);
    else
        rc = BRAXSysNotifySendNotifictionEx(tag.c_str(), &params.map, blocking);
    if (rc != 0) {
        Json::Value plan;
        if (Plan(tag, dir, nullptr, plan) == 1)
            return brax::cli::Fail(NoText(tag, plan));
        return brax::cli::Fail("sending " + tag + " failed (result " + std::to_string(rc) + "; see the system log)");
    }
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
        std::printf("send %s\n", sendId.get());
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
