#include "lock_file.h"

#include <cerrno>
#include <chrono>
#include <map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "path.h"

namespace brax {
namespace {

constexpr useconds_t kLockPauseUs = 10000;

// Removes whatever is at the name; false when it cannot be removed.
bool RemoveEntry(const std::string &path)
{
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    return errno == EISDIR && ::rmdir(path.c_str()) == 0;
}

// The settings locks this thread holds, by lock file, with their depth.
std::map<std::string, int> &HeldHere()
{
    thread_local std::map<std::string, int> held;
    return held;
}

std::string LockFileOf(const char *applianceFile)
{
    const std::string file(applianceFile);
    const size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
    return dir + "." + file.substr(slash == std::string::npos ? 0 : slash + 1) + ".lock";
}

}  // namespace

UniqueFd OpenOwnLockFile(const char *appliancePath, bool *created, const char *noun)
{
    const std::string path = Path(appliancePath);
    bool made = false;
    if (created)
        *created = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // O_NONBLOCK: a fifo planted at the name does not hold the open.
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd.ok() && errno == ENOENT) {
            fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd.ok() && errno == EEXIST)
                continue;  // another process made it just now
            made = fd.ok();
            if (created)
                *created = made;
            return fd;
        }
        if (fd.ok()) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0)
                return UniqueFd();
            if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
                (st.st_mode & 077) == 0)
                return fd;
        } else if (errno != ELOOP && errno != EISDIR && errno != ENXIO && errno != EACCES) {
            return fd;
        }
        BRAX_LOG(LOG_WARNING, "%s:%d %s is not a %s of our own; it is replaced", appliancePath, noun);
        if (!RemoveEntry(path))
            return UniqueFd();
    }
    errno = EEXIST;
    return UniqueFd();
}

bool LockExclusiveWithin(int fd, long waitMs)
{
    const long tries = waitMs / (kLockPauseUs / 1000);
    for (long n = 0;; ++n) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if ((errno != EWOULDBLOCK && errno != EINTR) || n >= tries) {
            if (errno == EINTR)
                errno = EWOULDBLOCK;
            return false;
        }
        ::usleep(kLockPauseUs);
    }
}

SettingsLock::SettingsLock(const char *applianceFile, long waitMs) : key_(LockFileOf(applianceFile))
{
    auto &held = HeldHere();
    auto it = held.find(key_);
    if (it != held.end()) {
        ++it->second;
        ok_ = counted_ = true;
        return;
    }
    const std::string real = Path(key_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        UniqueFd fd = OpenOwnLockFile(key_.c_str());
        if (!fd.ok()) {
            // Where no lock file can be made, the file cannot be written
            // either: the write reports that itself.
            BRAX_LOG(LOG_DEBUG, "%s:%d No lock file %s (%m)", key_.c_str());
            ok_ = true;
            return;
        }
        const long left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                deadline - std::chrono::steady_clock::now())
                                                .count());
        if (!LockExclusiveWithin(fd.get(), left > 0 ? left : 0)) {
            BRAX_LOG(LOG_ERR, "%s:%d %s is being changed by another process; gave up after %ld ms",
                     applianceFile, waitMs);
            return;
        }
        // The holder before us removes the file as it lets go: a lock on a
        // file no longer at the name holds nothing back.
        struct stat locked {}, named {};
        if (::fstat(fd.get(), &locked) == 0 && ::lstat(real.c_str(), &named) == 0 &&
            locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
            fd_ = std::move(fd);
            real_ = real;
            held[key_] = 1;
            ok_ = counted_ = true;
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            BRAX_LOG(LOG_ERR, "%s:%d %s is being changed by another process; gave up after %ld ms",
                     applianceFile, waitMs);
            return;
        }
    }
}

SettingsLock::~SettingsLock()
{
    if (!counted_)
        return;
    auto &held = HeldHere();
    auto it = held.find(key_);
    if (it != held.end() && --it->second == 0)
        held.erase(it);
    // Removed while still locked, so no lock file stays behind, and a
    // waiter that then gets the old file sees it is gone.
    if (fd_.ok())
        ::unlink(real_.c_str());
}

}  // namespace brax
