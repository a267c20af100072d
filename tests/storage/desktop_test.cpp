// Desktop notification database: schema, caps and counters.
#include <string>

#include <sys/stat.h>

#include "storage_fixture.h"

namespace brax::test {
namespace {

class Desktop {
public:
    Desktop() { EXPECT_EQ(hxmnotifyDbOpen(&db_), 0); }
    ~Desktop() { hxmnotifyDbClose(db_); }
    int Run(const std::string &sql) { return hxmnotifyDbRunSql(db_, sql.c_str(), nullptr, nullptr); }

private:
    sqlite3 *db_ = nullptr;
};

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
    EXPECT_EQ(Query("SELECT type, name FROM sqlite_master WHERE type != 'index' ORDER BY name;", kDesktopDb),
              (Rows{{"trigger", "delete_message"}, {"table", "hxmnotify"}, {"trigger", "insert_notifty"},
                    {"table", "message"}}));
    ::chmod(P(kDesktopDb).c_str(), 0600);
    { Desktop d; }
    EXPECT_EQ(Mode(P(kDesktopDb)), 0640u);
    EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE type != 'index';", kDesktopDb), Rows{{"4"}});
}

TEST_F(StorageTest, DesktopTriggersCountReferencesAndCapEachUser)
{
    MakeDir("/usr/brax/etc");
    Desktop d;
    ASSERT_EQ(d.Run("INSERT INTO message VALUES (1, 'first', 0), (2, 'rest', 0), (3, 'shared', 0);"), 0);
    ASSERT_EQ(d.Run("INSERT INTO hxmnotify (uid, message_id) VALUES (7, 3), (8, 3);"), 0);
    EXPECT_EQ(Query("SELECT message_counter FROM message WHERE message_id=3;", kDesktopDb), Rows{{"2"}});

    std::string fill = "BEGIN; INSERT INTO hxmnotify (uid, message_id) VALUES (1, 1), (1, 1);";
    for (int i = 0; i < 497; ++i)
        fill += "INSERT INTO hxmnotify (uid, message_id) VALUES (1, 2);";
    ASSERT_EQ(d.Run(fill + "COMMIT;"), 0);
    EXPECT_EQ(Query("SELECT count(*) FROM hxmnotify WHERE uid=1;", kDesktopDb), Rows{{"499"}});
    ASSERT_EQ(d.Run("INSERT INTO hxmnotify (uid, message_id) VALUES (1, 2);"), 0);
    EXPECT_EQ(Query("SELECT count(*) FROM hxmnotify WHERE uid=1;", kDesktopDb), Rows{{"500"}});

    // The 501st entry of user 1 removes that user's oldest, and only that.
    ASSERT_EQ(d.Run("INSERT INTO hxmnotify (uid, message_id) VALUES (1, 2);"), 0);
    EXPECT_EQ(Query("SELECT count(*) FROM hxmnotify WHERE uid=1;", kDesktopDb), Rows{{"500"}});
    EXPECT_EQ(Query("SELECT message_id, message_counter FROM message ORDER BY message_id;", kDesktopDb),
              (Rows{{"1", "1"}, {"2", "499"}, {"3", "2"}}));
    EXPECT_EQ(Query("SELECT count(*) FROM hxmnotify WHERE uid IN (7, 8);", kDesktopDb), Rows{{"2"}});

    // The last reference gone, the message goes too.
    ASSERT_EQ(d.Run("INSERT INTO hxmnotify (uid, message_id) VALUES (1, 2);"), 0);
    EXPECT_EQ(Query("SELECT message_id FROM message ORDER BY message_id;", kDesktopDb), (Rows{{"2"}, {"3"}}));
    ASSERT_EQ(d.Run("DELETE FROM hxmnotify WHERE uid IN (7, 8);"), 0);
    EXPECT_EQ(Query("SELECT message_id FROM message;", kDesktopDb), Rows{{"2"}});
}

TEST_F(StorageTest, DesktopFailuresReturnOne)
{
    EXPECT_EQ(hxmnotifyDbClose(nullptr), 0);
    sqlite3 *db = nullptr;
    EXPECT_EQ(hxmnotifyDbOpen(&db), 1);  // no /usr/brax/etc
    EXPECT_TRUE(LogHas("Failed to open /usr/brax/etc/hxmnotify.db (unable to open database file)", "err"));
    EXPECT_TRUE(LogHas("hxmnotify_db_handler:", "err"));
    hxmnotifyDbClose(db);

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
    EXPECT_EQ(BLIBCErrGet(), 0);
}

}  // namespace
}  // namespace brax::test
