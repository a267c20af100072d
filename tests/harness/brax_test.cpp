#include "brax_test.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <csignal>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brax::test {

std::string SourceDir() { return BRAX_SOURCE_DIR; }
std::string BinaryDir() { return BRAX_BINARY_DIR; }

// Makes each directory that is followed by a slash, but not the last component: "/a/b/c" makes
// "/a" and "/a/b". Errors are not looked at, since most are directories that exist already; a real
// failure shows when the file is opened.
void MakeParents(const std::string &realPath)
{
    for (size_t pos = 1; (pos = realPath.find('/', pos)) != std::string::npos; ++pos)
        ::mkdir(realPath.substr(0, pos).c_str(), 0755);
}

RefusedPort::RefusedPort()
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len), 0) << std::strerror(errno);
    port_ = ntohs(addr.sin_port);
}

RefusedPort::~RefusedPort()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::string RefusedPort::Url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RemoveTree(const std::string &realPath)
{
    // An empty path or the system's root is refused. The walk below visits contents before their
    // directory, as remove() needs it empty, and does not follow symbolic links.
    if (realPath.empty() || realPath == "/")
        return;
    ::nftw(realPath.c_str(),
           [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
}

// Runs fn in a child, because a lowered hard limit cannot be raised again without privilege. Only
// the low eight bits of the result come back, so -1 arrives as 255; -1000 lies outside that range
// and means that the child could not be run or did not exit normally.
int RunWithWriteLimit(size_t limitBytes, const std::function<int()> &fn)
{
    pid_t pid = ::fork();
    if (pid < 0)
        return -1000;
    if (pid == 0) {
        // Ignored, so that a write beyond the limit fails with EFBIG instead of ending the child.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {limitBytes, limitBytes};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        ::_exit(fn() & 0xff);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1000;
    return WEXITSTATUS(status);
}

namespace {

std::string Drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

}  // namespace

std::string BraxnotifyPath() { return BinaryDir() + "/tools/braxnotify"; }

bool BraxnotifyBuilt()
{
    struct stat st;
    return ::stat(BraxnotifyPath().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

CliResult RunBraxnotify(const std::vector<std::string> &args) { return RunBraxnotify(args, std::string()); }

CliResult RunBraxnotify(const std::vector<std::string> &args, const std::string &input)
{
    return RunProgram(BraxnotifyPath(), args, input);
}

namespace {

// The program could not be run at all: the test fails unless it does not exist.
CliResult NotRun(CliResult r, const std::string &program, const std::string &what, int error)
{
    r.status = -1;
    r.failure = what + ": " + std::strerror(error);
    if (error != ENOENT)
        ADD_FAILURE() << program << ": " << r.failure;
    return r;
}

}  // namespace

CliResult RunProgram(const std::string &program, const std::vector<std::string> &args, const std::string &input)
{
    CliResult r;
    char inPath[] = BRAX_TEST_TMP "/stdin.XXXXXX";
    int inFd = ::mkostemp(inPath, O_CLOEXEC);
    if (inFd < 0)
        return NotRun(r, program, "cannot make its standard input", errno);
    ::unlink(inPath);
    if (::write(inFd, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
        ::lseek(inFd, 0, SEEK_SET) != 0) {
        int error = errno;
        ::close(inFd);
        return NotRun(r, program, "cannot write its standard input", error);
    }
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // stderr goes to a temporary file, so neither pipe can fill while the other is read.
    char errPath[] = BRAX_TEST_TMP "/stderr.XXXXXX";
    int errFd = ::mkostemp(errPath, O_CLOEXEC);
    int out[2];
    // The child writes its errno here when execv fails; a successful exec closes it.
    int execErr[2];
    if (errFd < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        int error = errno;
        if (errFd >= 0) {
            ::close(errFd);
            ::unlink(errPath);
        }
        ::close(inFd);
        return NotRun(r, program, "cannot make its output files", error);
    }
    ::unlink(errPath);
    if (::pipe2(execErr, O_CLOEXEC) != 0) {
        int error = errno;
        ::close(out[0]);
        ::close(out[1]);
        ::close(errFd);
        ::close(inFd);
        return NotRun(r, program, "cannot make its pipe", error);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inFd, 0);
        ::dup2(out[1], 1);
        ::dup2(errFd, 2);
        ::execv(argv[0], argv.data());
        int error = errno;
        ssize_t ignored = ::write(execErr[1], &error, sizeof(error));
        (void)ignored;
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(out[1]);
    ::close(execErr[1]);
    ::close(inFd);
    if (pid < 0) {
        ::close(out[0]);
        ::close(execErr[0]);
        ::close(errFd);
        return NotRun(r, program, "cannot fork", forkError);
    }
    int execError = 0;
    const bool execFailed = ::read(execErr[0], &execError, sizeof(execError)) == sizeof(execError);
    ::close(execErr[0]);
    r.out = Drain(out[0]);
    ::close(out[0]);
    int st = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    ::lseek(errFd, 0, SEEK_SET);
    r.err = Drain(errFd);
    ::close(errFd);
    if (execFailed)
        return NotRun(r, program, "cannot be started", execError);
    if (waited != pid)
        return NotRun(r, program, "cannot be waited for", errno);
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signal = WTERMSIG(st);
        r.failure = std::string("killed by signal ") + std::to_string(r.signal) + " (" + ::strsignal(r.signal) + ")";
        ADD_FAILURE() << program << " was " << r.failure << "; its standard error: " << r.err;
    }
    return r;
}

// Appends to out, so that several runs can be collected; the error output is dropped.
int RunCli(const std::vector<std::string> &args, std::string &out)
{
    CliResult r = RunBraxnotify(args);
    out += r.out;
    return r.status;
}

// The script gets the root as $1 and the build directory as $2. Its standard output is discarded,
// its error output stays visible.
bool MakeSampleRoot(const std::string &root)
{
    const std::string script = SourceDir() + "/scripts/make-root.sh";
    const std::string build = BinaryDir();
    pid_t pid = ::fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            ::dup2(devnull, 1);
        ::execl("/bin/bash", "bash", script.c_str(), root.c_str(), build.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int st = 0;
    return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

namespace {
// nftw passes no user data to its callback, so FileHolding hands over its arguments here. They are
// set only for the length of one walk, per thread.
thread_local const std::string *gNeedle = nullptr;
thread_local std::string *gHolder = nullptr;
}  // namespace

// The path of the first file found to contain text, or "" when there is none.
std::string FileHolding(const std::string &dir, const std::string &text)
{
    std::string holder;
    gNeedle = &text;
    gHolder = &holder;
    ::nftw(dir.c_str(),
           [](const char *p, const struct stat *st, int type, struct FTW *) {
               // FTW_F also covers pipes and devices, and opening a pipe could block.
               if (type != FTW_F || !S_ISREG(st->st_mode))
                   return 0;
               std::ifstream in(p, std::ios::binary);
               std::ostringstream ss;
               ss << in.rdbuf();
               if (ss.str().find(*gNeedle) == std::string::npos)
                   return 0;
               *gHolder = p;
               // A nonzero return ends the walk at the first match.
               return 1;
           },
           16, FTW_PHYS);
    gNeedle = nullptr;
    gHolder = nullptr;
    return holder;
}

void RootTest::SetUp()
{
    std::string tmpl = std::string(BRAX_TEST_TMP) + "/root.XXXXXX";
    ASSERT_NE(::mkdtemp(&tmpl[0]), nullptr) << std::strerror(errno);
    root_ = tmpl;
    ::mkdir((root_ + "/tmp").c_str(), 01777);
    // Beside the root and not in it, so a search through the root does not come upon the log.
    logFile_ = root_ + ".log";
    ::setenv("BRAX_ROOT", root_.c_str(), 1);
    ::setenv("BRAX_LOG_FILE", logFile_.c_str(), 1);
}

void RootTest::TearDown()
{
    // Whatever the test started, directly or through the library, ends
    // before its root goes (the harness's loopback peers go with their owners).
    if (!WaitForTestProcesses(ProcessWaitLimit())) {
        std::vector<TestProcess> left = TestProcesses();
        ADD_FAILURE() << "processes the test started are still running at its end: " << Describe(left);
        KillProcesses(left);
        WaitForTestProcesses(std::chrono::seconds(10));
    }
    ::unsetenv("BRAX_ROOT");
    ::unsetenv("BRAX_LOG_FILE");
    if (!HasFailure()) {
        RemoveTree(root_);
        ::unlink(logFile_.c_str());
        RootRemoved(root_);
    } else {
        std::fprintf(stderr, "kept test root %s and log %s\n", root_.c_str(), logFile_.c_str());
    }
}

// "/etc/x" and "etc/x" both give the root followed by "/etc/x".
std::string RootTest::P(const std::string &appliancePath) const
{
    if (appliancePath.empty() || appliancePath[0] != '/')
        return root_ + "/" + appliancePath;
    return root_ + appliancePath;
}

void RootTest::WriteFile(const std::string &appliancePath, const std::string &content, unsigned mode)
{
    std::string real = P(appliancePath);
    MakeParents(real);
    ::unlink(real.c_str());
    // The old file was unlinked first, so that a link at this path is replaced and its target left
    // alone. The umask may take bits from the mode given here, so fchmod sets it again after the
    // write.
    int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << real << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

std::string RootTest::ReadFile(const std::string &appliancePath) const
{
    std::ifstream in(P(appliancePath), std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << appliancePath;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool RootTest::Exists(const std::string &appliancePath) const
{
    // lstat, so a symbolic link counts as existing even when its target does not.
    struct stat st;
    return ::lstat(P(appliancePath).c_str(), &st) == 0;
}

std::vector<std::string> RootTest::Entries(const std::string &appliancePath) const
{
    std::vector<std::string> names;
    DIR *d = ::opendir(P(appliancePath).c_str());
    if (!d)
        return names;
    while (struct dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void RootTest::ExpectSendersDoneAndNothingToRetry()
{
    EXPECT_TRUE(WaitForTestProcesses(std::chrono::seconds(20))) << "still running: " << Describe(TestProcesses());
    EXPECT_EQ(Entries("/usr/brax/etc/notification/delivery_retry"), std::vector<std::string>{});
}

void RootTest::MakeDir(const std::string &appliancePath, unsigned mode)
{
    std::string real = P(appliancePath);
    // The added slash makes MakeParents create the last component too. The mode is then applied to
    // that directory only, not to its parents.
    MakeParents(real + "/");
    ::chmod(real.c_str(), mode);
}

void RootTest::Remove(const std::string &appliancePath) { RemoveTree(P(appliancePath)); }

void RootTest::InstallProgram(const std::string &appliancePath, const std::string &shellBody)
{
    WriteFile(appliancePath, "#!/bin/sh\n" + shellBody + "\n", 0755);
}

void RootTest::InstallStandin(const std::string &name, const std::string &appliancePath)
{
    // A compiled stand-in lies in the build tree, a script in the sources.
    std::ifstream in(BinaryDir() + "/tools/" + name, std::ios::binary);
    if (!in.good())
        in.open(SourceDir() + "/tools/standins/" + name, std::ios::binary);
    ASSERT_TRUE(in.good()) << "no stand-in " << name;
    std::ostringstream ss;
    ss << in.rdbuf();
    WriteFile(appliancePath, ss.str(), 0755);
}

void RootTest::CopyFromSource(const std::string &sourceRelative, const std::string &appliancePath)
{
    std::ifstream in(SourceDir() + "/" + sourceRelative, std::ios::binary);
    ASSERT_TRUE(in.good()) << "no source file " << sourceRelative;
    std::ostringstream ss;
    ss << in.rdbuf();
    WriteFile(appliancePath, ss.str());
}

// A log that does not exist yet gives no lines.
std::vector<std::string> RootTest::LogLines() const
{
    std::vector<std::string> lines;
    std::ifstream in(logFile_);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool RootTest::LogHas(const std::string &text, const std::string &level) const
{
    for (const auto &l : LogLines()) {
        // The level must be the line's first word: "ERR" is compared as "ERR ", so a line starting
        // with "ERROR" does not match. An empty level accepts each line.
        if (!level.empty() && l.compare(0, level.size() + 1, level + " ") != 0)
            continue;
        if (l.find(text) != std::string::npos)
            return true;
    }
    return false;
}

void RootTest::ClearLog() { ::truncate(logFile_.c_str(), 0); }

}  // namespace brax::test
