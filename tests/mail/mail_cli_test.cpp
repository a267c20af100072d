// braxnotify mail show against a real settings file: the password masked.
#include <cstring>

#include <json/json.h>

#include "mail_fixture.h"

namespace brax::test {
namespace {

// Writes one settings file, runs the tool for text and then for JSON, and checks that the password
// shows as a fixed mask. The clear text must appear in neither output nor in the log.
TEST_F(MailTest, CliShowsTheSettingsWithThePasswordMasked)
{
    const std::string secret = "Pa55-word-x";
    WriteConf("eventsmtp=\"smtp.example.com\"\neventport=\"587\"\neventauth=\"yes\"\neventuser=\"bob\"\n"
              "eventpasscrypted=\"" + Encrypt(secret) + "\"\neventusessl=\"yes\"\n"
              "eventmails=\"a@x.io;b@y.io\"\neventsubjectprefix=\"[NAS]\"\n");
    std::string out;
    int status = RunCli({"mail", "show"}, out);
    // GTEST_SKIP returns from the test body, so the status checks below run only with a built
    // tool.
    if (!BraxnotifyBuilt())
        GTEST_SKIP() << "braxnotify not built";
    ASSERT_NE(status, -1);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("server:         smtp.example.com\n"), std::string::npos) << out;
    EXPECT_NE(out.find("password:       ********\n"), std::string::npos) << out;
    EXPECT_NE(out.find("recipients:     a@x.io, b@y.io\n"), std::string::npos) << out;

    std::string json;
    EXPECT_EQ(RunCli({"mail", "show", "--json"}, json), 0);
    Json::Value js;
    ASSERT_TRUE(Json::Reader().parse(json, js)) << json;
    EXPECT_EQ(js["port"].asInt(), 587);
    EXPECT_EQ(js["auth"].asString(), "password");
    EXPECT_EQ(js["password"].asString(), "********");
    EXPECT_EQ(js["recipients"].size(), 2u);
    // Both outputs are searched, since a mask in one field does not rule out the clear text
    // elsewhere.
    for (const std::string *text : {&out, &json})
        EXPECT_EQ(text->find(secret), std::string::npos);
    EXPECT_TRUE(LogLacks(secret));

    std::string usage;
    // A subcommand the tool does not know exits 2.
    EXPECT_EQ(RunCli({"mail", "list"}, usage), 2);
}

}  // namespace
}  // namespace brax::test
