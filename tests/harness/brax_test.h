// Test harness: a fresh sandbox root per test, files and stand-in programs
// written into it, and the log lines the library produced.
//
//   class MailTest : public brax::test::RootTest {};
//   TEST_F(MailTest, Reads) {
//       WriteFile("/usr/brax/etc/braxsmtp.conf", "smtp_server=\"x\"\n");
//       InstallProgram("/usr/brax/bin/braxw3", "echo 8080");
//       ...
//       EXPECT_TRUE(LogHas("Failed to get"));
//   }
#ifndef BRAX_TEST_HARNESS_H
#define BRAX_TEST_HARNESS_H

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "processes.h"

namespace brax::test {

// Source and build directories of the project (for shipped data and stand-ins).
std::string SourceDir();
std::string BinaryDir();

class RootTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The root directory of this test (a fresh directory under the build tree).
    const std::string &Root() const { return root_; }
    // The real path of an appliance path inside this test's root.
    std::string P(const std::string &appliancePath) const;

    // Writes a file (parents created), with the given mode.
    void WriteFile(const std::string &appliancePath, const std::string &content, unsigned mode = 0644);
    // The file's content; "" and a test failure when it cannot be read.
    std::string ReadFile(const std::string &appliancePath) const;
    bool Exists(const std::string &appliancePath) const;
    // The names in a directory of the root, sorted ("." and ".." left out;
    // none when it does not exist).
    std::vector<std::string> Entries(const std::string &appliancePath) const;
    // Waits until the processes the test started (not the harness's peers)
    // have ended, the limit being far shorter than a retry's first pause;
    // a failure names those still running. Then checks that no retry is
    // waiting in the spool: a forked sender ended with its delivery done.
    void ExpectSendersDoneAndNothingToRetry();
    void MakeDir(const std::string &appliancePath, unsigned mode = 0755);
    void Remove(const std::string &appliancePath);
    // Installs a stand-in program: a /bin/sh script with the given body.
    void InstallProgram(const std::string &appliancePath, const std::string &shellBody);
    // Installs a shipped stand-in (compiled in the build tree, or a script in tools/standins/) under its appliance path.
    void InstallStandin(const std::string &name, const std::string &appliancePath);
    // Copies a file of the source tree (e.g. "data/enu/mails") into the root.
    void CopyFromSource(const std::string &sourceRelative, const std::string &appliancePath);

    // Log lines written since the test started (or since ClearLog), each
    // "<level> <message>" without the final newline.
    std::vector<std::string> LogLines() const;
    // True when some log line contains the text (and, when given, has the level).
    bool LogHas(const std::string &text, const std::string &level = "") const;
    void ClearLog();
    const std::string &LogFile() const { return logFile_; }

private:
    std::string root_;
    std::string logFile_;
};

// Runs fn in a forked child in which writing past limitBytes of any file
// fails with EFBIG (a fault injection that works for root too); returns
// fn's result (0..255), or -1000 when the child did not exit normally.
int RunWithWriteLimit(size_t limitBytes, const std::function<int()> &fn);

// What a run of the braxnotify command gave: exit status (-1 when it could
// not be run or did not exit normally), standard output and standard error.
// A program killed by a signal, or one that exists but cannot be started,
// fails the running test (naming what happened); one that does not exist
// only gives status -1, so a test may skip (see BraxnotifyBuilt).
struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
    int signal = 0;       // the signal that ended the program, 0 when none did
    std::string failure;  // what went wrong when status is -1, "" otherwise
};
// The built braxnotify's path, and whether that file exists.
std::string BraxnotifyPath();
bool BraxnotifyBuilt();
// Runs the built braxnotify with the arguments (no shell), in the caller's
// environment (so under the test's root).
CliResult RunBraxnotify(const std::vector<std::string> &args);
// The same with `input` as its standard input (a file, not a terminal).
CliResult RunBraxnotify(const std::vector<std::string> &args, const std::string &input);
// Runs the program (a real path) the same way.
CliResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                     const std::string &input = std::string());
// The same, appending standard output to out; returns the exit status.
int RunCli(const std::vector<std::string> &args, std::string &out);

// Lays out the sample root (scripts/make-root.sh, with the stand-ins built
// in the build tree) in the real directory root. True when the script succeeded.
bool MakeSampleRoot(const std::string &root);
// The first regular file under the real directory dir whose content holds
// text ("" when none does).
std::string FileHolding(const std::string &dir, const std::string &text);

// A loopback port that refuses connections for the object's life: a socket
// bound to 127.0.0.1 that never listens, so no other test can take the port
// while a test expects "connection refused" on it.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort &) = delete;
    RefusedPort &operator=(const RefusedPort &) = delete;
    int Port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by path.
    std::string Url(const std::string &path = "/") const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// Creates parent directories of a real path.
void MakeParents(const std::string &realPath);
// Removes a directory tree (real path).
void RemoveTree(const std::string &realPath);

}  // namespace brax::test

#endif
