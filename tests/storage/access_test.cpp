// The access layer: retries on a locked database, the privileged section,
// and bad input of every kind.
#include <cstring>
#include <functional>
#include <string>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/db_access.h"
#include "storage_fixture.h"

namespace brax::test {
namespace {

// The connection that holds the lock, released by the pause hook after a
// number of pauses (never when 0).
sqlite3 *g_holder = nullptr;
// Pauses counted in the current case. The test sets it back to 0 before each Exec, because
// CountingPause compares the running count with g_releaseAfter.
int g_pauses = 0;
int g_releaseAfter = 0;

// Stands in for the wait between two attempts and does not sleep, so a hundred retries cost no
// waiting time.
void CountingPause(unsigned usec)
{
    // A pause has to stay below one million microseconds, the limit POSIX sets for the argument of
    // usleep.
    EXPECT_LE(usec, 999999u);
    // The count is raised before it is compared. With 100 the hundredth pause commits and the next
    // attempt finds the lock gone; with 0 the count starts at 1 and does not match, so the lock
    // stays.
    if (++g_pauses == g_releaseAfter)
        sqlite3_exec(g_holder, "COMMIT;", nullptr, nullptr, nullptr);
}

// One first attempt plus one after each of 100 pauses makes 101. Both cases therefore expect
// exactly 100 pauses: in the first the last attempt succeeds, in the second it is refused and no
// further pause follows.
TEST_F(StorageTest, ALockedStatementIsExecutedAtMost101Times)
{
    struct Case {
        const char *name;
        int releaseAfter;
        bool ok;
    } cases[] = {{"locked 100 times, then free", 100, true}, {"locked 101 times", 0, false}};
    MakeDir("/db");
    std::string file = P("/db/t.sqlite");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        // The table has to exist before the holder takes its lock. The second case reuses the file
        // of the first, hence IF NOT EXISTS.
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t (v);", nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_open(file.c_str(), &g_holder), SQLITE_OK);
        // The exclusive transaction sits on a second connection, so the INSERT on db is refused
        // until this one ends.
        ASSERT_EQ(sqlite3_exec(g_holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
        g_pauses = 0;
        g_releaseAfter = c.releaseAfter;
        storage::SetRetryPause(CountingPause);

        EXPECT_EQ(storage::Exec(db, "INSERT INTO t VALUES (1);", "caller", 7), c.ok);
        EXPECT_EQ(g_pauses, 100);
        // Checked in both directions: the error is logged when the attempts run out, and must be
        // absent when a retry succeeds in the end.
        EXPECT_EQ(LogHas("caller:7 Exec sql:[INSERT INTO t VALUES (1);] error: database is locked", "err"), !c.ok);
        // Ends the lock in the case that was not released. In the other one the hook has already
        // committed, so this fails for want of a transaction and the result is ignored.
        sqlite3_exec(g_holder, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(g_holder);
        sqlite3_close(db);
    }
}

// Only the effective ids are lowered here. The saved ids stay root, which is what allows the
// library to raise itself for the write and drop back afterwards.
TEST_F(StorageTest, AnOrdinaryUserWithRootAsSavedIdWritesTheRootOwnedDatabase)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    OpenRootToOthers();
    // Pushed as root, so that the file is created with root as its owner.
    ASSERT_EQ(BRAXNeventPush(Event("by-root").get()), 0);
    struct stat st;
    ASSERT_EQ(::stat(P(kNotifyDb).c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 0u);
    // Neither group nor others may write the file, so the later push by nobody can succeed only
    // with raised ids.
    ASSERT_EQ(st.st_mode & 0022, 0u);

    const uid_t nobody = 65534;
    // The group goes first, because without an effective uid of 0 the process may no longer switch
    // to a foreign group. The -1 arguments leave the real and saved ids alone.
    ASSERT_EQ(setresgid(-1, nobody, -1), 0);
    ASSERT_EQ(setresuid(-1, nobody, -1), 0);
    EventPtr e = Event("by-user");
    int rc = BRAXNeventPush(e.get());
    // Read before the test restores root, to show that the push itself went back to the caller's
    // ids.
    uid_t euid = geteuid();
    gid_t egid = getegid();
    // Root returns before the push is judged, so a failed expectation does not leave the following
    // tests running as nobody.
    ASSERT_EQ(setresuid(-1, 0, -1), 0);
    ASSERT_EQ(setresgid(-1, 0, -1), 0);

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(euid, nobody);
    EXPECT_EQ(egid, nobody);
    EXPECT_EQ(Query("SELECT tag FROM events ORDER BY id;"), (Rows{{"by-root"}, {"by-user"}}));
    EXPECT_TRUE(LogHas("WARNING: setresgid(-1, 0, -1)", "debug"));
    EXPECT_TRUE(LogHas("WARNING: setresuid(-1, 0, -1)", "debug"));
    EXPECT_TRUE(LogHas("event:", "debug"));
}

// Runs the operation in a child that has dropped every id to an ordinary
// user, so that the privileged section cannot raise them; the child's result.
int AsOrdinaryUser(int (*op)())
{
    // Giving up the saved ids cannot be undone, so it happens in a child and the test process
    // stays root.
    pid_t pid = fork();
    if (pid == 0) {
        const uid_t nobody = 65534;
        // The order matters: clearing the supplementary groups and changing the gid need root,
        // which the change of uid gives away.
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
            setresuid(nobody, nobody, nobody) != 0)
            _exit(100);
        // An exit status carries only 0 to 255, so the result is shifted by 10: -1 leaves as 9 and
        // is turned back into -1 by the parent. _exit keeps the child from running the exit
        // handlers inherited from the test program.
        _exit(op() + 10);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that could not drop its ids yields 90 and one killed by a signal -100, so neither is
    // taken for the operation's own -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) - 10 : -100;
}

TEST_F(StorageTest, WithoutPrivilegesTheOperationGoesOnAndFailsCleanly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
    OpenRootToOthers();
    struct Case {
        const char *name;
        bool fileExists;
        const char *message;
    } cases[] = {
        {"read-only database file", true, "error: attempt to write a readonly database"},
        {"read-only directory", false, "Can't open database: unable to open database file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The tree is rebuilt for each case; otherwise the second would find the database left by
        // the first.
        Remove("/usr");
        // With mode 0755 an ordinary user can enter the directory but cannot create a file in it.
        MakeDir("/usr/brax/etc/notification", 0755);
        if (c.fileExists) {
            ASSERT_EQ(BRAXNeventPush(Event("kept").get()), 0);
        }
        ClearLog();
        EXPECT_EQ(AsOrdinaryUser([] { return BRAXNeventPush(Event("new").get()); }), -1);
        EXPECT_TRUE(LogHas("ERROR: setresgid(-1, 0, -1) [Operation not permitted]", "err"));
        EXPECT_TRUE(LogHas("ERROR: ENTERCriticalSection", "err"));
        EXPECT_TRUE(LogHas(c.message, "err"));
        EXPECT_TRUE(LogHas("event:", "err"));
        if (c.fileExists) {
            // The row pushed by root is still the only one, so the refused push left no trace.
            EXPECT_EQ(Query("SELECT tag FROM events;"), Rows{{"kept"}});
        } else {
            EXPECT_FALSE(Exists(kNotifyDb));
        }
    }
}

TEST_F(StorageTest, NullRecordsAndKeysAreRejected)
{
    struct Case {
        const char *name;
        int (*call)();
        int result;
        const char *condition;
    } cases[] = {
        {"push", [] { return BRAXNeventPush(nullptr); }, -1, "((void *)0) != pNEvent"},
        {"log save", [] { return BRAXNeventLogSave(nullptr); }, -1, "((void *)0) != pNEvent"},
        {"pop", [] { return BRAXNeventPop(nullptr); }, -1, "((void *)0) != ppEvent"},
        {"log list", [] { return BRAXNeventLogList("u", "p", nullptr); }, -1, "((void *)0) != ppList"},
        {"device create", [] { return BRAXNdeviceCreate(nullptr); }, -1, "((void *)0) != pNDevice"},
        {"device read", [] { return BRAXNdeviceRead(nullptr); }, -1, "((void *)0) != pNDevice"},
        {"device update", [] { return BRAXNdeviceUpdate(nullptr); }, -1, "((void *)0) != pNDevice"},
        {"device list", [] { return BRAXNdeviceList("u", "p", nullptr); }, -1, "((void *)0) != pNDeviceList"},
        {"watch key", [] { int e = 0; return BRAXNStopwatchWatch(nullptr, &e); }, -1, "((void *)0) != key"},
        {"watch result", [] { return BRAXNStopwatchWatch("k", nullptr); }, -1, "((void *)0) != pElapsed"},
        {"fresh", [] { return BRAXNStopwatchFresh(nullptr); }, -1, "((void *)0) != key"},
        {"set text", [] { return BRAXNeventSetCString(nullptr, "x"); }, -1, "NULL != ppField"},
        {"set text value", [] { char *s = nullptr; return BRAXNdeviceSetCString(&s, nullptr); }, -1,
         "NULL != szValue"},
        {"set number", [] { return BRAXNeventSetLInt(nullptr, "1"); }, -1, "NULL != pField"},
        {"alloc", [] { return BRAXNDeviceAlloc(nullptr); }, -1, "NULL != ppDevice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        // Clears the error code, so that the one read below comes from this call and not from the
        // case before.
        BLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
        EXPECT_TRUE(LogHas(std::string("Invaild Argument (") + c.condition + ")=[0]", "err"));
    }
    // Freeing null is allowed, unlike the calls above, and counts as success.
    EXPECT_EQ(BRAXNEventFree(nullptr), 0);
    EXPECT_EQ(BRAXNDeviceFree(nullptr), 0);
    BRAXNEventListFree(nullptr);
    // The arguments are refused before the database is opened, so not even the file has been
    // created.
    EXPECT_FALSE(Exists(kNotifyDb));
}

TEST_F(StorageTest, AwkwardTextsGoInAndComeBackUnchanged)
{
    std::string binary;
    // Starts at 1 because a zero byte would end the C string; the text holds the other 255 byte
    // values and is not valid UTF-8.
    for (int c = 1; c < 256; ++c)
        binary += static_cast<char>(c);
    struct Case {
        const char *name;
        std::string text;
    } cases[] = {
        {"quotes", "it's a \"test\"'); DROP TABLE events; --"},
        {"percent", "%s %d %q %n 100%"},
        {"binary", binary},
        {"100 KB", std::string(100 * 1024, 'x') + "'"},
    };
    ASSERT_EQ(BRAXNeventPush(Event("other").get()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *t = c.text.c_str();
        EventPtr e = Event(t, t, t, t);
        // Saving to the log has to turn this 0 into 1, or the status query at the end would find
        // more than the one waiting event.
        e->status = 0;
        ASSERT_EQ(BRAXNeventLogSave(e.get()), 0);
        NEvent *raw = nullptr;
        // The text serves as the filter too, so exactly one match shows that it also survives
        // inside a WHERE clause.
        ASSERT_EQ(BRAXNeventLogList(t, t, &raw), 1);
        EventPtr back(raw);
        EXPECT_EQ(back->tag, c.text);
        EXPECT_EQ(back->extra_info, c.text);

        ASSERT_EQ(BRAXNdeviceCreate(Device(t, t, t, 1, t, t).get()), 0);
        // Holds only the three keys; the type and mobile_info checked below must come from the
        // stored row.
        DevicePtr d = Device(t, t, t);
        ASSERT_EQ(BRAXNdeviceRead(d.get()), 0);
        EXPECT_EQ(d->mobile_info, c.text);
        EXPECT_EQ(d->type, c.text);

        ASSERT_EQ(BRAXNStopwatchFresh(t), 0);
        int elapsed = -1;
        ASSERT_EQ(BRAXNStopwatchWatch(t, &elapsed), 0);
        // One second is allowed because the clock may tick between the two calls.
        EXPECT_LE(elapsed, 1);
    }
    EXPECT_EQ(Query("SELECT tag FROM events WHERE status=0;"), Rows{{"other"}});
    // One waiting event and four logged ones. That the table can be counted at all shows that the
    // DROP TABLE text was stored and not run.
    EXPECT_EQ(Query("SELECT count(*) FROM events;"), Rows{{"5"}});
    EXPECT_EQ(Query("SELECT count(*) FROM stopwatch;"), Rows{{"4"}});
}

TEST_F(StorageTest, BrokenDatabasesFailCleanly)
{
    struct Case {
        const char *name;
        std::function<void()> prepare;
        const char *message, *outcome;
        int stopwatch;  // the stopwatch's result in the same database
    } cases[] = {
        {"not an SQLite file", [this] { WriteFile(kNotifyDb, std::string(4096, 'z')); },
         "error: file is not a database", "Init BRAX_NEVENT DB failed. [0x", -1},
        {"directory cannot be created", [this] { WriteFile("/usr/brax/etc", "a file"); },
         "Can't open database: unable to open database file", "Init BRAX_NEVENT DB failed. [0x0900 event:", -1},
        {"table of another shape",
         [this] {
             // The events table exists before the library's first use but lacks its columns, so
             // the insert fails. The stopwatch keeps its own table in the same file and still
             // works, hence the 0.
             MakeDir("/usr/brax/etc/notification");
             Query("CREATE TABLE events (id INTEGER PRIMARY KEY, tag TEXT); INSERT INTO events VALUES (1, 'x');");
         },
         "table events has no column named sent_time", "Create BRAX_NEVENT record failed. [0x", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Remove("/usr");
        c.prepare();
        // A missing file is treated as empty text, so the comparison after the push also catches a
        // file that should not have appeared.
        std::string before = Exists(kNotifyDb) ? ReadFile(kNotifyDb) : "";
        ClearLog();
        EXPECT_EQ(BRAXNeventPush(Event("t").get()), -1);
        EXPECT_TRUE(LogHas(c.message, "err"));
        EXPECT_TRUE(LogHas(c.outcome, "err"));
        EXPECT_EQ(Exists(kNotifyDb) ? ReadFile(kNotifyDb) : "", before);
        // Has to follow the comparison of the file, since in the last case it succeeds and writes
        // to the database.
        EXPECT_EQ(BRAXNStopwatchFresh("k"), c.stopwatch);
    }
}

TEST_F(StorageTest, SqlNullsInStoredRowsReadAsMissingTexts)
{
    ASSERT_EQ(BRAXNeventPush(Event("t").get()), 0);
    // Leaves the other columns without a value, which differs from pushing a null text: that is
    // stored as a literal string.
    Query("INSERT INTO events (status) VALUES (0);");
    NEvent *raw = nullptr;
    ASSERT_EQ(BRAXNeventPop(&raw), 1);
    EventPtr first(raw);
    EXPECT_STREQ(first->tag, "t");
    // The first record already belongs to its EventPtr, so raw can be reused for the second.
    ASSERT_EQ(BRAXNeventPop(&raw), 1);
    EventPtr second(raw);
    EXPECT_EQ(second->tag, nullptr);
    EXPECT_EQ(second->sent_time, 0);
}

}  // namespace
}  // namespace brax::test
