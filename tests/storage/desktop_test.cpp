// Desktop notification database: schema, caps and counters.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "storage/db_access.h"
#include "storage_fixture.h"

namespace brax::test {
namespace {

// Keeps one connection open for the length of a scope; a block holding nothing but a Desktop opens
// the database and closes it again. The constructor can only use EXPECT, because a gtest ASSERT
// returns from the function and does not compile in a constructor.
class Desktop {
public:
    Desktop() { EXPECT_EQ(hxmnotifyDbOpen(&db_), 0); }
    ~Desktop() { hxmnotifyDbClose(db_); }
    int Run(const std::string &sql) { return hxmnotifyDbRunSql(db_, sql.c_str(), nullptr, nullptr); }

private:
    sqlite3 *db_ = nullptr;
};

// Permission bits of the file, or 0 if it cannot be examined, which matches none of the modes
// expected here.
unsigned Mode(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(StorageTest, DesktopOpenCreatesTheSchemaAndSetsTheMode)
{
    MakeDir("/usr/brax/etc");
    { Desktop d; }
    EXPECT_EQ(Mode(P(kDesktopDb)), 0640u);
    // Indexes are left out because SQLite adds some of its own for key and unique constraints.
    EXPECT_EQ(Query("SELECT type, name FROM sqlite_master WHERE type != 'index' ORDER BY name;", kDesktopDb),
              (Rows{{"trigger", "delete_message"}, {"table", "hxmnotify"}, {"trigger", "insert_notifty"},
                    {"table", "message"}}));
    ::chmod(P(kDesktopDb).c_str(), 0600);
    { Desktop d; }
    // The second open met a file of mode 0600, so the mode is set on an existing database too, and
    // the count below shows that the schema was not created twice.
    EXPECT_EQ(Mode(P(kDesktopDb)), 0640u);
    EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE type != 'index';", kDesktopDb), Rows{{"4"}});
}

// Inserting into hxmnotify raises the counter of the message referred to and trims the user's
// entries to 500; deleting an entry lowers the counter, and a message whose counter reaches 0 is
// removed.
TEST_F(StorageTest, DesktopTriggersCountReferencesAndCapEachUser)
{
    MakeDir("/usr/brax/etc");
    Desktop d;
    ASSERT_EQ(d.Run("INSERT INTO message VALUES (1, 'first', 0), (2, 'rest', 0), (3, 'shared', 0);"), 0);
    // Users 7 and 8 share message 3 and stay untouched while user 1 overflows, to show that the
    // cap counts each user separately.
    ASSERT_EQ(d.Run("INSERT INTO hxmnotify (uid, message_id) VALUES (7, 3), (8, 3);"), 0);
    EXPECT_EQ(Query("SELECT message_counter FROM message WHERE message_id=3;", kDesktopDb), Rows{{"2"}});

    // Message 1 gets the two oldest entries of user 1, so it will be the first to lose references.
    // With the 497 that follow, the user has 499, one below the cap. A single transaction saves a
    // commit for each of the inserts.
    std::string fill = "BEGIN; INSERT INTO hxmnotify (uid, message_id) VALUES (1, 1), (1, 1);";
    for (int i = 0; i < 497; ++i)
        fill += "INSERT INTO hxmnotify (uid, message_id) VALUES (1, 2);";
    ASSERT_EQ(d.Run(fill + "COMMIT;"), 0);
    EXPECT_EQ(Query("SELECT count(*) FROM hxmnotify WHERE uid=1;", kDesktopDb), Rows{{"499"}});
    // The 500th entry still fits, so nothing is removed yet.
    ASSERT_EQ(d.Run("INSERT INTO hxmnotify (uid, message_id) VALUES (1, 2);"), 0);
    EXPECT_EQ(Query("SELECT count(*) FROM hxmnotify WHERE uid=1;", kDesktopDb), Rows{{"500"}});

    // The 501st entry of user 1 removes that user's oldest, and only that.
    ASSERT_EQ(d.Run("INSERT INTO hxmnotify (uid, message_id) VALUES (1, 2);"), 0);
    EXPECT_EQ(Query("SELECT count(*) FROM hxmnotify WHERE uid=1;", kDesktopDb), Rows{{"500"}});
    // Message 1 drops from 2 to 1 with the entry removed; message 2 has 497 + 1 + 1 = 499.
    // Together they make the 500 entries of user 1.
    EXPECT_EQ(Query("SELECT message_id, message_counter FROM message ORDER BY message_id;", kDesktopDb),
              (Rows{{"1", "1"}, {"2", "499"}, {"3", "2"}}));
    EXPECT_EQ(Query("SELECT count(*) FROM hxmnotify WHERE uid IN (7, 8);", kDesktopDb), Rows{{"2"}});

    // The last reference gone, the message goes too.
    ASSERT_EQ(d.Run("INSERT INTO hxmnotify (uid, message_id) VALUES (1, 2);"), 0);
    // This insert pushed out the second entry of message 1, taking its counter from 1 to 0.
    EXPECT_EQ(Query("SELECT message_id FROM message ORDER BY message_id;", kDesktopDb), (Rows{{"2"}, {"3"}}));
    // The counter follows a direct DELETE as well as the cap: two rows go, and message 3 falls
    // from 2 to 0.
    ASSERT_EQ(d.Run("DELETE FROM hxmnotify WHERE uid IN (7, 8);"), 0);
    EXPECT_EQ(Query("SELECT message_id FROM message;", kDesktopDb), Rows{{"2"}});
}

TEST_F(StorageTest, DesktopFailuresReturnOne)
{
    EXPECT_EQ(hxmnotifyDbClose(nullptr), 0);
    sqlite3 *db = nullptr;
    // SQLite creates a missing file but not a missing directory.
    EXPECT_EQ(hxmnotifyDbOpen(&db), 1);  // no /usr/brax/etc
    EXPECT_TRUE(LogHas("Failed to open /usr/brax/etc/hxmnotify.db (unable to open database file)", "err"));
    EXPECT_TRUE(LogHas("hxmnotify_db_handler:", "err"));
    // sqlite3_open usually hands out a handle even when it fails, and that handle still has to be
    // closed; a null one is accepted, as checked above.
    hxmnotifyDbClose(db);

    // SQLite reads the file header only when the first statement needs it, so the damage shows up
    // while creating the table and not while opening.
    WriteFile(kDesktopDb, std::string(4096, 'z'));
    db = nullptr;
    EXPECT_EQ(hxmnotifyDbOpen(&db), 1);
    EXPECT_TRUE(LogHas("Failed to create table in /usr/brax/etc/hxmnotify.db", "err"));
    hxmnotifyDbClose(db);

    Remove(kDesktopDb);
    Desktop d;
    ClearLog();
    BLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(d.Run("SELECT nonsense FROM message;"), 1);
    EXPECT_TRUE(LogHas("Exec sql:[SELECT nonsense FROM message;] error: no such column: nonsense", "err"));
    // A failed statement is reported by the return value and the log only; the library's error
    // code keeps the 0 set above.
    EXPECT_EQ(BLIBCErrGet(), 0);
}

}  // namespace
}  // namespace brax::test

namespace brax::test {
namespace {

// The other connection of the retry cases: it takes its lock when the
// caller's first row arrives (or before the call), and gives it back at the
// first pause of the retry loop.
struct Contender {
    sqlite3 *db = nullptr;
    int rows = 0;
    int pauses = 0;
};
// Global because the pause hook receives no context pointer. Each case starts from a fresh one, so
// its counts begin at 0.
Contender g_contender;

// Runs as the row callback of the caller's own SELECT, which places the lock between two
// statements of one text. Returning 0 lets the execution go on; any other value would abort it.
int LockOnFirstRow(void *, int, char **, char **)
{
    // Locks only once: if a retry runs the SELECT again, its row must not bring the lock back.
    if (++g_contender.rows == 1) {
        EXPECT_EQ(sqlite3_exec(g_contender.db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    return 0;
}

void ReleaseOnFirstPause(unsigned)
{
    if (++g_contender.pauses == 1)
        sqlite3_exec(g_contender.db, "COMMIT;", nullptr, nullptr, nullptr);
}

// The row count tells where the retry resumed. A refused COMMIT is repeated alone. After a
// committed INSERT only the locked statement is repeated, so SELECT 1 yields one row. Inside the
// text's own transaction the work restarts at BEGIN, so the SELECT is seen twice.
TEST_F(StorageTest, DesktopRetryNeverRepeatsWhatTookEffect)
{
    struct Case {
        const char *name;
        const char *sql;
        bool readerBefore;  // the contender reads (holds a shared lock) from the start
        int rows;           // rows of the caller's SELECT seen by the callback
    } cases[] = {
        {"commit refused for a reader", "BEGIN IMMEDIATE; INSERT INTO message VALUES (1, 'a', 0); COMMIT;", true, 0},
        {"second statement locked", "INSERT INTO message VALUES (1, 'a', 0); SELECT 1; INSERT INTO message VALUES (2, 'b', 0);",
         false, 1},
        {"locked inside the text's own transaction",
         "BEGIN; SELECT count(*) FROM message; INSERT INTO message VALUES (1, 'a', 0); COMMIT;", false, 2},
    };
    MakeDir("/usr/brax/etc");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Remove(kDesktopDb);
        sqlite3 *db = nullptr;
        ASSERT_EQ(hxmnotifyDbOpen(&db), 0);
        g_contender = Contender();
        ASSERT_EQ(sqlite3_open(P(kDesktopDb).c_str(), &g_contender.db), SQLITE_OK);
        if (c.readerBefore) {
            // BEGIN alone takes no lock; the SELECT takes the shared one and the open transaction
            // keeps it. A writer can then insert but cannot commit.
            ASSERT_EQ(sqlite3_exec(g_contender.db, "BEGIN; SELECT count(*) FROM message;", nullptr, nullptr, nullptr),
                      SQLITE_OK);
        }
        storage::SetRetryPause(ReleaseOnFirstPause);
        EXPECT_EQ(hxmnotifyDbRunSql(db, c.sql, LockOnFirstRow, nullptr), 0);
        // The hook works on g_contender.db, which is closed just below.
        storage::SetRetryPause(nullptr);
        EXPECT_EQ(g_contender.pauses, 1);
        EXPECT_EQ(g_contender.rows, c.rows);
        sqlite3_close(g_contender.db);
        hxmnotifyDbClose(db);
        // Only the text of the second case inserts message 2. A repeated insert would show up as a
        // failure or a further row.
        Rows expected = std::string(c.sql).find("(2, 'b'") != std::string::npos ? Rows{{"1"}, {"2"}} : Rows{{"1"}};
        EXPECT_EQ(Query("SELECT message_id FROM message ORDER BY message_id;", kDesktopDb), expected);
    }
}

TEST_F(StorageTest, DesktopCallsLeaveTheCallersBusyTimeoutAndRandomSequence)
{
    MakeDir("/usr/brax/etc");
    { Desktop d; }
    std::vector<int> sequence;
    // Records what seed 42 yields undisturbed. The same seed is set again before the library
    // calls, so a single rand() drawn by them would shift the numbers compared below.
    srand(42);
    for (int i = 0; i < 3; ++i)
        sequence.push_back(rand());

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(P(kDesktopDb).c_str(), &db), SQLITE_OK);
    // Set by the caller on its own connection; the call to hxmnotifyDbRunSql below must not
    // replace it with a shorter one.
    sqlite3_busy_timeout(db, 60000);
    srand(42);
    EXPECT_EQ(hxmnotifyDbRunSql(db, "SELECT count(*) FROM message;", nullptr, nullptr), 0);
    ASSERT_EQ(BRAXNeventPush(Event("t").get()), 0);
    std::vector<int> after;
    for (int i = 0; i < 3; ++i)
        after.push_back(rand());
    EXPECT_EQ(after, sequence) << "the caller's rand() sequence is its own";

    // A writer waits for a lock held for longer than the library's own wait.
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(P(kDesktopDb).c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    // The lock has to be released from another thread, since the INSERT below blocks this one
    // while it waits.
    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr);
    });
    char *err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO message VALUES (1, 'a', 0);", nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
    // On success err is still null, which sqlite3_free accepts.
    sqlite3_free(err);
    // Joined before holder is closed, because the thread may still be returning from its COMMIT
    // when the INSERT gets through.
    release.join();
    sqlite3_close(holder);
    sqlite3_close(db);
}

TEST_F(StorageTest, DesktopOpensTheRootOwnedDatabaseForAnOrdinaryUserWithRootAsSavedId)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    OpenRootToOthers();
    MakeDir("/usr/brax/etc", 0755);
    { Desktop d; }
    struct stat st;
    ASSERT_EQ(::stat(P(kDesktopDb).c_str(), &st), 0);
    // Together with mode 0640 this keeps nobody from even reading the file, so opening it below
    // depends on raised ids.
    ASSERT_EQ(st.st_uid, 0u);

    const uid_t nobody = 65534;
    ASSERT_EQ(setresgid(-1, nobody, -1), 0);
    ASSERT_EQ(setresuid(-1, nobody, -1), 0);
    sqlite3 *db = nullptr;
    int opened = hxmnotifyDbOpen(&db);
    // Skipped if the open failed; the -1 then fails the check on ran as well.
    int ran = opened == 0 ? hxmnotifyDbRunSql(db, "INSERT INTO message VALUES (1, 'a', 0);", nullptr, nullptr) : -1;
    hxmnotifyDbClose(db);
    // Taken before root is restored, to show that the library returned to the caller's id after
    // its work.
    uid_t euid = geteuid();
    ASSERT_EQ(setresuid(-1, 0, -1), 0);
    ASSERT_EQ(setresgid(-1, 0, -1), 0);

    EXPECT_EQ(opened, 0);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(euid, nobody);
    EXPECT_EQ(Query("SELECT message_content FROM message;", kDesktopDb), Rows{{"a"}});
}

}  // namespace
}  // namespace brax::test
