// Webhook secrets from standard input: `webhook add --url-stdin`,
// `--header-stdin` and the presets' `--token-stdin` reach the hook, and no
// secret shows in any output, log line or journal row; `--url` warns about
// a URL that looks keyed; a value that is not UTF-8 is refused.
#include <string>
#include <vector>

#include "http_server.h"
#include "journal/journal.h"
#include "webhook_fixture.h"

namespace brax::test {
namespace {

// Like the other command line tests, each one gets its own sample root and its own loopback
// server, but here the tool is also fed text on standard input. What matters is both sides of a
// secret: it must arrive at server_ and must be absent from whatever the tool prints or records.
class WebhookStdinCliTest : public WebhookTest {
protected:
    void SetUp() override
    {
        WebhookTest::SetUp();
        ASSERT_TRUE(MakeSampleRoot(Root()));
    }
    HttpServer server_;
};

// Adds four hooks, runs the commands that might print or record a secret, and keeps every result.
// It then checks that the secrets arrived before searching for them, since a secret that was
// dropped on the way would also show nowhere.
TEST_F(WebhookStdinCliTest, SecretsFromStandardInputShowNowhere)
{
    const std::string pathKey = "Pa7hKey0f1hehook2x9", queryKey = "QueryKey7y6t5r4e3w", bearer = "BearerT0ken8u7y6t";
    const std::string token = "123456:Bot-T0ken_secret", routing = "R0utingKey0123456789abcdef",
                      appToken = "Gotify.T0k3n";
    struct Add {
        std::vector<std::string> args;
        // One value per line. When both the URL and a header are read from here, as for "plain",
        // the URL comes first.
        std::string input;
    } adds[] = {
        {{"webhook", "add", "plain", "--url-stdin", "--header-stdin", "--body", "{\"m\":\"@@TEXT@@\"}"},
         server_.Url("/hooks/" + pathKey + "?key=" + queryKey) + "\nAuthorization: Bearer " + bearer + "\n"},
        {{"webhook", "add", "tg", "--preset", "telegram", "--chat-id", "42", "--server", server_.Url(""),
          "--token-stdin"},
         token + "\n"},
        {{"webhook", "add", "pd", "--preset", "pagerduty", "--server", server_.Url(""), "--token-stdin"},
         routing + "\n"},
        {{"webhook", "add", "go", "--preset", "gotify", "--server", server_.Url(""), "--token-stdin"}, appToken + "\n"},
    };
    std::vector<CliResult> results;
    for (const auto &a : adds) {
        SCOPED_TRACE(a.args[2]);
        // The position in results counts later on: the four adds take 0 to 3.
        results.push_back(RunBraxnotify(a.args, a.input));
        // Asked before the assertions, so a tree without the tool skips the test instead of
        // failing it.
        if (!BraxnotifyBuilt())
            GTEST_SKIP() << "braxnotify not built";
        ASSERT_NE(results.back().status, -1) << results.back().failure;
        ASSERT_EQ(results.back().status, 0) << results.back().err;
    }
    // The Telegram hook alone gets an error reply, so the failure messages are searched for
    // secrets as well as the successful output.
    server_.SetHandler([](const HttpRequest &r) {
        return r.path.find("/sendMessage") != std::string::npos ? HttpReply(400, "{\"ok\":false,\"description\":\"Bad "
                                                                                 "Request: chat not found\"}")
                                                                : HttpReply(200, "{\"ok\":true}");
    });
    for (const char *name : {"plain", "tg", "pd", "go"}) {
        // Exit statuses are not checked from here on, as the "tg" hook is meant to fail. Each name
        // adds four results: "plain" takes 4 to 7, so 8 is the plain test of "tg".
        results.push_back(RunBraxnotify({"test", "webhook", name}));
        results.push_back(RunBraxnotify({"-v", "test", "webhook", name, "--json"}));
        results.push_back(RunBraxnotify({"webhook", "show", name}));
        results.push_back(RunBraxnotify({"webhook", "show", name, "--json"}));
    }
    results.push_back(RunBraxnotify({"webhook", "list", "--json"}));
    results.push_back(RunBraxnotify({"send", "TestMail", "--blocking"}));
    results.push_back(RunBraxnotify({"send", "TestMail", "--blocking", "--json"}));
    results.push_back(RunBraxnotify({"history"}));
    results.push_back(RunBraxnotify({"history", "--json"}));

    // Each secret reached the hook where its request puts it.
    bool plain = false, tg = false, pd = false, go = false;
    for (const auto &r : server_.Requests()) {
        // All three parts must be in the same request: path key, query key and bearer header.
        plain |= r.path == "/hooks/" + pathKey && r.query == "key=" + queryKey &&
                 r.Header("authorization") == "Bearer " + bearer;
        // Each preset carries its token in a different place: Telegram in the path, PagerDuty in
        // the JSON body, Gotify in a header.
        tg |= r.path == "/bot" + token + "/sendMessage";
        pd |= r.body.find("\"routing_key\":\"" + routing + "\"") != std::string::npos;
        go |= r.Header("x-gotify-key") == appToken;
    }
    EXPECT_TRUE(plain && tg && pd && go);
    // The first "Bad Request" is the reason in the status line and the second opens the
    // description in the JSON reply, so the service's own explanation is passed on.
    EXPECT_NE(results[8].out.find("failed at http: HTTP/1.1 400 Bad Request: Bad Request: chat not found"),
              std::string::npos)
        << results[8].out;

    std::vector<journal::Row> rows;
    ASSERT_TRUE(journal::List({}, rows));
    // Guards the search below, which would pass without checking anything if the journal were
    // empty.
    EXPECT_GE(rows.size(), 8u);
    for (const std::string &secret : {pathKey, queryKey, bearer, token, routing, appToken}) {
        SCOPED_TRACE(secret);
        for (const auto &r : results) {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
        }
        for (const auto &line : LogLines())
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        for (const auto &row : rows)
            EXPECT_EQ((row.target + row.detail).find(secret), std::string::npos) << row.target << " " << row.detail;
    }
}

// The first half shows that a keyed URL is accepted with a warning, the second that bad input is
// refused with the file unchanged.
TEST_F(WebhookStdinCliTest, KeyedUrlWarnsAndNonUtf8IsRefused)
{
    struct Warn {
        std::string url;
        // A query parameter named key, token or sig warns even with a value as short as "1", and
        // so does a long mixed path segment. Short path parts such as "T000" and a text parameter
        // do not.
        bool warns;
    } warns[] = {
        {"https://hooks.example.com/services/T0A1B2C3/B0D4E5F6/XyZ12abCDef34GHij56KLmn", true},
        {"https://chat.example.com/v1/spaces/A/messages?key=abc&token=def", true},
        {"https://hooks.example.com/x?sig=1", true},
        {"https://hooks.example.com/hooks/T000/B000/XXXX", false},
        {"https://ha.example.com/api/webhook/nas-alerts?text=@@TEXT@@", false},
    };
    for (const auto &w : warns) {
        SCOPED_TRACE(w.url);
        // The same name is used each time, so adding must also succeed when the name is already
        // there.
        CliResult r = RunBraxnotify({"webhook", "add", "w", "--url", w.url});
        if (!BraxnotifyBuilt())
            GTEST_SKIP() << "braxnotify not built";
        ASSERT_NE(r.status, -1) << r.failure;
        EXPECT_EQ(r.status, 0) << r.err;
        // Compares two booleans, so an unwanted warning fails just like a missing one.
        EXPECT_EQ(r.err.find("looks like it holds a key") != std::string::npos, w.warns) << r.err;
    }

    // Taken after the adds above, so the file exists and holds an entry that a refused command
    // could damage.
    const std::string conf = ReadFile(kConf);
    // The byte cases differ in kind: \xC3 is a lead byte with nothing after it, \xFF occurs
    // nowhere in UTF-8, \xE9 is a Latin-1 letter, and \xC0\xAF is an overlong form of a slash. The
    // last three cases are about options that lack their input or do not go together.
    struct Bad {
        std::vector<std::string> args;
        std::string input, message;
    } bad[] = {
        {{"webhook", "add", "u", "--url", "https://hooks.example.com/\xC3"},
         "",
         "the value of --url is not valid UTF-8"},
        {{"webhook", "add", "u", "--url", "https://hooks.example.com/", "--prefix", "\xFF"},
         "",
         "the value of --prefix is not valid UTF-8"},
        {{"webhook", "add", "caf\xE9", "--url", "https://hooks.example.com/"},
         "",
         "the provider name is not valid UTF-8"},
        {{"webhook", "add", "u", "--url-stdin"},
         "https://hooks.example.com/\xE9t\xE9\n",
         "the value from standard input is not valid UTF-8"},
        {{"webhook", "add", "u", "--url", "https://hooks.example.com/", "--header-stdin"},
         "X-Key: \xC0\xAF\n",
         "the value from standard input is not valid UTF-8"},
        {{"webhook", "add", "u", "--url-stdin"}, "", "no webhook URL on standard input"},
        {{"webhook", "add", "u", "--url", "https://a.example.com/", "--url-stdin"},
         "https://b.example.com/\n",
         "give the URL either with --url or with --url-stdin"},
        {{"webhook", "add", "u", "--url", "https://a.example.com/", "--token-stdin"},
         "t\n",
         "--token-stdin goes with --preset"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.message);
        CliResult r = RunBraxnotify(b.args, b.input);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.err.find("braxnotify: " + b.message), std::string::npos) << r.err;
        // Compared as a whole, so neither a new entry "u" nor a rewrite of the existing one goes
        // unnoticed.
        EXPECT_EQ(ReadFile(kConf), conf);
    }
}

}  // namespace
}  // namespace brax::test
