// braxnotify events / devices against a real notification database.
#include <cstdio>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "storage_fixture.h"

namespace brax::test {
namespace {

class StorageCliTest : public StorageTest {};

// Ids count up from 1 in push order on the fresh database, which is why the expected output can
// name 1, 2 and 3. The event with status 0 waits in the queue; those with status 1 form the log.
TEST_F(StorageCliTest, EventsAndDevicesCommandsPrintTheStoredRecords)
{
    ASSERT_EQ(BRAXNeventPush(Event("waiting", "alice", "pkg", "{\"k\":\"v\"}").get()), 0);
    struct Logged {
        const char *tag, *user;
        long sentTime;
    } logged[] = {{"older", "alice", 100}, {"newer", "bob", 200}};
    for (const Logged &l : logged) {
        EventPtr e = Event(l.tag, l.user, "pkg", "{}", 1);
        // Event() has no parameter for the sent time, so it is set on the record before the push.
        // The two times differ to make the newest-first order visible.
        e->sent_time = l.sentTime;
        ASSERT_EQ(BRAXNeventPush(e.get()), 0);
    }
    DevicePtr d = Device("alice", "pkg", "{\"uuid\":\"u1\"}", 5);
    ASSERT_EQ(BRAXNdeviceCreate(d.get()), 0);
    ASSERT_EQ(0, access((BinaryDir() + "/tools/braxnotify").c_str(), X_OK)) << "braxnotify not built";

    // The rows share one database and their order matters: the lists leave it as it is, the first
    // pop takes the only waiting event, and the next pop depends on finding none. Status 2 marks a
    // usage error, which prints nothing to the captured output.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {"log, newest first", {"events", "list"}, 0,
         "id=3 status=1 sent_time=200 sns_target_id=0 tag=\"newer\" username=\"bob\" pkg_name=\"pkg\" "
         "extra_info=\"{}\"\n"
         "id=2 status=1 sent_time=100 sns_target_id=0 tag=\"older\" username=\"alice\" pkg_name=\"pkg\" "
         "extra_info=\"{}\"\n"},
        {"log of one user as JSON", {"events", "list", "--user", "bob", "--json"}, 0,
         "[{\"extra_info\":\"{}\",\"id\":3,\"pkg_name\":\"pkg\",\"sent_time\":200,\"sns_target_id\":0,"
         "\"status\":1,\"tag\":\"newer\",\"username\":\"bob\"}]\n"},
        {"log of an unknown package", {"events", "list", "--pkg", "none"}, 0, ""},
        {"pop takes the waiting event", {"events", "pop"}, 0,
         "id=1 status=0 sent_time=0 sns_target_id=0 tag=\"waiting\" username=\"alice\" pkg_name=\"pkg\" "
         "extra_info=\"{\\\"k\\\":\\\"v\\\"}\"\n"},
        {"pop of an empty queue", {"events", "pop", "--json"}, 0, "[]\n"},
        {"devices", {"devices", "list", "--user", "alice", "--pkg", "pkg"}, 0,
         "id=" + std::to_string(d->id) +
             " sns_target_id=5 username=\"alice\" pkg_name=\"pkg\" type=\"android\" mobile_info=\"{}\" "
             "identity=\"{\\\"uuid\\\":\\\"u1\\\"}\"\n"},
        {"devices need the package", {"devices", "list", "--user", "alice"}, 2, ""},
        {"pop takes no filter", {"events", "pop", "--user", "alice"}, 2, ""},
        {"unknown action", {"events", "drop"}, 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(RunCli(c.args, out), c.status);
        EXPECT_EQ(out, c.out);
    }
    // Only the waiting event has left the table; the refused commands removed nothing, and the
    // logged events are not popped.
    EXPECT_EQ(Query("SELECT tag FROM events ORDER BY id;"), (Rows{{"older"}, {"newer"}}));
}

// Status 1 stands for a failure at run time, apart from the 2 of a usage error. No partial output
// may come with it.
TEST_F(StorageCliTest, AnUnreadableDatabaseIsARuntimeError)
{
    // 4096 bytes of 'z' lack the header SQLite expects at the start of a file, so the file exists
    // and can be opened but is no database.
    WriteFile(kNotifyDb, std::string(4096, 'z'));
    const std::vector<std::vector<std::string>> commands = {
        {"events", "list"}, {"events", "pop"}, {"devices", "list", "--user", "u", "--pkg", "p"}};
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        std::string out;
        EXPECT_EQ(RunCli(args, out), 1);
        EXPECT_EQ(out, "");
    }
}

}  // namespace
}  // namespace brax::test
