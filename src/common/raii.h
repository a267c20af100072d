// Owners for the C resources that cross function boundaries inside the
// library: descriptors, FILE streams, heap memory, platform maps and lists.
#ifndef BRAX_COMMON_RAII_H
#define BRAX_COMMON_RAII_H

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "braxplatform.h"

namespace brax {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        reset(o.release());
        return *this;
    }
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

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <class T>
using CPtr = std::unique_ptr<T, FreeDeleter>;

struct HashDeleter {
    void operator()(SzHash *h) const { BLIBCSzHashFree(h); }
};
using HashPtr = std::unique_ptr<SzHash, HashDeleter>;

struct ListDeleter {
    void operator()(SzList *l) const { BLIBCSzListFree(l); }
};
using ListPtr = std::unique_ptr<SzList, ListDeleter>;

// Runs a callable on scope exit (for the odd cleanup that has no owner type).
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

}  // namespace brax

#endif
