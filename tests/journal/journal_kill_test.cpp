// Deliveries killed at random moments: the delivery program of non-blocking
// sends and the retry runner, each killed (SIGKILL) at least 30 times while
// it talks to slow loopback peers. Afterwards every notification is
// accounted for on every channel: its last row is "sent" or "gave up", or
// "pending" with its spool entry; and no peer got it more than twice (a
// delivery whose outcome was never recorded is made once more at most).
#include <csignal>
#include <fstream>
#include <random>
#include <set>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../sysnotify/dispatch_fixture.h"
#include "http_server.h"
#include "journal/journal.h"
#include "processes.h"
#include "smtp_server.h"

namespace brax::test {
namespace {

constexpr int kTrials = 30;

class JournalKillTest : public DispatchTest {
protected:
    // The library's processes of this test (delivery programs, runners,
    // commands; not its peers), killed.
    void KillLibraryProcesses()
    {
        KillProcesses(TestProcesses());
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    // braxnotify with its output to a file, not a pipe: it is not waited for
    // beyond its own end (its delivery program keeps the caller's output).
    pid_t Start(const std::vector<std::string> &args, const std::string &out = "/dev/null")
    {
        const std::string program = BinaryDir() + "/tools/braxnotify";
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(null, 0);
            ::dup2(file, 1);
            ::dup2(null, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }
    // A send that does not block: its id, once the command has returned.
    std::string Send(const std::vector<std::string> &args)
    {
        const std::string out = P("/var/send.out");
        pid_t pid = Start(args, out);
        int status = -1;
        ::waitpid(pid, &status, 0);
        std::ifstream in(out);
        std::string id;
        std::getline(in, id);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && id.size() == 16) << id;
        return id;
    }
    // Runs the runner in the foreground until nothing waits.
    void Finish()
    {
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(WaitForRootProcesses());
            CliResult r = RunBraxnotify({"retry"});
            if (r.status == 0 && WaitForRootProcesses() && !journal::SomethingPending())
                return;
        }
        FAIL() << "the runner did not finish";
    }

    static size_t Count(const std::vector<std::string> &texts, const std::string &mark)
    {
        size_t n = 0;
        for (const std::string &t : texts)
            n += t.find(mark) != std::string::npos;
        return n;
    }
    // Every channel of the send accounted for; deliveries is what the peer
    // of each channel received of it.
    void Accounted(const std::string &id, const std::map<std::string, size_t> &deliveries)
    {
        journal::Query q;
        q.sendId = id;
        std::vector<journal::Row> rows;
        ASSERT_TRUE(journal::List(q, rows));
        std::set<std::string> spooled;
        for (const journal::Pending &p : journal::SpoolEntries())
            spooled.insert(p.sendId + " " + p.channel);
        for (const auto &[channel, delivered] : deliveries) {
            SCOPED_TRACE(id + " " + channel);
            const journal::Row *last = nullptr;
            size_t sent = 0;
            for (const journal::Row &r : rows) {
                if (r.channel != channel)
                    continue;
                last = last ? last : &r;
                sent += r.outcome == journal::kSent;
            }
            ASSERT_NE(last, nullptr) << "no row";
            EXPECT_TRUE(last->outcome == journal::kSent || last->outcome == journal::kGaveUp ||
                        (last->outcome == journal::kPending && spooled.count(id + " " + channel)))
                << last->outcome << ": " << last->detail;
            EXPECT_LE(sent, 1u);
            EXPECT_LE(delivered, 2u);
            EXPECT_GE(delivered, sent);
            if (last->outcome == journal::kSent) {
                EXPECT_GE(delivered, 1u);
            }
        }
    }
};

TEST_F(JournalKillTest, KilledDeliveriesAndRunnersLoseNothing)
{
    Info(journal::kScheduleKey, "1,1,1");
    SmtpServerOptions o;
    o.dir = P("/var/smtp-server");
    SmtpServer smtp(o);
    ASSERT_TRUE(smtp.ok());
    MailOn("127.0.0.1", smtp.Port());
    HttpServer http;
    http.SetReply(HttpReply::Slow(std::chrono::milliseconds(120), 200, "ok"));
    WebhookOn(http.Url("/"));
    std::mt19937 random(20270104);

    // The delivery program, killed.
    std::vector<std::string> sends;
    for (int i = 0; i < kTrials; ++i) {
        sends.push_back(Send({"send", "DiskStatusWarning", "%DISKNAME%=deliver-" + std::to_string(i) + "."}));
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 250 * 1000)(random));
        KillLibraryProcesses();
    }
    Finish();

    // The runner, killed: each send's webhook first fails (spooled, with
    // retries enough to outlast the test), then is accepted slowly while
    // runners are killed.
    Info(journal::kScheduleKey, "1,1,1,1,1,1,1,1,1,1,1,1");
    http.SetReply({503, "busy"});
    std::vector<std::string> retried;
    for (int i = 0; i < kTrials; ++i) {
        retried.push_back(
            Send({"send", "DiskStatusWarning", "--filter", "mobile", "%DISKNAME%=retry-" + std::to_string(i) + "."}));
    }
    KillLibraryProcesses();
    const size_t before = http.Requests().size();
    http.SetReply(HttpReply::Slow(std::chrono::milliseconds(120), 200, "ok"));
    for (int i = 0; i < kTrials; ++i) {
        pid_t runner = Start({"retry"});
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 300 * 1000)(random));
        ::kill(runner, SIGKILL);
        ::waitpid(runner, nullptr, 0);
        KillLibraryProcesses();
    }
    Finish();

    std::vector<std::string> mails, hooks, lateHooks;
    for (const SmtpMessage &m : smtp.Messages())
        mails.push_back(m.data);
    std::vector<HttpRequest> requests = http.Requests();
    for (size_t i = 0; i < requests.size(); ++i)
        (i < before ? hooks : lateHooks).push_back(requests[i].body);
    // The kills hit deliveries under way: some were finished by a runner.
    EXPECT_TRUE(LogHas("whose process ended", "info"));
    for (int i = 0; i < kTrials; ++i) {
        const std::string deliver = "deliver-" + std::to_string(i) + ".";
        Accounted(sends[static_cast<size_t>(i)],
                  {{"mail", Count(mails, deliver)}, {"webhook", Count(hooks, deliver) + Count(lateHooks, deliver)}});
        Accounted(retried[static_cast<size_t>(i)], {{"webhook", Count(lateHooks, "retry-" + std::to_string(i) + ".")}});
    }
}

}  // namespace
}  // namespace brax::test
