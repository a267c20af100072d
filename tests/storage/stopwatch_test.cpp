// Rate-limit stopwatch: watch, refresh, pruning by the boundary.
#include <climits>
#include <string>

#include "storage_fixture.h"

namespace brax::test {
namespace {


TEST_F(StorageTest, WatchGivesTheSecondsSinceTheLastRefresh)
{
    int elapsed = -1;
    long up = Uptime();
    // The uptime is read once before and once after the call, so a second that ticks over in
    // between stays within the two bounds.
    ASSERT_EQ(BRAXNStopwatchWatch("never", &elapsed), 0);
    EXPECT_GE(elapsed, up);  // never refreshed: the whole uptime
    EXPECT_LE(elapsed, Uptime());

    ASSERT_EQ(BRAXNStopwatchFresh("k"), 0);
    // Moving the stamp back 30 seconds stands in for waiting; 31 is accepted because the clock may
    // tick before the watch.
    Query("UPDATE stopwatch SET time=" + std::to_string(Uptime() - 30) + " WHERE key='k';");
    ASSERT_EQ(BRAXNStopwatchWatch("k", &elapsed), 0);
    EXPECT_GE(elapsed, 30);
    EXPECT_LE(elapsed, 31);

    // A stamp from before a restart lies ahead of the uptime.
    Query("UPDATE stopwatch SET time=" + std::to_string(Uptime() + 1000) + " WHERE key='k';");
    // The difference would be about -1000; it is reported as 0.
    ASSERT_EQ(BRAXNStopwatchWatch("k", &elapsed), 0);
    EXPECT_EQ(elapsed, 0);
    EXPECT_EQ(Query("SELECT count(*) FROM stopwatch;"), Rows{{"1"}});  // watching changes nothing
    // Refreshing any key also prunes, and the stamp ahead of the uptime goes with it, so "k" is
    // gone.
    ASSERT_EQ(BRAXNStopwatchFresh("other"), 0);
    EXPECT_EQ(Query("SELECT key FROM stopwatch;"), Rows{{"other"}});
}

TEST_F(StorageTest, FreshUpdatesAnExistingKey)
{
    ASSERT_EQ(BRAXNStopwatchFresh("k"), 0);
    Query("UPDATE stopwatch SET time=" + std::to_string(Uptime() - 30) + ";");
    ASSERT_EQ(BRAXNStopwatchFresh("k"), 0);
    Rows rows = Query("SELECT time FROM stopwatch WHERE key='k';");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_GE(std::stol(rows[0][0]), Uptime() - 1);
}

TEST_F(StorageTest, FreshRemovesEntriesOlderThanTheBoundary)
{
    ASSERT_EQ(BRAXNStopwatchFresh("new"), 0);
    long up = Uptime();
    // The ages are 86401, 120 and 30 seconds. The first stamp is negative on a machine up for less
    // than a day: an uptime of 3600 gives -82801.
    Query("INSERT INTO stopwatch VALUES ('day-old', " + std::to_string(up - 86401) + "), ('minute-old', " +
          std::to_string(up - 120) + "), ('recent', " + std::to_string(up - 30) + ");");
    ASSERT_EQ(BRAXNStopwatchFresh("new"), 0);
    EXPECT_EQ(Query("SELECT key FROM stopwatch ORDER BY key;"), (Rows{{"minute-old"}, {"new"}, {"recent"}}));
    // With 60 the entry aged 120 goes and the one aged 30 stays.
    BRAXNStopwatchSetBoundary(60);
    ASSERT_EQ(BRAXNStopwatchFresh("new"), 0);
    EXPECT_EQ(Query("SELECT key FROM stopwatch ORDER BY key;"), (Rows{{"new"}, {"recent"}}));
    // A boundary so far below zero that no time is recent enough, not even now.
    BRAXNStopwatchSetBoundary(LONG_MIN);
    // The call succeeds although the entry it has just refreshed is pruned too.
    ASSERT_EQ(BRAXNStopwatchFresh("new"), 0);
    EXPECT_TRUE(Query("SELECT key FROM stopwatch;").empty());
}

TEST_F(StorageTest, WatchWithoutKeyLeavesTheResult)
{
    int elapsed = 1234;
    EXPECT_EQ(BRAXNStopwatchWatch(nullptr, &elapsed), -1);
    EXPECT_EQ(elapsed, 1234);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
    // The log quotes the failed condition as the preprocessor expanded it, so the text must match
    // literally.
    EXPECT_TRUE(LogHas("Invaild Argument (((void *)0) != key)=[0]", "err"));
    // The argument is refused before the database is opened, so no file appears.
    EXPECT_FALSE(Exists(kNotifyDb));
}

}  // namespace
}  // namespace brax::test
