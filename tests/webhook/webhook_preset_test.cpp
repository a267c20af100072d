// The chat and push service presets against the loopback server: the record
// `webhook add --preset` writes, the exact request each service gets for a
// Warning and a Critical notification (non-ASCII text, quotes, a text longer
// than the service takes), the services' own success and error answers, a
// 429 with Retry-After retried no sooner, and no secret from standard input
// in any output, log line or journal row.
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/attempt.h"
#include "common/nstring.h"
#include "common/utf8.h"
#include "http_server.h"
#include "journal/journal.h"
#include "sysnotify/sysnotify_retry.h"
#include "processes.h"
#include "webhook_fixture.h"

namespace brax::test {
namespace {

constexpr const char *kToken = "Tok3n-from-stdin_9f8e7d";
constexpr const char *kHookKey = "HookKey5ecretPath77aa";

Json::Value ParseBody(const std::string &text)
{
    Json::Value v;
    EXPECT_TRUE(json::Parse(text, v)) << text;
    return v;
}

// UTF-16 code units, as the services count characters.
size_t Units(const std::string &s)
{
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        size_t len = Utf8SequenceLength(std::string_view(s).substr(i));
        n += len == 4 ? 2 : 1;
        i += len ? len : 1;
    }
    return n;
}

struct Notification {
    std::string level, title, text;
};

class WebhookPresetTest : public WebhookTest {
protected:
    void SetUp() override
    {
        WebhookTest::SetUp();
        ASSERT_TRUE(MakeSampleRoot(Root()));
        char host[256] = "";
        ASSERT_EQ(BRAXNotifyGetHostname(host, sizeof(host)), 0);
        host_ = host;
        ASSERT_FALSE(host_.empty());
    }

    CliResult AddPreset(const std::string &name, const std::string &preset, const std::vector<std::string> &options,
                        const std::string &input)
    {
        std::vector<std::string> args{"webhook", "add", name, "--preset", preset};
        args.insert(args.end(), options.begin(), options.end());
        return RunBraxnotify(args, input);
    }

    // Sends the notification to the one provider, blocking; its send id.
    std::string Send(const std::string &provider, const Notification &n)
    {
        NStringPtr record(BRAXNotifyStringNew());
        record->tag = strdup("DiskStatusWarning");
        record->category = strdup("Storage");
        record->level = strdup(n.level.c_str());
        record->title = strdup(n.title.c_str());
        record->desktop = strdup(("Desktop: " + n.title).c_str());
        record->subject = strdup(n.text.c_str());
        char id[32] = "";
        EXPECT_EQ(BRAXNotifySendBegin(id, sizeof(id)), 0);
        BRAXWebhookSendMessage(record.get(), nullptr, provider.c_str(), 1);
        BRAXNotifySendEnd();
        return id;
    }

    static std::vector<journal::Row> Rows()
    {
        std::vector<journal::Row> rows;
        EXPECT_TRUE(journal::List({}, rows));
        return std::vector<journal::Row>(rows.rbegin(), rows.rend());
    }

    static std::string QueryValue(const std::string &query, const std::string &name)
    {
        size_t from = 0;
        while (from <= query.size()) {
            size_t amp = query.find('&', from);
            std::string pair = query.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
            if (pair.compare(0, name.size() + 1, name + "=") == 0)
                return UrlDecode(pair.substr(name.size() + 1));
            if (amp == std::string::npos)
                break;
            from = amp + 1;
        }
        return "(none)";
    }

    std::string host_;
    HttpServer server_;
};

// Where a service has the title, the text and the level of a request.
struct Shape {
    std::function<std::string(const HttpRequest &)> title, text, level;
};

struct PresetCase {
    std::string preset;
    std::vector<std::string> options;  // "{SERVER}" stands for the loopback server's address
    std::string input;                 // standard input ("{HOOK}": the hook URL on the server)
    std::string method;
    std::string target;  // "{SENDID}", "{TOKEN}" filled in
    std::map<std::string, std::string> headers;
    Shape shape;
    // The text field as the service gets it for a title and a text.
    std::function<std::string(const std::string &title, const std::string &text)> field;
    std::string warning, critical;  // the level as the service gets it
    size_t limit;                   // characters of the text field (0: none)
    bool inBytes;
    // What else the request must hold (keys, ids); the send id given.
    std::function<void(const HttpRequest &, const std::string &sendId)> extra;
};

std::string Fill(std::string text, const std::map<std::string, std::string> &values)
{
    for (const auto &kv : values)
        for (size_t at = 0; (at = text.find(kv.first, at)) != std::string::npos; at += kv.second.size())
            text.replace(at, kv.first.size(), kv.second);
    return text;
}

std::string Member(const Json::Value &v)
{
    return v.isString() ? v.asString() : v.isNull() ? "(none)" : v.toStyledString();
}

TEST_F(WebhookPresetTest, EachPresetSendsWhatItsServiceDocuments)
{
    const auto json = [](const std::function<Json::Value(const Json::Value &)> &at) {
        return [at](const HttpRequest &r) {
            const Json::Value v = at(ParseBody(r.body));
            return v.isInt() ? std::to_string(v.asInt()) : Member(v);
        };
    };
    const auto member = [&json](const char *key) { return json([key](const Json::Value &b) { return b[key]; }); };
    const auto none = [](const HttpRequest &) { return std::string(); };
    const auto titled = [](const std::string &t, const std::string &x) { return t + "\n" + x; };
    const auto plain = [](const std::string &, const std::string &x) { return x; };
    const Shape embed{json([](const Json::Value &b) { return b["embeds"][0]["title"]; }),
                      json([](const Json::Value &b) { return b["embeds"][0]["description"]; }),
                      json([](const Json::Value &b) { return b["embeds"][0]["color"]; })};
    const Shape card{json([](const Json::Value &b) { return b["attachments"][0]["content"]["body"][0]["text"]; }),
                     json([](const Json::Value &b) { return b["attachments"][0]["content"]["body"][1]["text"]; }),
                     json([](const Json::Value &b) { return b["attachments"][0]["content"]["body"][0]["color"]; })};
    const std::string host = host_;

    const std::vector<PresetCase> cases = {
        {"ntfy",
         {"--topic", "nas-alerts", "--server", "{SERVER}", "--token-stdin"},
         std::string(kToken) + "\n",
         "POST",
         "/nas-alerts",
         {{"authorization", std::string("Bearer ") + kToken}, {"content-type", "text/plain; charset=utf-8"}},
         {[](const HttpRequest &r) { return WebhookPresetTest::QueryValue(r.query, "title"); },
          [](const HttpRequest &r) { return r.body; },
          [](const HttpRequest &r) {
              return WebhookPresetTest::QueryValue(r.query, "priority") + " " + QueryValue(r.query, "tags");
          }},
         plain,
         "4 warning",
         "5 rotating_light",
         4096,
         true,
         nullptr},
        {"gotify",
         {"--server", "{SERVER}", "--token-stdin"},
         std::string(kToken) + "\n",
         "POST",
         "/message",
         {{"x-gotify-key", kToken}, {"content-type", "application/json"}},
         {member("title"), member("message"), member("priority")},
         plain,
         "6",
         "8",
         0,
         false,
         nullptr},
        {"discord",
         {},
         "{HOOK}\n",
         "POST",
         "/api/webhooks/1/" + std::string(kHookKey),
         {},
         embed,
         plain,
         "15105570",
         "15158332",
         4096,
         false,
         [](const HttpRequest &r, const std::string &) {
             EXPECT_EQ(ParseBody(r.body)["allowed_mentions"]["parse"], Json::Value(Json::arrayValue));
         }},
        {"slack",
         {},
         "{HOOK}\n",
         "POST",
         "/services/T0/B0/" + std::string(kHookKey),
         {},
         {none, member("text"), none},
         [](const std::string &t, const std::string &x) { return "*" + t + "*\n" + x; },
         "",
         "",
         40000,
         false,
         nullptr},
        {"mattermost",
         {},
         "{HOOK}\n",
         "POST",
         "/hooks/" + std::string(kHookKey),
         {},
         {none, member("text"), none},
         [](const std::string &t, const std::string &x) { return "**" + t + "**\n" + x; },
         "",
         "",
         16383,
         false,
         nullptr},
        {"teams",
         {},
         "{HOOK}\n",
         "POST",
         "/workflows/" + std::string(kHookKey),
         {},
         card,
         plain,
         "Warning",
         "Attention",
         20000,
         true,
         [](const HttpRequest &r, const std::string &) {
             const Json::Value b = ParseBody(r.body);
             EXPECT_EQ(b["type"].asString(), "message");
             EXPECT_EQ(b["attachments"][0]["contentType"].asString(), "application/vnd.microsoft.card.adaptive");
             EXPECT_EQ(b["attachments"][0]["content"]["type"].asString(), "AdaptiveCard");
         }},
        {"googlechat",
         {},
         "{HOOK}\n",
         "POST",
         "/v1/spaces/AAA/messages",
         {},
         {none, member("text"), none},
         [](const std::string &t, const std::string &x) { return "*" + t + "*\n" + x; },
         "",
         "",
         4096,
         false,
         [](const HttpRequest &r, const std::string &) { EXPECT_EQ(r.query, "key=" + std::string(kHookKey)); }},
        {"telegram",
         {"--chat-id", "-1001234", "--server", "{SERVER}", "--token-stdin"},
         std::string(kToken) + "\n",
         "POST",
         "/bot{TOKEN}/sendMessage",
         {{"content-type", "application/json"}},
         {none, member("text"), none},
         titled,
         "",
         "",
         4096,
         false,
         [](const HttpRequest &r, const std::string &) {
             EXPECT_EQ(ParseBody(r.body)["chat_id"].asString(), "-1001234");
         }},
        {"pushover",
         {"--user", "uQiRzpo4DXghDmr9QzzfQu27cmVRsG", "--server", "{SERVER}", "--token-stdin"},
         std::string(kToken) + "\n",
         "POST",
         "/1/messages.json",
         {{"content-type", "application/json"}},
         {member("title"), member("message"), member("priority")},
         plain,
         "0",
         "1",
         1024,
         false,
         [](const HttpRequest &r, const std::string &) {
             const Json::Value b = ParseBody(r.body);
             EXPECT_EQ(b["token"].asString(), kToken);
             EXPECT_EQ(b["user"].asString(), "uQiRzpo4DXghDmr9QzzfQu27cmVRsG");
         }},
        {"matrix",
         {"--room", "!abcDEF:example.org", "--server", "{SERVER}", "--token-stdin"},
         std::string(kToken) + "\n",
         "PUT",
         "/_matrix/client/v3/rooms/!abcDEF:example.org/send/m.room.message/{SENDID}.svc",
         {{"authorization", std::string("Bearer ") + kToken}, {"content-type", "application/json"}},
         {none, member("body"), none},
         titled,
         "",
         "",
         60000,
         true,
         [](const HttpRequest &r, const std::string &) {
             EXPECT_EQ(ParseBody(r.body)["msgtype"].asString(), "m.text");
         }},
        {"pagerduty",
         {"--server", "{SERVER}", "--token-stdin"},
         std::string(kToken) + "\n",
         "POST",
         "/v2/enqueue",
         {{"content-type", "application/json"}},
         {json([](const Json::Value &b) { return b["payload"]["custom_details"]["title"]; }),
          json([](const Json::Value &b) { return b["payload"]["summary"]; }),
          json([](const Json::Value &b) { return b["payload"]["severity"]; })},
         plain,
         "warning",
         "critical",
         1024,
         false,
         [host](const HttpRequest &r, const std::string &sendId) {
             const Json::Value b = ParseBody(r.body);
             EXPECT_EQ(b["routing_key"].asString(), kToken);
             EXPECT_EQ(b["event_action"].asString(), "trigger");
             EXPECT_EQ(b["dedup_key"].asString(), sendId);
             EXPECT_EQ(b["payload"]["source"].asString(), host);
             EXPECT_EQ(b["payload"]["class"].asString(), "Storage");
         }},
        {"json",
         {"--token-stdin"},
         "{HOOK}\n" + std::string(kToken) + "\n",
         "POST",
         "/ha/" + std::string(kHookKey),
         {{"authorization", std::string("Bearer ") + kToken}},
         {member("title"), member("subject"), member("level")},
         plain,
         "Warning",
         "Critical",
         0,
         false,
         [host](const HttpRequest &r, const std::string &sendId) {
             const Json::Value b = ParseBody(r.body);
             EXPECT_EQ(b["tag"].asString(), "DiskStatusWarning");
             EXPECT_EQ(b["category"].asString(), "Storage");
             EXPECT_EQ(b["text"].asString(), "Desktop: " + b["title"].asString());
             EXPECT_EQ(b["host"].asString(), host);
             EXPECT_EQ(b["send_id"].asString(), sendId);
             EXPECT_EQ(b["time"].asString().size(), std::string("2027-01-04T14:18:48+00:00").size()) << b["time"];
         }},
    };

    const std::string text = "Disk \"3\" on Gr\xC3\xBC\xC3\x9F"
                             "e-NAS \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x92\xBE "
                             "is failing \\ replace it";
    std::string longText;
    while (Units(longText) < 42000)
        longText += "Bl\xC3\xB6"
                    "ck \xF0\x9F\x92\xBE \"q\" ";
    const Notification warning{"Warning", "Disk \"3\" \xE2\x80\x94 W\xC3\xA4rnung", text};
    const Notification critical{"Critical", "RAID \xE2\x80\x9Cmd0\xE2\x80\x9D degraded", longText};

    for (const auto &c : cases) {
        SCOPED_TRACE(c.preset);
        const std::string hookPath = c.target;
        const std::string hook =
            server_.Url(c.preset == "googlechat" ? "/v1/spaces/AAA/messages?key=" + std::string(kHookKey) : hookPath);
        std::vector<std::string> options;
        for (const auto &o : c.options)
            options.push_back(o == "{SERVER}" ? server_.Url("") : o);
        if (c.input.find("{HOOK}") != std::string::npos)
            options.push_back("--url-stdin");
        Remove(kConf);
        const std::map<std::string, std::string> accepted = {{"slack", "ok"},
                                                             {"telegram", "{\"ok\":true,\"result\":{}}"},
                                                             {"pushover", "{\"status\":1,\"request\":\"r\"}"},
                                                             {"matrix", "{\"event_id\":\"$e\"}"}};
        server_.SetReply(HttpReply(200, accepted.count(c.preset) ? accepted.at(c.preset) : ""));
        CliResult add = AddPreset("svc", c.preset, options, Fill(c.input, {{"{HOOK}", hook}}));
        if (!BraxnotifyBuilt())
            GTEST_SKIP() << "braxnotify not built";
        ASSERT_NE(add.status, -1) << add.failure;
        ASSERT_EQ(add.status, 0) << add.err;
        EXPECT_EQ(add.out, "webhook provider svc added\n");

        for (const Notification *n : {&warning, &critical}) {
            SCOPED_TRACE(n->level);
            const size_t before = server_.Requests().size();
            const std::string sendId = Send("svc", *n);
            ASSERT_EQ(server_.Requests().size(), before + 1);
            const HttpRequest r = server_.Requests().back();
            EXPECT_EQ(r.method, c.method);
            EXPECT_EQ(r.path, Fill(c.target, {{"{SENDID}", sendId}, {"{TOKEN}", kToken}}));
            for (const auto &h : c.headers)
                EXPECT_EQ(r.Header(h.first), h.second) << h.first;
            if (c.headers.count("content-type") == 0) {
                EXPECT_EQ(r.Header("content-type"), "application/json");
            }
            const std::string title = c.shape.title(r);
            if (!title.empty()) {
                EXPECT_EQ(title, n->title);
            }
            EXPECT_EQ(c.shape.level(r), n == &warning ? c.warning : c.critical);
            const std::string want = c.field(n->title, n->text), got = c.shape.text(r);
            const bool over = c.limit > 0 && (c.inBytes ? want.size() : Units(want)) > c.limit;
            EXPECT_EQ(over, n == &critical && c.limit > 0 && c.limit <= 40000)
                << "the long text is longer than the limit";
            if (!over) {
                EXPECT_EQ(got, want);
            } else {
                // Shortened at a character boundary within the limit, marked.
                const std::string mark = "\xE2\x80\xA6";
                const size_t size = c.inBytes ? got.size() : Units(got);
                EXPECT_LE(size, c.limit);
                EXPECT_GE(size, c.limit - 40) << "shortened far below the limit";
                EXPECT_TRUE(IsValidUtf8(got));
                ASSERT_GE(got.size(), mark.size());
                EXPECT_EQ(got.substr(got.size() - mark.size()), mark);
                EXPECT_EQ(want.compare(0, got.size() - mark.size(), got, 0, got.size() - mark.size()), 0);
            }
            if (c.extra)
                c.extra(r, sendId);
        }
        std::vector<journal::Row> rows = Rows();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().outcome, "sent") << rows.back().detail;
    }
}

// Slack reads "<!channel>" and "<url|text>" in a text as commands: the
// title and text go as Slack's entities, as it asks.
TEST_F(WebhookPresetTest, SlackGetsMarkupCharactersAsEntities)
{
    CliResult add = AddPreset("s", "slack", {"--url-stdin"}, server_.Url("/services/x") + "\n");
    if (!BraxnotifyBuilt())
        GTEST_SKIP() << "braxnotify not built";
    ASSERT_NE(add.status, -1) << add.failure;
    ASSERT_EQ(add.status, 0) << add.err;
    server_.SetReply(HttpReply(200, "ok"));
    Send("s", {"Warning", "<b>A&B</b>", "share <!channel> <http://evil.example|click> & more"});
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(ParseBody(server_.Requests()[0].body)["text"].asString(),
              "*&lt;b&gt;A&amp;B&lt;/b&gt;*\nshare &lt;!channel&gt; &lt;http://evil.example|click&gt; &amp; more");
}

// The record a preset writes is an ordinary provider: ten members of the
// provider reader's types, read back by it whole.
TEST_F(WebhookPresetTest, PresetRecordsAreOrdinaryProviders)
{
    struct Case {
        std::string preset;
        std::vector<std::string> options;
        std::string input;
    } cases[] = {
        {"ntfy", {"--topic", "t1"}, ""},
        {"gotify", {"--server", "https://gotify.example.com/", "--token-stdin"}, "AbC.123\n"},
        {"discord", {"--url-stdin"}, "https://discord.com/api/webhooks/1/x\n"},
        {"slack", {"--url-stdin"}, "https://hooks.slack.com/services/T/B/x\n"},
        {"mattermost", {"--url-stdin"}, "https://mm.example.com/hooks/x\n"},
        {"teams", {"--url-stdin"}, "https://prod.westeurope.logic.azure.com/workflows/x?sig=y\n"},
        {"googlechat", {"--url-stdin"}, "https://chat.googleapis.com/v1/spaces/A/messages?key=k&token=t\n"},
        {"telegram", {"--chat-id", "@nas_alerts", "--token-stdin"}, "123456:ABC-def\n"},
        {"pushover", {"--user", "u123", "--token-stdin"}, "a123\n"},
        {"matrix", {"--room", "!r:example.org", "--token-stdin"}, "syt_x\n"},
        {"pagerduty", {"--token-stdin"}, "R0123456789abcdef0123456789abcdef\n"},
        {"json", {"--url", "http://127.0.0.1:8123/api/webhook/nas"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.preset);
        CliResult add = AddPreset("p-" + c.preset, c.preset, c.options, c.input);
        if (!BraxnotifyBuilt())
            GTEST_SKIP() << "braxnotify not built";
        ASSERT_NE(add.status, -1) << add.failure;
        ASSERT_EQ(add.status, 0) << add.err;
    }
    const Json::Value root = ReadConf();
    ASSERT_EQ(root.size(), sizeof(cases) / sizeof(cases[0]));
    BRAXWEBHOOKCONF conf;
    EXPECT_EQ(conf.readProviders(), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.preset);
        const Json::Value &js = root["p-" + c.preset];
        EXPECT_EQ(js.size(), 10u);
        EXPECT_TRUE(js["needssl"].isBool());
        EXPECT_TRUE(js["port"].isInt());
        for (const char *key :
             {"req_header", "req_method", "template", "type", "url", "req_param", "prefix", "sepchar"})
            EXPECT_TRUE(js[key].isString()) << key;
        const BRAXWEBHOOKPROVIDER p = conf.getProvider("p-" + c.preset);
        EXPECT_EQ(p.name, "p-" + c.preset);
        EXPECT_EQ(p.type, c.preset);
        EXPECT_TRUE(p.needssl == (p.url_template.compare(0, 8, "https://") == 0));
    }
    EXPECT_EQ(root["p-gotify"]["template"].asString(), "https://gotify.example.com/message");
    EXPECT_EQ(root["p-telegram"]["template"].asString(), "https://api.telegram.org/bot123456:ABC-def/sendMessage");
    EXPECT_EQ(root["p-ntfy"]["template"].asString().compare(0, 19, "https://ntfy.sh/t1?"), 0);
    EXPECT_EQ(root["p-matrix"]["req_method"].asString(), "put");
    EXPECT_EQ(root["p-json"]["port"].asInt(), 8123);
    EXPECT_FALSE(root["p-json"]["needssl"].asBool());

    CliResult list = RunBraxnotify({"webhook", "presets"});
    ASSERT_EQ(list.status, 0);
    for (const auto &c : cases)
        EXPECT_NE(("\n" + list.out).find("\n" + c.preset + " "), std::string::npos) << c.preset << "\n" << list.out;
}

TEST_F(WebhookPresetTest, PresetValuesAreCheckedAndNothingIsWritten)
{
    struct Case {
        std::string preset;
        std::vector<std::string> options;
        std::string input, message;
    } cases[] = {
        {"nope", {}, "", "the preset 'nope' is unknown"},
        {"ntfy", {}, "", "the ntfy preset needs --topic T"},
        {"ntfy", {"--topic", "a/b"}, "", "the topic 'a/b' holds a character other than"},
        {"gotify", {"--token-stdin"}, "tok\n", "the gotify preset needs --server URL"},
        {"telegram", {"--chat-id", "1"}, "", "the telegram preset needs --token-stdin"},
        {"telegram", {"--chat-id", "x1", "--token-stdin"}, "1:a\n", "the chat id 'x1' is neither a number"},
        {"telegram", {"--chat-id", "1", "--token-stdin"}, "1:a/../b\n", "the token from standard input holds"},
        {"discord", {"--url", "https://discord.com/api/webhooks/1/x"}, "", "is its key: give it with --url-stdin"},
        {"discord", {"--url-stdin"}, "ftp://discord.com/x\n", "the URL has the scheme"},
        {"slack", {"--url-stdin", "--topic", "t"}, "https://hooks.slack.com/x\n", "--topic is no option of the slack"},
        {"matrix", {"--room", "#alias:example.org", "--token-stdin"}, "t\n", "is no room id"},
        {"pushover", {"--user", "u", "--token-stdin", "--body", "x"}, "t\n", "--body does not go with --preset"},
        {"ntfy", {"--topic", "t", "--server", "https://ntfy.example.com/?x=1"}, "", "holds a query"},
        {"json", {"--url", "https://h.example.com/\xC3"}, "", "the value of --url is not valid UTF-8"},
    };
    ASSERT_EQ(RunBraxnotify({"webhook", "add", "kept", "--url", "https://hooks.example.com/a"}).status, 0);
    const std::string conf = ReadFile(kConf);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.preset + " " + c.message);
        CliResult r = AddPreset("h", c.preset, c.options, c.input);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; nothing was changed\n"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(kConf), conf);
    }
}

TEST_F(WebhookPresetTest, ServiceAnswersGiveSentOrFailedWithTheServicesDescription)
{
    struct Case {
        std::string preset;
        std::vector<std::string> options;
        std::string input;
        HttpReply reply;
        std::string outcome, detail;
    } cases[] = {
        {"discord", {}, "{HOOK}\n", HttpReply(204), "sent", ""},
        {"discord",
         {},
         "{HOOK}\n",
         HttpReply(400, "{\"message\": \"Cannot send an empty message\", \"code\": 50006}"),
         "failed",
         "HTTP/1.1 400 Bad Request: Cannot send an empty message"},
        {"slack", {}, "{HOOK}\n", HttpReply(200, "ok"), "sent", ""},
        {"slack", {}, "{HOOK}\n", HttpReply(200, "no_text"), "failed", "HTTP/1.1 200 OK: no_text"},
        {"slack",
         {},
         "{HOOK}\n",
         HttpReply(404, "channel_not_found"),
         "failed",
         "HTTP/1.1 404 Not Found: channel_not_found"},
        {"telegram",
         {"--chat-id", "5", "--token-stdin"},
         "1:t\n",
         HttpReply(200, "{\"ok\":true,\"result\":{}}"),
         "sent",
         ""},
        {"telegram",
         {"--chat-id", "5", "--token-stdin"},
         "1:t\n",
         HttpReply(400, "{\"ok\":false,\"error_code\":400,\"description\":\"Bad Request: chat not found\"}"),
         "failed",
         "HTTP/1.1 400 Bad Request: Bad Request: chat not found"},
        {"telegram",
         {"--chat-id", "5", "--token-stdin"},
         "1:t\n",
         HttpReply(200, "{\"ok\":false,\"description\":\"Forbidden: bot was blocked by the user\"}"),
         "failed",
         "HTTP/1.1 200 OK: Forbidden: bot was blocked by the user"},
        {"pushover",
         {"--user", "u", "--token-stdin"},
         "a\n",
         HttpReply(200, "{\"status\":1,\"request\":\"x\"}"),
         "sent",
         ""},
        {"pushover",
         {"--user", "u", "--token-stdin"},
         "a\n",
         HttpReply(400, "{\"user\":\"invalid\",\"errors\":[\"user identifier is invalid\",\"message cannot be blank\"],"
                        "\"status\":0,\"request\":\"x\"}"),
         "failed",
         "HTTP/1.1 400 Bad Request: user identifier is invalid; message cannot be blank"},
        {"matrix", {"--room", "!r:x", "--token-stdin"}, "t\n", HttpReply(200, "{\"event_id\":\"$e1\"}"), "sent", ""},
        {"matrix", {"--room", "!r:x", "--token-stdin"}, "t\n", HttpReply(200, "{}"), "failed", "HTTP/1.1 200 OK: {}"},
        {"matrix",
         {"--room", "!r:x", "--token-stdin"},
         "t\n",
         HttpReply(403, "{\"errcode\":\"M_FORBIDDEN\",\"error\":\"not in room\"}"),
         "failed",
         "HTTP/1.1 403 Forbidden: M_FORBIDDEN: not in room"},
        {"pagerduty",
         {"--token-stdin"},
         "k\n",
         HttpReply(202, "{\"status\":\"success\",\"dedup_key\":\"d\"}"),
         "sent",
         ""},
        {"pagerduty",
         {"--token-stdin"},
         "k\n",
         HttpReply(400, "{\"status\":\"invalid event\",\"message\":\"Event object is "
                        "invalid\",\"errors\":[\"'routing_key' is invalid\"]}"),
         "failed",
         "HTTP/1.1 400 Bad Request: Event object is invalid: 'routing_key' is invalid"},
        {"gotify",
         {"--token-stdin"},
         "k\n",
         HttpReply(401, "{\"error\":\"Unauthorized\",\"errorCode\":401,\"errorDescription\":\"you need to provide a "
                        "valid access token\"}"),
         "failed",
         "HTTP/1.1 401 Unauthorized: you need to provide a valid access token"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.preset + " " + std::to_string(c.reply.status) + " " + c.reply.body);
        server_.SetReply(c.reply);
        std::vector<std::string> options = c.options;
        if (c.input.find("{HOOK}") == std::string::npos) {
            options.push_back("--server");
            options.push_back(server_.Url(""));
        } else {
            options.push_back("--url-stdin");
        }
        CliResult add = AddPreset("svc", c.preset, options, Fill(c.input, {{"{HOOK}", server_.Url("/hook/k")}}));
        if (!BraxnotifyBuilt())
            GTEST_SKIP() << "braxnotify not built";
        ASSERT_NE(add.status, -1) << add.failure;
        ASSERT_EQ(add.status, 0) << add.err;
        const size_t before = server_.Requests().size();
        Send("svc", {"Warning", "T", "Disk full"});
        ASSERT_EQ(server_.Requests().size(), before + 1);
        const journal::Row row = Rows().back();
        EXPECT_EQ(row.outcome, c.outcome);
        if (c.outcome == "failed") {
            EXPECT_EQ(row.detail, c.detail);
        }
    }

    // `test webhook` names the stage and the service's reply.
    server_.SetReply(HttpReply(200, "{\"ok\":false,\"description\":\"Bad Request: chat not found\"}"));
    ASSERT_EQ(
        AddPreset("tg", "telegram", {"--chat-id", "5", "--server", server_.Url(""), "--token-stdin"}, "1:t\n").status,
        0);
    CliResult test = RunBraxnotify({"test", "webhook", "tg"});
    EXPECT_EQ(test.status, 1) << test.out;
    EXPECT_NE(test.out.find("webhook tg (127.0.0.1:" + std::to_string(server_.Port()) +
                            "): failed at http: HTTP/1.1 200 OK: Bad Request: chat not found\n"),
              std::string::npos)
        << test.out;
}

// A 429 with Retry-After is a transient failure: the retry waits at least as
// long as the service asked, and sends the same transaction id again.
TEST_F(WebhookPresetTest, TooManyRequestsIsRetriedNoSoonerThanAsked)
{
    ASSERT_EQ(BLIBCINFOSetKeyValue(journal::kScheduleKey, "1"), 0);
    int served = 0;
    long long refusedAtMs = 0;
    server_.SetHandler([&served, &refusedAtMs](const HttpRequest &) {
        if (served == 0)
            refusedAtMs = journal::NowMs();
        return ++served == 1 ? HttpReply(429, "{\"errcode\":\"M_LIMIT_EXCEEDED\",\"error\":\"Too many requests\"}",
                                         {"Retry-After: 3"})
                             : HttpReply(200, "{\"event_id\":\"$e2\"}");
    });
    CliResult add = AddPreset("mx", "matrix", {"--room", "!r:x", "--server", server_.Url(""), "--token-stdin"},
                              std::string(kToken) + "\n");
    if (!BraxnotifyBuilt())
        GTEST_SKIP() << "braxnotify not built";
    ASSERT_NE(add.status, -1) << add.failure;
    ASSERT_EQ(add.status, 0) << add.err;

    // The runner the delivery child starts finds the lock held and leaves
    // the retry to this process.
    journal::RunnerLock lock;
    ASSERT_EQ(lock.Take(), 1);
    NStringPtr record(BRAXNotifyStringNew());
    record->tag = strdup("DiskStatusWarning");
    record->level = strdup("Warning");
    record->subject = strdup("Disk full");
    BRAXWebhookSendMessage(record.get(), nullptr, "mx", 0);
    ASSERT_TRUE(server_.WaitForRequests(1));
    std::vector<journal::Row> rows;
    for (int i = 0; i < 100 && (rows = Rows()).empty(); ++i)
        ::usleep(50 * 1000);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "pending");
    // Three seconds from when the service answered, not the schedule's one.
    EXPECT_GE(rows[0].nextMs - refusedAtMs, 3000);
    // The delivery child and the runner it starts must be gone before the
    // lock is let go, or that runner could take the retry from this process.
    ASSERT_TRUE(WaitForTestProcesses(std::chrono::seconds(30)));
    lock.Release();

    EXPECT_EQ(sysnotify::RunRetries(), 0);
    rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].outcome, "sent") << rows[1].detail;
    EXPECT_GE(rows[1].timeMs, rows[0].nextMs);
    const auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].path, reqs[0].path) << "the same transaction id";
    EXPECT_NE(reqs[0].path.find("/send/m.room.message/" + rows[0].sendId + ".mx"), std::string::npos) << reqs[0].path;
}

}  // namespace
}  // namespace brax::test
