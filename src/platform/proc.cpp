// Starting programs from argument vectors (never through a shell), pipes to
// them, and forks whose children nobody has to reap.
//
// Program paths are appliance paths, resolved under the root; argv[0] stays
// the appliance path. A child that is not waited for is started through an
// intermediate process that exits at once, so it is re-parented to init and
// never lingers as a zombie of the caller.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/auxv.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "svcconf.h"

namespace {

// What the child does with its standard descriptors before it runs the program.
struct ChildIo {
    int nullFd = -1;        // /dev/null, for the flagged descriptors
    bool nullIn = false, nullOut = false, nullErr = false;
    bool newSession = false;
    int pipeFd = -1;        // child's end of a pipe
    int pipeTarget = -1;    // 0 or 1
    char *const *envp = nullptr;
};

// The environment of every program started here: a fixed PATH, the
// caller's LANG and LC_ALL when they are plain locale names, and the
// sandbox's variables only where the caller may set them. No proxy, loader
// or other variable of the caller reaches the program.
std::vector<std::string> ProgramEnvironment()
{
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char *name : {"LANG", "LC_ALL"}) {
        const char *value = std::getenv(name);
        bool plain = value && *value && std::strlen(value) <= 64;
        for (const char *p = value; plain && *p; ++p)
            plain = std::isalnum(static_cast<unsigned char>(*p)) || std::strchr("_.-@", *p);
        if (plain)
            env.push_back(std::string(name) + "=" + value);
    }
#ifdef BRAX_ALLOW_ROOT_OVERRIDE
    // The sandbox's own variables (the root, the log file, where a stand-in
    // finds the braxnotify command), never for a set-user-ID caller.
    if (getauxval(AT_SECURE) == 0)
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "BRAX", 4) == 0)
                env.emplace_back(*e);
#endif
    return env;
}

std::string ResolveProgram(const char *szPath, bool searchPath)
{
    if (std::strchr(szPath, '/') || !searchPath)
        return blibc::Rooted(szPath);
    const char *env = std::getenv("PATH");
    std::string dirs = env && *env ? env : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string dir = dirs.substr(start, colon - start);
        if (!dir.empty()) {
            std::string candidate = blibc::Rooted(dir + "/" + szPath);
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = colon + 1;
    }
    return szPath;
}

int ExitStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

int WaitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return ExitStatus(status);
}

void WriteInt(int fd, int value)
{
    ssize_t n = ::write(fd, &value, sizeof(value));
    (void)n;
}

// Reads one int; false at end of file.
bool ReadInt(int fd, int &value)
{
    ssize_t n;
    do {
        n = ::read(fd, &value, sizeof(value));
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof(value));
}

// Puts fd at target for the program (dup2 leaves close-on-exec set when
// both are the same descriptor).
void MoveTo(int fd, int target)
{
    if (fd == target)
        ::fcntl(fd, F_SETFD, 0);
    else
        ::dup2(fd, target);
}

// In the forked child: only async-signal-safe calls from here on.
[[noreturn]] void RunChild(const std::string &path, char *const argv[], const ChildIo &io, int errFd)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (io.newSession)
        ::setsid();
    if (io.pipeFd >= 0)
        MoveTo(io.pipeFd, io.pipeTarget);
    if (io.nullIn)
        MoveTo(io.nullFd, 0);
    if (io.nullOut)
        MoveTo(io.nullFd, 1);
    if (io.nullErr)
        MoveTo(io.nullFd, 2);
    ::execve(path.c_str(), argv, io.envp);
    WriteInt(errFd, -errno);
    ::_exit(127);
}

// The program for a caller that waits for it, started the way RunChild does
// but through posix_spawn: its child shares the caller's memory until exec
// instead of copying it, so the caller does not pay for a fork of itself.
pid_t SpawnWaited(const std::string &path, char *const argv[], const ChildIo &io)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    sigset_t none;
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGMASK | (io.newSession ? POSIX_SPAWN_SETSID : 0);
    int rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, flags);
    // dup2 onto the same descriptor clears close-on-exec, as MoveTo does.
    if (rc == 0 && io.pipeFd >= 0)
        rc = posix_spawn_file_actions_adddup2(&actions, io.pipeFd, io.pipeTarget);
    for (int target = 0; rc == 0 && target < 3; ++target) {
        bool toNull = target == 0 ? io.nullIn : target == 1 ? io.nullOut : io.nullErr;
        if (toNull)
            rc = posix_spawn_file_actions_adddup2(&actions, io.nullFd, target);
    }
    pid_t pid = -1;
    if (rc == 0)
        rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, io.envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return -1;
    }
    return pid;
}

// Starts the program. Waiting: the child's pid. Detached: the program's pid,
// its parent being an intermediate process that is already reaped. -1 when
// the program cannot be started.
pid_t Spawn(const char *szPath, char *const argv[], ChildIo io, bool detached, bool searchPath)
{
    const std::string path = ResolveProgram(szPath, searchPath);
    const std::vector<std::string> env = ProgramEnvironment();
    std::vector<char *> envp;
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    io.envp = envp.data();
    blibc::UniqueFd nullFd;
    if (io.nullIn || io.nullOut || io.nullErr) {
        // The device itself, not a file of the appliance: not under the root.
        nullFd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!nullFd.ok()) {
            BRAX_ERR_SET(BLIBC_ERR_FILE_OPEN);
            return -1;
        }
        io.nullFd = nullFd.get();
    }
    if (!detached)
        return SpawnWaited(path, argv, io);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return -1;
    }
    blibc::UniqueFd rd(fds[0]), wr(fds[1]);

    pid_t pid = ::fork();
    if (pid < 0) {
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return -1;
    }
    if (pid == 0) {
        pid_t grandchild = ::fork();
        if (grandchild == 0)
            RunChild(path, argv, io, wr.get());
        WriteInt(wr.get(), grandchild < 0 ? -errno : grandchild);
        ::_exit(0);
    }
    wr.reset();
    // The pipe carries the detached program's pid (from the intermediate
    // process) and -errno when exec failed, in either order; it reaches end
    // of file once the program runs.
    pid_t program = -1;
    int execErrno = 0;
    for (int value; ReadInt(rd.get(), value);) {
        if (value > 0)
            program = value;
        else
            execErrno = -value;
    }
    WaitFor(pid);
    if (execErrno || program < 0) {
        errno = execErrno ? execErrno : ECHILD;
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return -1;
    }
    return program;
}

// The NULL-terminated variable arguments after argv[0].
std::vector<char *> ArgVector(const char *szPath, va_list ap)
{
    std::vector<char *> argv{const_cast<char *>(szPath)};
    while (char *arg = va_arg(ap, char *))
        argv.push_back(arg);
    argv.push_back(nullptr);
    return argv;
}

int Run(const char *szPath, char *const argv[], int flags)
{
    ChildIo io;
    io.nullIn = flags & BLIBC_EXEC_NULL_IN;
    io.nullOut = flags & BLIBC_EXEC_NULL_OUT;
    io.nullErr = flags & BLIBC_EXEC_NULL_ERR;
    io.newSession = flags & BLIBC_EXEC_SETSID;
    bool wait = flags & BLIBC_EXEC_WAIT;
    pid_t pid = Spawn(szPath, argv, io, !wait, flags & BLIBC_EXEC_PATH);
    if (pid < 0)
        return -1;
    return wait ? WaitFor(pid) : pid;
}

struct PipeChild {
    FILE *fp;
    pid_t pid;
};
std::mutex g_pipesMu;
std::vector<PipeChild> g_pipes;

}  // namespace

extern "C" {

int BLIBCExec(const char *szPath, ...)
{
    BRAX_CHECK_ARG(szPath && *szPath, -1);
    va_list ap;
    va_start(ap, szPath);
    int rc = brax::svc::Guard(-1, __func__, [&] {
        std::vector<char *> argv = ArgVector(szPath, ap);
        return Run(szPath, argv.data(), BLIBC_EXEC_WAIT);
    });
    va_end(ap);
    return rc;
}

int BLIBCExecv(const char *szPath, char *const argv[], int bWait)
{
    BRAX_CHECK_ARG(szPath && *szPath && argv && argv[0], -1);
    return brax::svc::Guard(-1, __func__, [&] { return Run(szPath, argv, bWait ? BLIBC_EXEC_WAIT : 0); });
}

int BLIBCExecl(const char *szPath, int flags, ...)
{
    BRAX_CHECK_ARG(szPath && *szPath, -1);
    va_list ap;
    va_start(ap, flags);
    int rc = brax::svc::Guard(-1, __func__, [&] {
        std::vector<char *> argv = ArgVector(szPath, ap);
        int started = Run(szPath, argv.data(), flags);
        return started > 0 && !(flags & BLIBC_EXEC_WAIT) ? 0 : started;
    });
    va_end(ap);
    return rc;
}

FILE *BLIBCPopen(const char *szPath, const char *szMode, ...)
{
    BRAX_CHECK_ARG(szPath && *szPath && szMode && (szMode[0] == 'r' || szMode[0] == 'w'), nullptr);
    va_list ap;
    va_start(ap, szMode);
    FILE *fp = brax::svc::Guard(static_cast<FILE *>(nullptr), __func__, [&]() -> FILE * {
        std::vector<char *> argv = ArgVector(szPath, ap);
        const bool reading = szMode[0] == 'r';
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            BRAX_ERR_SET(BLIBC_ERR_FAILURE);
            return nullptr;
        }
        blibc::UniqueFd ours(reading ? fds[0] : fds[1]), theirs(reading ? fds[1] : fds[0]);
        ChildIo io;
        io.pipeFd = theirs.get();
        io.pipeTarget = reading ? 1 : 0;
        pid_t pid = Spawn(szPath, argv.data(), io, false, false);
        if (pid < 0)
            return nullptr;
        theirs.reset();
        FILE *stream = ::fdopen(ours.get(), reading ? "r" : "w");
        if (!stream) {
            ours.reset();
            WaitFor(pid);
            BRAX_ERR_SET(BLIBC_ERR_NOMEM);
            return nullptr;
        }
        ours.release();
        std::lock_guard<std::mutex> hold(g_pipesMu);
        g_pipes.push_back({stream, pid});
        return stream;
    });
    va_end(ap);
    return fp;
}

int BLIBCPclose(FILE *fp)
{
    BRAX_CHECK_ARG(fp, -1);
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> hold(g_pipesMu);
        for (auto it = g_pipes.begin(); it != g_pipes.end(); ++it) {
            if (it->fp == fp) {
                pid = it->pid;
                g_pipes.erase(it);
                break;
            }
        }
    }
    if (pid < 0) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    std::fclose(fp);
    return WaitFor(pid);
}

pid_t BLIBCProcForkEx(int flags)
{
    if ((flags & BLIBC_FORK_DETACH) != BLIBC_FORK_DETACH) {
        pid_t pid = ::fork();
        if (pid < 0)
            BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        else if (pid == 0 && (flags & BLIBC_EXEC_SETSID))
            ::setsid();
        return pid;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return -1;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int saved = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        errno = saved;
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return -1;
    }
    if (pid == 0) {
        pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            ::setsid();
            return 0;
        }
        WriteInt(fds[1], child < 0 ? -errno : child);
        ::_exit(0);
    }
    ::close(fds[1]);
    WaitFor(pid);
    int child = -1;
    bool got = ReadInt(fds[0], child);
    ::close(fds[0]);
    if (!got || child < 0) {
        errno = got ? -child : ECHILD;
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return -1;
    }
    return child;
}

}  // extern "C"
