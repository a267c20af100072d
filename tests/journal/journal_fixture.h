// The journal tests' fixture: a fresh root, attempts reported as a channel
// reports them, and readers of the journal file and the retry spool.
#ifndef BRAX_TESTS_JOURNAL_FIXTURE_H
#define BRAX_TESTS_JOURNAL_FIXTURE_H

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <fcntl.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brax_test.h"
#include "braxsysnotify.h"
#include "common/attempt.h"
#include "journal/journal.h"

namespace brax::test {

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
        for (auto it = rows.rbegin(); it != rows.rend(); ++it)
            out.push_back(it->channel + " " + std::to_string(it->attempt) + " " + it->outcome);
        return out;
    }
    // Waits (bounded, 60 s) until the journal holds n rows.
    static bool WaitForRows(size_t n)
    {
        for (int i = 0; i < 600; ++i) {
            if (Rows().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Waits (bounded, 60 s) until nothing waits in the spool and no runner
    // holds the lock.
    bool WaitForRunner() const
    {
        for (int i = 0; i < 600; ++i) {
            if (!journal::SomethingPending() && !journal::RunnerAlive())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Another program that holds the journal locked (sql: "BEGIN
    // IMMEDIATE", ...) until Release() ends it. SQLite keeps its locks per
    // process, and a forked child of a process with a connection shares its
    // notes of them: the holder is a program of its own.
    class JournalHolder {
    public:
        JournalHolder(const std::string &file, const std::string &sql)
        {
            int in[2], out[2];
            if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
                return;
            const std::string script =
                "import sqlite3, sys\n"
                "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                "for s in sys.argv[2].split(';'):\n"
                "    s.strip() and db.execute(s).fetchall()\n"
                "print('held', flush=True)\n"
                "sys.stdin.read()\n";
            pid_ = ::fork();
            if (pid_ == 0) {
                ::dup2(in[0], 0);
                ::dup2(out[1], 1);
                ::execlp("python3", "python3", "-c", script.c_str(), file.c_str(), sql.c_str(), nullptr);
                ::_exit(127);
            }
            ::close(in[0]);
            ::close(out[1]);
            release_ = in[1];
            output_ = out[0];
            std::string said;
            char c;
            while (said.size() < 8 && ::read(output_, &c, 1) == 1 && c != '\n')
                said += c;
            held_ = said == "held";
        }
        ~JournalHolder() { Release(); }
        bool held() const { return held_; }
        void Release()
        {
            if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0)
                ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            for (int *fd : {&release_, &output_}) {
                if (*fd >= 0)
                    ::close(*fd);
                *fd = -1;
            }
        }

    private:
        pid_t pid_ = -1;
        int release_ = -1;
        int output_ = -1;
        bool held_ = false;
    };

    unsigned Mode(const std::string &appliancePath) const
    {
        struct stat st;
        return ::lstat(P(appliancePath).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
};

}  // namespace brax::test

#endif
