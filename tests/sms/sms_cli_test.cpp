// braxnotify sms show / providers against a real settings file: secrets masked.
#include <cstdio>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "sms_fixture.h"

namespace brax::test {
namespace {

// Runs the braxnotify program on a settings file prepared through the library, then searches its
// text and JSON output. The stored password, the API key and the sample password in a provider's
// URL must not appear, while masks and ordinary settings must.
class SmsCliTest : public SmsTest {};

TEST_F(SmsCliTest, ShowsSettingsWithSecretsMasked)
{
    WriteDefaults();
    ASSERT_EQ(0, SmsDefConfCreate());
    char server[] = "SendinBlue-v3", user[] = "joe", pw[] = "Pa55-word-x", c1[] = "886", n1[] = "912345678",
         e[] = "", sender[] = "NAS";
    BRAXSMSCONF_V2 conf{1, 10, server, user, pw, c1, n1, e, e, sender};
    ASSERT_EQ(0, BRAXSmsConfSet_v2(&conf));
    ASSERT_EQ(0, BRAXSmsProviderSetApiKey("SendinBlue-v3", "xkeysib-0123456789"));

    std::string out;
    int status = RunCli({"sms", "show"}, out);
    // Without the program there is no output to judge, so the test skips before any check of the
    // status.
    if (!BraxnotifyBuilt())
        GTEST_SKIP() << "braxnotify not built";
    ASSERT_NE(status, -1);
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, out.find("server:    SendinBlue-v3"));
    EXPECT_NE(std::string::npos, out.find("password:  ********"));
    EXPECT_NE(std::string::npos, out.find("api key:   ********"));
    EXPECT_NE(std::string::npos, out.find("header:    api-key:@@APIKEY@@\\r"));

    std::string json;
    EXPECT_EQ(0, RunCli({"sms", "show", "--json"}, json));
    EXPECT_NE(std::string::npos, json.find("\"passwd\" : \"********\""));

    std::string list;
    EXPECT_EQ(0, RunCli({"sms", "providers", "--json"}, list));
    EXPECT_NE(std::string::npos, list.find("\"name\" : \"acme\""));
    EXPECT_NE(std::string::npos, list.find("\"name\" : \"clickatell-2017\""));
    EXPECT_NE(std::string::npos, list.find("password=********&api_id=5907761")) << "sample password masked";
    // Searching the whole outputs also catches a secret printed under some other label.
    for (const std::string *text : {&out, &json, &list}) {
        EXPECT_EQ(std::string::npos, text->find(pw));
        EXPECT_EQ(std::string::npos, text->find("xkeysib-0123456789"));
        EXPECT_EQ(std::string::npos, text->find("DemoPhrase12"));
    }

    std::string usage;
    // An unknown subcommand exits with 2.
    EXPECT_EQ(2, RunCli({"sms", "frobnicate"}, usage));
}

}  // namespace
}  // namespace brax::test
