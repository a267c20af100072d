// Event queue: push, pop, log, list, suspend.
#include <string>

#include "storage_fixture.h"

namespace brax::test {
namespace {

// Joins the tags in list order with commas, so that order and length are compared in one string.
// An empty list gives an empty string; a null tag is not allowed, as std::string cannot be built
// from it.
std::string Tags(const NEvent *list)
{
    std::string s;
    for (; list; list = list->next)
        s += std::string(list->tag) + (list->next ? "," : "");
    return s;
}

TEST_F(StorageTest, FirstUseCreatesDirectoryFileAndTable)
{
    struct Case {
        const char *name;
        const char *table;
        int (*use)();
    } cases[] = {
        {"event queue", "events", [] { return BRAXNeventPush(Event("t").get()); }},
        {"device registry", "devices", [] { return BRAXNdeviceCreate(Device("u", "p", "{}").get()); }},
        {"stopwatch", "stopwatch", [] { return BRAXNStopwatchFresh("k"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes directory and file, so each part is the first to use the database in its turn.
        Remove("/usr");
        ASSERT_EQ(c.use(), 0);
        ASSERT_TRUE(Exists(kNotifyDb));
        // Exactly one table: the three parts share the file, but each creates only its own.
        EXPECT_EQ(Query("SELECT name FROM sqlite_master WHERE type='table';"), Rows{{c.table}});
        EXPECT_EQ(c.use(), 0);  // the table is there already
    }
}

TEST_F(StorageTest, PushGivesEachRowItsOwnIdAlsoForIdenticalEvents)
{
    EventPtr first = Event("Tag"), second = Event("Tag");
    ASSERT_EQ(BRAXNeventPush(first.get()), 0);
    ASSERT_EQ(BRAXNeventPush(second.get()), 0);
    // Equal contents are not merged, and the later push gets the higher id.
    EXPECT_GT(second->id, first->id);
    EXPECT_EQ(Query("SELECT id FROM events ORDER BY id;"),
              (Rows{{std::to_string(first->id)}, {std::to_string(second->id)}}));
}

TEST_F(StorageTest, PopTakesWaitingEventsOldestFirstAndNeverALoggedOne)
{
    ASSERT_EQ(BRAXNeventPush(Event("a").get()), 0);
    // Placed between the two waiting events, so a pop that ignored the status would return this
    // one second.
    ASSERT_EQ(BRAXNeventLogSave(Event("logged").get()), 0);
    ASSERT_EQ(BRAXNeventPush(Event("b", "bob", "p2", "{\"x\":1}", 7).get()), 0);

    NEvent *raw = nullptr;
    ASSERT_EQ(BRAXNeventPop(&raw), 1);
    EventPtr a(raw);
    EXPECT_STREQ(a->tag, "a");
    ASSERT_EQ(BRAXNeventPop(&raw), 1);
    EventPtr b(raw);
    EXPECT_STREQ(b->tag, "b");
    EXPECT_STREQ(b->username, "bob");
    EXPECT_STREQ(b->pkg_name, "p2");
    EXPECT_STREQ(b->extra_info, "{\"x\":1}");
    // A status of 7 is popped as well, so waiting does not mean status 0 only.
    EXPECT_EQ(b->status, 7);
    EXPECT_GT(b->id, a->id);

    // An empty queue returns 0 and leaves the pointer as it was; the address of a local object
    // makes any write to it visible.
    NEvent sentinel{};
    raw = &sentinel;
    EXPECT_EQ(BRAXNeventPop(&raw), 0);
    EXPECT_EQ(raw, &sentinel);
    // Popped rows are gone from the table, while the logged one remains with status 1.
    EXPECT_EQ(Query("SELECT tag, status FROM events;"), (Rows{{"logged", "1"}}));
}

// After a round trip a null text can no longer be told from the literal string, since both come
// back as (NULL).
TEST_F(StorageTest, NullTextIsStoredAsTheTextNULL)
{
    ASSERT_EQ(BRAXNeventPush(Event(nullptr, "u", nullptr, nullptr).get()), 0);
    EXPECT_EQ(Query("SELECT tag, username, pkg_name, extra_info FROM events;"),
              (Rows{{"(NULL)", "u", "(NULL)", "(NULL)"}}));
    NEvent *raw = nullptr;
    ASSERT_EQ(BRAXNeventPop(&raw), 1);
    EventPtr e(raw);
    EXPECT_STREQ(e->tag, "(NULL)");
}

TEST_F(StorageTest, LogSaveStampsTheEventAsSentNow)
{
    EventPtr e = Event("t");
    // Taken before the call and compared with a second reading afterwards, so the stamp is
    // confined to the time the call took.
    time_t before = time(nullptr);
    ASSERT_EQ(BRAXNeventLogSave(e.get()), 0);
    EXPECT_EQ(e->status, 1);
    EXPECT_GE(e->sent_time, before);
    EXPECT_LE(e->sent_time, time(nullptr));
    EXPECT_EQ(Query("SELECT status, sent_time FROM events;"), (Rows{{"1", std::to_string(e->sent_time)}}));
}

TEST_F(StorageTest, LogListFiltersAndStartsWithTheNewest)
{
    // The row a3 has the latest time but status 0, so it would head the lists of alice if unlogged
    // events were let in. The row a2 is older than b1 although it is inserted first, so the order
    // must come from sent_time: 30, 20, 10 gives a1,b1,a2.
    struct Row {
        const char *tag, *user, *pkg;
        long sentTime, status;
    } rows[] = {{"a1", "alice", "p", 30, 1}, {"a2", "alice", "q", 10, 1}, {"b1", "bob", "p", 20, 1},
                {"a3", "alice", "p", 40, 0}};
    for (const Row &r : rows) {
        EventPtr e = Event(r.tag, r.user, r.pkg, "{}", r.status);
        e->sent_time = r.sentTime;
        // Pushed and not saved to the log, because BRAXNeventLogSave would overwrite both the
        // status and the time chosen here.
        ASSERT_EQ(BRAXNeventPush(e.get()), 0);
    }
    struct Case {
        const char *name, *user, *pkg;
        int count;
        const char *tags;
    } cases[] = {
        {"both", "alice", "p", 1, "a1"},
        {"user only", "alice", nullptr, 2, "a1,a2"},
        {"package only", nullptr, "p", 2, "a1,b1"},
        {"neither", nullptr, nullptr, 3, "a1,b1,a2"},
        {"empty strings are filters", "", "", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Null to begin with, so a case without matches ends in an empty tag string. A null filter
        // means no restriction, while an empty string matches only empty values.
        NEvent *raw = nullptr;
        ASSERT_EQ(BRAXNeventLogList(c.user, c.pkg, &raw), c.count);
        EventPtr list(raw);
        EXPECT_EQ(Tags(list.get()), c.tags);
    }
}

TEST_F(StorageTest, SuspendHoldsBackAKeyRefreshedWithinTheInterval)
{
    long up = Uptime();
    // The first call below relies on an uptime longer than its interval of 60 seconds.
    ASSERT_GT(up, 120) << "needs a system up for more than two minutes";
    // Never seen: the whole uptime has elapsed, so the key is refreshed.
    EXPECT_EQ(BRAXNEventSuspend("disk", 60), 0);
    ASSERT_EQ(Query("SELECT key FROM stopwatch;"), Rows{{"disk"}});
    // Moves the stamp 5 seconds back instead of sleeping. Against an interval of 60 the key is
    // still held back; against 4 it is past it.
    Query("UPDATE stopwatch SET time=" + std::to_string(Uptime() - 5) + ";");
    EXPECT_EQ(BRAXNEventSuspend("disk", 60), 1);
    EXPECT_EQ(BRAXNEventSuspend("disk", 4), 0);  // beyond the interval: refreshed again
    // Without a key nothing can be looked up, and the event is let through.
    EXPECT_EQ(BRAXNEventSuspend(nullptr, 60), 0);
}

// The second call sees an elapsed time of 0, which has to count as inside the interval and not as
// a key without a stamp.
TEST_F(StorageTest, SuspendHoldsBackASecondCallWithinTheSameSecond)
{
    ASSERT_GT(Uptime(), 120) << "needs a system up for more than two minutes";
    // Only a pair of calls that both ran within one second of uptime counts;
    // a pair that straddled a second boundary is tried again.
    bool sameSecond = false;
    for (int attempt = 0; attempt < 20 && !sameSecond; ++attempt) {
        // A new key for each attempt, because the stamp from the previous one would hold back the
        // first call too.
        const std::string key = "fan" + std::to_string(attempt);
        long before = Uptime();
        int first = BRAXNEventSuspend(key.c_str(), 60);
        int second = BRAXNEventSuspend(key.c_str(), 60);
        // The same uptime before and after the pair means that no second boundary lay between the
        // two calls.
        sameSecond = Uptime() == before;
        if (sameSecond) {
            EXPECT_EQ(first, 0);
            EXPECT_EQ(second, 1);
        }
    }
    // Fails if none of the 20 attempts fitted into one second, so the test cannot pass without
    // having checked anything.
    EXPECT_TRUE(sameSecond);
}

TEST_F(StorageTest, SuspendRefreshesAKeyStampedBeforeARestart)
{
    ASSERT_GT(Uptime(), 120) << "needs a system up for more than two minutes";
    EXPECT_EQ(BRAXNEventSuspend("psu", 60), 0);
    // Stamped later than the present uptime: left from before a restart.
    Query("UPDATE stopwatch SET time=" + std::to_string(Uptime() + 100000) + ";");
    // The elapsed time comes out at about -100000, which is less than 60. Taken as it is, it would
    // hold the key back for more than a day.
    EXPECT_EQ(BRAXNEventSuspend("psu", 60), 0);
    Rows rows = Query("SELECT time FROM stopwatch WHERE key='psu';");
    ASSERT_EQ(rows.size(), 1u);
    // The refresh replaced the stamp with one that is not in the future, so the next call is
    // measured from it and held back as usual.
    EXPECT_LE(std::stol(rows[0][0]), Uptime());
    EXPECT_EQ(BRAXNEventSuspend("psu", 60), 1);
}

}  // namespace
}  // namespace brax::test
