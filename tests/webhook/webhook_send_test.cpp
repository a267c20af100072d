// Webhook delivery against the loopback server: the three placeholders in
// URL, header and body, JSON bodies, every provider, the lookup by tag and
// the forking form.
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "common/nstring.h"
#include "http_gate.h"
#include "http_server.h"
#include "webhook_fixture.h"

namespace brax::test {
namespace {

class WebhookSendTest : public WebhookTest {
protected:
    void SetUp() override
    {
        WebhookTest::SetUp();
        server_.SetReply(HttpReply(200, "ok"));
    }

    // A provider whose requests go to the loopback server.
    Json::Value Hook(const std::string &pathAndQuery, const std::string &method, const std::string &header,
                     const std::string &body, const std::string &type, const std::string &prefix,
                     const std::string &sepchar)
    {
        Json::Value js = ProviderJs();
        js["template"] = pathAndQuery.empty() ? "" : server_.Url(pathAndQuery);
        js["req_method"] = method;
        js["req_header"] = header;
        js["req_param"] = body;
        js["type"] = type;
        js["prefix"] = prefix;
        js["sepchar"] = sepchar;
        return js;
    }

    void Only(const Json::Value &js)
    {
        Json::Value root(Json::objectValue);
        root["hook"] = js;
        WriteConf(root);
    }

    static NStringPtr Subject(const char *text)
    {
        NStringPtr n(BRAXNotifyStringNew());
        n->subject = text ? strdup(text) : nullptr;
        return n;
    }

    static Json::Value Parse(const std::string &text)
    {
        Json::Value root;
        Json::CharReaderBuilder b;
        std::string errs;
        std::unique_ptr<Json::CharReader> reader(b.newCharReader());
        EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errs)) << text << ": " << errs;
        return root;
    }

    static std::string UrlDecode(const std::string &s)
    {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    }

    HttpServer server_;
};

TEST_F(WebhookSendTest, PlaceholderCases)
{
    struct Case {
        const char *name;
        const char *subject;
        std::string prefix, sepchar, type, query, header, body;
        std::map<std::string, std::string> params;
        std::string target, headerValue, sentBody;
    } cases[] = {
        {"sepchar +", "Disk full", "", "+", "", "/h", "X-T: @@TEXT@@", "@@TEXT@@", {}, "/h", "Disk+full", "Disk+full"},
        {"empty sepchar removes spaces", "Disk full", "", "", "", "/h", "", "@@TEXT@@", {}, "/h", "", "Diskfull"},
        {"carriage returns removed, line feeds kept", "a\r\nb", "", " ", "", "/h", "", "@@TEXT@@", {}, "/h", "",
         "a\nb"},
        {"prefix with a parameter; full text", "Disk full", "[%HOSTNAME%] ", " ", "", "/h", "X-P: @@PREFIX@@",
         "@@FULLTEXT@@", {{"%HOSTNAME%", "nas1"}}, "/h", "[nas1] ", "[nas1] \nDisk full"},
        {"prefix JSON-escaped, text not", "say \"x\" \\", "q\"b\\", " ", "", "/h", "", "@@PREFIX@@|@@TEXT@@", {},
         "/h", "", "q\\\"b\\\\|say \"x\" \\"},
        {"URL encoded, header raw", "a&b c", "", " ", "", "/u?t=@@TEXT@@", "X-T: @@TEXT@@", "", {},
         "/u?t=a%26b%20c", "a&b c", ""},
        {"chat: body encoded", "a&b c", "", " ", "chat", "/c", "", "t=@@TEXT@@", {}, "/c", "", "t=a%26b%20c"},
        {"Chat is not chat", "a&b c", "", " ", "Chat", "/c", "", "t=@@TEXT@@", {}, "/c", "", "t=a&b c"},
        {"empty subject is sent", "", "", " ", "", "/e?t=@@TEXT@@", "", "[@@TEXT@@]", {}, "/e?t=", "", "[]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Only(Hook(c.query, "post", c.header, c.body, c.type, c.prefix, c.sepchar));
        SzHash *params = BLIBCSzHashAlloc(512);
        for (const auto &kv : c.params)
            BLIBCSzHashSetValue(&params, kv.first.c_str(), kv.second.c_str());
        size_t before = server_.Requests().size();
        BRAXWebhookSendMessage(Subject(c.subject).get(), &params, nullptr, 1);
        BLIBCSzHashFree(params);
        auto reqs = server_.Requests();
        ASSERT_EQ(reqs.size(), before + 1);
        const HttpRequest &r = reqs.back();
        EXPECT_EQ(r.target, c.target);
        if (!c.header.empty()) {
            EXPECT_EQ(r.Header(c.header.substr(0, 3)), c.headerValue);
        }
        EXPECT_EQ(r.body, c.sentBody);
    }
}

TEST_F(WebhookSendTest, JsonBodiesStayValidAndHoldTheTextExactly)
{
    const std::string text = "quote \" backslash \\ line\nnext\ttab \xC3\xA9 {\"evil\":1}";
    for (const char *type : {"", "chat"}) {
        SCOPED_TRACE(std::string("type '") + type + "'");
        Only(Hook("/j", "post", "", " {\"text\":\"@@TEXT@@\",\"full\":\"@@FULLTEXT@@\",\"p\":\"@@PREFIX@@\"}", type,
                  "[%HOSTNAME%] \"x\"", " "));
        SzHash *params = BLIBCSzHashAlloc(512);
        BLIBCSzHashSetValue(&params, "%HOSTNAME%", "nas\\1");
        size_t before = server_.Requests().size();
        BRAXWebhookSendMessage(Subject(text.c_str()).get(), &params, nullptr, 1);
        BLIBCSzHashFree(params);
        auto reqs = server_.Requests();
        ASSERT_EQ(reqs.size(), before + 1);
        std::string body = reqs.back().body;
        if (*type)
            body = UrlDecode(body);
        Json::Value root = Parse(body);
        EXPECT_EQ(root.size(), 3u) << "no member injected";
        EXPECT_EQ(root["text"].asString(), text);
        EXPECT_EQ(root["p"].asString(), "[nas\\1] \"x\"");
        EXPECT_EQ(root["full"].asString(), "[nas\\1] \"x\"\n" + text);
    }
}

TEST_F(WebhookSendTest, EveryProviderAndOneFailureDoesNotStopTheOthers)
{
    Json::Value root(Json::objectValue);
    root["good1"] = Hook("/good1", "post", "", "@@TEXT@@", "", "", " ");
    root["failing"] = Hook("/fail", "post", "", "@@TEXT@@", "", "", " ");
    root["nomethod"] = Hook("/never", "", "", "@@TEXT@@", "", "", " ");
    root["notemplate"] = Hook("", "get", "", "@@TEXT@@", "", "", " ");
    root["good2"] = Hook("/good2", "get", "", "", "", "", "_");
    WriteConf(root);
    server_.SetHandler([](const HttpRequest &r) { return HttpReply(r.path == "/fail" ? 500 : 200, "x"); });
    BRAXWebhookSendMessage(Subject("a b").get(), nullptr, nullptr, 1);
    std::set<std::string> paths;
    for (const auto &r : server_.Requests())
        paths.insert(r.path);
    EXPECT_EQ(paths, (std::set<std::string>{"/good1", "/fail", "/good2"}));
    EXPECT_EQ(server_.Requests().size(), 3u);
    EXPECT_TRUE(LogHas("Failed to exec CURL on failing", "err"));
    EXPECT_TRUE(LogHas("NULL arguments is not allowed in BRAXWebhookExecCurl", "err"));
    EXPECT_TRUE(LogHas("Failed to exec CURL on nomethod", "err"));
    EXPECT_TRUE(LogHas("Failed to exec CURL on notemplate", "err"));

    BRAXWebhookSendMessage(Subject("a b").get(), nullptr, "good2", 1);
    ASSERT_EQ(server_.Requests().size(), 4u);
    EXPECT_EQ(server_.Requests().back().path, "/good2");
    ClearLog();
    BRAXWebhookSendMessage(Subject("a b").get(), nullptr, "nobody", 1);
    EXPECT_EQ(server_.Requests().size(), 4u);
    EXPECT_TRUE(LogLines().empty()) << "a provider that is not configured is not an error";
}

TEST_F(WebhookSendTest, BadRecordsSendNothing)
{
    Only(Hook("/x", "get", "", "", "", "", " "));
    NStringPtr invalid = Subject("x");
    invalid->valid = 0;
    struct Bad {
        const char *name;
        NString *record;
        const char *log;
    } cases[] = {
        {"NULL", nullptr, "pNString invalid."},
        {"not valid", invalid.get(), "pNString invalid."},
    };
    NStringPtr noSubject = Subject(nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        BRAXWebhookSendMessage(c.record, nullptr, nullptr, 1);
        EXPECT_TRUE(LogHas(c.log, "err"));
    }
    invalid->valid = 1;  // so that the record is freed whole
    ClearLog();
    BRAXWebhookSendMessage(noSubject.get(), nullptr, nullptr, 1);
    EXPECT_TRUE(LogHas("no content to send.", "err"));
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(WebhookSendTest, LongTemplatesAreCutTo2047AndTheCutIsLogged)
{
    const std::string base = server_.Url("/");
    const std::string path(3000 - base.size(), 'p');
    Only(Hook("/" + path, "get", "", "", "", "", " "));
    BRAXWebhookSendMessage(Subject("x").get(), nullptr, nullptr, 1);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target.size(), 2047 - (base.size() - 1));
    EXPECT_TRUE(LogHas("The URL template of hook (3000 bytes) is longer than 2047 bytes and was cut"));

    // A filled template is sized to its content.
    ClearLog();
    Only(Hook("/b", "post", "", std::string(2030, 'b') + "@@TEXT@@", "", "", " "));
    BRAXWebhookSendMessage(Subject("0123456789abcdefghij").get(), nullptr, nullptr, 1);
    ASSERT_EQ(server_.Requests().size(), 2u);
    EXPECT_EQ(server_.Requests()[1].body, std::string(2030, 'b') + "0123456789abcdefghij");
}

TEST_F(WebhookSendTest, ByTagFindsTheStringsFile)
{
    const std::string section = "[TestMail]\nSubject: Hello from here\n";
    WriteFile("/usr/brax/etc/platform/identity.conf", "hostname=nas1\nserial=1\n");
    struct Case {
        const char *name;
        std::string info;
        const char *dir;
        std::string file;
    } cases[] = {
        {"system texts, cache first", "maillang=\"ger\"\n", nullptr, "/var/cache/texts/ger/mails"},
        {"system texts, web texts when no cache", "maillang=\"fre\"\n", nullptr,
         "/usr/brax/braxman/webman/texts/fre/mails"},
        {"notification directory: double slash, no language", "maillang=\"ger\"\n", "/usr/brax/etc/notification/",
         "/usr/brax/etc/notification//mails"},
        {"other directory with the language", "maillang=\"ger\"\n", "/texts", "/texts/ger/mails"},
        {"def is enu", "maillang=\"def\"\n", "/texts", "/texts/enu/mails"},
        {"missing maillang is enu", "", "/texts", "/texts/enu/mails"},
    };
    Only(Hook("/t?m=@@TEXT@@", "get", "", "", "", "", "_"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Remove("/var/cache");
        Remove("/texts");
        Remove("/usr/brax/braxman");
        Remove("/usr/brax/etc/notification");
        WriteFile("/etc/braxinfo.conf", c.info);
        WriteFile(c.file, section);
        size_t before = server_.Requests().size();
        BRAXWebhookSendMessageByTag("TestMail", c.dir, nullptr, nullptr, 1);
        auto reqs = server_.Requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().target, "/t?m=Hello_from_here");
    }
    ClearLog();
    BRAXWebhookSendMessageByTag("NoSuchTag", "/texts", nullptr, nullptr, 1);
    EXPECT_TRUE(LogHas("get tag(NoSuchTag) from /texts/enu/mails failed", "err"));
}

// The forking form returns before the request is answered and leaves no
// child of the caller behind; the caller frees its record at once.
TEST_F(WebhookSendTest, ForkingFormReturnsAtOnce)
{
    auto gate = std::make_shared<HttpGate>();
    server_.SetHandler([gate](const HttpRequest &) { return gate->Hold(); });
    Only(Hook("/f?t=@@TEXT@@", "get", "", "", "", "", "+"));
    {
        NStringPtr n = Subject("a b");
        BRAXWebhookSendMessage(n.get(), nullptr, nullptr, 0);
    }
    gate->Open();
    ASSERT_TRUE(gate->WaitAnswered());
    ASSERT_TRUE(server_.WaitForRequests(1));
    EXPECT_EQ(server_.Requests()[0].target, "/f?t=a+b");
    EXPECT_FALSE(gate->TimedOut()) << "the caller waited for the answer";
    int status = 0;
    EXPECT_TRUE(::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD) << "no child of the caller left";
}

}  // namespace
}  // namespace brax::test
