// The directory of libbraxsysnotify.so (or of the program holding its code).
#include "common/library_dir.h"

#include <climits>
#include <cstdlib>

#include <dlfcn.h>
#include <unistd.h>

namespace brax {
namespace {

// Set once at the start of a private program, before any thread.
std::string g_libraryDir;

}  // namespace

void SetLibraryDir(const std::string &dir)
{
    g_libraryDir = dir.empty() || dir.back() == '/' ? dir : dir + "/";
}

std::string LibraryDir()
{
    if (!g_libraryDir.empty())
        return g_libraryDir;
    Dl_info info{};
    std::string self;
    if (dladdr(reinterpret_cast<void *>(&LibraryDir), &info) && info.dli_fname && info.dli_fname[0] == '/')
        self = info.dli_fname;
    char real[PATH_MAX];
    if (self.empty() || !realpath(self.c_str(), real)) {
        // The main program: dladdr names it as it was started.
        ssize_t n = readlink("/proc/self/exe", real, sizeof(real) - 1);
        if (n <= 0)
            return std::string();
        real[n] = '\0';
    }
    std::string dir = real;
    size_t slash = dir.rfind('/');
    return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}

}  // namespace brax
