// braxnotify webhook show: every secret planted in a provider's address,
// header or body template is masked; the rest is shown as it is.
#include "webhook_fixture.h"

namespace brax::test {
namespace {

TEST_F(WebhookTest, ShowMasksEveryPlantedSecret)
{
    struct Case {
        const char *name;
        const char *field;  // "url", "template", "req_header" or "req_param"
        std::string text, shown;
        std::string secret;  // must appear in no output
    } cases[] = {
        {"capability path", "url", "https://hooks.example.com/services/T0/B0/SEKRET-01",
         "https://hooks.example.com/********", "SEKRET-01"},
        {"user:password@host", "template", "https://joe:SEKRET-02@hooks.example.com/x?token=SEKRET-22",
         "https://hooks.example.com/********", "SEKRET-02"},
        {"Authorization: Bearer", "req_header", "Content-Type: application/json\r\nAuthorization: Bearer SEKRET-03",
         "Content-Type: application/json\r\nAuthorization: ********", "SEKRET-03"},
        {"X-Auth-Token", "req_header", "X-Auth-Token: SEKRET-04\nX-Tag: a", "X-Auth-Token: ********\nX-Tag: a",
         "SEKRET-04"},
        {"key in a header", "req_header", "X-Api-Key:SEKRET-05", "X-Api-Key:********", "SEKRET-05"},
        {"token= in a form body", "req_param", "token=SEKRET-06&text=@@TEXT@@", "token=********&text=@@TEXT@@",
         "SEKRET-06"},
        {"JSON members", "req_param", "{\"text\":\"@@FULLTEXT@@\",\"access_token\":\"SEKRET-07\",\"password\": 12345}",
         "{\"text\":\"@@FULLTEXT@@\",\"access_token\":\"********\",\"password\": ********}", "SEKRET-07"},
        {"apikey= and key=", "req_param", "apikey=SEKRET-08&key=SEKRET-09", "apikey=********&key=********",
         "SEKRET-09"},
        {"plain body", "req_param", "{\"text\":\"@@FULLTEXT@@\"}", "{\"text\":\"@@FULLTEXT@@\"}", ""},
    };
    Json::Value root(Json::objectValue);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        Json::Value js = ProviderJs();
        js[cases[i].field] = cases[i].text;
        root["plant" + std::to_string(i)] = js;
    }
    WriteConf(root);

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "plant" + std::to_string(i);
        CliResult json = RunBraxnotify({"webhook", "show", name, "--json"});
        if (!BraxnotifyBuilt())
            GTEST_SKIP() << "braxnotify not built";
        ASSERT_NE(json.status, -1) << json.failure;
        ASSERT_EQ(json.status, 0) << json.err;
        CliResult text = RunBraxnotify({"webhook", "show", name});
        ASSERT_EQ(text.status, 0) << text.err;
        Json::Value shown;
        ASSERT_TRUE(Json::Reader().parse(json.out, shown)) << json.out;
        EXPECT_EQ(shown["provider"].asString(), name);
        EXPECT_EQ(shown[c.field].asString(), c.shown);
        const std::string label = std::string(c.field) + ":";
        char line[32];
        std::snprintf(line, sizeof(line), "%-11s ", label.c_str());
        EXPECT_NE(text.out.find(line + c.shown + "\n"), std::string::npos) << text.out;
        if (!c.secret.empty()) {
            EXPECT_EQ(json.out.find(c.secret), std::string::npos);
            EXPECT_EQ(text.out.find(c.secret), std::string::npos);
        }
    }
    CliResult list = RunBraxnotify({"webhook", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    for (const auto &c : cases) {
        if (!c.secret.empty()) {
            EXPECT_EQ(list.out.find(c.secret), std::string::npos) << c.name;
        }
    }
}

}  // namespace
}  // namespace brax::test
