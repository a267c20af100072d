// braxnotify webhook list / show against a real provider file: addresses,
// headers and bodies that carry keys are masked.
#include "webhook_fixture.h"

namespace brax::test {
namespace {

TEST_F(WebhookTest, ListAndShowMaskKeys)
{
    const char *kKey = "T000/B000/XXXXsecretXXXX";
    Json::Value js(Json::objectValue);
    js["needssl"] = true;
    js["port"] = 443;
    js["req_header"] = "Content-Type: application/json\r\nAuthorization: Bearer tok-123456";
    js["req_method"] = "post";
    js["template"] = std::string("https://user:pw@hooks.example.com/services/") + kKey;
    js["type"] = "chat";
    js["url"] = std::string("https://hooks.example.com/services/") + kKey;
    js["req_param"] = "token=api-key-987&text=@@TEXT@@";
    js["prefix"] = "[%HOSTNAME%]";
    js["sepchar"] = "+";
    Json::Value root(Json::objectValue);
    root["slack"] = js;
    root["zulip"] = js;
    WriteFile(BRAX_WEBHOOK_CONF_FILE, Json::writeString(Json::StreamWriterBuilder(), root));

    std::string list;
    int status = RunCli({"webhook", "list"}, list);
    if (!BraxnotifyBuilt())
        GTEST_SKIP() << "braxnotify not built";
    ASSERT_NE(status, -1);
    EXPECT_EQ(status, 0);
    EXPECT_LT(list.find("slack"), list.find("zulip")) << list;
    EXPECT_NE(list.find("https://hooks.example.com/********"), std::string::npos) << list;

    std::string show, json;
    EXPECT_EQ(RunCli({"webhook", "show", "slack"}, show), 0);
    EXPECT_NE(show.find("req_header: Content-Type: application/json\r\nAuthorization: ********\n"), std::string::npos)
        << show;
    EXPECT_NE(show.find("prefix:     [%HOSTNAME%]\n"), std::string::npos) << show;
    EXPECT_EQ(RunCli({"webhook", "show", "slack", "--json"}, json), 0);
    Json::Value shown;
    ASSERT_TRUE(Json::Reader().parse(json, shown)) << json;
    EXPECT_EQ(shown["template"].asString(), "https://hooks.example.com/********");
    EXPECT_EQ(shown["req_param"].asString(), "token=********&text=@@TEXT@@");
    EXPECT_EQ(shown["port"].asInt(), 443);
    for (const std::string *text : {&list, &show, &json}) {
        EXPECT_EQ(text->find("secret"), std::string::npos);
        EXPECT_EQ(text->find("tok-123456"), std::string::npos);
        EXPECT_EQ(text->find("api-key-987"), std::string::npos);
        EXPECT_EQ(text->find("pw@"), std::string::npos);
    }

    std::string none;
    EXPECT_EQ(RunCli({"webhook", "show", "nobody"}, none), 1);
    EXPECT_EQ(RunCli({"webhook"}, none), 2);
}

}  // namespace
}  // namespace brax::test
