// braxnotify sms show / providers: every secret planted in a provider's
// address, header or body template is masked; the rest is shown as it is.
#include <string>
#include <vector>

#include <json/json.h>

#include "sms_fixture.h"

namespace brax::test {
namespace {

class SmsMaskCliTest : public SmsTest {
protected:
    struct Case {
        const char *name;
        const char *field;  // "url", "template", "req_header" or "req_param"
        std::string text, shown;
        std::string secret;  // must appear in no output
    };

    static std::vector<Case> Cases()
    {
        const std::string base = "https://sms.example.com/send?";
        return {
            {"token=", "url", base + "token=SEKRET-01&to=@@PHONE@@", base + "token=********&to=@@PHONE@@",
             "SEKRET-01"},
            {"key=", "template", base + "key=SEKRET-02&text=@@TEXT@@", base + "key=********&text=@@TEXT@@",
             "SEKRET-02"},
            {"apikey=", "template", base + "apikey=SEKRET-03&text=@@TEXT@@", base + "apikey=********&text=@@TEXT@@",
             "SEKRET-03"},
            {"access_token=", "url", base + "access_token=SEKRET-04", base + "access_token=********", "SEKRET-04"},
            {"password= beside a user", "template", base + "user=joe&password=SEKRET-05&to=@@PHONE@@",
             base + "user=joe&password=********&to=@@PHONE@@", "SEKRET-05"},
            {"user:password@host", "url", "https://joe:SEKRET-06@sms.example.com/send?to=1",
             "https://joe:********@sms.example.com/send?to=1", "SEKRET-06"},
            {"token@host", "template", "https://SEKRET-16@sms.example.com/send?to=@@PHONE@@",
             "https://********@sms.example.com/send?to=@@PHONE@@", "SEKRET-16"},
            {"Authorization: Bearer", "req_header", "Authorization: Bearer SEKRET-07\rX-Trace: on\r",
             "Authorization: ********\rX-Trace: on\r", "SEKRET-07"},
            {"Authorization: Basic", "req_header", "Authorization: Basic SEKRET-18", "Authorization: ********",
             "SEKRET-18"},
            {"X-Auth-Token:", "req_header", "X-Auth-Token: SEKRET-08", "X-Auth-Token: ********", "SEKRET-08"},
            {"api-key: without a blank", "req_header", "api-key:SEKRET-15\r", "api-key:********\r", "SEKRET-15"},
            {"JSON member", "req_param", "{\"api_key\":\"SEKRET-09\",\"text\":\"@@TEXT@@\"}",
             "{\"api_key\":\"********\",\"text\":\"@@TEXT@@\"}", "SEKRET-09"},
            {"nested JSON member", "req_param", "{\"auth\": {\"token\" : \"SEKRET-10\"}, \"n\": 1}",
             "{\"auth\": {\"token\" : \"********\"}, \"n\": 1}", "SEKRET-10"},
            {"JSON number", "req_param", "{\"secret\": 9876543210, \"to\": \"@@PHONE@@\"}",
             "{\"secret\": ********, \"to\": \"@@PHONE@@\"}", "9876543210"},
            {"JSON escaped quote", "req_param", "{\"token\":\"SEK\\\"RET-20\",\"to\":1}",
             "{\"token\":\"********\",\"to\":1}", "RET-20"},
            {"Bearer inside a body", "req_param", "{\"header\":\"Bearer SEKRET-21\"}",
             "{\"header\":\"Bearer ********\"}", "SEKRET-21"},
            {"form body", "req_param", "user=joe&pwd=SEKRET-12&msg=@@TEXT@@", "user=joe&pwd=********&msg=@@TEXT@@",
             "SEKRET-12"},
            {"client_secret", "req_param", "client_secret=SEKRET-14&grant=x", "client_secret=********&grant=x",
             "SEKRET-14"},
            {"XML element", "req_param", "<auth><password>SEKRET-13</password><to>@@PHONE@@</to></auth>",
             "<auth><password>********</password><to>@@PHONE@@</to></auth>", "SEKRET-13"},
            {"placeholders stay", "template", base + "password=@@PASSWORD@@&apikey=@@APIKEY@@",
             base + "password=@@PASSWORD@@&apikey=@@APIKEY@@", ""},
            {"placeholder password in the URL", "url", "https://@@USER@@:@@PASSWORD@@@sms.example.com/",
             "https://@@USER@@:@@PASSWORD@@@sms.example.com/", ""},
            {"nothing secret", "req_param", "text=@@TEXT@@&to=@@PHONE@@&api_id=5907761",
             "text=@@TEXT@@&to=@@PHONE@@&api_id=5907761", ""},
        };
    }

    static std::string ProviderName(size_t i) { return "plant" + std::to_string(i); }

    // One provider per case, the case's field planted, all else plain.
    void WriteProviders(const std::vector<Case> &cases, size_t chosen)
    {
        std::string file = Section("braxsms", With(ConfPairs(), "server", ProviderName(chosen)));
        for (size_t i = 0; i < cases.size(); ++i) {
            Pairs pairs = With(With(ProviderPairs(), "req_header", "X-Trace: on"), "api_key", "");
            file += Section(ProviderName(i), With(pairs, cases[i].field, cases[i].text));
        }
        WriteFile(kConf, file);
        WriteDefaults();
    }

    // The text form of `sms show`, where CR and LF print as \r and \n.
    static std::string Visible(const std::string &s)
    {
        std::string out;
        for (char c : s)
            out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
        return out;
    }
};

TEST_F(SmsMaskCliTest, ProvidersListMasksEveryPlantedSecret)
{
    const auto cases = Cases();
    WriteProviders(cases, 0);
    CliResult json = RunBraxnotify({"sms", "providers", "--json"});
    if (!BraxnotifyBuilt())
        GTEST_SKIP() << "braxnotify not built";
    ASSERT_NE(json.status, -1) << json.failure;
    ASSERT_EQ(json.status, 0) << json.err;
    CliResult text = RunBraxnotify({"sms", "providers"});
    ASSERT_EQ(text.status, 0) << text.err;

    Json::Value list;
    ASSERT_TRUE(Json::Reader().parse(json.out, list)) << json.out;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const Json::Value *shown = nullptr;
        for (const auto &p : list)
            if (p["name"].asString() == ProviderName(i))
                shown = &p;
        ASSERT_NE(shown, nullptr) << json.out;
        EXPECT_EQ((*shown)[c.field].asString(), c.shown);
        EXPECT_EQ((*shown)["req_method"].asString(), "post");
        EXPECT_NE(text.out.find(Visible(c.shown) + "\n"), std::string::npos) << text.out;
        if (!c.secret.empty()) {
            EXPECT_EQ(json.out.find(c.secret), std::string::npos);
            EXPECT_EQ(text.out.find(c.secret), std::string::npos);
        }
    }
}

TEST_F(SmsMaskCliTest, ShowMasksThePlantedSecretsOfTheChosenProvider)
{
    const auto cases = Cases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        WriteProviders(cases, i);
        CliResult text = RunBraxnotify({"sms", "show"});
        if (!BraxnotifyBuilt())
            GTEST_SKIP() << "braxnotify not built";
        ASSERT_NE(text.status, -1) << text.failure;
        ASSERT_EQ(text.status, 0) << text.err;
        CliResult json = RunBraxnotify({"sms", "show", "--json"});
        ASSERT_EQ(json.status, 0) << json.err;
        Json::Value shown;
        ASSERT_TRUE(Json::Reader().parse(json.out, shown)) << json.out;
        EXPECT_EQ(shown["provider"]["name"].asString(), ProviderName(i));
        EXPECT_EQ(shown["provider"][c.field].asString(), c.shown);
        EXPECT_EQ(shown["passwd"].asString(), "********");
        EXPECT_NE(text.out.find("provider " + ProviderName(i) + "\n"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find(Visible(c.shown) + "\n"), std::string::npos) << text.out;
        if (!c.secret.empty()) {
            EXPECT_EQ(json.out.find(c.secret), std::string::npos);
            EXPECT_EQ(text.out.find(c.secret), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace brax::test
