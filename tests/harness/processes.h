// The processes a test started, directly or through the library.
//
// Every test binary runs under a small reaper: before main, the binary forks;
// the parent becomes a child subreaper and only waits, the child runs the
// tests. A detached or double-forked process (setsid included) is then
// re-parented to the reaper instead of init, so every process a test started
// stays in one tree and can be found and waited for. The reaper reaps those
// orphans, and when the tests end it kills whatever of the tree is still
// alive, names it on its standard error and fails the run.
//
// At the end of each test the harness waits for the test's processes (the
// peers registered with AddPeer first go with their owners) and fails the
// test naming any one still alive, which it then kills; it also fails the
// test when its removed root has been made again.
#ifndef BRAX_TEST_PROCESSES_H
#define BRAX_TEST_PROCESSES_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace brax::test {

struct TestProcess {
    pid_t pid = 0;
    pid_t ppid = 0;
    std::string exe;      // base name of /proc/PID/exe ("" when unreadable)
    std::string cmdline;  // arguments joined by blanks
};

// The live processes (zombies not counted) of this test binary's tree other
// than the test process itself; the registered peers and their descendants
// only when includePeers.
std::vector<TestProcess> TestProcesses(bool includePeers = false);
// Waits until TestProcesses(includePeers) is empty, at most limit; true when it is.
bool WaitForTestProcesses(std::chrono::milliseconds limit, bool includePeers = false);
// Kills (SIGKILL) each of the processes, by its id.
void KillProcesses(const std::vector<TestProcess> &processes);
// "pid (cmdline), ..." for a failure message.
std::string Describe(const std::vector<TestProcess> &processes);
// How long the end of a test waits for the processes it started.
std::chrono::milliseconds ProcessWaitLimit();

// A process the harness itself runs for a test (a loopback peer): not waited
// for before the test's root goes, only after the test's objects are gone.
void AddPeer(pid_t pid);
void RemovePeer(pid_t pid);

// A real directory of a test that the harness removed: failing the test when
// it exists again at the test's end (a late process made it again).
void RootRemoved(const std::string &realPath);

// True when the binary runs under its reaper (re-parented orphans are found).
bool UnderReaper();

}  // namespace brax::test

#endif
