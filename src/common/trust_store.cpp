#include "trust_store.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "common/file.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/path.h"
#include "common/raii.h"

namespace brax {

namespace {

constexpr const char kDirPrefix[] = "certs-";
// A directory being filled: ".build-<pid>-<random>", renamed when complete.
constexpr const char kBuildPrefix[] = ".build-";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
// Far beyond any real bundle (the system's is about 200 KiB).
constexpr off_t kMaxBundleBytes = 16 * 1024 * 1024;

bool StartsWith(const std::string &s, const char *prefix)
{
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// A directory only root may change: owned by uid 0, not writable by group
// or others.
bool RootOwnedDir(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// The directory's name for the bundle as it is: every change of the file
// (rewritten, replaced, touched) changes it.
std::string DirName(const struct stat &st)
{
    const uint64_t parts[] = {static_cast<uint64_t>(st.st_dev),          static_cast<uint64_t>(st.st_ino),
                              static_cast<uint64_t>(st.st_size),         static_cast<uint64_t>(st.st_mtim.tv_sec),
                              static_cast<uint64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ctim.tv_sec),
                              static_cast<uint64_t>(st.st_ctim.tv_nsec)};
    uint64_t h = 14695981039346656037ULL;  // FNV-1a
    for (uint64_t part : parts) {
        for (int i = 0; i < 8; ++i) {
            h ^= (part >> (8 * i)) & 0xff;
            h *= 1099511628211ULL;
        }
    }
    char name[32];
    std::snprintf(name, sizeof(name), "%s%016" PRIx64, kDirPrefix, h);
    return name;
}

// The names in the directory opened (without following a link) at name in
// dirFd, "." and ".." left out; empty when it cannot be read.
std::vector<std::string> Entries(int dirFd, const char *name)
{
    std::vector<std::string> out;
    int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return out;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
        ::close(fd);
        return out;
    }
    while (struct dirent *e = ::readdir(dir.get())) {
        const std::string entry = e->d_name;
        if (entry != "." && entry != "..")
            out.push_back(entry);
    }
    return out;
}

// Removes the entry at name in dirFd: a link or file itself, a directory
// with the files in it (the layout this code makes; nothing deeper).
void RemoveEntry(int dirFd, const std::string &name)
{
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno != EISDIR)
        return;
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok())
        return;
    for (const auto &entry : Entries(fd.get(), "."))
        ::unlinkat(fd.get(), entry.c_str(), 0);
    ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

// Directories of earlier bundles, and builds whose process is gone.
void RemoveStale(int parentFd, const std::string &current)
{
    for (const auto &name : Entries(parentFd, ".")) {
        bool stale = StartsWith(name, kDirPrefix) && name != current;
        if (StartsWith(name, kBuildPrefix)) {
            const long pid = std::strtol(name.c_str() + sizeof(kBuildPrefix) - 1, nullptr, 10);
            stale = pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        }
        if (stale)
            RemoveEntry(parentFd, name);
    }
}

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO) *s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};

bool WriteCert(int dirFd, const std::string &name, X509 *cert)
{
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    // A certificate with trust settings of its own keeps them.
    if (!out || !(X509_trusted(cert) ? PEM_write_bio_X509_AUX(out.get(), cert) : PEM_write_bio_X509(out.get(), cert)))
        return false;
    char *data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    UniqueFd fd(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    return fd.ok() && ::fchmod(fd.get(), kFileMode) == 0 && n > 0 &&
           WriteAll(fd.get(), std::string(data, static_cast<size_t>(n)));
}

// Fills the new directory with the bundle's certificates, each as
// "<subject hash>.N" (N counting certificates of the same subject hash; a
// certificate the bundle holds twice is written once). False when the
// bundle holds no certificate or is not what the file loader accepts, so
// that the bundle itself is named and fails or works as it always did.
bool FillDir(int dirFd, const std::string &pem)
{
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!in)
        return false;
    // The reader libcurl's bundle loader uses: what it refuses is refused here.
    std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
        PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr));
    if (!infos)
        return false;
    struct Written {
        unsigned long hash;
        X509 *cert;
    };
    std::vector<Written> written;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509 *cert = sk_X509_INFO_value(infos.get(), i)->x509;
        if (!cert)
            continue;
        const unsigned long hash = X509_subject_name_hash(cert);
        int index = 0;
        bool again = false;
        for (const auto &w : written) {
            if (w.hash != hash)
                continue;
            again = again || X509_cmp(w.cert, cert) == 0;
            ++index;
        }
        if (again)
            continue;
        char name[32];
        std::snprintf(name, sizeof(name), "%08lx.%d", hash, index);
        if (!WriteCert(dirFd, name, cert))
            return false;
        written.push_back({hash, cert});
    }
    return !written.empty();
}

// The parent directory, made when missing (by root only); -1 when it cannot
// be used: a link, not root's, writable by others.
int OpenParent(bool mayMake)
{
    const std::string parent = Path(kHashedCaParent);
    if (parent.empty())
        return -1;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(parent.c_str(), flags);
    if (fd < 0 && errno == ENOENT && mayMake) {
        const std::string appliance = kHashedCaParent;
        if (!MakeDirs(appliance.substr(0, appliance.rfind('/'))))
            return -1;
        if (::mkdir(parent.c_str(), kDirMode) != 0 && errno != EEXIST)
            return -1;
        fd = ::open(parent.c_str(), flags);
        if (fd >= 0 && ::fchmod(fd, kDirMode) != 0) {
            ::close(fd);
            return -1;
        }
    }
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            BRAX_LOG(LOG_WARNING, "%s:%d %s is not a directory; the CA bundle is read whole", kHashedCaParent);
        return -1;
    }
    if (!RootOwnedDir(fd)) {
        BRAX_LOG(LOG_WARNING, "%s:%d %s may be changed by others than root; the CA bundle is read whole",
                 kHashedCaParent);
        ::close(fd);
        return -1;
    }
    return fd;
}

// The hashed directory of the bundle at caFile (real path); "" when there
// is none and this process cannot make it.
std::string HashedDir(const std::string &caFile)
{
    struct stat st;
    if (::stat(caFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    const bool privileged = ::geteuid() == 0;
    UniqueFd parent(OpenParent(privileged));
    if (!parent.ok())
        return std::string();
    const std::string realParent = Path(kHashedCaParent);
    std::string name = DirName(st);
    {
        UniqueFd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.ok() && RootOwnedDir(dir.get()))
            return realParent + "/" + name;
    }
    if (!privileged)
        return std::string();

    // Made from the very file its name is taken from.
    UniqueFd bundle(::open(caFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    std::string pem;
    if (!bundle.ok() || ::fstat(bundle.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxBundleBytes ||
        !ReadAll(bundle.get(), pem))
        return std::string();
    name = DirName(st);

    unsigned char random[8];
    if (RAND_bytes(random, sizeof(random)) != 1)
        return std::string();
    char build[64];
    std::snprintf(build, sizeof(build), "%s%ld-%02x%02x%02x%02x%02x%02x%02x%02x", kBuildPrefix,
                  static_cast<long>(::getpid()), random[0], random[1], random[2], random[3], random[4], random[5],
                  random[6], random[7]);
    if (::mkdirat(parent.get(), build, 0700) != 0)
        return std::string();
    bool ok = false;
    {
        UniqueFd dir(::openat(parent.get(), build, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        ok = dir.ok() && FillDir(dir.get(), pem) && ::fchmod(dir.get(), kDirMode) == 0 && ::fsync(dir.get()) == 0;
    }
    if (ok) {
        // Whatever else is at the name (a link, a file) goes; a complete
        // directory another process made meanwhile stays and is used.
        UniqueFd existing(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!existing.ok() || !RootOwnedDir(existing.get())) {
            existing.reset();
            RemoveEntry(parent.get(), name);
        }
        ok = ::renameat(parent.get(), build, parent.get(), name.c_str()) == 0;
    }
    if (!ok)
        RemoveEntry(parent.get(), build);
    UniqueFd made(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.ok() || !RootOwnedDir(made.get()))
        return std::string();
    RemoveStale(parent.get(), name);
    return realParent + "/" + name;
}

}  // namespace

TrustStore CurrentTrustStore()
{
    TrustStore store;
    const std::string bundle = CaBundlePath();
    store.caPath = HashedDir(bundle);
    if (store.caPath.empty())
        store.caFile = bundle;
    return store;
}

bool SetCurlTrust(CURL *handle)
{
    const TrustStore store = CurrentTrustStore();
    // Unset, libcurl would fall back to the bundle it was built with.
    return curl_easy_setopt(handle, CURLOPT_CAINFO, store.caFile.empty() ? nullptr : store.caFile.c_str()) ==
               CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_CAPATH, store.caPath.empty() ? nullptr : store.caPath.c_str()) ==
               CURLE_OK;
}

}  // namespace brax
