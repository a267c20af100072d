// The detached start of a program through an intermediate that shares the
// caller's memory (see spawn.h).
#include "common/spawn.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/child.h"
#include "common/raii.h"

namespace brax {
namespace {

// Enough for posix_spawn, which runs its own child on a stack it maps.
constexpr size_t kIntermediateStack = 256 * 1024;

struct Job {
    const char *path;
    char *const *argv;
    char *const *envp;
    const posix_spawn_file_actions_t *actions;
    const posix_spawnattr_t *attr;
    pid_t pid;
    int rc;
};

// The intermediate: it shares the caller's memory and thread pointer while
// the caller sleeps (CLONE_VFORK), so it does nothing but posix_spawn and
// leaves by the exit system call (no exit handlers, no return into the
// caller's frames). Not instrumented: it leaves no stack state behind.
__attribute__((no_sanitize("address", "undefined"), noinline)) int Intermediate(void *arg)
{
    Job *job = static_cast<Job *>(arg);
    job->rc = ::posix_spawn(&job->pid, job->path, job->actions, job->attr, job->argv, job->envp);
    ::syscall(SYS_exit, 0);
    return 0;
}

struct Actions {
    posix_spawn_file_actions_t value;
    bool made = false;
    ~Actions()
    {
        if (made)
            posix_spawn_file_actions_destroy(&value);
    }
};
struct Attr {
    posix_spawnattr_t value;
    bool made = false;
    ~Attr()
    {
        if (made)
            posix_spawnattr_destroy(&value);
    }
};

}  // namespace

int SpawnDetached(const std::string &path, const std::vector<std::string> &args, int inFd, pid_t *pid)
{
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> env = ChildEnvironment();
    std::vector<char *> envp;
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    // Everything the intermediate uses is made here: it allocates nothing.
    Actions actions;
    Attr attr;
    int rc = posix_spawn_file_actions_init(&actions.value);
    actions.made = rc == 0;
    if (rc == 0)
        rc = posix_spawnattr_init(&attr.value);
    attr.made = actions.made && rc == 0;
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&actions.value, inFd, 0);
    // Output and error on /dev/null: the program keeps no terminal, pipe or
    // file of the caller open (a caller reading its output to the end does
    // not wait for the program), and no file the program opens becomes its
    // output.
    for (int fd = 1; fd <= 2 && rc == 0; ++fd)
        rc = posix_spawn_file_actions_addopen(&actions.value, fd, "/dev/null", O_WRONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
    sigset_t none, every, defaults;
    sigemptyset(&none);
    sigfillset(&every);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr.value, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr.value, &defaults);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr.value, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                       POSIX_SPAWN_SETSIGDEF);
    if (rc != 0)
        return rc;

    void *stack = ::mmap(nullptr, kIntermediateStack, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return errno;
    auto unmap = OnScopeExit([&] { ::munmap(stack, kIntermediateStack); });

    Job job{path.c_str(), argv.data(), envp.data(), &actions.value, &attr.value, -1, ECHILD};
    // No handler of the caller may run in the intermediate: every signal
    // waits until the caller runs again.
    sigset_t saved;
    pthread_sigmask(SIG_SETMASK, &every, &saved);
    const int savedErrno = errno;
    pid_t mid = ::clone(Intermediate, static_cast<char *>(stack) + kIntermediateStack,
                        CLONE_VM | CLONE_VFORK | SIGCHLD, &job);
    const int cloneErrno = errno;
    if (mid > 0) {
        // A caller that ignores SIGCHLD has it reaped already (ECHILD).
        while (::waitpid(mid, nullptr, __WALL) < 0 && errno == EINTR) {
        }
    }
    errno = savedErrno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (mid < 0)
        return cloneErrno;
    if (job.rc == 0)
        *pid = job.pid;
    return job.rc;
}

}  // namespace brax
