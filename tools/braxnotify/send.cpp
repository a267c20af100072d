// braxnotify send: one notification through the dispatcher, as a daemon of
// the appliance would raise it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "braxsysnotify.h"
#include "cli.h"

namespace {

int RunSend(const std::vector<std::string> &args);

const brax::cli::Command kSend{
    "send", "send TAG [PATTERN=VALUE ...] [--blocking] [--filter WORDS] [--dir DIR]",
    "Send a notification to every channel that is on for it (--blocking: wait and print the summary line)",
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

int RunSend(const std::vector<std::string> &args)
{
    brax::cli::ParsedArgs parsed;
    std::string error;
    if (!brax::cli::ParseArgs(args, {"filter", "dir"}, {"blocking"}, parsed, error))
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

    std::unique_ptr<LogCapture> capture;
    if (blocking)
        capture = std::make_unique<LogCapture>();
    int rc;
    if (const std::string *dir = parsed.get("dir"))
        rc = BRAXSysNotifySendNotificationCustomized(tag.c_str(), dir->c_str(), kStandardFilter, &params.map,
                                                     blocking);
    else
        rc = BRAXSysNotifySendNotifictionEx(tag.c_str(), &params.map, blocking);
    if (rc != 0)
        return brax::cli::Fail("sending " + tag + " failed (result " + std::to_string(rc) + ")");
    if (capture) {
        std::string summary = capture->Summary();
        if (!summary.empty())
            std::printf("%s\n", summary.c_str());
    }
    return 0;
}

}  // namespace
