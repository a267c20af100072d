// braxnotify push status and devices pair|unpair against the stand-in service.
#include <gmock/gmock.h>

#include "push_fixture.h"

using namespace brax::test;

namespace {

// Runs braxnotify as a command and checks its exit status and its exact output. Status 0 means
// success, 1 an operation that failed and 2 a command line that was not accepted. Commands work on
// the same settings and device list as the fixture, so a test can prepare state with SetInfo() or
// Register() and then look at the requests the service recorded.
class PushCliTest : public PushTest {};

TEST_F(PushCliTest, StatusShowsStatesWithTheTokenMasked)
{
    CliResult r = RunBraxnotify({"push", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "token: none\ndescription: pending\nmobile: no\nmail: no\nmsn: no\nskype: no\n");

    Register();
    // Mobile is enabled while mail just gets an account name. The output therefore shows "mail:
    // no" together with a mail account line: the enabled state and the account are separate
    // settings.
    SetInfo("pushservice_mobile_enabled", "yes");
    SetInfo("pushservice_mail_account", "alice@example.com");
    r = RunBraxnotify({"push", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "token: issued (********, serial SN0001)\ndescription: up to date\nmobile: yes\nmail: no\n"
                     "msn: no\nskype: no\nmail account: alice@example.com\n");
    r = RunBraxnotify({"push", "status", "--json"});
    EXPECT_EQ(r.status, 0);
    // The JSON form must not leak the token either, so the raw value is searched for in the whole
    // output.
    EXPECT_EQ(r.out.find(kStoredToken), std::string::npos);
    EXPECT_THAT(r.out, ::testing::HasSubstr("\"hx_token\":\"********\",\"registration\":\"issued\""));
    // Status is answered from local settings, with or without a token, and does not contact the
    // service.
    EXPECT_TRUE(service_.Requests().empty());

    EXPECT_EQ(RunBraxnotify({"push", "nonsense"}).status, 2);
}

TEST_F(PushCliTest, DevicesPairAndUnpair)
{
    Register();
    const std::string identity = "{\"device_id\":\"c1\"}";
    CliResult r = RunBraxnotify({"devices", "pair", "--user", "alice", "--pkg", "photos", "--identity", identity,
                                 "--info", "{\"model\":\"Pixel\"}"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "paired device 1, target id 101\n");
    // One pairing request went out, and the id from its answer must also appear in the device list
    // below.
    ASSERT_EQ(service_.Requests("register.php", "android_pair").size(), 1u);
    std::string list;
    EXPECT_EQ(RunCli({"devices", "list", "--user", "alice", "--pkg", "photos"}, list), 0);
    EXPECT_THAT(list, ::testing::HasSubstr("sns_target_id=101"));

    // Without the service there is no id to receive, so the device is stored with target id 0.
    r = RunBraxnotify({"devices", "pair", "--user", "alice", "--pkg", "photos", "--identity", "{}", "--type", "ios",
                       "--without-service"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "paired device 2, target id 0\n");

    r = RunBraxnotify({"devices", "unpair", "--user", "alice", "--pkg", "photos", "--identity", identity});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "unpaired\n");
    // The first unpairing removed the device, so repeating the same command is a failure (1) and
    // not a usage error (2).
    r = RunBraxnotify({"devices", "unpair", "--user", "alice", "--pkg", "photos", "--identity", identity});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "braxnotify: unpairing failed: no such device, or no service token (see the system log)\n");

    EXPECT_EQ(RunBraxnotify({"devices", "pair", "--user", "alice"}).status, 2);
    // Here the required options are present and the unknown type alone causes the usage error.
    EXPECT_EQ(RunBraxnotify({"devices", "unpair", "--user", "a", "--pkg", "p", "--identity", "{}", "--type", "x"}).status, 2);
    service_.Answer("register.php", "android_pair", {200, "{\"success\":false}"});
    r = RunBraxnotify({"devices", "pair", "--user", "bob", "--pkg", "photos", "--identity", identity});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "braxnotify: pairing failed (see the system log)\n");
}

TEST_F(PushCliTest, TestPushRunsTokenDescriptionAndOneEvent)
{
    const char *mails = "[TestMail]\nCategory: System\nLevel: Info\nTitle: T\nDesktop: D\n"
                        "Subject: Test notification\nThis is a test.\n";
    WriteFile("/var/cache/texts/enu/mails", mails);
    service_.SetInterval(7);
    CliResult r = RunBraxnotify({"test", "push"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "token: ******** (serial SN0001)\ndescription: accepted\n"
                     "event: accepted: HTTP 200: {\"success\":true,\"interval\":7}\n");
    std::vector<std::string> actions;
    for (const auto &req : service_.Requests())
        actions.push_back(req.script + " " + req.Field("action"));
    EXPECT_EQ(actions, (std::vector<std::string>{"register.php update_hx_token", "register.php hx_info", "event.php "}));
    // The library's sender keeps the service's sending interval.
    EXPECT_EQ(Info("pushservice_sending_interval"), "7");
    service_.SetInterval(0);
    SetInfo("pushservice_sending_interval", "0");

    service_.Answer("event.php", "", {500, "{\"success\":false}"});
    r = RunBraxnotify({"test", "push"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("braxnotify: event: push system (mobile): failed at http", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("{\"success\":false}"), std::string::npos) << r.err;
    auto events = service_.Requests("event.php");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].Field("event_content"),
              "{\"lan\":\"enu\",\"raw_data\":\"Test notification\"}");
    EXPECT_EQ(events[0].Field("hx_token"), "tok-0123456789abcdef");
    service_.Answer("register.php", "hx_info", {200, "{\"success\":false,\"message\":\"ERR_UNAUTHORIZED\"}"});
    r = RunBraxnotify({"test", "push"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "braxnotify: description: refused: {\"success\":false,\"message\":\"ERR_UNAUTHORIZED\"}\n");

    WriteFile("/etc.defaults/braxinfo.conf", "unique=\"DS420-D\"\n");
    r = RunBraxnotify({"test", "push"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "braxnotify: no push service address is configured (pushservice_server in "
                     "/etc.defaults/braxinfo.conf)\n");
}

}  // namespace
