// The delivery of a send that does not block its caller: the library's
// delivery program, started without a copy of the caller, holds none of the
// caller's descriptors and is no child of it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include "dispatch_fixture.h"
#include "http_gate.h"
#include "http_server.h"
#include "journal/journal.h"

namespace brax::test {
namespace {

class DeliverTest : public DispatchTest {
protected:
    // Whether another process could take the lock on the file now.
    bool OthersCanLock(const std::string &path) const
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(path.c_str(), O_RDWR);
            ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
        }
        int status = -1;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // The children of this process, by /proc.
    static std::vector<std::string> Children()
    {
        std::vector<std::string> out;
        DIR *d = ::opendir("/proc");
        while (struct dirent *e = d ? ::readdir(d) : nullptr)
            if (std::isdigit(static_cast<unsigned char>(e->d_name[0])) && ParentOf(e->d_name) == ::getpid())
                out.push_back(e->d_name);
        if (d)
            ::closedir(d);
        return out;
    }
    // The program names of the processes this test started that still run.
    static std::vector<std::string> RootPrograms()
    {
        std::vector<std::string> out;
        for (const TestProcess &p : TestProcesses())
            out.push_back(p.exe);
        return out;
    }
};

TEST_F(DeliverTest, TheDeliveringProcessHoldsNoneOfTheCallersLocks)
{
    HttpServer http;
    auto gate = std::make_shared<HttpGate>();
    http.SetHandler([gate](const HttpRequest &) { return gate->Hold(); });
    WebhookOn(http.Url("/"));
    WriteFile(kFilterFile, "UPSOnBattery=\"mobile\"\n");
    // A lock of the caller's on a descriptor that a child would inherit.
    const std::string locked = P("/var/run/caller.lock");
    WriteFile("/var/run/caller.lock", "");
    int fd = ::open(locked.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    Params p;
    ASSERT_EQ(BRAXSysNotifySendNotifiction("UPSOnBattery", &p.map), 0);
    EXPECT_EQ(Children(), std::vector<std::string>{});
    // The delivery waits for its answer, in the library's program.
    ASSERT_TRUE(http.WaitForRequests(1, std::chrono::seconds(15)));
    const std::vector<std::string> programs = RootPrograms();
    EXPECT_FALSE(programs.empty());
    for (const std::string &name : programs)
        EXPECT_EQ(name, "braxsysnotify-deliver");
    EXPECT_FALSE(OthersCanLock(locked));
    ::close(fd);
    EXPECT_TRUE(OthersCanLock(locked));  // while the delivery still runs

    gate->Open();
    EXPECT_TRUE(gate->WaitAnswered());
    EXPECT_TRUE(WaitForRootProcesses());
    EXPECT_EQ(Zombies(), 0);
    EXPECT_EQ(http.Requests().at(0).body, "{\"text\":\"[" + Host() + "]\\nOn battery\"}");
    EXPECT_FALSE(LogHas("Delivery program"));
    EXPECT_TRUE(TmpLeft().empty());
    // The program's attempts belong to the caller's send.
    std::vector<journal::Row> rows;
    ASSERT_TRUE(journal::List(journal::Query(), rows));
    std::map<std::string, std::string> ids;
    for (const auto &r : rows)
        ids[r.channel] = r.sendId;
    ASSERT_EQ(ids.count("webhook"), 1u);
    EXPECT_EQ(ids["webhook"], ids["desktop"]);
    EXPECT_EQ(ids["webhook"].size(), 16u);
}

}  // namespace
}  // namespace brax::test
