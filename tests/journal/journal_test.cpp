// The journal store, send ids, the outcome of an attempt, the spool and the
// retry runner, with attempts reported as the channels report them.
#include <cstring>

#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/detach.h"
#include "common/log.h"
#include "journal_fixture.h"
#include "sysnotify/sysnotify_retry.h"

namespace brax::test {
namespace {

// A nested scope shares the id of the one around it, and a report made outside any scope still
// gets an id of its own. Rows come back newest first, so the mail row, reported first, is rows[2].
TEST_F(JournalTest, RecordsEveryAttemptWithItsSendId)
{
    std::string id;
    {
        journal::SendScope send;
        id = send.Id();
        ReportAttempt(Make("mail", "admin@example.com", true, "done", "250 2.0.0 Ok: queued"));
        {
            // Opening a scope inside another joins the send in progress, and closing it must leave
            // the outer id in force. Otherwise later reports of the same send would be filed under
            // a different id.
            journal::SendScope inner;
            EXPECT_EQ(inner.Id(), id);
            ReportAttempt(Make("sms", "+886******789", false, "http", "HTTP 403 denied"));
        }
        EXPECT_EQ(journal::CurrentSendId(), id);
    }
    EXPECT_EQ(journal::CurrentSendId(), "");
    // With no send open the current id is empty, yet the stored row must still carry a full 16
    // character id that differs from the closed send's.
    ReportAttempt(Make("webhook", "Chat (hooks.example.com)", false, "connect", "Connection refused"));

    std::vector<journal::Row> rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(rows[2].sendId, id);
    EXPECT_EQ(rows[1].sendId, id);
    EXPECT_NE(rows[0].sendId, id);
    EXPECT_EQ(rows[0].sendId.size(), 16u);
    const journal::Row &mail = rows[2];
    EXPECT_EQ(mail.tag, "DiskWarn");
    EXPECT_EQ(mail.target, "admin@example.com");
    EXPECT_EQ(mail.attempt, 1);
    EXPECT_EQ(mail.outcome, "sent");
    EXPECT_EQ(mail.stage, "done");
    EXPECT_EQ(mail.detail, "250 2.0.0 Ok: queued");
    EXPECT_EQ(mail.durationMs, 7);
    // The two bounds hold the row's time to the last minute in milliseconds. A time stored in
    // seconds would fall far below the lower one.
    EXPECT_LE(mail.timeMs, journal::NowMs());
    EXPECT_GT(mail.timeMs, journal::NowMs() - 60000);
    EXPECT_EQ(rows[1].outcome, "failed");
    EXPECT_EQ(Mode(journal::kJournalFile), 0600u);
    // Two of the three reports failed, but neither may leave anything behind to be sent again.
    EXPECT_TRUE(journal::SpoolEntries().empty());
}

// Four rows from two sends are filtered by one field at a time. The limit picks from the newest
// end while the expected lists read oldest first, so a limit of 2 gives the last two rows in the
// order they were written.
TEST_F(JournalTest, ListSelectsNewestFirst)
{
    {
        journal::SendScope send;
        ReportAttempt(Make("mail", "a@example.com", true, "done", "250 ok", "DiskWarn"));
        ReportAttempt(Make("sms", "+1*****234", false, "http", "HTTP 401", "DiskWarn"));
    }
    std::string second;
    {
        journal::SendScope send;
        second = send.Id();
        ReportAttempt(Make("mail", "a@example.com", false, "auth", "535 no", "UPSOnBattery"));
        ReportAttempt(Make("webhook", "Chat (h)", true, "done", "HTTP 200", "UPSOnBattery"));
    }
    // Each expected string is the channel, the attempt number and the outcome, as Outcomes joins
    // them.
    struct Case {
        const char *name;
        journal::Query query;
        std::vector<std::string> oldestFirst;
    };
    // Every query changes a single field, which also proves that the fields left at their defaults
    // filter nothing. The "all" case takes this to the end with an untouched query.
    journal::Query tag, channel, send, failed, limit, none;
    tag.tag = "DiskWarn";
    channel.channel = "mail";
    send.sendId = second;
    failed.failed = true;
    limit.limit = 2;
    none.tag = "NoSuchTag";
    const Case cases[] = {
        {"all", {}, {"mail 1 sent", "sms 1 failed", "mail 1 failed", "webhook 1 sent"}},
        {"tag", tag, {"mail 1 sent", "sms 1 failed"}},
        {"channel", channel, {"mail 1 sent", "mail 1 failed"}},
        {"send", send, {"mail 1 failed", "webhook 1 sent"}},
        {"failed", failed, {"sms 1 failed", "mail 1 failed"}},
        {"limit", limit, {"mail 1 failed", "webhook 1 sent"}},
        {"none", none, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Outcomes(c.query), c.oldestFirst);
    }

    char *json = nullptr;
    // The C call takes null or zero for a filter that is not wanted. It returns 1 for the one
    // matching row, and the text it hands out belongs to the caller, who releases it with free.
    ASSERT_EQ(BRAXNotifyJournalList("UPSOnBattery", "webhook", nullptr, 0, 0, &json), 1);
    Json::Value v;
    Json::Reader().parse(json, v);
    std::free(json);
    ASSERT_TRUE(v.isArray());
    const Json::Value &row = v[0];
    EXPECT_EQ(row["sendId"].asString(), second);
    EXPECT_EQ(row["channel"].asString(), "webhook");
    EXPECT_EQ(row["target"].asString(), "Chat (h)");
    EXPECT_EQ(row["outcome"].asString(), "sent");
    EXPECT_EQ(row["attempt"].asInt(), 1);
    EXPECT_EQ(row["durationMs"].asInt(), 7);
    // A finished delivery has no next attempt, so the member is left out rather than written as
    // zero.
    EXPECT_FALSE(row.isMember("next"));
    // The expected shape is that of 2024-01-02T03:04:05.678Z: 24 characters, the T at index 10 and
    // the Z at index 23.
    const std::string time = row["time"].asString();
    EXPECT_EQ(time.size(), 24u) << time;
    EXPECT_EQ(time.substr(10, 1), "T");
    EXPECT_EQ(time.substr(23), "Z");
}

TEST_F(JournalTest, DetailIsCutToOneKibibyteAtACharacterBoundary)
{
    // The two bytes c3 a9 form one UTF-8 character and stand at bytes 1024 and 1025. A plain cut
    // at 1024 would keep c3 alone and leave invalid text, so the whole character goes and 1023
    // bytes remain.
    ReportAttempt(Make("mail", "a@example.com", false, "data", std::string(1023, 'x') + "\xc3\xa9tail"));
    std::vector<journal::Row> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].detail, std::string(1023, 'x'));
}

// The filler rows get times from 1 to 20000 ms, far older than the first report's, yet it is the
// first report that must go. Age therefore means order of insertion and not the stored time.
TEST_F(JournalTest, KeepsTheNewestRows)
{
    // The journal keeps the newest 20000 rows.
    const size_t kept = 20000;
    // This report creates the file and its table, which the direct insert below depends on.
    ReportAttempt(Make("mail", "first@example.com", true, "done", ""));
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(P(journal::kJournalFile).c_str(), &db), SQLITE_OK);
    // The recursive query counts from 1 to 20000 and inserts one row for each number, all in one
    // transaction. With the first report the table then holds 20001 rows, and the next report has
    // to trim it.
    std::string fill = "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(kept) +
                       ") INSERT INTO attempts (time_ms, send_id, tag, channel, target, attempt, outcome, stage,"
                       " detail, duration_ms) SELECT i, 'x', 'T', 'mail', 'old@example.com', 1, 'sent', 'done', '', 0"
                       " FROM n; COMMIT;";
    ASSERT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    ReportAttempt(Make("mail", "last@example.com", true, "done", ""));
    std::vector<journal::Row> rows = Rows();
    ASSERT_EQ(rows.size(), kept);
    EXPECT_EQ(rows.front().target, "last@example.com");
    for (const auto &r : rows)
        ASSERT_NE(r.target, "first@example.com");
}

// A journal that cannot be written costs the send nothing: the report
// returns, the message is logged, nothing planted is followed.
TEST_F(JournalTest, AnUnwritableJournalIsLoggedAndPassedOver)
{
    // The directory is made by hand so that the link can stand at the journal's place before the
    // first report tries to create the file.
    MakeDir("/usr/brax/etc/notification");
    WriteFile("/var/elsewhere", "keep");
    ASSERT_EQ(::symlink(P("/var/elsewhere").c_str(), P(journal::kJournalFile).c_str()), 0);
    ReportAttempt(Make("mail", "a@example.com", true, "done", ""));
    EXPECT_EQ(ReadFile("/var/elsewhere"), "keep");
    EXPECT_TRUE(LogHas("Can't create /usr/brax/etc/notification/delivery_journal.sqlite", "err"));
    // The link has to go before the next report can create a real journal there.
    Remove(journal::kJournalFile);

    ReportAttempt(Make("mail", "a@example.com", true, "done", ""));
    // Locked: the row waits in the spool, and the runner writes it once the
    // lock is let go.
    JournalHolder holder(P(journal::kJournalFile), "BEGIN IMMEDIATE; DELETE FROM attempts WHERE 0");
    ASSERT_TRUE(holder.held());
    journal::Row row;
    row.timeMs = journal::NowMs();
    row.sendId = "x";
    row.channel = "mail";
    row.target = "locked@example.com";
    // Append counts a row put aside in the spool as accepted, so it returns true although the
    // database is locked. RowsWaiting shows where the row went.
    EXPECT_TRUE(journal::Append(row));
    EXPECT_TRUE(journal::RowsWaiting());
    holder.Release();
    // The two rows are the report made after the link was removed and the one that waited. The
    // report that met the link left none.
    ASSERT_TRUE(WaitForRows(2));
    EXPECT_EQ(Rows()[0].target, "locked@example.com");
    EXPECT_TRUE(WaitForRunner());

    // A full disk: the child reports and goes on to its own end.
    EXPECT_EQ(RunWithWriteLimit(0, [] {
                  ReportAttempt(Make("mail", "a@example.com", true, "done", std::string(4000, 'y')));
                  return 42;
              }),
              42);
    EXPECT_EQ(Rows().size(), 2u);
}

// The report that meets the damaged file only gets it replaced, and its own row is lost. The next
// report finds a new journal, so exactly one row is expected.
TEST_F(JournalTest, ADamagedJournalIsStartedAnew)
{
    WriteFile(journal::kJournalFile, std::string(8192, 'Z'), 0600);
    ReportAttempt(Make("mail", "lost@example.com", true, "done", ""));
    EXPECT_TRUE(LogHas("/usr/brax/etc/notification/delivery_journal.sqlite is damaged, starting a new one", "err"));
    ReportAttempt(Make("mail", "kept@example.com", true, "done", ""));
    std::vector<journal::Row> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].target, "kept@example.com");
    EXPECT_EQ(Mode(journal::kJournalFile), 0600u);
}

// One bad entry rejects the whole list in favour of the default: "10,x" does not yield 10. A lone
// "0" or a blank value is valid and means no retries, while a 0 inside a longer list is an error.
TEST_F(JournalTest, ScheduleSetting)
{
    struct Case {
        const char *value;
        std::vector<int> seconds;
        bool logged;
    };
    const Case cases[] = {
        {"30,120,600,1800", {30, 120, 600, 1800}, false},
        {" 1 , 1 ", {1, 1}, false},
        {"5", {5}, false},
        {"0", {}, false},
        {"", {}, false},
        {"  ", {}, false},
        {"10,x", {30, 120, 600, 1800}, true},
        {"10,,20", {30, 120, 600, 1800}, true},
        {"10,0", {30, 120, 600, 1800}, true},
        {"-5", {30, 120, 600, 1800}, true},
        {"86401", {30, 120, 600, 1800}, true},
        {"99999999999", {30, 120, 600, 1800}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.value + "\"");
        // The log is emptied for each case, or the message of an earlier bad value would count for
        // a later good one.
        ClearLog();
        Schedule(c.value);
        EXPECT_EQ(journal::LoadSchedule(), c.seconds);
        EXPECT_EQ(LogHas("is not a list of seconds from 1 to 86400", "err"), c.logged);
    }
    // A missing key is not the same as an empty value: it gives the default schedule, where an
    // empty value gives no retries.
    ASSERT_EQ(BLIBCINFORemoveKey(journal::kScheduleKey), 0);
    EXPECT_EQ(journal::LoadSchedule(), (std::vector<int>{30, 120, 600, 1800}));
}

TEST_F(JournalTest, ObserversGetEachAttempt)
{
    std::vector<std::string> seen;
    // The lambda captures nothing, so it converts to the plain function pointer the C interface
    // takes. The vector travels through the argument pointer.
    auto add = [](const char *json, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(json); };
    ASSERT_EQ(BRAXNotifyAttemptObserverAdd(add, &seen), 0);
    EXPECT_EQ(BRAXNotifyAttemptObserverAdd(nullptr, &seen), -1);
    // An id is 16 characters, and the seventeenth byte holds the terminator.
    char id[17];
    ASSERT_EQ(BRAXNotifySendBegin(id, sizeof(id)), 0);
    char again[17];
    // A second begin returns the open send's id but does not nest: the single end below closes the
    // send, after which the current id is empty.
    ASSERT_EQ(BRAXNotifySendBegin(again, sizeof(again)), 0);
    EXPECT_STREQ(again, id);
    ReportAttempt(Make("mail", "a@example.com", false, "auth", "535 5.7.8 Authentication failed"));
    BRAXNotifySendEnd();
    EXPECT_EQ(journal::CurrentSendId(), "");
    EXPECT_EQ(BRAXNotifyAttemptObserverRemove(add, &seen), 0);
    // An observer is registered as a pair of function and argument. Once that pair is gone,
    // removing it again is an error.
    EXPECT_EQ(BRAXNotifyAttemptObserverRemove(add, &seen), -1);
    ReportAttempt(Make("mail", "a@example.com", true, "done", ""));
    // Sixteen bytes leave no room for the terminator. The call must fail without leaving a send
    // open, which the empty current id confirms.
    char small[16];
    EXPECT_EQ(BRAXNotifySendBegin(small, sizeof(small)), -1);
    EXPECT_EQ(journal::CurrentSendId(), "");

    // Only the report made between adding and removing the observer may arrive; the later mail
    // report must not.
    ASSERT_EQ(seen.size(), 1u);
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(seen[0], v));
    EXPECT_EQ(v["sendId"].asString(), id);
    EXPECT_EQ(v["channel"].asString(), "mail");
    EXPECT_EQ(v["outcome"].asString(), "failed");
    EXPECT_EQ(v["stage"].asString(), "auth");
    EXPECT_EQ(v["detail"].asString(), "535 5.7.8 Authentication failed");
}

// The fake channel of the runner tests: each resend reports what the
// script's next letter says (t transient, s sent, p permanent failure,
// n nothing at all).
std::string g_script;
// The index of the next letter in g_script. It is reset for each case, so every script is read
// from its start.
size_t g_calls = 0;
// Takes one letter per call and acts as if it were s once the script runs out. For n it returns
// false and leaves the result untouched, so the runner has to record the failure by itself.
bool FakeResend(const std::string &resend, Attempt *out)
{
    // The resend text must come back from the spool exactly as the failed attempt gave it.
    EXPECT_EQ(resend, "{\"provider\":\"Chat\",\"tag\":\"DiskWarn\"}");
    char what = g_calls < g_script.size() ? g_script[g_calls] : 's';
    ++g_calls;
    if (what == 'n')
        return false;
    Attempt a = JournalTest::Transient("fake");
    a.transient = what == 't';
    a.sent = what == 's';
    a.stage = a.sent ? "done" : "http";
    a.detail = a.sent ? "HTTP 200" : what == 't' ? "HTTP 503" : "HTTP 401";
    // Half the calls report themselves, half leave it to the runner.
    if (g_calls % 2)
        ReportAttempt(a);
    else
        *out = a;
    return a.sent;
}

// A transient failure is spooled only in the detached child of a send that
// did not block; the runner that child starts sends it again.
TEST_F(JournalTest, DetachedTransientFailureIsRetried)
{
    Schedule("1");
    // The resender and the script are set in this process before anything is detached, so that the
    // processes started from it have them.
    sysnotify::SetResender("fake", FakeResend);
    g_script = "s";
    {
        journal::SendScope send;
        // This transient failure happens in the sending process itself, so it is recorded as
        // failed and nothing is spooled.
        ReportAttempt(Transient("fake"));
    }
    EXPECT_EQ(Outcomes(), (std::vector<std::string>{"fake 1 failed"}));
    EXPECT_TRUE(journal::SpoolEntries().empty());

    std::string id;
    {
        journal::SendScope send;
        id = send.Id();
        RunDetached(BRAX_HERE, [] {
            ReportAttempt(Transient("fake"));
            // A permanent failure in the same detached child is the counterpart: it is recorded as
            // failed and never sent again.
            Attempt permanent = Transient("fake", "HTTP 401");
            permanent.transient = false;
            ReportAttempt(permanent);
        });
    }
    // The detached sender and the runner it starts are waited for without
    // reading the journal meanwhile: a reader's lock holds back their writes.
    ASSERT_TRUE(WaitForTestProcesses(std::chrono::seconds(60))) << Describe(TestProcesses());
    ASSERT_TRUE(WaitForRunner());
    // One row comes from the first send. The second adds the pending attempt, the permanent
    // failure and the resend.
    EXPECT_EQ(Rows().size(), 4u);
    journal::Query q;
    q.sendId = id;
    EXPECT_EQ(Outcomes(q), (std::vector<std::string>{"fake 1 pending", "fake 1 failed", "fake 2 sent"}));
    std::vector<journal::Row> rows = Rows(q);
    EXPECT_EQ(rows.back().outcome, "pending");
    // Rows are newest first, so the back is the first attempt. The schedule of 1 second puts its
    // next try at least 1000 ms after it.
    EXPECT_GE(rows.back().nextMs, rows.back().timeMs + 1000);
    journal::Query pending;
    pending.pending = true;
    // The first attempt's row still reads pending, but attempt 2 has settled the delivery, so the
    // pending query must not list it.
    EXPECT_TRUE(Rows(pending).empty());
}

TEST_F(JournalTest, RunnerFollowsTheSchedule)
{
    sysnotify::SetResender("fake", FakeResend);
    struct Case {
        const char *schedule;
        const char *script;
        std::vector<std::string> outcomes;
        const char *lastStage;
    };
    // The schedule "1,1" allows two resends, so "tt" gives up at attempt 3. A permanent failure
    // ends at attempt 2 with a retry unused, and a resend that reports nothing gets the stage
    // "resend". With "0" the waiting entry is still tried once, and its failure ends as failed,
    // not as gave up.
    const Case cases[] = {
        {"1,1", "tt", {"fake 1 pending", "fake 2 pending", "fake 3 gave up"}, "http"},
        {"1,1", "ts", {"fake 1 pending", "fake 2 pending", "fake 3 sent"}, "done"},
        {"1,1", "p", {"fake 1 pending", "fake 2 failed"}, "http"},
        {"1,1", "n", {"fake 1 pending", "fake 2 failed"}, "resend"},
        {"0", "t", {"fake 1 pending", "fake 2 failed"}, "http"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.schedule) + " " + c.script);
        RemoveTree(P("/usr/brax/etc/notification"));
        ClearLog();
        Schedule(c.schedule);
        g_script = c.script;
        g_calls = 0;
        journal::Pending p;
        p.sendId = "0123456789abcdef";
        p.tag = "DiskWarn";
        p.channel = "fake";
        p.target = "Chat (hooks.example.com)";
        // Due at once, so only the schedule's own waits slow the test down.
        p.nextMs = journal::NowMs();
        p.resend = Transient("fake").resend;
        ASSERT_TRUE(journal::Spool(p));
        // Spool writes no journal row, so the row of the first attempt is added here by hand.
        journal::Row first;
        first.sendId = p.sendId;
        first.channel = "fake";
        first.target = p.target;
        first.outcome = "pending";
        ASSERT_TRUE(journal::Append(first));

        // The runner works in this process, where it sees g_script and g_calls, and returns after
        // the delivery has reached its end.
        EXPECT_EQ(BRAXNotifyRetryRun(), 0);
        EXPECT_EQ(Outcomes(), c.outcomes);
        EXPECT_EQ(Rows().front().stage, c.lastStage);
        EXPECT_EQ(Rows().front().sendId, p.sendId);
        EXPECT_TRUE(journal::SpoolEntries().empty());
        // Compared in both directions: the message must appear when the retries run out and must
        // be absent for every other ending.
        EXPECT_EQ(LogHas("Gave up delivering [DiskWarn] by fake to Chat (hooks.example.com) after 3 attempts: HTTP 503",
                         "err"),
                  c.outcomes.back() == "fake 3 gave up");
    }
}

TEST_F(JournalTest, OneRunnerAtATime)
{
    journal::Pending p;
    p.sendId = "0123456789abcdef";
    p.channel = "fake";
    p.resend = "{}";
    ASSERT_TRUE(journal::Spool(p));
    journal::RunnerLock lock;
    // With the lock held here the runner must return 1 and leave the entry alone, so that two
    // runners never send the same delivery twice.
    ASSERT_EQ(lock.Take(), 1);
    EXPECT_EQ(BRAXNotifyRetryRun(), 1);
    EXPECT_EQ(journal::SpoolEntries().size(), 1u);
    lock.Release();

    // A channel without a resend function: the delivery ends as failed.
    EXPECT_EQ(BRAXNotifyRetryRun(), 0);
    // The failed resend is counted as attempt 2 although nothing was sent. It is the only row,
    // since spooling wrote none.
    EXPECT_EQ(Outcomes(), (std::vector<std::string>{"fake 2 failed"}));
    EXPECT_EQ(Rows()[0].detail, "this channel cannot send again");
}

TEST_F(JournalTest, SpoolIsPrivateAndFollowsNoLink)
{
    journal::Pending p;
    p.sendId = "0123456789abcdef";
    p.channel = "mail";
    // The time and the attempt number are unusual values, so reading them back proves they were
    // stored and not filled in.
    p.nextMs = 5;
    p.attempt = 2;
    p.resend = "{\"tag\":\"DiskWarn\",\"to\":\"a@example.com\"}";
    ASSERT_TRUE(journal::Spool(p));
    EXPECT_EQ(Mode(journal::kSpoolDir), 0700u);
    std::vector<journal::Pending> entries = journal::SpoolEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(Mode(std::string(journal::kSpoolDir) + "/" + entries[0].file), 0600u);
    EXPECT_EQ(entries[0].resend, p.resend);
    EXPECT_EQ(entries[0].attempt, 2);
    EXPECT_EQ(entries[0].nextMs, 5);

    // The resend text has to be JSON, and a bad one is refused before it is spooled.
    p.resend = "not json";
    EXPECT_FALSE(journal::Spool(p));
    WriteFile(std::string(journal::kSpoolDir) + "/broken.json", "{");
    // Listing the spool also cleans it: the file that does not parse is deleted and the good entry
    // stays.
    EXPECT_EQ(journal::SpoolEntries().size(), 1u);
    EXPECT_FALSE(Exists(std::string(journal::kSpoolDir) + "/broken.json"));

    RemoveTree(P(journal::kSpoolDir));
    MakeDir("/var/planted");
    ASSERT_EQ(::symlink(P("/var/planted").c_str(), P(journal::kSpoolDir).c_str()), 0);
    // The text is valid again, so the refusal below can only come from the link in the directory's
    // place.
    p.resend = "{}";
    EXPECT_FALSE(journal::Spool(p));
    EXPECT_TRUE(LogHas("is not a directory of its own", "err"));
}

}  // namespace
}  // namespace brax::test
