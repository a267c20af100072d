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

#include <json-c/json.h>

#include "common/attempt.h"
#include "common/nstring.h"
#include "http_gate.h"
#include "http_server.h"
#include "webhook/webhook_resend.h"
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
        return HookJs(pathAndQuery.empty() ? "" : server_.Url(pathAndQuery), method, header, body, type, prefix,
                      sepchar);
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

    // A directory whose file name does not fit a path is refused, not cut
    // into the name of another file.
    const std::string longDir = "/texts" + std::string(4090, 'x');
    WriteFile("/etc/braxinfo.conf", "maillang=\"enu\"\n");
    ClearLog();
    size_t before = server_.Requests().size();
    BRAXWebhookSendMessageByTag("TestMail", longDir.c_str(), nullptr, nullptr, 1);
    EXPECT_EQ(server_.Requests().size(), before);
    EXPECT_TRUE(LogHas("The text file name of " + longDir + " is too long", "err"));
}

TEST_F(WebhookSendTest, UrlAndFormValuesAreEncodedAndTheSeparatorKept)
{
    // "#" would end the query and "+" read as a space in a form; the
    // separator and the template's own text stay as the provider wrote them.
    struct Case {
        const char *name;
        std::string query, body, type, sepchar, target, sentBody;
    } cases[] = {
        {"URL: every reserved byte encoded, sepchar + kept", "/u?text=@@TEXT@@&n=1", "", "", "+",
         "/u?text=RAID%232+C%2B%2B+a%2Bb%2F%5B1%5D&n=1", ""},
        {"URL: a space separator is %20", "/u?a=b,c;d&text=@@TEXT@@", "", "", " ",
         "/u?a=b,c;d&text=RAID%232%20C%2B%2B%20a%2Bb%2F%5B1%5D", ""},
        {"URL: a carriage return of the separator is removed", "/u?text=@@TEXT@@", "", "", "\r_\r",
         "/u?text=RAID%232_C%2B%2B_a%2Bb%2F%5B1%5D", ""},
        {"chat form body", "/c", "t=@@TEXT@@&x=[y]", "chat", "_", "/c", "t=RAID%232_C%2B%2B_a%2Bb%2F%5B1%5D&x=[y]"},
        {"other bodies stay raw", "/r", "t=@@TEXT@@", "", "_", "/r", "t=RAID#2_C++_a+b/[1]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Only(Hook(c.query, "post", "", c.body, c.type, "", c.sepchar));
        size_t before = server_.Requests().size();
        BRAXWebhookSendMessage(Subject("RAID#2 C++ a+b/[1]").get(), nullptr, nullptr, 1);
        auto reqs = server_.Requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().target, c.target);
        EXPECT_EQ(reqs.back().body, c.sentBody);
    }
}

TEST_F(WebhookSendTest, LongSubjectGoesOutWhole)
{
    std::string subject, encoded;
    for (int i = 0; i < 240; ++i) {
        subject += "\xE7\xA3\x81";  // one CJK character, nine bytes once encoded
        encoded += "%E7%A3%81";
    }
    Only(Hook("/l?t=@@TEXT@@", "post", "X-Text: @@TEXT@@", "{\"text\":\"@@FULLTEXT@@\"}", "", "[p]", " "));
    BRAXWebhookSendMessage(Subject(subject.c_str()).get(), nullptr, nullptr, 1);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/l?t=" + encoded);
    EXPECT_EQ(reqs[0].Header("X-Text"), subject);
    EXPECT_EQ(Parse(reqs[0].body)["text"].asString(), "[p]\n" + subject);
}

TEST_F(WebhookSendTest, ControlBytesOfValuesInAHeaderBecomeSpaces)
{
    struct Case {
        const char *name, *subject;
        std::string header, value;
        bool logged;
    } cases[] = {
        {"a tab is part of a header value", "a\tb", "X-T: @@TEXT@@", "a\tb", false},
        {"an escape code becomes a space", "a\x1B[31mb", "X-T: @@TEXT@@", "a [31mb", true},
        {"the full text's line feed becomes a space", "Disk full", "X-T: @@FULLTEXT@@", "[n] Disk+full", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        Only(Hook("/h", "post", c.header, "", "", "[n]", "+"));
        size_t before = server_.Requests().size();
        BRAXWebhookSendMessage(Subject(c.subject).get(), nullptr, nullptr, 1);
        auto reqs = server_.Requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().Header("X-T"), c.value);
        EXPECT_EQ(LogHas("replaced by spaces in the header", "warning"), c.logged);
    }

    // A control byte the provider wrote into its template is refused.
    ClearLog();
    Only(Hook("/h", "post", "X-T: \x01@@TEXT@@", "", "", "", "+"));
    size_t before = server_.Requests().size();
    BRAXWebhookSendMessage(Subject("a").get(), nullptr, nullptr, 1);
    EXPECT_EQ(server_.Requests().size(), before);
    EXPECT_TRUE(LogHas("Header line 1 holds the control character 0x01; request not sent", "err"));
}

TEST_F(WebhookSendTest, JsonBodyOfInvalidUtf8ParsesStrictly)
{
    Only(Hook("/j", "post", "", "{\"text\":\"@@TEXT@@\",\"full\":\"@@FULLTEXT@@\"}", "", "%HOSTNAME%:", " "));
    SzHash *params = BLIBCSzHashAlloc(512);
    BLIBCSzHashSetValue(&params, "%HOSTNAME%", "n\xE9s");  // Latin-1
    BRAXWebhookSendMessage(Subject("bad \xC3\x28 and \xFF end").get(), &params, nullptr, 1);
    BLIBCSzHashFree(params);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string &body = reqs[0].body;
    json_tokener *tok = json_tokener_new();
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
    json_object *root = json_tokener_parse_ex(tok, body.c_str(), static_cast<int>(body.size()));
    EXPECT_EQ(json_tokener_get_error(tok), json_tokener_success) << body;
    json_tokener_free(tok);
    ASSERT_NE(root, nullptr) << body;
    json_object *text = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(root, "text", &text));
    EXPECT_STREQ(json_object_get_string(text), "bad \xEF\xBF\xBD( and \xEF\xBF\xBD end");
    json_object *full = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(root, "full", &full));
    EXPECT_STREQ(json_object_get_string(full), "n\xEF\xBF\xBDs:\nbad \xEF\xBF\xBD( and \xEF\xBF\xBD end");
    json_object_put(root);
}

std::vector<Attempt> gAttempts;
void Collect(const Attempt &a) { gAttempts.push_back(a); }

TEST_F(WebhookSendTest, EachProviderIsOneAttemptThatCanBeSentAgain)
{
    Json::Value root(Json::objectValue);
    root["ok"] = Hook("/ok?key=s3cret&t=@@TEXT@@", "get", "", "", "", "", "+");
    root["busy"] = Hook("/busy?t=@@TEXT@@", "post", "", "{\"t\":\"@@FULLTEXT@@\"}", "", "[%HOSTNAME%]", " ");
    root["refused"] = Hook("/refused", "get", "", "", "", "", " ");
    root["nomethod"] = Hook("/never", "", "", "", "", "", " ");
    WriteConf(root);
    server_.SetHandler([](const HttpRequest &r) {
        return r.path == "/busy" ? HttpReply(503, "try\nlater") : r.path == "/refused" ? HttpReply(404, "no") : HttpReply(200, "ok");
    });
    gAttempts.clear();
    AttemptSink old = SetAttemptSink(Collect);
    NStringPtr n = Subject("Disk 2 failed");
    n->tag = strdup("DiskFailed");
    SzHash *params = BLIBCSzHashAlloc(512);
    BLIBCSzHashSetValue(&params, "%HOSTNAME%", "nas1");
    BRAXWebhookSendMessage(n.get(), &params, nullptr, 1);
    BLIBCSzHashFree(params);
    SetAttemptSink(old);

    const std::string host = "127.0.0.1:" + std::to_string(server_.Port());
    std::map<std::string, Attempt> byTarget;
    for (const auto &a : gAttempts)
        byTarget[a.target] = a;
    ASSERT_EQ(gAttempts.size(), 4u);
    struct Expected {
        std::string name;
        bool sent, transient;
        const char *stage, *detail;
    } expected[] = {
        {"ok", true, false, "done", "HTTP/1.1 200 OK: ok"},
        {"busy", false, true, "http", "HTTP/1.1 503 "},
        {"refused", false, false, "http", "HTTP/1.1 404 "},
        {"nomethod", false, false, "compose", "no request method"},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.name);
        auto it = byTarget.find(e.name + " (" + host + ")");
        ASSERT_NE(it, byTarget.end());
        const Attempt &a = it->second;
        EXPECT_EQ(a.channel, "webhook");
        EXPECT_EQ(a.tag, "DiskFailed");
        EXPECT_EQ(a.sent, e.sent);
        EXPECT_EQ(a.transient, e.transient);
        EXPECT_EQ(a.stage, e.stage);
        EXPECT_EQ(a.detail.rfind(e.detail, 0), 0u) << a.detail;
        EXPECT_EQ(a.detail.find('\n'), std::string::npos);
        Json::Value resend = Parse(a.resend);
        EXPECT_EQ(resend["tag"].asString(), "DiskFailed");
        EXPECT_EQ(resend["provider"].asString(), e.name);
        EXPECT_EQ(resend["subject"].asString(), "Disk 2 failed");
        EXPECT_EQ(resend["params"]["%HOSTNAME%"].asString(), "nas1");
    }

    // The retry sends the same request to the same provider.
    const HttpRequest first = [&] {
        for (const auto &r : server_.Requests())
            if (r.path == "/busy")
                return r;
        return HttpRequest();
    }();
    server_.SetHandler([](const HttpRequest &) { return HttpReply(200, "queued"); });
    Attempt again;
    EXPECT_TRUE(brax::webhook::WebhookResend(byTarget["busy (" + host + ")"].resend, &again));
    ASSERT_EQ(server_.Requests().size(), 4u);
    EXPECT_EQ(server_.Requests().back().target, first.target);
    EXPECT_EQ(server_.Requests().back().body, first.body);
    EXPECT_EQ(first.body, "{\"t\":\"[nas1]\\nDisk 2 failed\"}");
    EXPECT_TRUE(again.sent);
    EXPECT_EQ(again.stage, "done");
    EXPECT_EQ(again.target, "busy (" + host + ")");

    Attempt bad;
    EXPECT_FALSE(brax::webhook::WebhookResend("{\"provider\":\"gone\",\"tag\":\"T\",\"subject\":\"s\"}", &bad));
    EXPECT_EQ(bad.stage, "compose");
    EXPECT_FALSE(brax::webhook::WebhookResend("not json", &bad));
    EXPECT_EQ(server_.Requests().size(), 4u);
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
    ExpectSendersDoneAndNothingToRetry();
}

}  // namespace
}  // namespace brax::test
