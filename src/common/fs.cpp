#include "fs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "path.h"
#include "raii.h"

namespace brax {

bool MakeDirs(const std::string &appliancePath)
{
    std::string dir = Path(appliancePath);
    if (dir.empty())
        return false;
    for (size_t pos = 1;; ++pos) {
        pos = dir.find('/', pos);
        std::string part = dir.substr(0, pos);
        if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (pos == std::string::npos)
            break;
    }
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CopyFile(const std::string &fromAppliancePath, const std::string &toAppliancePath)
{
    std::string from = Path(fromAppliancePath);
    std::string to = Path(toAppliancePath);
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (!in.ok() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;

    std::string tmp = to.substr(0, to.rfind('/') + 1) + ".cp.XXXXXX";
    UniqueFd out(::mkostemp(&tmp[0], O_CLOEXEC));
    if (!out.ok())
        return false;
    auto dropTemp = [&] {
        out.reset();
        ::unlink(tmp.c_str());
        return false;
    };
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return dropTemp();
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return dropTemp();
            done += w;
        }
    }
    // Only root may give a file away; an ordinary caller keeps its own ids.
    if (::fchown(out.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM)
        return dropTemp();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0 ||
        ::fsync(out.get()) != 0)
        return dropTemp();
    if (::rename(tmp.c_str(), to.c_str()) != 0)
        return dropTemp();
    return true;
}

}  // namespace brax
