// Resolution of appliance paths under the sandbox root.
#include "braxplatform.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform_internal.h"
#include "svcconf.h"

namespace blibc {

namespace {

// Puts a sandbox root in front of absolute appliance paths. Rooted does the joining with the root
// from RootDir, and sends a path through Confine first only when HasDotDot finds a whole ".."
// component; a name such as "..x" does not count. BLIBCRootPath is the C entry that copies the
// result into a caller's buffer. With the root "/" a path comes back as given, ".." included.
bool HasDotDot(const char *path)
{
    for (const char *p = std::strstr(path, "/.."); p; p = std::strstr(p + 1, "/.."))
        if (p[3] == '/' || p[3] == '\0')
            return true;
    return false;
}

// The absolute path with "." and ".." resolved as a chroot resolves them:
// ".." at the top stays at the top, so no path climbs out of the root.
std::string Confine(const char *path)
{
    std::vector<std::string> parts;
    for (const char *p = path; *p;) {
        const char *end = std::strchr(p, '/');
        std::string part = end ? std::string(p, end) : std::string(p);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (!end)
            break;
        p = end + 1;
    }
    std::string out;
    for (const auto &part : parts)
        out += "/" + part;
    // Splitting loses a trailing slash, so it is put back: "/a/../b/" leaves the part b and
    // becomes "/b/". Reading path[n - 1] needs a non-empty path, which Rooted ensures by passing
    // absolute ones only.
    const size_t n = std::strlen(path);
    if (out.empty() || path[n - 1] == '/')
        out += "/";
    return out;
}

}  // namespace

std::string RootDir()
{
#ifdef BRAX_ALLOW_ROOT_OVERRIDE
    const char *root = secure_getenv("BRAX_ROOT");
    if (root && *root)
        return root;
#endif
    return "/";
}

std::string Rooted(const char *path)
{
    if (!path)
        return std::string();
    if (path[0] != '/')
        return path;
    std::string root = RootDir();
    // Without this "/r/" and "/etc/x" would join as "/r//etc/x". The size check keeps a lone "/"
    // whole for the comparison below.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/")
        return path;
    return root + (HasDotDot(path) ? Confine(path) : std::string(path));
}

}  // namespace blibc

extern "C" int BLIBCRootPath(const char *szPath, char *szBuf, size_t cbBuf)
{
    if (!szPath || !szBuf || cbBuf == 0) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    return brax::svc::Guard(-1, __func__, [&] {
        std::string full = blibc::Rooted(szPath);
        // The NUL needs a byte too, so a 10-character result takes a cbBuf of 11. When it does not
        // fit, szBuf stays unwritten.
        if (full.size() + 1 > cbBuf) {
            BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
            return -1;
        }
        std::memcpy(szBuf, full.c_str(), full.size() + 1);
        return static_cast<int>(full.size());
    });
}
