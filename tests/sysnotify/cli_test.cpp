// braxnotify content / target / allowed on a prepared root.
#include "braxsysnotify.h"
#include "settings_fixture.h"

namespace brax::test {
namespace {

// Runs the content, target and allowed commands of braxnotify on files in the test root and checks
// the exit status, the output and what is left in the files. Status 0 means the command was
// carried out, 1 that well-formed arguments could not be fulfilled, and 2 a wrong command line.
// The steps build on each other, so a later check of a file also covers the commands before it.
TEST_F(SysNotifySettingsTest, CliContentCommands)
{
    std::string out;
    int status = RunCli({"content", "set", "TestMail", "--subject", "Hi", "--body", "a\nb"}, out);
    if (!BraxnotifyBuilt())
        GTEST_SKIP() << "braxnotify not built";
    ASSERT_NE(status, -1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(RunCli({"content", "get", "TestMail"}, out), 0);
    EXPECT_EQ(out, "Subject: Hi\na\nb\n");

    WriteFile("/body.txt", "from file\n");
    // The file ends in a newline, yet the block expected below is the one for plain "from file".
    EXPECT_EQ(RunCli({"content", "set", "UPSOnBattery", "--subject", "U", "--body-file", P("/body.txt")}, out), 0);
    EXPECT_EQ(ReadFile(kContent), Block("TestMail", "Hi", "a\nb") + Block("UPSOnBattery", "U", "from file"));

    EXPECT_EQ(RunCli({"content", "delete", "TestMail"}, out), 0);
    // The earlier get left its text in out; clearing it lets the check below judge this run alone.
    out.clear();
    EXPECT_EQ(RunCli({"content", "get", "TestMail"}, out), 1);
    EXPECT_EQ(out, "");
    // A subject has to fit on one line. This and the unreadable body file are bad values, not bad
    // usage, hence 1.
    EXPECT_EQ(RunCli({"content", "set", "TestMail", "--subject", "two\nlines", "--body", "b"}, out), 1);
    EXPECT_EQ(RunCli({"content", "set", "TestMail", "--subject", "s", "--body-file", "/no/such/file"}, out), 1);

    struct Case {
        const char *name;
        std::vector<std::string> args;
    } usage[] = {
        {"no action", {"content"}},
        {"unknown action", {"content", "list"}},
        {"get without tag", {"content", "get"}},
        {"delete with two tags", {"content", "delete", "a", "b"}},
        {"set without subject", {"content", "set", "TestMail", "--body", "b"}},
        {"set without body", {"content", "set", "TestMail", "--subject", "s"}},
        {"set with both bodies", {"content", "set", "TestMail", "--subject", "s", "--body", "b", "--body-file", "f"}},
        {"set with an unknown option", {"content", "set", "TestMail", "--subject", "s", "--body", "b", "--x", "y"}},
    };
    for (const Case &c : usage) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunCli(c.args, out), 2);
    }
    // TestMail was deleted above, so a block for it here would mean that one of the refused
    // commands had still written.
    EXPECT_EQ(ReadFile(kContent), Block("UPSOnBattery", "U", "from file"));
}

TEST_F(SysNotifySettingsTest, CliTargetAndAllowedCommands)
{
    // Starting with mail alone, the set has to add sms; the get then lists all four channels,
    // including those that are off.
    WriteFile(kFilter, "TestMail=\"mail\"\n");
    std::string out;
    int status = RunCli({"target", "set", "TestMail", "mail,sms"}, out);
    if (!BraxnotifyBuilt())
        GTEST_SKIP() << "braxnotify not built";
    ASSERT_NE(status, -1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(RunCli({"target", "get", "TestMail"}, out), 0);
    EXPECT_EQ(out, "mail on\nsms on\nmobile off\ncms off\n");
    out.clear();
    EXPECT_EQ(RunCli({"target", "get", "TestMail", "mobile"}, out), 0);
    EXPECT_EQ(out, "off\n");
    EXPECT_EQ(RunCli({"target", "get"}, out), 2);
    EXPECT_EQ(RunCli({"target", "set", "TestMail"}, out), 2);
    EXPECT_EQ(RunCli({"target", "set", "Bad\nTag", "mail"}, out), 1);

    // Switching the category off affects only what alice wants: she may still receive
    // DiskStatusWarning. TestMail she may not receive at all, so both answers are no.
    UserSettings("alice", CategoryOff("Disk"));
    struct Case {
        const char *user, *tag, *want;
    } cases[] = {
        {"admin", "TestMail", "may receive: yes\nwants it: yes\n"},
        {"alice", "TestMail", "may receive: no\nwants it: no\n"},
        {"alice", "DiskStatusWarning", "may receive: yes\nwants it: no\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.tag);
        out.clear();
        // The status is 0 for a "no" as well; the answer is in the text alone.
        EXPECT_EQ(RunCli({"allowed", c.user, c.tag}, out), 0);
        EXPECT_EQ(out, c.want);
    }
    EXPECT_EQ(RunCli({"allowed", "alice"}, out), 2);
}

}  // namespace
}  // namespace brax::test
