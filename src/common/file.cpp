#include "file.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brax {

bool ReadAll(int fd, std::string &out)
{
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool WriteAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

namespace {

bool ForeignInStickyDir(const std::string &dir, const struct stat &old)
{
    struct stat d;
    return old.st_uid != ::geteuid() && ::stat(dir.empty() ? "." : dir.c_str(), &d) == 0 && (d.st_mode & S_ISVTX);
}

}  // namespace

AtomicFile::~AtomicFile()
{
    if (!temp_.empty()) {
        int saved = errno;
        fd_.reset();
        ::unlink(temp_.c_str());
        errno = saved;
    }
}

bool AtomicFile::Open(const std::string &realTarget, mode_t newMode)
{
    size_t slash = realTarget.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : realTarget.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? realTarget : realTarget.substr(slash + 1);
    std::string tmpl = dir + "." + base + ".XXXXXX";
    int fd = ::mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    fd_.reset(fd);
    temp_ = tmpl;
    target_ = realTarget;

    // Only a regular file at the name itself lends its mode and owner: a link
    // planted there lends nothing of what it points to (the rename replaces
    // the link), and neither does another user's file in a sticky directory
    // such as /tmp, which may have been planted to be taken over.
    struct stat st;
    if (::lstat(realTarget.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !ForeignInStickyDir(dir, st)) {
        // Only a privileged caller can keep another owner; others keep their own.
        if (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
            return false;
        newMode = st.st_mode & 07777;
    }
    return ::fchmod(fd, newMode) == 0;
}

bool AtomicFile::Commit()
{
    if (!fd_.ok() || ::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0)
        return false;
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
        return false;
    temp_.clear();
    return true;
}

bool WriteFileAtomic(const std::string &realTarget, const std::string &data, mode_t newMode)
{
    AtomicFile file;
    return file.Open(realTarget, newMode) && WriteAll(file.fd(), data) && file.Commit();
}

}  // namespace brax
