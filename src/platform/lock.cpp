// File locks (flock) taken through the platform, and giving them up in a
// forked child.
//
// A forked child shares the parent's open file descriptions and with them
// the parent's flock locks: unlocking there (LOCK_UN) would release the
// parent's lock. The child therefore only closes its copies of the
// descriptors; the lock stays with the parent until the parent lets go.
#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include "svcconf.h"

struct BLIBCFILELOCK {
    int fd;
    pid_t owner;  // the process that took the lock
};

namespace {

// Every handle this process holds, inherited ones included. The mutex is held
// across fork so that a child never starts with it locked.
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
std::vector<BLIBCFILELOCK *> g_locks;
std::once_flag g_atfork;

void RegisterAtFork()
{
    std::call_once(g_atfork, [] {
        pthread_atfork([] { pthread_mutex_lock(&g_mu); }, [] { pthread_mutex_unlock(&g_mu); },
                       [] { pthread_mutex_unlock(&g_mu); });
    });
}

struct Hold {
    Hold() { pthread_mutex_lock(&g_mu); }
    ~Hold() { pthread_mutex_unlock(&g_mu); }
};

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// 1 locked, 0 timed out, -1 error. A negative timeout waits without limit.
int Acquire(int fd, int op, int nTimeoutSec)
{
    if (nTimeoutSec < 0) {
        while (::flock(fd, op) != 0)
            if (errno != EINTR)
                return -1;
        return 1;
    }
    const double deadline = Now() + nTimeoutSec;
    long pauseNs = 1000000;
    for (;;) {
        if (::flock(fd, op | LOCK_NB) == 0)
            return 1;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        double left = deadline - Now();
        if (left <= 0)
            return 0;
        long ns = pauseNs < left * 1e9 ? pauseNs : static_cast<long>(left * 1e9) + 1;
        struct timespec ts = {ns / 1000000000, ns % 1000000000};
        nanosleep(&ts, nullptr);
        if (pauseNs < 50000000)
            pauseNs *= 2;
    }
}

}  // namespace

extern "C" {

int BLIBCFileLockTimeByFile(const char *szFile, int bExclusive, int nTimeoutSec, BLIBCFILELOCK **ppLock)
{
    BRAX_CHECK_ARG(szFile && *szFile && ppLock, -1);
    *ppLock = nullptr;
    return brax::svc::Guard(-1, __func__, [&] {
        RegisterAtFork();
        std::string path = blibc::Rooted(szFile);
        // O_NOFOLLOW: a link planted at the name (say under /tmp) is not followed.
        blibc::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd.ok() && errno == EACCES)
            fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd.ok()) {
            BRAX_ERR_SET(BLIBC_ERR_FILE_OPEN);
            return -1;
        }
        int rc = Acquire(fd.get(), bExclusive ? LOCK_EX : LOCK_SH, nTimeoutSec);
        if (rc < 0)
            BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        if (rc <= 0)
            return rc;
        auto *lock = new BLIBCFILELOCK{fd.get(), ::getpid()};
        {
            Hold hold;
            try {
                g_locks.push_back(lock);
            } catch (...) {
                delete lock;
                throw;
            }
        }
        fd.release();
        *ppLock = lock;
        return 1;
    });
}

int BLIBCFileUnlockByFile(BLIBCFILELOCK *pLock)
{
    BRAX_CHECK_ARG(pLock, -1);
    {
        Hold hold;
        for (auto it = g_locks.begin(); it != g_locks.end(); ++it) {
            if (*it == pLock) {
                g_locks.erase(it);
                break;
            }
        }
    }
    if (pLock->fd >= 0) {
        // Only the process that took the lock releases it (see above).
        if (pLock->owner == ::getpid())
            ::flock(pLock->fd, LOCK_UN);
        ::close(pLock->fd);
    }
    delete pLock;
    return 1;
}

int BLIBCFileCloseLock(void)
{
    const pid_t self = ::getpid();
    Hold hold;
    for (BLIBCFILELOCK *lock : g_locks) {
        if (lock->owner != self && lock->fd >= 0) {
            ::close(lock->fd);
            // The handle stays valid: code of the child that still holds it
            // may unlock it, which then only frees it.
            lock->fd = -1;
        }
    }
    return 0;
}

}  // extern "C"
