// The SMS rate limit: stamps per kind, the interval, senders that start
// together, and stamp paths planted by another user.
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sms_send_fixture.h"

namespace brax::test {
namespace {

// Kind 1 is checked against the first stamp and kind 0 against the second, so the two kinds never
// hold each other back.
constexpr const char *kManagement = "/tmp/LastSmsTime.Management";
constexpr const char *kSurveillance = "/tmp/LastSmsTime.Surveillance";

class SmsIntervalTest : public SmsSendTest {
protected:
    // Stamp text in whole seconds since the epoch. A negative argument gives a time ahead of the
    // clock: Ago(-600) lies ten minutes in the future.
    static std::string Ago(long seconds) { return std::to_string(static_cast<long>(std::time(nullptr)) - seconds); }
};

TEST_F(SmsIntervalTest, NoIntervalWritesNoStamp)
{
    // With the first argument 0 the check passes even for kind 7, and a second call right after
    // the first passes too. With it set to 1, an unknown kind is refused, as the next test shows.
    for (int kind : {0, 1, 7}) {
        EXPECT_EQ(0, BRAXSmsIntervalCheck(0, 5, kind));
        EXPECT_EQ(0, BRAXSmsIntervalCheck(0, 5, kind));
    }
    // Blanking the second phone leaves one recipient, so one request on the server stands for one
    // message.
    Configure("acme", Provider("/send?to=@@PHONE@@"), {{"phone2code", ""}, {"phone2num", ""}});
    BRAXSysNotifySms(Subject("a").get(), 1, 0);
    BRAXSysNotifySms(Subject("b").get(), 1, 0);
    EXPECT_EQ(server_.Requests().size(), 2u);
    EXPECT_FALSE(Exists(kManagement));
    EXPECT_FALSE(Exists(kSurveillance));
}

TEST_F(SmsIntervalTest, IntervalCasesPerKind)
{
    // With 5 minutes the limit is 300 seconds: an age of 240 is held, 300 passes. A stamp ahead of
    // the clock gives a negative age and is held too, until it lies more than a day ahead. The
    // stale flag marks the cases that must also log a warning.
    struct Case {
        const char *name;
        std::string management;  // stamp before the check, "" for none
        int kind;
        int expected;
        bool stale = false;
    } cases[] = {
        {"no stamp: passes and stamps", "", 1, 0},
        {"4 of 5 minutes passed: held back", Ago(240), 1, -1},
        {"5 minutes passed: passes", Ago(300), 1, 0},
        {"surveillance is not held by a fresh management stamp", Ago(10), 0, 0},
        {"clock set back before the stamp: held back", Ago(-600), 1, -1},
        {"stamp 23 hours ahead: held back", Ago(-23 * 3600), 1, -1},
        {"stamp two days ahead is stale: passes and stamps anew", Ago(-2 * 86400), 1, 0, true},
        {"stamp years ahead is stale", Ago(-400L * 86400), 1, 0, true},
        {"garbage stamp reads as 0", "junk", 1, 0},
        {"unknown kind", "", 2, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Remove(kManagement);
        Remove(kSurveillance);
        if (!c.management.empty())
            WriteFile(kManagement, c.management, 0600);
        ClearLog();
        // The clock is read before and after the check, and the stamp written must lie between the
        // two readings, both ends included.
        long before = static_cast<long>(std::time(nullptr));
        EXPECT_EQ(c.expected, BRAXSmsIntervalCheck(1, 5, c.kind));
        const char *stamp = c.kind == 0 ? kSurveillance : kManagement;
        // Unknown kind 2 takes neither branch, so only its return value and the missing warning
        // are checked.
        if (c.expected == 0) {
            long written = std::stol(ReadFile(stamp));
            EXPECT_GE(written, before);
            EXPECT_LE(written, static_cast<long>(std::time(nullptr)));
            struct stat st {};
            ASSERT_EQ(0, ::stat(P(stamp).c_str(), &st));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        } else if (c.kind == 1) {
            EXPECT_EQ(ReadFile(kManagement), c.management) << "a held message does not stamp";
            EXPECT_TRUE(LogHas("less than interval", "debug"));
        }
        // Compared for equality, so the warning must appear in the stale cases and must be missing
        // in the others.
        EXPECT_EQ(LogHas("lies more than a day ahead of the clock; stamped anew", "warning"), c.stale);
    }
}

TEST_F(SmsIntervalTest, SecondManagementMessageWithinTheIntervalIsDropped)
{
    Configure("acme", Provider("/send?t=@@TEXT@@"), {{"phone2code", ""}, {"phone2num", ""}, {"interval", "5"}});
    BRAXSysNotifySms(Subject("first").get(), 1, 0);
    // Replaces the stamp the first message left, so no waiting is needed: 240 seconds are less
    // than the 300 of the interval, and the second message must be dropped.
    WriteFile(kManagement, Ago(240), 0600);  // the first one went 4 minutes ago
    BRAXSysNotifySms(Subject("second").get(), 1, 0);
    BRAXSmsSendMessage_v2("TestMail", nullptr, nullptr, 0, 0);  // surveillance
    auto reqs = server_.Requests();
    // Stops the test on a wrong count, because the lines below index both entries.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/send?t=first");
    EXPECT_EQ(reqs[1].target, "/send?t=Test+from+nas1");
}

TEST_F(SmsIntervalTest, OfSendersStartingTogetherExactlyOneSends)
{
    Configure("acme", Provider("/send?to=@@PHONE@@"), {{"phone2code", ""}, {"phone2num", ""}, {"interval", "5"}});
    constexpr int kSenders = 6;
    int go[2];
    ASSERT_EQ(0, ::pipe(go));
    std::vector<pid_t> pids;
    for (int i = 0; i < kSenders; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char c;
            // A read that fails, for instance when interrupted by a signal, is repeated. End of
            // file returns 0 and lets the sender go on, which happens once all write ends are
            // closed.
            while (::read(go[0], &c, 1) < 0) {
            }
            NString *n = BRAXNotifyStringNew();
            n->subject = strdup("race");
            // All children send the same kind and so compete for one stamp.
            BRAXSysNotifySms(n, 1, 0);
            BRAXNotifyStringFree(n);
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // every sender starts now
    // Every child is reaped before the requests are counted, so no send is still under way. The
    // count must be exactly 1: 0 would mean they blocked each other, 2 that two passed the check
    // together.
    for (pid_t pid : pids) {
        int st = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &st, 0));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(SmsIntervalTest, PlantedStampsAreReplacedByOurOwn)
{
    // Whatever another user leaves at a stamp's name is neither followed nor
    // written, and cannot hold SMS back: it is removed and a stamp of our own
    // takes its place.
    Configure("acme", Provider("/send?to=@@PHONE@@"), {{"phone2code", ""}, {"phone2num", ""}, {"interval", "5"}});
    // The plant function gets the stamp's path inside the test root, and P() turns it into the
    // real one. An ASSERT in a lambda leaves only that lambda, not the test.
    struct Plant {
        const char *name;
        std::function<void(const std::string &)> plant;
    } cases[] = {
        {"link to a file", [&](const std::string &at) { ASSERT_EQ(0, ::symlink(P("/victim").c_str(), P(at).c_str())); }},
        {"dangling link", [&](const std::string &at) { ASSERT_EQ(0, ::symlink(P("/nothing").c_str(), P(at).c_str())); }},
        {"hard link to a file", [&](const std::string &at) { ASSERT_EQ(0, ::link(P("/victim").c_str(), P(at).c_str())); }},
        {"directory", [&](const std::string &at) { ASSERT_EQ(0, ::mkdir(P(at).c_str(), 0700)); }},
        {"fifo", [&](const std::string &at) { ASSERT_EQ(0, ::mkfifo(P(at).c_str(), 0600)); }},
        {"another user's file with a far-future time",
         [&](const std::string &at) {
             WriteFile(at, Ago(-400L * 86400), 0644);
             ASSERT_EQ(0, ::chown(P(at).c_str(), 4321, 4321));
         }},
        {"another user's file with a fresh time",
         [&](const std::string &at) {
             // Ten seconds old, this stamp would hold the message back if its time were believed,
             // so passing shows that the owner is checked.
             WriteFile(at, Ago(10), 0644);
             ASSERT_EQ(0, ::chown(P(at).c_str(), 4321, 4321));
         }},
    };
    if (::geteuid() != 0)
        GTEST_SKIP() << "planting a file of another user needs root";
    for (const auto &c : cases) {
        for (const char *stamp : {kManagement, kSurveillance}) {
            SCOPED_TRACE(std::string(c.name) + " at " + stamp);
            // Rewritten for every run, so a write that went through a link would show as a changed
            // "keep".
            WriteFile("/victim", "keep", 0644);
            Remove(stamp);
            c.plant(stamp);
            ClearLog();
            long before = static_cast<long>(std::time(nullptr));
            // Comparing pointers is enough here, as the loop variable holds one of the two
            // constants themselves.
            EXPECT_EQ(0, BRAXSmsIntervalCheck(1, 5, stamp == kManagement ? 1 : 0));
            EXPECT_EQ(ReadFile("/victim"), "keep");
            EXPECT_FALSE(Exists("/nothing"));
            EXPECT_TRUE(LogHas("is not a stamp of our own; it is replaced", "warning"));
            struct stat st {};
            // lstat looks at the name itself. With stat, a symbolic link left in place would pass
            // as the regular file it points to.
            ASSERT_EQ(0, ::lstat(P(stamp).c_str(), &st));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // A hard link still in place would count 2, one for the stamp and one for the victim.
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_GE(std::stol(ReadFile(stamp)), before);
        }
    }
    // Our own fresh stamp holds the next message back, as it should.
    size_t before = server_.Requests().size();
    // The last round of the loop left a fresh management stamp, which is what stops this message.
    BRAXSysNotifySms(Subject("x").get(), 1, 0);
    EXPECT_EQ(server_.Requests().size(), before);
    Remove(kManagement);
    // Opening a fifo for reading normally blocks until a writer comes, so the extra request also
    // shows that the sender did not hang on it.
    ASSERT_EQ(0, ::mkfifo(P(kManagement).c_str(), 0600));
    BRAXSysNotifySms(Subject("y").get(), 1, 0);
    EXPECT_EQ(server_.Requests().size(), before + 1) << "a planted fifo does not silence SMS";
}

}  // namespace
}  // namespace brax::test
