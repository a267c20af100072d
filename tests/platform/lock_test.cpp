// File locks and giving them up in forked children.
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brax_test.h"
#include "braxplatform.h"

namespace {

const char kLock[] = "/tmp/notify.config.lock";

class LockTest : public brax::test::RootTest {
protected:
    // Asks a separate process (its own open of the file) whether it could
    // take the lock now; true when it could.
    bool OthersCanLock(int op = LOCK_EX)
    {
        const std::string path = P(kLock);
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ::_exit(fd >= 0 && ::flock(fd, op | LOCK_NB) == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Runs f in a forked child and gives its exit status.
    template <class F>
    int InChild(F f)
    {
        pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(f());
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(LockTest, LockAndUnlock)
{
    BLIBCFILELOCK *lock = nullptr;
    ASSERT_EQ(BLIBCFileLockTimeByFile(kLock, 1, 15, &lock), 1);
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(OthersCanLock(LOCK_SH));
    EXPECT_EQ(BLIBCFileUnlockByFile(lock), 1);
    EXPECT_TRUE(OthersCanLock());
}

TEST_F(LockTest, SharedLocksMeetAndTimeOutAgainstExclusive)
{
    BLIBCFILELOCK *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(BLIBCFileLockTimeByFile(kLock, 0, 0, &a), 1);
    ASSERT_EQ(BLIBCFileLockTimeByFile(kLock, 0, 0, &b), 1);
    EXPECT_TRUE(OthersCanLock(LOCK_SH));
    EXPECT_FALSE(OthersCanLock(LOCK_EX));
    EXPECT_EQ(BLIBCFileLockTimeByFile(kLock, 1, 0, &c), 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(BLIBCFileUnlockByFile(a), 1);
    EXPECT_EQ(BLIBCFileUnlockByFile(b), 1);
    ASSERT_EQ(BLIBCFileLockTimeByFile(kLock, 1, 0, &c), 1);
    EXPECT_EQ(BLIBCFileUnlockByFile(c), 1);
}

TEST_F(LockTest, Errors)
{
    BLIBCFILELOCK *lock = reinterpret_cast<BLIBCFILELOCK *>(1);
    EXPECT_LT(BLIBCFileLockTimeByFile("/nodir/x.lock", 1, 0, &lock), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_FILE_OPEN);
    EXPECT_EQ(lock, nullptr);
    // A link planted at the lock's name is not followed.
    WriteFile("/etc/target", "keep");
    ASSERT_EQ(::symlink(P("/etc/target").c_str(), P(kLock).c_str()), 0);
    EXPECT_LT(BLIBCFileLockTimeByFile(kLock, 1, 0, &lock), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_FILE_OPEN);
    EXPECT_LT(BLIBCFileLockTimeByFile(nullptr, 1, 0, &lock), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
    EXPECT_LT(BLIBCFileUnlockByFile(nullptr), 0);
}

TEST_F(LockTest, ChildGivesUpItsCopyAndTheParentKeepsTheLock)
{
    BLIBCFILELOCK *lock = nullptr;
    ASSERT_EQ(BLIBCFileLockTimeByFile(kLock, 1, 15, &lock), 1);
    const std::string path = P(kLock);
    int rc = InChild([&] {
        if (BLIBCFileCloseLock() != 0)
            return 2;
        // The child no longer holds a descriptor of the lock file.
        char link[4096];
        for (int fd = 0; fd < 1024; ++fd) {
            std::string self = "/proc/self/fd/" + std::to_string(fd);
            ssize_t n = ::readlink(self.c_str(), link, sizeof(link) - 1);
            if (n > 0 && std::string(link, static_cast<size_t>(n)) == path)
                return 3;
        }
        // Unlocking the inherited handle afterwards only frees it.
        return BLIBCFileUnlockByFile(lock) == 1 ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(OthersCanLock());

    // Without CloseLock, unlocking an inherited handle in the child does not
    // release the parent's lock either.
    EXPECT_EQ(InChild([&] { return BLIBCFileUnlockByFile(lock) == 1 ? 0 : 1; }), 0);
    EXPECT_FALSE(OthersCanLock());

    EXPECT_EQ(BLIBCFileCloseLock(), 0);  // the parent's own locks are not given up
    EXPECT_FALSE(OthersCanLock());
    EXPECT_EQ(BLIBCFileUnlockByFile(lock), 1);
    EXPECT_TRUE(OthersCanLock());
}

TEST_F(LockTest, DetachedChildKeepsTheParentsLock)
{
    BLIBCFILELOCK *lock = nullptr;
    ASSERT_EQ(BLIBCFileLockTimeByFile(kLock, 1, 15, &lock), 1);
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = BLIBCProcForkEx(BLIBC_FORK_DETACH);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        BLIBCFileCloseLock();
        ::close(done[1]);
        ::_exit(0);
    }
    ::close(done[1]);
    char c;
    EXPECT_EQ(::read(done[0], &c, 1), 0);  // the child has ended
    ::close(done[0]);
    EXPECT_FALSE(OthersCanLock());
    EXPECT_EQ(BLIBCFileUnlockByFile(lock), 1);
}

}  // namespace
