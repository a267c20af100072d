#include "common/child.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <syslog.h>
#include <unistd.h>

#include "common/log.h"
#include "common/path.h"

extern "C" __attribute__((weak)) int BRAXNotifyObservingDelivery(void);

namespace brax {
namespace {

constexpr const char kPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// A locale name such as "en_US.UTF-8" or "C": never a path to locale files.
bool PlainLocale(const char *value)
{
    if (!value || !*value || std::strlen(value) > 64)
        return false;
    for (const char *p = value; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && !std::strchr("_.-@", *p))
            return false;
    return true;
}

uid_t OneOf(uid_t effective, uid_t saved) { return effective != 0 && saved == 0 ? 0 : effective; }

// Every descriptor from 3 on, but the library's own stores under the
// notification directory: the journal's connection carried into the child
// (its database, WAL and shared-memory files) must keep its files.
void CloseCallerDescriptors()
{
    const std::string keep = Path("/usr/brax/etc/notification/");
    std::vector<int> close;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (struct dirent *e = ::readdir(d)) {
            const int fd = std::atoi(e->d_name);
            if (e->d_name[0] == '.' || fd < 3 || fd == own)
                continue;
            char target[4096];
            const ssize_t n = ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof(target) - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(keep, 0) == 0)
                continue;
            close.push_back(fd);
        }
        ::closedir(d);
    } else {
        ::close_range(3, ~0U, 0);
        return;
    }
    for (int fd : close)
        ::close(fd);
}

}  // namespace

std::vector<std::string> ChildEnvironment()
{
    std::vector<std::string> env{kPath};
    for (const char *name : {"LANG", "LC_ALL"}) {
        const char *value = std::getenv(name);
        if (PlainLocale(value))
            env.push_back(std::string(name) + "=" + value);
    }
#ifdef BRAX_ALLOW_ROOT_OVERRIDE
    // secure_getenv gives nothing to a set-user-ID caller, whose root and
    // log file the platform does not honour either.
    for (const char *name : {"BRAX_ROOT", "BRAX_LOG_FILE"}) {
        const char *value = secure_getenv(name);
        if (value && *value)
            env.push_back(std::string(name) + "=" + value);
    }
#endif
    return env;
}

bool TakeOneIdentity()
{
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0)
        return false;
    const uid_t uid = OneOf(eu, su);
    const gid_t gid = uid == 0 && eg != 0 && sg == 0 ? 0 : eg;
    if (ru == uid && eu == uid && su == uid && rg == gid && eg == gid && sg == gid)
        return true;
    // Changing the group needs root: a caller holding it as its saved id takes it first.
    if (uid == 0 && eu != 0 && seteuid(0) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't take the saved user id (%m)");
        return false;
    }
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't make the real, effective and saved ids one (%m)");
        return false;
    }
    return true;
}

bool StartCleanChild(bool keepOutput)
{
    std::vector<std::string> env = ChildEnvironment();
    if (!TakeOneIdentity())
        return false;
    // syslog's socket is one of the descriptors about to go.
    closelog();
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
        if (null >= 0 && null != fd && !(keepOutput && fd > 0 && ::fcntl(fd, F_GETFD) >= 0))
            ::dup2(null, fd);
    CloseCallerDescriptors();
    clearenv();
    for (std::string &entry : env)
        ::putenv(strdup(entry.c_str()));
    return true;
}

bool ObservingDelivery() { return BRAXNotifyObservingDelivery && BRAXNotifyObservingDelivery() != 0; }

}  // namespace brax
