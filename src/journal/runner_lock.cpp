// Who runs the retries: one runner at a time under a lock that only its
// owner can take, started by whatever finds work waiting.
#include <atomic>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/lock_file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/priv.h"
#include "journal/journal.h"
#include "journal/spool_files.h"

namespace brax::journal {
namespace {

std::atomic<RunnerStarter> g_starter{nullptr};

}  // namespace

RunnerLock::~RunnerLock() { Release(); }

void RunnerLock::Release()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

int RunnerLock::Take()
{
    if (fd_ >= 0)
        return 1;
    PrivilegedSection priv(BRAX_HERE);
    if (!spool::OwnDir(kJournalDir, 0755))
        return -1;
    // The owner's alone: a lock that others can open they can hold (flock
    // needs no more than a read-only descriptor).
    UniqueFd fd = OpenOwnLockFile(kRunnerLock);
    if (!fd.ok()) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't open %s (%m)", kRunnerLock);
        return -1;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return 0;
    fd_ = fd.release();
    return 1;
}

bool RunnerAlive()
{
    RunnerLock lock;
    return lock.Take() == 0;
}

bool SomethingPending() { return !SpoolEntries().empty() || RowsWaiting() || IntentsWaiting(); }

void SetRunnerStarter(RunnerStarter fn) { g_starter.store(fn); }

void StartRunner()
{
    if (RunnerStarter fn = g_starter.load())
        fn();
}

}  // namespace brax::journal
