#include "fs.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file.h"
#include "path.h"

namespace brax {

namespace {

const mode_t kDirMode = 0755;

// Creates one directory with kDirMode exactly: a caller's umask of 0 must
// not leave a world-writable directory in which others plant links. The
// mode is set on the directory opened without following a link, so a link
// put in its place after mkdir is not followed either.
bool MakeDir(const std::string &dir)
{
    if (::mkdir(dir.c_str(), kDirMode) != 0)
        return errno == EEXIST;
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.ok())
        return ::fchmod(fd.get(), kDirMode) == 0;
    // A umask that took the owner's read bit away: no link is followed here either.
    return errno == EACCES && ::fchmodat(AT_FDCWD, dir.c_str(), kDirMode, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

bool MakeDirs(const std::string &appliancePath)
{
    std::string dir = Path(appliancePath);
    if (dir.empty())
        return false;
    for (size_t pos = 1;; ++pos) {
        pos = dir.find('/', pos);
        std::string part = dir.substr(0, pos);
        if (!part.empty() && !MakeDir(part))
            return false;
        if (pos == std::string::npos)
            break;
    }
    // The directory asked for is refused when its own name is a link (one
    // planted where the library keeps its files); links in the components
    // above it (a root given through a link) are followed.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    struct stat st;
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CopyFile(const std::string &fromAppliancePath, const std::string &toAppliancePath)
{
    UniqueFd in(::open(Path(fromAppliancePath).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (!in.ok() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::string data;
    AtomicFile out;
    if (!ReadAll(in.get(), data) || !out.Open(Path(toAppliancePath), st.st_mode & 07777) ||
        !WriteAll(out.fd(), data))
        return false;
    // Only root may give a file away; an ordinary caller keeps its own ids.
    if (::fchown(out.fd(), st.st_uid, st.st_gid) != 0 && errno != EPERM)
        return false;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ::fchmod(out.fd(), st.st_mode & 07777) == 0 && ::futimens(out.fd(), times) == 0 && out.Commit();
}

}  // namespace brax
