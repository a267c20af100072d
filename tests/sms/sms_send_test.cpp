// SMS delivery (version 2) against the loopback server: the text in the
// provider's form, the phone forms, the URL, header and body fills, and the
// forking forms.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "sms_send_fixture.h"

namespace brax::test {
namespace {

struct Case {
    const char *name;
    std::string server = "acme";
    std::string query = "/send?to=@@PHONE@@&text=@@TEXT@@";
    std::string method = "get";
    std::string header;
    std::string body;
    const char *subject = "Hi";
    int format = 0;
    Pairs conf;
    std::string info;  // extra lines of /etc/braxinfo.conf
    std::vector<std::string> targets;
    std::vector<std::string> bodies;
};

TEST_F(SmsSendTest, RequestCases)
{
    const Pairs onePhone{{"phone2code", ""}, {"phone2num", ""}};
    std::vector<Case> cases;
    {
        Case c;
        c.name = "clickatell gets the Unicode form and mark";
        c.server = "clickatell";
        c.conf = onePhone;
        c.targets = {"/send?to=886123456789&text=00480069&unicode=1"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "clickatell: a character beyond ASCII in UTF-16BE";
        c.server = "clickatell";
        c.subject = "\xC3\xA9!";
        c.conf = onePhone;
        c.targets = {"/send?to=886123456789&text=00E90021&unicode=1"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "clickatell-2017 is sent as it is";
        c.server = "clickatell-2017";
        c.subject = "Hi there";
        c.conf = onePhone;
        c.targets = {"/send?to=886123456789&text=Hi%20there"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "format 1: %2B in the URL, + in the body";
        c.method = "post";
        c.body = "{\"to\":\"@@PHONE@@\",\"text\":\"@@TEXT@@\"}";
        c.format = 1;
        c.conf = onePhone;
        c.targets = {"/send?to=%2B886123456789&text=Hi"};
        c.bodies = {"{\"to\":\"+886123456789\",\"text\":\"Hi\"}"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "format 2: plus unless the prefix key is present and empty";
        c.format = 2;
        c.info = "sms_phone1_prefix=\"\"\n";
        c.targets = {"/send?to=886123456789&text=Hi", "/send?to=%2B15550100&text=Hi"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "format 2: a prefix key with a value keeps the plus";
        c.format = 2;
        c.info = "sms_phone1_prefix=\"x\"\nsms_phone2_prefix=\"\"\n";
        c.targets = {"/send?to=%2B886123456789&text=Hi", "/send?to=15550100&text=Hi"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "a&b c: encoded in the URL, raw in a form body";
        c.method = "post";
        c.subject = "a&b c";
        c.body = "to=@@PHONE@@&text=@@TEXT@@";
        c.conf = onePhone;
        c.targets = {"/send?to=886123456789&text=a%26b%20c"};
        c.bodies = {"to=886123456789&text=a&b c"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "every placeholder; carriage returns removed from the text";
        c.query = "/s?u=@@USER@@&p=@@PASS@@&f=@@FROM@@&i=@@ID@@&k=@@APIKEY@@&s=@@SENDER@@&t=@@TEXT@@&n=@@PHONE@@";
        c.subject = "x\r\ny";
        c.conf = With(onePhone, "user", "j e");
        c.targets = {"/s?u=j%20e&p=pw&f=j%20e&i=pw&k=K3y&s=NAS&t=x%0Ay&n=886123456789"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "two phones: two requests differing in the number";
        c.targets = {"/send?to=886123456789&text=Hi", "/send?to=15550100&text=Hi"};
        cases.push_back(c);
    }

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server_.SetReply(HttpReply(200, "OK"));
        WriteFile("/etc/braxinfo.conf", "maillang=\"enu\"\n" + c.info);
        Configure(c.server, Provider(c.query, c.method, c.header, c.body), c.conf);
        size_t before = server_.Requests().size();
        BRAXSysNotifySms(Subject(c.subject).get(), 1, c.format);
        auto reqs = server_.Requests();
        ASSERT_EQ(reqs.size() - before, c.targets.size());
        for (size_t i = 0; i < c.targets.size(); ++i) {
            EXPECT_EQ(reqs[before + i].target, c.targets[i]);
            EXPECT_EQ(reqs[before + i].method, c.method == "post" ? "POST" : "GET");
            if (i < c.bodies.size()) {
                EXPECT_EQ(reqs[before + i].body, c.bodies[i]);
            }
        }
    }
}

TEST_F(SmsSendTest, HeaderCarriesRawValuesAndThePhoneWithItsPlus)
{
    Configure("acme", Provider("/h", "post", "X-User: @@USER@@\rX-Key:@@APIKEY@@\rX-To: @@PHONE@@\r",
                               "text=@@TEXT@@"),
              {{"phone2code", ""}, {"phone2num", ""}, {"user", "a&b c"}});
    BRAXSysNotifySms(Subject("Hi").get(), 1, 1);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("X-User"), "a&b c");
    EXPECT_EQ(reqs[0].Header("X-Key"), "K3y");
    EXPECT_EQ(reqs[0].Header("X-To"), "+886123456789");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

TEST_F(SmsSendTest, JsonBodyStaysValidAndHoldsTheTextExactly)
{
    const std::string text = "say \"hi\" \\ back\nline two\tend {\"x\":1}";
    Configure("SendinBlue-v3",
              Provider("/v3/sms", "post", "api-key:@@APIKEY@@\r",
                       "  {\"sender\":\"@@SENDER@@\",\"recipient\":\"@@PHONE@@\",\"content\":\"@@TEXT@@\"}"),
              {{"phone2code", ""}, {"phone2num", ""}, {"sender", "N\"A\\S"}});
    BRAXSysNotifySms(Subject(text.c_str()).get(), 1, 1);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    Json::Value root;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    const std::string &body = reqs[0].body;
    ASSERT_TRUE(reader->parse(body.data(), body.data() + body.size(), &root, &errs)) << body << errs;
    EXPECT_EQ(root["content"].asString(), text);
    EXPECT_EQ(root["sender"].asString(), "N\"A\\S");
    EXPECT_EQ(root["recipient"].asString(), "+886123456789");
    EXPECT_EQ(root.size(), 3u) << "no member injected";
    EXPECT_EQ(reqs[0].Header("api-key"), "K3y");
}

TEST_F(SmsSendTest, FailureOnPhoneOneStillTriesPhoneTwo)
{
    int n = 0;
    std::mutex mu;
    server_.SetHandler([&](const HttpRequest &) {
        std::lock_guard<std::mutex> lock(mu);
        return HttpReply(n++ == 0 ? 500 : 200, "answer");
    });
    Configure("acme", Provider("/send?to=@@PHONE@@"));
    BRAXSysNotifySms(Subject("Hi").get(), 1, 0);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/send?to=15550100");
    EXPECT_TRUE(LogHas("Failed to exec CURL GET on phone1", "err"));
    EXPECT_FALSE(LogHas("Failed to exec CURL GET on phone2"));
}

TEST_F(SmsSendTest, TagTextWithTheProvidersSeparator)
{
    struct TagCase {
        const char *name;
        std::string server;
        std::string lang;
        std::string target;
    } cases[] = {
        {"other provider: English text, spaces as sepchar", "acme", "ger", "/t?x=Test+from+nas1"},
        {"clickatell-2017: the mail language's text", "clickatell-2017", "ger", "/t?x=Test+von+nas1"},
    };
    WriteFile("/var/cache/texts/ger/mails", "[TestMail]\nSubject: Test von %HOSTNAME%\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("/etc/braxinfo.conf", "maillang=\"" + c.lang + "\"\n");
        Configure(c.server, Provider("/t?x=@@TEXT@@"), {{"phone2code", ""}, {"phone2num", ""}});
        size_t before = server_.Requests().size();
        BRAXSmsSendMessage_v2("TestMail", nullptr, nullptr, 1, 0);
        auto reqs = server_.Requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().target, c.target);
    }
}

TEST_F(SmsSendTest, CallerRecordIsUsedAsGiven)
{
    std::string tmpl = server_.Url("/r?to=@@PHONE@@&t=@@TEXT@@&k=@@APIKEY@@");
    char provider[] = "mine", sep[] = "_", user[] = "u", pw[] = "p", ph1[] = "4912", ph2[] = "", method[] = "get",
         empty[] = "", key[] = "KK", sender[] = "S";
    BRAXSMS_V2 rec{provider, tmpl.data(), sep, user, pw, ph1, ph2, 443, 1, 0, 0, nullptr,
                   method,   empty,       empty, key, sender};
    BRAXSmsSendMessage_v2("TestMail", nullptr, &rec, 0, 0);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/r?to=4912&t=Test_from_nas1&k=KK");
    EXPECT_FALSE(Exists(kConf)) << "the stored settings were not read";

    rec.szSender = nullptr;
    BRAXSmsSendMessage_v2("TestMail", nullptr, &rec, 0, 0);
    EXPECT_EQ(server_.Requests().size(), 1u);
    EXPECT_TRUE(LogHas("Failed to get SMS setting.[0x0D00", "err"));
}

TEST_F(SmsSendTest, NothingIsSentForBadInput)
{
    Configure("acme", Provider("/send?to=@@PHONE@@"));
    struct Bad {
        const char *name;
        std::function<void()> call;
        const char *log;
    } cases[] = {
        {"NULL record", [] { BRAXSysNotifySms(nullptr, 1, 0); }, "pNString invalid."},
        {"invalid record",
         [&] {
             NStringPtr n = Subject("x");
             n->valid = 0;
             BRAXSysNotifySms(n.get(), 1, 0);
             n->valid = 1;  // so that the record is freed whole
         },
         "pNString invalid."},
        {"NULL subject", [&] { BRAXSysNotifySms(Subject(nullptr).get(), 1, 0); }, "no content to send."},
        {"unknown tag", [] { BRAXSmsSendMessage_v2("NoSuchTag", nullptr, nullptr, 1, 0); },
         "Failed to get SMS message content."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        c.call();
        EXPECT_TRUE(LogHas(c.log, "err"));
        EXPECT_TRUE(server_.Requests().empty());
    }
}

TEST_F(SmsSendTest, LongTextAndTemplateAreCutAndTheCutIsLogged)
{
    std::string longText(1500, 'a');
    Configure("acme", Provider("/send?to=@@PHONE@@&t=@@TEXT@@"), {{"phone2code", ""}, {"phone2num", ""}});
    BRAXSysNotifySms(Subject(longText.c_str()).get(), 1, 0);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/send?to=886123456789&t=" + std::string(1023, 'a'));
    EXPECT_TRUE(LogHas("The SMS text (1500 bytes) does not fit 1024 bytes and was cut"));

    ClearLog();
    Configure("acme", Provider("/send?t=@@TEXT@@&pad=" + std::string(2100, 'p')),
              {{"phone2code", ""}, {"phone2num", ""}});
    BRAXSysNotifySms(Subject("Hi").get(), 1, 0);
    EXPECT_TRUE(LogHas("The request URL template"));
    EXPECT_TRUE(LogHas("was cut"));
}

// The forms that fork return before the request is answered, and leave no
// child of the caller behind.
TEST_F(SmsSendTest, ForkingFormsReturnAtOnce)
{
    struct Fork {
        const char *name;
        std::function<void()> call;
    } cases[] = {
        {"BRAXSysNotifySms", [&] { BRAXSysNotifySms(Subject("Hi").get(), 0, 0); }},
        {"BRAXSmsSendMessageWithoutBlock_v2",
         [] { BRAXSmsSendMessageWithoutBlock_v2("TestMail", nullptr, nullptr, 1, 0); }},
    };
    Configure("acme", Provider("/send?to=@@PHONE@@"), {{"phone2code", ""}, {"phone2num", ""}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<HttpGate>();
        server_.SetHandler([gate](const HttpRequest &) { return gate->Hold(); });
        size_t before = server_.Requests().size();
        c.call();
        gate->Open();
        ASSERT_TRUE(gate->WaitAnswered());
        ASSERT_TRUE(server_.WaitForRequests(before + 1));
        EXPECT_FALSE(gate->TimedOut()) << "the caller waited for the answer";
        EXPECT_EQ(server_.Requests().back().target, "/send?to=886123456789");
        EXPECT_TRUE(NoChildren());
    }
    BRAXSmsSendMessageWithoutBlock_v2("", nullptr, nullptr, 1, 0);
    BRAXSmsSendMessageWithoutBlock_v2(nullptr, nullptr, nullptr, 1, 0);
    EXPECT_TRUE(NoChildren());
}

}  // namespace
}  // namespace brax::test
