// Helpers shared by the files of the platform stand-in (not exported).
//
// The stand-in takes the place of the appliance's own platform library, so it
// shares no code with the notification library: its logging macros, owners
// and file helpers are its own, in namespace blibc, and nothing here comes
// from the library's sources.
#ifndef BRAXPLATFORM_INTERNAL_H
#define BRAXPLATFORM_INTERNAL_H

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <syslog.h>
#include <unistd.h>

#include "braxplatform.h"

// Messages begin "%s:%d", filled with this source file's base name (BRAX_SRC,
// set per file by the build) and the line.
#ifndef BRAX_SRC
#define BRAX_SRC __FILE__
#endif
#define BRAX_LOG(pri, fmt, ...) BLIBCLog((pri), fmt, BRAX_SRC, __LINE__, ##__VA_ARGS__)
#define BRAX_ERR_SET(code) BLIBCErrSetEx((code), BRAX_SRC, __LINE__)
#define BRAX_HERE BRAX_SRC, __LINE__
// A bad argument: logs the failed condition, records 0x0D00, returns failValue.
#define BRAX_CHECK_ARG(cond, failValue)                                                  \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            BRAX_LOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", #cond, 0);           \
            BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);                                             \
            return failValue;                                                            \
        }                                                                                \
    } while (0)

namespace blibc {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release()
    {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(FILE *f) const { if (f) std::fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct HashDeleter {
    void operator()(SzHash *h) const { BLIBCSzHashFree(h); }
};
using HashPtr = std::unique_ptr<SzHash, HashDeleter>;

struct ListDeleter {
    void operator()(SzList *l) const { BLIBCSzListFree(l); }
};
using ListPtr = std::unique_ptr<SzList, ListDeleter>;

template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;
    ~ScopeExit() { f_(); }

private:
    F f_;
};
template <class F>
ScopeExit<F> OnScopeExit(F f) { return ScopeExit<F>(std::move(f)); }

// The root directory in force for this call ("/" by default).
std::string RootDir();
// The path as this process must open it: absolute paths under the root.
std::string Rooted(const char *path);
inline std::string Rooted(const std::string &path) { return Rooted(path.c_str()); }

// Reads a whole file (path already rooted). False when it cannot be read.
bool ReadWholeFile(const std::string &rootedPath, std::string &out);
// Replaces the file's content atomically: a temporary file in the same
// directory, written, synced and renamed over the target. Keeps the old
// file's mode when it exists, else uses `mode`. False on failure, with the
// old file untouched.
bool WriteFileAtomic(const std::string &rootedPath, const std::string &data, unsigned mode = 0644);

}  // namespace blibc

// The stand-in's own parts (brax::kv, brax::svc) use these helpers unqualified.
namespace brax {
using namespace blibc;
}

#endif
