// Whole-file reads and atomic whole-file replacement.
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_internal.h"

namespace blibc {

namespace {

bool WriteAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string DirOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A file of another user in a sticky directory (/tmp) may have been planted
// there to be taken over: the new file is then the caller's own.
bool ForeignInStickyDir(const std::string &dir, const struct stat &old)
{
    struct stat d;
    return old.st_uid != ::geteuid() && ::stat(dir.c_str(), &d) == 0 && (d.st_mode & S_ISVTX);
}

}  // namespace

bool ReadWholeFile(const std::string &rootedPath, std::string &out)
{
    UniqueFd fd(::open(rootedPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok())
        return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool WriteFileAtomic(const std::string &rootedPath, const std::string &data, unsigned mode)
{
    std::string base = rootedPath.substr(rootedPath.rfind('/') + 1);
    std::string dir = DirOf(rootedPath);
    // Hidden name in the same directory, so the rename stays on one file system.
    std::string tmp = dir + "/." + base + ".XXXXXX";
    UniqueFd fd(::mkostemp(&tmp[0], O_CLOEXEC));
    if (!fd.ok())
        return false;
    auto dropTemp = OnScopeExit([&] {
        if (!tmp.empty())
            ::unlink(tmp.c_str());
    });

    // lstat: a link planted at the name lends the new file neither the mode
    // nor the owner of whatever it points to; the rename replaces the link.
    struct stat old;
    if (::lstat(rootedPath.c_str(), &old) == 0 && S_ISREG(old.st_mode) && !ForeignInStickyDir(dir, old)) {
        mode = old.st_mode & 07777;
        // Keeps the owner where permitted; otherwise the file becomes the
        // caller's, as any rewrite by it would.
        int rc = ::fchown(fd.get(), old.st_uid, old.st_gid);
        (void)rc;
    }
    // Files in /tmp (a tmpfs on the appliance, gone at the next start) are
    // not worth a wait for the disk.
    const bool durable = dir != Rooted("/tmp");
    if (::fchmod(fd.get(), mode) != 0 || !WriteAll(fd.get(), data.data(), data.size()) ||
        (durable && ::fsync(fd.get()) != 0))
        return false;
    if (::close(fd.release()) != 0)
        return false;
    if (::rename(tmp.c_str(), rootedPath.c_str()) != 0)
        return false;
    tmp.clear();
    if (!durable)
        return true;
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.ok())
        ::fsync(dirFd.get());
    return true;
}

}  // namespace blibc
