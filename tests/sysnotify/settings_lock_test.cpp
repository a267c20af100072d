// Settings written at once by two processes: each writer's change survives
// the other's, the file stays whole, and the locks go with their holders.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "brax_test.h"
#include "braxsysnotify.h"

namespace brax::test {
namespace {

// Runs pairs of braxnotify setters at the same moment against one sample root and checks that
// neither change is lost, then tests the settings lock by itself. The first test feeds a table of
// command pairs through one loop, reading the result back with Key, SectionKey or the library's
// own getters. The other two tests take the lock directly with BRAXSettingsLock: one over a
// planted link, one against a forked child that keeps it. A lock must be given back with
// BRAXSettingsUnlock, which also makes its file disappear.
class SettingsLockTest : public RootTest {
protected:
    void SetUp() override
    {
        RootTest::SetUp();
        // A fatal failure in SetUp makes the test framework skip the test body, so no setter runs
        // on a half-built root.
        ASSERT_TRUE(MakeSampleRoot(Root()));
    }

    // A failed lookup gives "(none)" instead of an empty string, so a lost key is easy to tell in
    // the message of a failed comparison.
    std::string Key(const char *file, const char *key) const
    {
        char value[1024] = "";
        return BLIBCFileGetKeyValue(file, key, value, sizeof(value)) > 0 ? value : "(none)";
    }
    std::string SectionKey(const char *file, const char *section, const char *key) const
    {
        // This getter reports success with 0, while the one in Key returns a value above 0; the
        // two conditions must not be made alike.
        char value[1024] = "";
        return BLIBCFileGetSectionValue(file, section, key, value, sizeof(value)) == 0 ? value : "(none)";
    }
    // Lock files left in the settings directories.
    std::vector<std::string> LockFiles() const
    {
        std::vector<std::string> out;
        for (const char *dir : {"/usr/brax/etc", "/usr/brax/etc/notification"}) {
            DIR *d = ::opendir(P(dir).c_str());
            // When the directory cannot be opened, d is null and the loop ends at once, so a
            // missing directory counts as one without lock files.
            while (const dirent *e = d ? ::readdir(d) : nullptr) {
                const std::string name = e->d_name;
                // The length test keeps compare from starting before the beginning of a short name
                // and leaves out a file called just ".lock". Names that begin with ".smtp-" are
                // not counted, while ".braxsmtp.conf.lock" is.
                if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0 &&
                    name.compare(0, 6, ".smtp-") != 0)
                    out.push_back(std::string(dir) + "/" + name);
            }
            if (d)
                ::closedir(d);
        }
        return out;
    }
};

// Both commands are built from the trial number, so the values differ from those of the trial
// before. With fixed values a lost change would go unseen, because the previous trial would
// already have left the right one.
struct Case {
    const char *name;
    std::function<std::vector<std::string>(int)> first, second;
    // Fails the test when trial i lost either change.
    std::function<void(int)> check;
};

TEST_F(SettingsLockTest, TwoConcurrentSettersKeepBothChanges)
{
    // Whether the two writers really meet differs from run to run; repeating each pair raises the
    // chance that they do.
    constexpr int kTrials = 15;
    auto n = [](int i) { return std::to_string(i); };
    const char *kSms = "/usr/brax/etc/braxsms.conf";
    const Case cases[] = {
        {"mail set",
         [&](int i) { return std::vector<std::string>{"mail", "set", "--server", "s" + n(i) + ".example.com"}; },
         [&](int i) { return std::vector<std::string>{"mail", "set", "--port", n(1000 + i)}; },
         [&, this](int i) {
             // The two commands change different keys of one file. In trial 3 the server must be
             // s3.example.com and the port 1003; a writer that saved an older copy of the file
             // would bring back the value of trial 2.
             EXPECT_EQ(Key(BRAX_MAIL_CONF_FILE, "eventsmtp"), "s" + n(i) + ".example.com");
             EXPECT_EQ(Key(BRAX_MAIL_CONF_FILE, "eventport"), n(1000 + i));
         }},
        {"sms set",
         [&](int i) { return std::vector<std::string>{"sms", "set", "--user", "u" + n(i)}; },
         [&](int i) { return std::vector<std::string>{"sms", "set", "--sender", "x" + n(i)}; },
         [&, this](int i) {
             EXPECT_EQ(SectionKey(kSms, "braxsms", "user"), "u" + n(i));
             EXPECT_EQ(SectionKey(kSms, "braxsms", "sender"), "x" + n(i));
         }},
        {"webhook add",
         [&](int i) {
             return std::vector<std::string>{"webhook", "add", "a" + n(i), "--url", "https://a.example.com/" + n(i)};
         },
         [&](int i) {
             return std::vector<std::string>{"webhook", "add", "b" + n(i), "--url", "https://b.example.com/" + n(i)};
         },
         [&, this](int i) {
             Json::Value v;
             ASSERT_TRUE(Json::Reader().parse(ReadFile(BRAX_WEBHOOK_CONF_FILE), v));
             // Webhooks add up over the trials, so the entries of earlier ones are checked as
             // well: after trial 2 the file must hold a0 to a2 and b0 to b2.
             for (int j = 0; j <= i; ++j) {
                 EXPECT_TRUE(v.isMember("a" + n(j))) << j;
                 EXPECT_TRUE(v.isMember("b" + n(j))) << j;
             }
         }},
        {"content set",
         [&](int i) {
             return std::vector<std::string>{"content", "set", "DiskStatusWarning", "--subject", "A" + n(i), "--body",
                                             "a"};
         },
         [&](int i) {
             return std::vector<std::string>{"content", "set", "TestMail", "--subject", "B" + n(i), "--body", "b"};
         },
         [&, this](int i) {
             // The two writers replace different blocks of the same content file, so in trial 4
             // the subjects must read A4 and B4.
             for (const auto &want : {std::make_pair("DiskStatusWarning", "A"), std::make_pair("TestMail", "B")}) {
                 char subject[256] = "", body[4096] = "";
                 ASSERT_EQ(BRAXSysNotifyGetNotificationContent("/usr/brax/etc/notification/mails", want.first,
                                                               subject, sizeof(subject), body, sizeof(body)),
                           0)
                     << want.first << "\n"
                     << ReadFile("/usr/brax/etc/notification/mails");
                 EXPECT_EQ(std::string(subject), want.second + n(i));
             }
         }},
        {"target set",
         [&](int i) { return std::vector<std::string>{"target", "set", "DiskStatusWarning", i % 2 ? "mail" : "sms"}; },
         [&](int i) { return std::vector<std::string>{"target", "set", "TestMail", i % 2 ? "sms" : "mail"}; },
         [&, this](int i) {
             const char *filter = "/usr/brax/etc/notification/notification_filter.settings";
             // The values swap with the parity of the trial: even trials want sms and mail, odd
             // ones mail and sms. A change that got lost therefore leaves the opposite word
             // behind.
             EXPECT_EQ(Key(filter, "DiskStatusWarning"), i % 2 ? "mail" : "sms");
             EXPECT_EQ(Key(filter, "TestMail"), i % 2 ? "sms" : "mail");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < kTrials; ++i) {
            SCOPED_TRACE("trial " + n(i));
            CliResult a, b;
            // The second command runs on a thread of its own while the first runs on this one, so
            // that they overlap.
            std::thread other([&] { b = RunBraxnotify(c.second(i)); });
            a = RunBraxnotify(c.first(i));
            // Join before the assertions: a failed ASSERT returns from the test, and destroying a
            // thread that is still joinable ends the whole program. It also makes b ready to be
            // read.
            other.join();
            ASSERT_EQ(a.status, 0) << a.err;
            ASSERT_EQ(b.status, 0) << b.err;
            c.check(i);
            // An ASSERT inside check leaves just that lambda, so the loop has to look for the
            // failure itself and stop.
            if (HasFailure())
                return;
        }
    }
    EXPECT_EQ(LockFiles(), std::vector<std::string>{});
}

// A link planted at a lock file's name is not followed (the file it names
// stays as it was), and the lock file a setter holds is its own, 0600.
TEST_F(SettingsLockTest, PlantedLinkAtTheLockIsReplacedAndTheLockIsOwnerOnly)
{
    WriteFile("/var/victim", "untouched\n", 0644);
    // The lock's name is the settings file's name with a dot in front and ".lock" behind, in the
    // same directory: braxsmtp.conf gives .braxsmtp.conf.lock.
    const std::string lock = "/usr/brax/etc/.braxsmtp.conf.lock";
    ASSERT_EQ(::symlink(P("/var/victim").c_str(), P(lock).c_str()), 0);
    BRAXSETTINGSLOCK *held = BRAXSettingsLock(BRAX_MAIL_CONF_FILE, 1);
    ASSERT_NE(held, nullptr);
    struct stat st {};
    // lstat looks at the name itself. With stat, a link left in place would be followed and
    // /var/victim would pass as a regular file.
    ASSERT_EQ(::lstat(P(lock).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // A setter of the same thread does not wait for the lock it holds.
    CliResult show = RunBraxnotify({"mail", "show"});
    EXPECT_EQ(show.status, 0) << show.err;
    BRAXMAIL m{};
    ASSERT_EQ(BRAXMailGet(&m), 0);
    // The string belongs to m, so the old one is freed first and the new one comes from strdup,
    // which fits the release by BRAXMailFree.
    std::free(m.szServer);
    m.szServer = strdup("held.example.com");
    const char *to[] = {"admin@example.com", nullptr};
    ASSERT_EQ(BRAXMailSetMailList(&m, to, 1), 0);
    // The lock from above is still held here; if the setter waited for it, the call would fail
    // after its time ran out.
    EXPECT_EQ(BRAXMailSet(&m), 0);
    BRAXMailFree(&m);
    BRAXSettingsUnlock(held);
    EXPECT_EQ(ReadFile("/var/victim"), "untouched\n");
    EXPECT_FALSE(Exists(lock)) << "the lock goes with its holder";
    // Checked after the unlock, to show that the setting saved under the outer lock is still in
    // the file.
    EXPECT_EQ(Key(BRAX_MAIL_CONF_FILE, "eventsmtp"), "held.example.com");
    EXPECT_TRUE(LogHas("is not a lock file of our own; it is replaced", "warning"));
}

// Another process that holds the lock keeps a setter waiting only for the
// time it was given: the setter then fails and writes nothing.
TEST_F(SettingsLockTest, SetterGivesUpOnALockHeldElsewhere)
{
    WriteFile(BRAX_MAIL_CONF_FILE, "eventsmtp=\"before.example.com\"\n");
    const std::string before = ReadFile(BRAX_MAIL_CONF_FILE);
    // Two pipes set the order: the child reports on ready once it has tried the lock, and keeps it
    // until a byte arrives on done.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        BRAXSETTINGSLOCK *held = BRAXSettingsLock(BRAX_MAIL_CONF_FILE, 1);
        char c = held ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);
        // The child unlocks and then leaves through _exit, so the forked copy neither goes on with
        // the test nor runs the exit handlers inherited from the parent.
        BRAXSettingsUnlock(held);
        ::_exit(0);
    }
    char c = 0;
    // This read blocks until the child has answered, so the attempt below cannot come before the
    // child's. An 'n' means the child got no lock and there is nothing to test.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // The second argument is the waiting time in seconds: 1 here becomes the 1000 ms of the log
    // line.
    EXPECT_EQ(BRAXSettingsLock(BRAX_MAIL_CONF_FILE, 1), nullptr);
    EXPECT_TRUE(LogHas("/usr/brax/etc/braxsmtp.conf is being changed by another process; gave up after 1000 ms",
                       "err"));
    (void)!::write(done[1], "x", 1);
    int st = 0;
    // Once the child has been waited for, its unlock is done, so the lock taken further down finds
    // the name free.
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        ::close(fd);
    EXPECT_EQ(ReadFile(BRAX_MAIL_CONF_FILE), before);
    BRAXSETTINGSLOCK *after = BRAXSettingsLock(BRAX_MAIL_CONF_FILE, 1);
    EXPECT_NE(after, nullptr) << "free once its holder let go";
    BRAXSettingsUnlock(after);
}

}  // namespace
}  // namespace brax::test
