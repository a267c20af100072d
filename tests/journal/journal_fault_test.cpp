// The journal under faults: a journal another process holds, links around
// it, another user at the runner's lock, spool entries that are not what
// they claim, resends whose runner died.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli.h"
#include "journal_fixture.h"
#include "sysnotify/sysnotify_retry.h"

namespace brax::test {
namespace {

class JournalFaultTest : public JournalTest {
protected:
    static Attempt Sent(const std::string &target)
    {
        return Make("mail", target, true, "done", "250 OK");
    }
    void Entry(const std::string &name, const std::string &text)
    {
        WriteFile(std::string(journal::kSpoolDir) + "/" + name, text, 0600);
    }
    static std::string EntryText(const std::string &attempt, const std::string &next, const std::string &extra = "")
    {
        return "{\"sendId\":\"0123456789abcdef\",\"tag\":\"DiskWarn\",\"channel\":\"fake\",\"target\":\"t\","
               "\"attempt\":" + attempt + ",\"next\":" + next + extra + ",\"resend\":{\"n\":1}}\n";
    }
};

// The resends the fake channel was asked for; each is accepted.
std::vector<std::string> g_resent;
bool AcceptResend(const std::string &resend, Attempt *out)
{
    g_resent.push_back(resend);
    *out = JournalTest::Make("fake", "t", true, "done", "HTTP 200");
    return true;
}

TEST_F(JournalFaultTest, AWriteLockLosesNoRow)
{
    ReportAttempt(Sent("before@example.com"));
    {
        JournalHolder holder(P(journal::kJournalFile), "BEGIN IMMEDIATE; DELETE FROM attempts WHERE 0");
        ASSERT_TRUE(holder.held());
        for (int i = 0; i < 10; ++i)
            ReportAttempt(Sent("locked" + std::to_string(i) + "@example.com"));
        EXPECT_EQ(Rows().size(), 1u);
        EXPECT_TRUE(journal::RowsWaiting());
    }
    ASSERT_TRUE(WaitForRows(11));
    ASSERT_TRUE(WaitForRunner());
    std::vector<journal::Row> rows = Rows();
    ASSERT_EQ(rows.size(), 11u);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[static_cast<size_t>(9 - i)].target, "locked" + std::to_string(i) + "@example.com");
    }
    EXPECT_FALSE(journal::RowsWaiting());
}

TEST_F(JournalFaultTest, HistoryWaitsThenSaysTheJournalIsBusy)
{
    // A process that keeps the file to itself (no other connection may be
    // open as it takes it, so this process has none).
    MakeDir(journal::kJournalDir);
    JournalHolder holder(P(journal::kJournalFile),
                         "PRAGMA journal_mode = WAL; PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;"
                         " CREATE TABLE held (x)");
    ASSERT_TRUE(holder.held());
    std::vector<journal::Row> rows;
    bool busy = false;
    EXPECT_FALSE(journal::List({}, rows, &busy));
    EXPECT_TRUE(busy);
    CliResult r = RunBraxnotify({"history"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "braxnotify: the delivery journal is busy (another process holds it); try again\n");
    holder.Release();
    r = RunBraxnotify({"history"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A root given through a link and /usr/brax/etc as a link still journal;
// a link at the journal's own names or at the directory the library makes
// is refused, and what it points at stays as it was.
TEST_F(JournalFaultTest, LinksAreRefusedOnlyAtTheJournalsOwnNames)
{
    const std::string linkedRoot = Root() + ".link";
    ASSERT_EQ(::symlink(Root().c_str(), linkedRoot.c_str()), 0);
    const std::string realRoot = Root();
    ::setenv("BRAX_ROOT", linkedRoot.c_str(), 1);
    ReportAttempt(Sent("through-root-link@example.com"));
    ::setenv("BRAX_ROOT", realRoot.c_str(), 1);
    ::unlink(linkedRoot.c_str());
    ASSERT_EQ(Rows().size(), 1u);

    Remove(journal::kJournalFile);
    MakeDir("/var/etc-real");
    ASSERT_EQ(::rename(P("/usr/brax/etc").c_str(), P("/var/etc-real/etc").c_str()), 0);
    ASSERT_EQ(::symlink(P("/var/etc-real/etc").c_str(), P("/usr/brax/etc").c_str()), 0);
    ReportAttempt(Sent("through-etc-link@example.com"));
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Rows()[0].target, "through-etc-link@example.com");

    struct Case {
        const char *name;
    };
    const Case cases[] = {{journal::kJournalFile}, {"/usr/brax/etc/notification/delivery_journal.sqlite-wal"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *suffix : {"", "-wal", "-shm"})
            Remove(std::string(journal::kJournalFile) + suffix);
        WriteFile("/var/elsewhere", "keep");
        ASSERT_EQ(::symlink(P("/var/elsewhere").c_str(), P(c.name).c_str()), 0);
        ClearLog();
        ReportAttempt(Sent("refused@example.com"));
        EXPECT_EQ(ReadFile("/var/elsewhere"), "keep");
        EXPECT_TRUE(LogHas("/usr/brax/etc/notification/delivery_journal.sqlite (", "err"));
        Remove(c.name);
    }

    RemoveTree(P(journal::kJournalDir));
    MakeDir("/var/planted");
    ASSERT_EQ(::symlink(P("/var/planted").c_str(), P(journal::kJournalDir).c_str()), 0);
    ReportAttempt(Sent("refused@example.com"));
    journal::RunnerLock lock;
    EXPECT_EQ(lock.Take(), -1);
    EXPECT_EQ(::access(P("/var/planted/delivery_journal.sqlite").c_str(), F_OK), -1);
    EXPECT_EQ(::access(P("/var/planted/delivery_retry.lock").c_str(), F_OK), -1);
    EXPECT_TRUE(LogHas("/usr/brax/etc/notification is not a directory of its own", "err"));
}

TEST_F(JournalFaultTest, AnotherUserCannotHoldTheRunnerLock)
{
    MakeDir(journal::kJournalDir);
    WriteFile(journal::kRunnerLock, "", 0644);
    {
        journal::RunnerLock lock;
        ASSERT_EQ(lock.Take(), 1);
    }
    EXPECT_EQ(Mode(journal::kRunnerLock), 0600u);
    if (::geteuid() != 0)
        GTEST_SKIP() << "opening the lock as another user needs root";
    // As nobody: the lock cannot even be opened, so it cannot be held.
    const std::string lockPath = P(journal::kRunnerLock);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        int fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW);
        ::_exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(JournalFaultTest, MalformedSpoolEntriesAreMovedAside)
{
    const std::string now = std::to_string(journal::NowMs());
    struct Case {
        const char *name;
        std::string text;
        const char *why;
    };
    const Case cases[] = {
        {"next-min", EntryText("1", std::to_string(std::numeric_limits<long long>::min())), "\"next\" is not a time"},
        {"next-far", EntryText("1", "9000000000000000000"), "\"next\" is not a time"},
        {"attempt-negative", EntryText("-1", now), "\"attempt\" is not from 1 to 1000"},
        {"attempt-max", EntryText("2147483647", now), "\"attempt\" is not from 1 to 1000"},
        {"started-out-of-range", EntryText("1", now, ",\"started\":7"), "\"started\" is not from 0 to 2"},
        {"send-id-path", "{\"sendId\":\"../../x\",\"channel\":\"fake\",\"tag\":\"\",\"target\":\"\",\"attempt\":1,"
                         "\"next\":0,\"resend\":{}}", "no send id"},
        {"not-json", "{", "not a JSON object"},
    };
    ASSERT_TRUE(journal::Spool([] {
        journal::Pending p;
        p.sendId = "0123456789abcdef";
        p.channel = "fake";
        p.nextMs = 5;
        p.resend = "{\"n\":1}";
        return p;
    }()));
    for (const Case &c : cases)
        Entry(std::string(c.name) + ".json", c.text);
    // Oversize: a sparse file far beyond the cap is never read.
    {
        UniqueFd fd(::open((P(journal::kSpoolDir) + "/oversize.json").c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_TRUE(fd.ok());
        ASSERT_EQ(::ftruncate(fd.get(), 200LL << 20), 0);
    }
    std::vector<journal::Pending> entries = journal::SpoolEntries();
    ASSERT_EQ(entries.size(), 1u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(journal::kSpoolDir) + "/" + c.name + ".json";
        EXPECT_FALSE(Exists(name));
        EXPECT_TRUE(Exists(name + ".rejected"));
        EXPECT_TRUE(LogHas("Moved " + name + " aside: " + c.why, "err"));
    }
    EXPECT_TRUE(LogHas("oversize.json aside: larger than 1048576 bytes", "err"));

    // A delivery entry's name comes from a document: never a path elsewhere.
    WriteFile("/var/keep.delivery", "keep");
    for (const char *name : {"../../../var/keep.delivery", "0123456789abcdef/../../../../var/keep.delivery"}) {
        SCOPED_TRACE(name);
        journal::RemoveIntent(name);
        EXPECT_FALSE(journal::WriteIntent(name, "{}").ok());
        EXPECT_EQ(ReadFile("/var/keep.delivery"), "keep");
    }

    // The runner sends the valid one and ends.
    sysnotify::SetResender("fake", AcceptResend);
    g_resent.clear();
    EXPECT_EQ(sysnotify::RunRetries(), 0);
    sysnotify::SetResender("fake", nullptr);
    EXPECT_EQ(g_resent, (std::vector<std::string>{"{\"n\":1}"}));
    EXPECT_TRUE(journal::SpoolEntries().empty());
}

// A resend stays in the spool, marked, while it is sent: a runner that died
// during one leaves it to be sent once more; one that died during two is
// given up.
TEST_F(JournalFaultTest, AResendWhoseRunnerDiedIsSentOnceMoreAtMost)
{
    const std::string now = std::to_string(journal::NowMs());
    struct Case {
        const char *started;
        size_t resends;
        const char *outcome;
        const char *detail;
    };
    const Case cases[] = {
        {"0", 1, "sent", "HTTP 200"},
        {"1", 1, "sent", "HTTP 200"},
        {"2", 0, "gave up", journal::kEndedEarly},
    };
    sysnotify::SetResender("fake", AcceptResend);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.started);
        Remove(journal::kJournalFile);
        g_resent.clear();
        Entry("entry.json", EntryText("1", now, std::string(",\"started\":") + c.started));
        EXPECT_EQ(sysnotify::RunRetries(), 0);
        EXPECT_EQ(g_resent.size(), c.resends);
        std::vector<journal::Row> rows = Rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].outcome, c.outcome);
        EXPECT_EQ(rows[0].detail, c.detail);
        EXPECT_EQ(rows[0].attempt, 2);
        EXPECT_TRUE(journal::SpoolEntries().empty());
    }
    sysnotify::SetResender("fake", nullptr);
}

// A journal far over its bounds: one report trims a bounded batch, the
// runner the rest, and the file shrinks.
TEST_F(JournalFaultTest, AnOversizedJournalShrinksWhenTrimmed)
{
    ReportAttempt(Sent("first@example.com"));
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(P(journal::kJournalFile).c_str(), &db), SQLITE_OK);
    const std::string fill = "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(journal::kMaxRows * 2) +
                             ") INSERT INTO attempts (time_ms, send_id, tag, channel, target, attempt, outcome, stage,"
                             " detail, duration_ms) SELECT i, 'x', 'T', 'mail', 'old@example.com', 1, 'sent', 'done',"
                             " printf('%.1000c', 'd'), 0 FROM n; COMMIT;";
    ASSERT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    struct stat before;
    ASSERT_EQ(::stat(P(journal::kJournalFile).c_str(), &before), 0);

    ReportAttempt(Sent("last@example.com"));
    EXPECT_GT(Rows().size(), static_cast<size_t>(journal::kMaxRows));
    ASSERT_TRUE(WaitForRunner());
    // What the runner does each round, once more here: a forked runner
    // shares this process's notes of its SQLite locks, which may keep its
    // checkpoint from cutting the file.
    journal::FlushRows(1000);
    std::vector<journal::Row> rows = Rows();
    EXPECT_EQ(rows.size(), static_cast<size_t>(journal::kMaxRows));
    EXPECT_EQ(rows.front().target, "last@example.com");
    struct stat after;
    ASSERT_EQ(::stat(P(journal::kJournalFile).c_str(), &after), 0);
    EXPECT_LT(after.st_size, before.st_size * 2 / 3);
}

}  // namespace
}  // namespace brax::test
