// Programs from argument vectors, pipes, detached forks, close-on-exec.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>

#include "brax_test.h"
#include "braxplatform.h"

namespace {

// Starts small shell scripts and forked children through the exec, popen and fork calls and checks
// exit codes, arguments, open descriptors, the signal mask and leftover processes. A started
// script shares no memory with the test, so it reports through files or a FIFO below BRAX_ROOT,
// and forked children report through a pipe. Programs that are not waited for need a blocking read
// or a poll before their report is checked. HasNoChild looks at the whole process, so a child left
// unreaped by an earlier step also makes it fail.
const char kTool[] = "/usr/brax/bin/tool";

// Children of this process that are still there (zombies included).
std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> out;
    DIR *d = ::opendir("/proc");
    for (struct dirent *e; d && (e = ::readdir(d));) {
        pid_t pid = std::atoi(e->d_name);
        // Names in /proc that are not process numbers, such as "self", become 0 in atoi and are
        // skipped here.
        if (pid <= 0)
            continue;
        // A process can end between readdir and this open. The text is then empty, no ')' is found
        // and the entry is skipped.
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself hold spaces or ')', so fields are
        // counted from the last one: "42 (a) b) S 7" gives state S and parent 7.
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            out.push_back(pid);
    }
    if (d)
        ::closedir(d);
    return out;
}

bool HasNoChild()
{
    int status;
    // With WNOHANG, waitpid gives 0 for a child still running and a pid for a zombie, so only -1
    // with ECHILD means none is left. The /proc scan confirms this by a second route.
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD && ChildrenOf(::getpid()).empty();
}

class ProcTest : public brax::test::RootTest {
protected:
    // A stand-in that writes its arguments, one a line, to /tmp/args.
    void InstallArgsTool(const std::string &path = kTool, const std::string &extra = "")
    {
        // The quoted "$@" keeps each argument whole, and printf with %s writes an empty one as an
        // empty line and leaves backslashes alone. The extra commands run after the arguments are
        // on disk.
        InstallProgram(path, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$BRAX_ROOT/tmp/args\"\n" + extra);
    }
    // Blocks until a detached program writes the FIFO (no sleeping).
    std::string ReadFifo(const std::string &path)
    {
        // Opening a FIFO for reading blocks until a writer opens it, and the read then runs until
        // the last writer has closed its end.
        std::ifstream in(P(path));
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return s;
    }
};

TEST_F(ProcTest, ExecRunsTheProgramWithItsArgumentsAsGiven)
{
    InstallArgsTool();
    // A shell parsing this text would run touch, split "a b" and expand the star. The list ends at
    // a null of pointer type, since a bare 0 would travel through the variadic call as an int.
    EXPECT_EQ(BLIBCExec(kTool, "a b", "$(touch x); rm -rf /", "", "*", static_cast<char *>(nullptr)), 0);
    EXPECT_EQ(ReadFile("/tmp/args"), "a b\n$(touch x); rm -rf /\n\n*\n");
    EXPECT_FALSE(Exists("/x"));
}

TEST_F(ProcTest, ExecResults)
{
    InstallProgram("/bin/exit3", "exit 3");
    InstallProgram("/bin/killed", "kill -TERM $$");
    // Mode 0644 has no execute bit, so the start fails although the script itself is valid.
    WriteFile("/bin/notexec", "#!/bin/sh\nexit 0\n", 0644);
    struct Case {
        const char *name;
        const char *path;
        int rc;
    } cases[] = {
        {"exit status", "/bin/exit3", 3},
        {"killed: 128 + signal", "/bin/killed", 128 + SIGTERM},
        {"missing program", "/bin/none", -1},
        {"not executable", "/bin/notexec", -1},
        {"relative name without PATH search", "exit3", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BLIBCExec(c.path, static_cast<char *>(nullptr)), c.rc);
        // All three calls must agree on the result. Here the last argument 1 asks Execv to wait
        // and give the exit status; with 0 it gives a pid.
        char *argv[] = {const_cast<char *>(c.path), nullptr};
        EXPECT_EQ(BLIBCExecv(c.path, argv, 1), c.rc);
        EXPECT_EQ(BLIBCExecl(c.path, BLIBC_EXEC_WAIT, static_cast<char *>(nullptr)), c.rc);
    }
    EXPECT_LT(BLIBCExec(nullptr, static_cast<char *>(nullptr)), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
    // Five cases with three calls each make 15 starts, failed ones included, and all must have
    // been reaped.
    EXPECT_TRUE(HasNoChild());
}

TEST_F(ProcTest, ExeclFlags)
{
    InstallProgram(kTool, "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                          "echo \"$fds\" > \"$BRAX_ROOT/tmp/fds\"\n"
                          "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                          "[ \"$sid\" = $$ ] && echo own > \"$BRAX_ROOT/tmp/sid\"\n"
                          "exit 7");
    // 0xfb: every redirection, own session, wait; unknown bits are ignored.
    EXPECT_EQ(BLIBCExecl(kTool, 0xfb, static_cast<char *>(nullptr)), 7);
    EXPECT_EQ(ReadFile("/tmp/fds"), "/dev/null\n/dev/null\n/dev/null\n");
    EXPECT_EQ(ReadFile("/tmp/sid"), "own\n");

    // Only standard output redirected: the others stay the caller's, here
    // files of the test's own (whatever the test binary's were).
    WriteFile("/tmp/in", "");
    WriteFile("/tmp/err", "");
    int in = ::open(P("/tmp/in").c_str(), O_RDONLY | O_CLOEXEC);
    int err = ::open(P("/tmp/err").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(err, 0);
    int savedIn = ::fcntl(0, F_DUPFD_CLOEXEC, 3), savedErr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(in, 0);
    ::dup2(err, 2);
    const int status = BLIBCExecl(kTool, BLIBC_EXEC_WAIT | BLIBC_EXEC_NULL_OUT, static_cast<char *>(nullptr));
    ::dup2(savedIn, 0);
    ::dup2(savedErr, 2);
    for (int fd : {in, err, savedIn, savedErr})
        ::close(fd);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(ReadFile("/tmp/fds"), P("/tmp/in") + "\n/dev/null\n" + P("/tmp/err") + "\n");
}

TEST_F(ProcTest, TheHarnessFailsATestWhoseProgramCrashed)
{
    // A crash or a program that cannot start fails the test; a program that
    // does not exist only gives -1, for a test to skip on.
    InstallProgram(kTool, "echo before\nkill -SEGV $$");
    WriteFile("/usr/brax/bin/plain", "echo never\n", 0644);
    brax::test::CliResult r;
    EXPECT_NONFATAL_FAILURE(r = brax::test::RunProgram(P(kTool), {}), "was killed by signal 11");
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.signal, SIGSEGV);
    EXPECT_EQ(r.out, "before\n");
    EXPECT_NONFATAL_FAILURE(r = brax::test::RunProgram(P("/usr/brax/bin/plain"), {}),
                            "cannot be started: Permission denied");
    EXPECT_EQ(r.status, -1);
    r = brax::test::RunProgram(P("/usr/brax/bin/absent"), {});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.failure, "cannot be started: No such file or directory");
}

TEST_F(ProcTest, DetachedChildrenStayInTheTestsProcessTree)
{
    // The harness finds a detached child of its own session, re-parented
    // away from the caller, until it ends.
    ASSERT_TRUE(brax::test::UnderReaper());
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_t pid = BLIBCProcForkEx(BLIBC_FORK_DETACH);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char c;
        ::close(hold[1]);
        ::_exit(::read(hold[0], &c, 1) == 0 ? 0 : 1);
    }
    ::close(hold[0]);
    const std::vector<brax::test::TestProcess> running = brax::test::TestProcesses();
    ASSERT_EQ(running.size(), 1u) << brax::test::Describe(running);
    EXPECT_EQ(running[0].pid, pid);
    EXPECT_NE(running[0].ppid, ::getpid());
    ::close(hold[1]);
    EXPECT_TRUE(brax::test::WaitForTestProcesses(std::chrono::seconds(60)));
    EXPECT_TRUE(HasNoChild());
}

TEST_F(ProcTest, ProgramsStartWithNoSignalBlocked)
{
    // Read with the shell's own builtins: a shell blocks its signals for a
    // while around each fork, which a program it started could see.
    InstallProgram(kTool, "while read -r k v; do [ \"$k\" = SigBlk: ] && m=$v; done < /proc/$$/status\n"
                          "echo \"$m\" > \"$BRAX_ROOT/tmp/sigblk.new\"\n"
                          "mv \"$BRAX_ROOT/tmp/sigblk.new\" \"$BRAX_ROOT/tmp/sigblk\"");
    // A signal mask survives both fork and exec, so an empty mask in the program shows that it was
    // reset on the way.
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGCHLD);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
    for (int flags : {BLIBC_EXEC_WAIT, 0}) {
        SCOPED_TRACE(flags ? "waited" : "detached");
        // The file of the waited run must go, or the detached run would pass on the old result.
        Remove("/tmp/sigblk");
        ASSERT_GE(BLIBCExecl(kTool, flags, static_cast<char *>(nullptr)), 0);
        // The detached program may still be running, so this polls for up to 5000 * 2 ms = 10 s.
        // The script renames a finished file into place, so the name never shows a half-written
        // one.
        for (int i = 0; i < 5000 && !Exists("/tmp/sigblk"); ++i)
            ::usleep(2000);
        EXPECT_EQ(ReadFile("/tmp/sigblk"), "0000000000000000\n");
    }
    // The mask belongs to the thread and would carry over into later tests.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(ProcTest, PathSearchResolvesUnderTheRoot)
{
    InstallArgsTool();
    // Copied into a string, because the setenv below may invalidate the pointer that getenv gave.
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ("/nonexistent:/usr/brax/bin:" + oldPath).c_str(), 1);
    // The tool exists only below the test root, so PATH entries must be resolved there too, and
    // the missing first directory must be passed over.
    int rc = BLIBCExecl("tool", BLIBC_EXEC_WAIT | BLIBC_EXEC_PATH, "found", static_cast<char *>(nullptr));
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile("/tmp/args"), "found\n");
}

TEST_F(ProcTest, UnwaitedProgramsLeaveNoZombie)
{
    ASSERT_EQ(::mkfifo(P("/tmp/fifo").c_str(), 0600), 0);
    InstallProgram(kTool, "echo \"$1 $PPID\" > \"$BRAX_ROOT/tmp/fifo\"");
    char arg[] = "execv";
    char path[] = "/usr/brax/bin/tool";
    char *argv[] = {path, arg, nullptr};
    pid_t pid = BLIBCExecv(kTool, argv, 0);
    ASSERT_GT(pid, 0);
    std::string said = ReadFifo("/tmp/fifo");
    EXPECT_EQ(said.substr(0, 6), "execv ");
    // The number after "execv " is the program's parent. It must not be the test, which would
    // otherwise have to reap the program.
    EXPECT_NE(std::atoi(said.c_str() + 6), ::getpid());

    EXPECT_EQ(BLIBCExecl(kTool, BLIBC_EXEC_NULL_IN, "execl", static_cast<char *>(nullptr)), 0);
    EXPECT_EQ(ReadFifo("/tmp/fifo").substr(0, 6), "execl ");
    EXPECT_TRUE(HasNoChild());
    // A failed start is reported to the caller even when nobody waits for the program.
    EXPECT_LT(BLIBCExecv("/bin/none", argv, 0), 0);
    EXPECT_TRUE(HasNoChild());
}

TEST_F(ProcTest, PopenReadsAndWrites)
{
    InstallProgram(kTool, "printf '%s\\n' \"$@\"; exit 4");
    FILE *fp = BLIBCPopen(kTool, "r", "8080", "a;b", static_cast<char *>(nullptr));
    ASSERT_NE(fp, nullptr);
    char line[64];
    std::string out;
    while (std::fgets(line, sizeof(line), fp))
        out += line;
    EXPECT_EQ(BLIBCPclose(fp), 4);
    EXPECT_EQ(out, "8080\na;b\n");

    InstallProgram("/usr/brax/bin/sink", "cat > \"$BRAX_ROOT/tmp/in\"");
    fp = BLIBCPopen("/usr/brax/bin/sink", "w", static_cast<char *>(nullptr));
    ASSERT_NE(fp, nullptr);
    std::fputs("to the program\n", fp);
    // Closing flushes the buffered text and gives cat its end of file. Waiting for cat to exit
    // then makes /tmp/in complete before it is read.
    EXPECT_EQ(BLIBCPclose(fp), 0);
    EXPECT_EQ(ReadFile("/tmp/in"), "to the program\n");

    EXPECT_EQ(BLIBCPopen("/usr/brax/bin/none", "r", static_cast<char *>(nullptr)), nullptr);
    EXPECT_EQ(BLIBCPopen(kTool, "x", static_cast<char *>(nullptr)), nullptr);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
    EXPECT_EQ(BLIBCPclose(stdin), -1);
    EXPECT_TRUE(HasNoChild());
}

TEST_F(ProcTest, ChildrenInheritNoDescriptorOfThePlatform)
{
    BLIBCFILELOCK *lock = nullptr;
    ASSERT_EQ(BLIBCFileLockTimeByFile("/tmp/held.lock", 1, 0, &lock), 1);
    InstallProgram("/usr/brax/bin/cat", "cat");
    // This cat keeps running until its input closes, so the pipe is open in the test while the
    // next program starts.
    FILE *pipe = BLIBCPopen("/usr/brax/bin/cat", "w", static_cast<char *>(nullptr));
    ASSERT_NE(pipe, nullptr);
    struct stat st;
    ASSERT_EQ(::fstat(fileno(pipe), &st), 0);
    // Both ends of a pipe share one inode, so this name, as /proc shows it, matches a leaked copy
    // of either end.
    const std::string pipeName = "pipe:[" + std::to_string(st.st_ino) + "]";

    InstallProgram(kTool, "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$BRAX_ROOT/tmp/fds\"; exit 0");
    EXPECT_EQ(BLIBCExec(kTool, static_cast<char *>(nullptr)), 0);
    std::string fds = ReadFile("/tmp/fds");
    EXPECT_EQ(fds.find("held.lock"), std::string::npos) << fds;
    EXPECT_EQ(fds.find(pipeName), std::string::npos) << fds;

    EXPECT_EQ(BLIBCPclose(pipe), 0);
    EXPECT_EQ(BLIBCFileUnlockByFile(lock), 1);
}

TEST_F(ProcTest, DetachedForksLeaveNoZombie)
{
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const int kChildren = 300;
    std::set<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = BLIBCProcForkEx(BLIBC_FORK_DETACH);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            BLIBCFileCloseLock();
            // Own session, and a parent that is not the caller.
            char line[64];
            // Three ints and their separators take at most 36 bytes, well below PIPE_BUF, so lines
            // from children writing at once do not mix.
            int n = std::snprintf(line, sizeof(line), "%d %d %d\n", static_cast<int>(::getpid()),
                                  static_cast<int>(::getsid(0)), static_cast<int>(::getppid()));
            ssize_t w = ::write(report[1], line, static_cast<size_t>(n));
            ::_exit(w == n ? 0 : 1);
        }
        pids.insert(pid);
    }
    ::close(report[1]);
    std::string all;
    char buf[4096];
    // End of file comes only when every child has exited and the parent's write end is closed, so
    // this also waits for all 300.
    for (ssize_t n; (n = ::read(report[0], buf, sizeof(buf))) > 0;)
        all.append(buf, static_cast<size_t>(n));
    ::close(report[0]);

    EXPECT_EQ(pids.size(), static_cast<size_t>(kChildren));
    int lines = 0;
    const char *p = all.c_str();
    // %n stores the characters consumed and is not counted in the result of 3; it moves p on to
    // the next line.
    for (int pid, sid, ppid, used; std::sscanf(p, "%d %d %d\n%n", &pid, &sid, &ppid, &used) == 3; p += used) {
        ++lines;
        EXPECT_TRUE(pids.count(pid));
        EXPECT_EQ(sid, pid);
        EXPECT_NE(ppid, ::getpid());
    }
    EXPECT_EQ(lines, kChildren);
    EXPECT_TRUE(HasNoChild());
}

TEST_F(ProcTest, PlainForkIsTheCallersToReap)
{
    // Without the detach flag the child stays the caller's own, so waitpid must find it.
    pid_t pid = BLIBCProcForkEx(0);
    ASSERT_GE(pid, 0);
    if (pid == 0)
        ::_exit(5);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

}  // namespace
