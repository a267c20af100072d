// The journal tests' fixture: a fresh root, attempts reported as a channel
// reports them, and readers of the journal file and the retry spool.
#ifndef BRAX_TESTS_JOURNAL_FIXTURE_H
#define BRAX_TESTS_JOURNAL_FIXTURE_H

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include "brax_test.h"
#include "braxsysnotify.h"
#include "common/attempt.h"
#include "journal/journal.h"

namespace brax::test {

// Tests report attempts built by Make or Transient, and the readers below fetch back what reached
// the journal file and the spool under the test's own root. Row readers go through journal::List,
// which returns the newest row first. The two waiting helpers poll, because retries run in
// processes the test has no handle on.
class JournalTest : public RootTest {
public:

    static Attempt Make(const std::string &channel, const std::string &target, bool sent, const std::string &stage,
                        const std::string &detail, const std::string &tag = "DiskWarn")
    {
        Attempt a;
        a.channel = channel;
        a.target = target;
        a.tag = tag;
        a.sent = sent;
        a.stage = stage;
        a.detail = detail;
        // A fixed duration lets tests find the same 7 again in the row and in the JSON.
        a.durationMs = 7;
        return a;
    }
    static Attempt Transient(const std::string &channel, const std::string &detail = "HTTP 503")
    {
        Attempt a = Make(channel, "Chat (hooks.example.com)", false, "http", detail);
        a.transient = true;
        // The spool hands this back with its keys sorted, provider before tag, so a resend
        // function must not expect this spelling.
        a.resend = "{\"tag\":\"DiskWarn\",\"provider\":\"Chat\"}";
        return a;
    }

protected:
    void SetUp() override
    {
        RootTest::SetUp();
        WriteFile(BLIBC_INFO_FILE, "maillang=\"enu\"\n");
    }

    void Schedule(const std::string &value)
    {
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_EQ(BLIBCINFOSetKeyValue(journal::kScheduleKey, value.c_str()), 0);
    }

    static std::vector<journal::Row> Rows(const journal::Query &q = {})
    {
        std::vector<journal::Row> rows;
        EXPECT_TRUE(journal::List(q, rows));
        return rows;
    }
    // "channel attempt outcome" of every row, oldest first.
    static std::vector<std::string> Outcomes(const journal::Query &q = {})
    {
        std::vector<std::string> out;
        std::vector<journal::Row> rows = Rows(q);
        // Walks the newest-first rows backwards, so a first try and its retry read "fake 1
        // pending", "fake 2 sent".
        for (auto it = rows.rbegin(); it != rows.rend(); ++it)
            out.push_back(it->channel + " " + std::to_string(it->attempt) + " " + it->outcome);
        return out;
    }
    // Waits (bounded, 60 s) until the journal holds n rows.
    static bool WaitForRows(size_t n)
    {
        for (int i = 0; i < 600; ++i) {
            // More rows than n also end the wait, so check the exact rows afterwards.
            if (Rows().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Waits (bounded, 60 s) until nothing is spooled and no runner holds the lock.
    bool WaitForRunner() const
    {
        for (int i = 0; i < 600; ++i) {
            BLIBCFILELOCK *lock = nullptr;
            // An empty spool alone is not enough, since a runner may still be finishing under its
            // lock. The lock is tried only once the spool is empty, and given back at once so that
            // the next runner is not turned away.
            if (journal::SpoolEntries().empty() && BLIBCFileLockTimeByFile(journal::kRunnerLock, 1, 0, &lock) == 1) {
                BLIBCFileUnlockByFile(lock);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    unsigned Mode(const std::string &appliancePath) const
    {
        struct stat st;
        // lstat reports on a link itself, not on its target. A missing file gives 0, which no
        // expected mode equals.
        return ::lstat(P(appliancePath).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
};

}  // namespace brax::test

#endif
