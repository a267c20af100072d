// Many processes on one queue: 8 pushers and 4 poppers.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/db_access.h"
#include "storage_fixture.h"

namespace brax::test {
namespace {

const int kPushers = 8;
const int kPushes = 500;
const int kPoppers = 4;
// Producers raise events one after another, not in a tight loop: 8 of them
// back to back would hold the database every moment and starve the rest.
const unsigned kPushGap = 5000;

// The real pause is 0.1 to 1 s; a tenth of it keeps the test within a
// minute. A shorter one lets the twelve processes retry so often that a
// statement met the lock up to 80 times in a row on two busy cores, too
// close to the 101 allowed; with a tenth the worst seen stays below 40.
void ShortPause(unsigned usec) { usleep(usec / 10); }
// A child still running by then has hung (the test itself is stopped at 300 s).
const unsigned kChildLimit = 240;

// Child: pushes its events, writing "tag id" lines; the exit code counts failures.
[[noreturn]] void Pusher(int n, const std::string &out)
{
    alarm(kChildLimit);
    FILE *f = std::fopen(out.c_str(), "we");
    int failures = 0;
    for (int i = 0; i < kPushes; ++i) {
        std::string tag = "p" + std::to_string(n) + "-" + std::to_string(i);
        EventPtr e = StorageTest::Event(tag.c_str());
        if (BRAXNeventPush(e.get()) != 0)
            ++failures;
        else
            std::fprintf(f, "%s %ld\n", tag.c_str(), e->id);
        usleep(kPushGap);
    }
    std::fclose(f);
    _exit(std::min(failures, 100));
}

// Child: pops until the queue is empty after every pusher finished (the
// done file exists), writing "tag id" lines. Like a sender started after
// each push, it does not poll an empty queue back to back.
[[noreturn]] void Popper(const std::string &done, const std::string &out)
{
    alarm(kChildLimit);
    FILE *f = std::fopen(out.c_str(), "we");
    int failures = 0;
    for (;;) {
        bool finished = access(done.c_str(), F_OK) == 0;
        NEvent *raw = nullptr;
        int rc = BRAXNeventPop(&raw);
        EventPtr e(raw);
        if (rc == 1)
            std::fprintf(f, "%s %ld\n", e->tag, e->id);
        else if (rc < 0)
            ++failures;
        else if (finished)
            break;
        else
            usleep(20000);
    }
    std::fclose(f);
    _exit(std::min(failures, 100));
}

std::map<std::string, long> ReadLines(const std::string &path, int &duplicates)
{
    std::map<std::string, long> m;
    std::ifstream in(path);
    std::string tag;
    long id;
    while (in >> tag >> id)
        if (!m.emplace(tag, id).second)
            ++duplicates;
    return m;
}

int Wait(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST_F(StorageTest, EveryEventIsPoppedExactlyOnceUnderLoad)
{
    storage::SetRetryPause(ShortPause);
    ASSERT_EQ(BRAXNeventPush(Event("warm-up").get()), 0);  // directory, file and table exist
    NEvent *raw = nullptr;
    ASSERT_EQ(BRAXNeventPop(&raw), 1);
    BRAXNEventFree(raw);

    std::string done = P("/done");
    std::vector<pid_t> pushers, poppers;
    for (int i = 0; i < kPoppers; ++i) {
        pid_t pid = fork();
        if (pid == 0)
            Popper(done, P("/popped" + std::to_string(i)));
        poppers.push_back(pid);
    }
    for (int i = 0; i < kPushers; ++i) {
        pid_t pid = fork();
        if (pid == 0)
            Pusher(i, P("/pushed" + std::to_string(i)));
        pushers.push_back(pid);
    }
    for (pid_t pid : pushers)
        EXPECT_EQ(Wait(pid), 0) << "push failures";
    WriteFile("/done", "");
    for (pid_t pid : poppers)
        EXPECT_EQ(Wait(pid), 0) << "pop failures";

    int duplicates = 0;
    std::map<std::string, long> pushed, popped;
    for (int i = 0; i < kPushers; ++i)
        for (auto &kv : ReadLines(P("/pushed" + std::to_string(i)), duplicates))
            pushed.insert(kv);
    for (int i = 0; i < kPoppers; ++i)
        for (auto &kv : ReadLines(P("/popped" + std::to_string(i)), duplicates))
            if (!popped.insert(kv).second)
                ++duplicates;
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(pushed.size(), static_cast<size_t>(kPushers * kPushes));
    EXPECT_EQ(popped, pushed);  // same tags with the ids push reported
    EXPECT_EQ(Query("SELECT count(*) FROM events;"), Rows{{"0"}});
}

}  // namespace
}  // namespace brax::test
