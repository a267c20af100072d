// What a static program cannot have from glibc, for the static stand-ins
// that link the platform and SQLite code. They are linked with
// -Wl,--wrap=NAME, so every call of NAME in the program comes here:
//  - the user and group look-ups read /etc/passwd and /etc/group
//    themselves (glibc's would load the name service modules, shared
//    libraries of the very glibc version the program was linked with);
//  - dlopen, which SQLite calls only to load extensions, loads nothing.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <grp.h>
#include <pwd.h>

namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

using File = std::unique_ptr<FILE, FileCloser>;

File Open(const char *path) { return File(std::fopen(path, "re")); }

// The getpwnam_r / getgrnam_r contract over one file read with READ: 0 with
// *result the entry named NAME, or null when there is none; else an errno
// value (ERANGE: the entry does not fit BUF).
template <class Entry>
int FindByName(const char *path, const char *name, Entry *entry, char *buf, size_t len, Entry **result,
               int (*read)(FILE *, Entry *, char *, size_t, Entry **), char *Entry::*nameOf)
{
    *result = nullptr;
    File in = Open(path);
    if (!in)
        return errno == ENOENT ? 0 : errno;
    Entry *found = nullptr;
    int rc;
    while ((rc = read(in.get(), entry, buf, len, &found)) == 0)
        if (std::strcmp(found->*nameOf, name) == 0) {
            *result = found;
            return 0;
        }
    return rc == ENOENT ? 0 : rc;
}

}  // namespace

extern "C" {

int __wrap_getpwnam_r(const char *name, struct passwd *pw, char *buf, size_t len, struct passwd **result)
{
    return FindByName("/etc/passwd", name, pw, buf, len, result, ::fgetpwent_r, &passwd::pw_name);
}

int __wrap_getgrnam_r(const char *name, struct group *gr, char *buf, size_t len, struct group **result)
{
    return FindByName("/etc/group", name, gr, buf, len, result, ::fgetgrent_r, &group::gr_name);
}

// GROUP first, then every other group of /etc/group that lists USER.
int __wrap_getgrouplist(const char *user, gid_t group, gid_t *groups, int *ngroups)
{
    std::vector<gid_t> found{group};
    if (File in = Open("/etc/group")) {
        struct group gr {}, *entry = nullptr;
        std::vector<char> buf(4096);
        for (;;) {
            const int rc = ::fgetgrent_r(in.get(), &gr, buf.data(), buf.size(), &entry);
            if (rc == ERANGE && buf.size() < (1u << 24)) {
                buf.resize(buf.size() * 2);  // the same entry is read again
                continue;
            }
            if (rc != 0)
                break;
            if (gr.gr_gid == group)
                continue;
            for (char **m = gr.gr_mem; m && *m; ++m)
                if (std::strcmp(*m, user) == 0) {
                    found.push_back(gr.gr_gid);
                    break;
                }
        }
    }
    const int n = static_cast<int>(found.size());
    const int room = *ngroups;
    for (int i = 0; i < n && i < room; ++i)
        groups[i] = found[static_cast<size_t>(i)];
    *ngroups = n;
    return n <= room ? n : -1;
}

void *__wrap_dlopen(const char *, int) { return nullptr; }

}  // extern "C"
