// The notification's fields and level tables in webhook templates, escaped
// for where they stand; templates without them send what they always sent;
// the PUT method.
#include <cstring>
#include <string>

#include "common/nstring.h"
#include "http_server.h"
#include "webhook_fixture.h"

namespace brax::test {
namespace {

class WebhookFieldsTest : public WebhookTest {
protected:
    void SetUp() override
    {
        WebhookTest::SetUp();
        server_.SetReply(HttpReply(200, "ok"));
    }

    void Only(const std::string &pathAndQuery, const std::string &method, const std::string &header,
              const std::string &body, const std::string &type, const std::string &prefix = "",
              const std::string &sepchar = " ")
    {
        Json::Value root(Json::objectValue);
        root["hook"] = HookJs(server_.Url(pathAndQuery), method, header, body, type, prefix, sepchar);
        WriteConf(root);
    }

    // Sends one notification blocking; the request the server got and the send id.
    HttpRequest Send(const std::string &level, const std::string &title, const std::string &subject,
                     std::string *sendId = nullptr, SzHash **params = nullptr)
    {
        NStringPtr n(BRAXNotifyStringNew());
        n->tag = strdup("VolumeFull");
        n->category = strdup("Storage \"pool\"");
        n->level = strdup(level.c_str());
        n->title = strdup(title.c_str());
        n->subject = strdup(subject.c_str());
        char id[32] = "";
        EXPECT_EQ(BRAXNotifySendBegin(id, sizeof(id)), 0);
        const size_t before = server_.Requests().size();
        BRAXWebhookSendMessage(n.get(), params, nullptr, 1);
        BRAXNotifySendEnd();
        if (sendId)
            *sendId = id;
        const auto reqs = server_.Requests();
        EXPECT_EQ(reqs.size(), before + 1);
        return reqs.empty() ? HttpRequest() : reqs.back();
    }

    HttpServer server_;
};

TEST_F(WebhookFieldsTest, FieldsAreEscapedForWhereTheyStand)
{
    const std::string title = "a&b \"q\" \xC3\xA9\nline";
    const std::string subject = "text with @@TITLE@@ and @@LEVEL:Warning=x@@ as written";
    char host[256] = "";
    ASSERT_EQ(BRAXNotifyGetHostname(host, sizeof(host)), 0);
    struct Case {
        const char *name;
        std::string query, header, body, type;
        std::string target, headerLine, sentBody;  // sentBody "" : parsed as JSON below
    } cases[] = {
        {"URL: percent-encoded", "/f?t=@@TITLE@@&l=@@LEVEL_LOWER@@&m=@@LEVEL:Info=1,warning=2,*=9@@&c=@@CATEGORY@@", "",
         "", "webhook", "/f?t=a%26b%20%22q%22%20%C3%A9%0Aline&l=warning&m=2&c=Storage%20%22pool%22", "", ""},
        {"header: raw, control characters made blanks", "/h", "X-Title: @@TITLE@@\rX-Level: @@LEVEL:Critical=5,*=3@@",
         "", "webhook", "/h", "a&b \"q\" \xC3\xA9 line", ""},
        {"chat body: percent-encoded", "/c", "", "title=@@TITLE@@&tag=@@TAG@@&p=@@LEVEL:Warning=4,*=3@@", "chat", "/c",
         "", "title=a%26b%20%22q%22%20%C3%A9%0Aline&tag=VolumeFull&p=4"},
        {"plain body: raw", "/r", "", "@@TITLE@@|@@LEVEL@@|@@TEXT@@", "webhook", "/r", "",
         title + "|Warning|" + subject},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Only(c.query, "post", c.header, c.body, c.type);
        const HttpRequest r = Send("Warning", title, subject);
        EXPECT_EQ(r.target, c.target);
        if (!c.headerLine.empty()) {
            EXPECT_EQ(r.Header("x-title"), c.headerLine);
            EXPECT_EQ(r.Header("x-level"), "3");
        }
        if (!c.sentBody.empty()) {
            EXPECT_EQ(r.body, c.sentBody);
        }
    }

    // A JSON body gets every field JSON-escaped: it parses to the values as they are.
    Only("/j", "post", "",
         "{\"title\":\"@@TITLE@@\",\"level\":\"@@LEVEL@@\",\"lower\":\"@@LEVEL_LOWER@@\",\"category\":\"@@CATEGORY@@\","
         "\"tag\":\"@@TAG@@\",\"host\":\"@@HOSTNAME@@\",\"id\":\"@@SENDID@@\",\"time\":\"@@TIME@@\","
         "\"desktop\":\"@@DESKTOP@@\",\"p\":@@LEVEL:Info=1,Warning=4,*=3@@,\"text\":\"@@TEXT@@\"}",
         "webhook");
    std::string id;
    const HttpRequest r = Send("Warning", title, subject, &id);
    Json::Value v;
    ASSERT_TRUE(json::Parse(r.body, v)) << r.body;
    EXPECT_EQ(v["title"].asString(), title);
    EXPECT_EQ(v["level"].asString(), "Warning");
    EXPECT_EQ(v["lower"].asString(), "warning");
    EXPECT_EQ(v["category"].asString(), "Storage \"pool\"");
    EXPECT_EQ(v["tag"].asString(), "VolumeFull");
    EXPECT_EQ(v["host"].asString(), host);
    EXPECT_EQ(v["id"].asString(), id);
    EXPECT_EQ(v["desktop"].asString(), subject) << "the subject stands in for a missing desktop text";
    EXPECT_EQ(v["p"].asInt(), 4);
    EXPECT_EQ(v["text"].asString(), subject) << "inserted text is never read as a placeholder";
    const std::string t = v["time"].asString();
    ASSERT_EQ(t.size(), 25u) << t;
    EXPECT_TRUE(t[4] == '-' && t[10] == 'T' && (t[19] == '+' || t[19] == '-') && t[22] == ':') << t;

    // Levels the table does not name: the "*" entry, else the level itself;
    // a table that is no NAME=VALUE list stays as written.
    struct Level {
        const char *level, *table, *sent;
    } levels[] = {{"Critical", "Info=1,*=9", "9"},
                  {"Notice", "Info=1", "Notice"},
                  {"", "Info=1,*=0", "0"},
                  {"Info", "oops", "@@LEVEL:oops@@"}};
    for (const auto &l : levels) {
        SCOPED_TRACE(std::string(l.level) + " " + l.table);
        Only("/l", "post", "", std::string("[@@LEVEL:") + l.table + "@@]", "webhook");
        EXPECT_EQ(Send(l.level, "t", "s").body, std::string("[") + l.sent + "]");
    }
}

// The old placeholders alone are filled as they always were, one key after
// the other: nothing of the new ones is touched, in the template or in the text.
TEST_F(WebhookFieldsTest, TemplatesWithoutTheNewPlaceholdersSendTheSameBytes)
{
    const std::string subject = "@@TITLE@@ @@LEVEL:Info=1@@ @@SENDID@@ \"q\"";
    SzHash *params = BLIBCSzHashAlloc(512);
    BLIBCSzHashSetValue(&params, "%HOSTNAME%", "nas1");
    struct Case {
        const char *name;
        std::string query, header, body, type, target, sentBody;
    } cases[] = {
        {"JSON body", "/j", "", "{\"text\":\"@@FULLTEXT@@\",\"p\":\"@@PREFIX@@\"}", "webhook", "/j",
         "{\"text\":\"[nas1] \\n@@TITLE@@+@@LEVEL:Info=1@@+@@SENDID@@+\\\"q\\\"\",\"p\":\"[nas1] \"}"},
        {"URL and chat body", "/u?t=@@TEXT@@", "", "m=@@TEXT@@", "chat",
         "/u?t=%40%40TITLE%40%40+%40%40LEVEL%3AInfo%3D1%40%40+%40%40SENDID%40%40+%22q%22",
         "m=%40%40TITLE%40%40+%40%40LEVEL%3AInfo%3D1%40%40+%40%40SENDID%40%40+%22q%22"},
        {"plain body", "/p", "", "@@PREFIX@@|@@TEXT@@", "", "/p",
         "[nas1] |@@TITLE@@+@@LEVEL:Info=1@@+@@SENDID@@+\"q\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Only(c.query, "post", c.header, c.body, c.type, "[%HOSTNAME%] ", "+");
        const HttpRequest r = Send("Info", "The title", subject, nullptr, &params);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body, c.sentBody);
    }
    BLIBCSzHashFree(params);
}

TEST_F(WebhookFieldsTest, PutSendsTheBodyAsAPostDoes)
{
    Only("/_matrix/x/@@SENDID@@", "put", "Authorization: Bearer t", "{\"body\":\"@@TEXT@@\"}", "webhook");
    std::string id;
    const HttpRequest r = Send("Info", "t", "Disk full", &id);
    EXPECT_EQ(r.requestLine, "PUT /_matrix/x/" + id + " HTTP/1.1");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.Header("authorization"), "Bearer t");
    EXPECT_EQ(r.body, "{\"body\":\"Disk full\"}");
}

}  // namespace
}  // namespace brax::test
