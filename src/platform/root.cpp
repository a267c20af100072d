// Resolution of appliance paths under the sandbox root.
#include "braxplatform.h"

#include <cstdlib>
#include <cstring>

#include "platform_internal.h"

namespace brax {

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
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/")
        return path;
    return root + path;
}

}  // namespace brax

extern "C" int BLIBCRootPath(const char *szPath, char *szBuf, size_t cbBuf)
{
    if (!szPath || !szBuf || cbBuf == 0) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    std::string full = brax::Rooted(szPath);
    if (full.size() + 1 > cbBuf) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    std::memcpy(szBuf, full.c_str(), full.size() + 1);
    return static_cast<int>(full.size());
}
