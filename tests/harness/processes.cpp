/*
 * Splits the test binary in two before main: the parent stays in Reap until the tests end, the
 * child sets gReaper and runs them. Both look for processes with Descendants, which follows the
 * parent links in one reading of /proc; the child searches from the reaper rather than from
 * itself, so orphans handed to the reaper are found too. After each test EndOfTestCheck waits,
 * names and kills what is left, then looks at the roots noted by RootRemoved. gMutex guards the
 * peers and these roots.
 */
#include "processes.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Referenced by every test binary (a linker option of the harness), so this
// file's reaper and end-of-test check are linked in even where no test uses
// another part of the harness.
extern "C" int brax_test_process_guard;
int brax_test_process_guard = 0;

namespace brax::test {
namespace {

pid_t gReaper = 0;

struct Proc {
    pid_t ppid = 0;
    char state = '?';
};

// Every process of the system with its parent and state, by /proc.
std::map<pid_t, Proc> ProcessTable()
{
    std::map<pid_t, Proc> table;
    DIR *d = ::opendir("/proc");
    if (!d)
        return table;
    while (struct dirent *e = ::readdir(d)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])))
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        // A process can end between readdir and this read, and is then left out. The last ")"
        // counts because comm may hold one itself: of "12 (a) b) S 7" the rest is " S 7".
        if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos)
            continue;
        // pid (comm) state ppid ...: comm may hold blanks, so read after its ")".
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        Proc p;
        long ppid = 0;
        rest >> p.state >> ppid;
        p.ppid = static_cast<pid_t>(ppid);
        table[static_cast<pid_t>(std::atol(e->d_name))] = p;
    }
    ::closedir(d);
    return table;
}

// The live descendants of top, without those of a pid in skip (and the
// skipped ones themselves).
std::vector<pid_t> Descendants(pid_t top, const std::set<pid_t> &skip)
{
    const std::map<pid_t, Proc> table = ProcessTable();
    std::vector<pid_t> out;
    for (const auto &[pid, proc] : table) {
        if (pid == top || proc.state == 'Z' || proc.state == 'X')
            continue;
        bool ours = false;
        // The chain of parents is short; the bound guards against a cycle
        // read from a table that changed while it was read.
        pid_t at = pid;
        // With top 100, a process 200 whose parent is 150, itself a child of 100, is accepted on
        // the second hop. Since skip is looked up at each hop, the children of a skipped process
        // drop out with it.
        for (int hops = 0; hops < 64 && at > 1; ++hops) {
            if (skip.count(at))
                break;
            auto it = table.find(at);
            if (it == table.end())
                break;
            if (it->second.ppid == top) {
                ours = true;
                break;
            }
            at = it->second.ppid;
        }
        if (ours)
            out.push_back(pid);
    }
    return out;
}

std::string Cmdline(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text, arg;
    while (std::getline(in, arg, '\0'))
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

std::string Exe(pid_t pid)
{
    char buf[4096];
    // readlink writes no closing NUL, so the length comes from n alone.
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof(buf) - 1);
    if (n <= 0)
        return "";
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(path.rfind('/') + 1);
}

std::mutex gMutex;
std::set<pid_t> gPeers;
std::vector<std::string> gRemovedRoots;

// --- The reaper -------------------------------------------------------------

volatile sig_atomic_t gTestPid = 0;

void ForwardSignal(int sig)
{
    if (gTestPid > 0)
        ::kill(gTestPid, sig);
}

// Kills what is left of the reaper's tree, naming it; true when something was.
bool EndLeftovers()
{
    bool any = false;
    // A process may fork between the reading of /proc and its kill, so the search is repeated
    // until it finds nothing, for at most 50 rounds with 20 ms between them.
    for (int round = 0; round < 50; ++round) {
        std::vector<pid_t> left = Descendants(::getpid(), {});
        if (left.empty())
            break;
        for (pid_t pid : left) {
            std::fprintf(stderr, "test process left running after the tests: %d (%s), killed\n", static_cast<int>(pid),
                         Cmdline(pid).c_str());
            ::kill(pid, SIGKILL);
        }
        any = true;
        // Orphaned grandchildren are re-parented to this subreaper, so waiting for any child
        // collects them as well; WNOHANG keeps the loop from blocking on one not dead yet.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        ::usleep(20 * 1000);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return any;
}

[[noreturn]] void Reap(pid_t testPid)
{
    gTestPid = testPid;
    struct sigaction sa {};
    sa.sa_handler = ForwardSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        ::sigaction(sig, &sa, nullptr);
    int status = 0;
    for (;;) {
        int st = 0;
        // Waiting for any child also reaps the orphans as they end. A forwarded signal interrupts
        // the call with EINTR, which only leads to another round.
        pid_t pid = ::waitpid(-1, &st, 0);
        if (pid == testPid) {
            status = st;
            break;
        }
        if (pid < 0 && errno != EINTR) {
            // Laid out like a wait status: 1 << 8 reads back as a normal exit with code 1.
            status = 1 << 8;
            break;
        }
    }
    const bool left = EndLeftovers();
    if (WIFSIGNALED(status)) {
        // The reaper dies of the same signal as the tests, so its caller sees the true cause. The
        // default action must come back first, as ForwardSignal may be installed for that signal.
        std::signal(WTERMSIG(status), SIG_DFL);
        ::kill(::getpid(), WTERMSIG(status));
        ::_exit(128 + WTERMSIG(status));
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    ::_exit(code == 0 && left ? 1 : code);
}

// Priority 101 runs this ahead of the ordinary static initialisers. A thread started by one of
// them thus begins in the child; fork would copy only the calling thread.
__attribute__((constructor(101))) void StartUnderReaper()
{
    const char *off = std::getenv("BRAX_TEST_NO_REAPER");
    if (off && *off)
        return;
    const pid_t reaper = ::getpid();
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return;
    // Output still buffered would be copied by fork and written twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        return;
    }
    if (pid > 0)
        Reap(pid);
    // The tests die with their reaper, so none goes on unwatched.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call; a changed parent id
    // shows that it died before.
    if (::getppid() != reaper)
        ::_exit(1);
    gReaper = reaper;
}

// --- The end of each test ---------------------------------------------------

class EndOfTestCheck : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        if (!WaitForTestProcesses(ProcessWaitLimit(), true)) {
            std::vector<TestProcess> left = TestProcesses(true);
            ADD_FAILURE() << "processes the test started are still running at its end: " << Describe(left);
            KillProcesses(left);
            WaitForTestProcesses(std::chrono::seconds(10), true);
        }
        std::vector<std::string> roots;
        {
            std::lock_guard<std::mutex> lock(gMutex);
            roots.swap(gRemovedRoots);
        }
        for (const std::string &root : roots) {
            struct stat st;
            if (::lstat(root.c_str(), &st) == 0)
                ADD_FAILURE() << "test root " << root << " was made again after the test removed it";
        }
    }
};

// Google Test owns an appended listener and deletes it. End events reach the listeners in reverse
// order, so failures added here come before the default printer's verdict on the test.
const bool gListening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EndOfTestCheck);
    return true;
}();

}  // namespace

// The parent check makes this false in a process forked from the tests, which inherits gReaper but
// has another parent.
bool UnderReaper() { return gReaper > 0 && ::getppid() == gReaper; }

std::vector<TestProcess> TestProcesses(bool includePeers)
{
    std::set<pid_t> skip;
    if (!includePeers) {
        std::lock_guard<std::mutex> lock(gMutex);
        skip = gPeers;
    }
    // Under the reaper: the test process's own tree and the orphans re-parented to the reaper.
    const std::vector<pid_t> pids = Descendants(UnderReaper() ? gReaper : ::getpid(), skip);
    std::vector<TestProcess> out;
    const std::map<pid_t, Proc> table = ProcessTable();
    for (pid_t pid : pids) {
        if (pid == ::getpid())
            continue;
        TestProcess p;
        p.pid = pid;
        auto it = table.find(pid);
        // This second reading of /proc may miss a process that has ended since; its ppid of 0 then
        // keeps KillProcesses from waiting for it.
        p.ppid = it == table.end() ? 0 : it->second.ppid;
        p.exe = Exe(pid);
        p.cmdline = Cmdline(pid);
        out.push_back(p);
    }
    return out;
}

// Looks before it checks the clock, so a limit of 0 still gives one full search.
bool WaitForTestProcesses(std::chrono::milliseconds limit, bool includePeers)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (TestProcesses(includePeers).empty())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void KillProcesses(const std::vector<TestProcess> &processes)
{
    for (const TestProcess &p : processes)
        ::kill(p.pid, SIGKILL);
    // The test process's own children are reaped here; the reaper reaps the rest.
    for (const TestProcess &p : processes)
        if (p.ppid == ::getpid())
            ::waitpid(p.pid, nullptr, 0);
}

std::string Describe(const std::vector<TestProcess> &processes)
{
    std::string text;
    for (const TestProcess &p : processes)
        text += (text.empty() ? "" : ", ") + std::to_string(p.pid) + " (" + p.cmdline + ")";
    return text.empty() ? "none" : text;
}

std::chrono::milliseconds ProcessWaitLimit() { return std::chrono::seconds(30); }

// A peer's id must be taken out once it has been reaped, as the system may give the number to a
// process that should be counted.
void AddPeer(pid_t pid)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gPeers.insert(pid);
}

void RemovePeer(pid_t pid)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gPeers.erase(pid);
}

void RootRemoved(const std::string &realPath)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gRemovedRoots.push_back(realPath);
}

}  // namespace brax::test
