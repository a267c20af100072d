// braxnotify test webhook [NAME]: the TestMail notification through the
// configured providers, each request shown with its secrets masked.
#include <string>

#include "http_server.h"
#include "webhook_fixture.h"

namespace brax::test {
namespace {

// Runs the braxnotify program against a local HTTP server and compares its exit status, its output
// and the requests that arrived. SetUp writes the mail text whose subject ends up in the request
// body and has the server answer 404 for /bad and 200 otherwise; Hook builds providers whose
// template points at that server. A test saves them with WriteConf before the runs that need them,
// since the program takes them from the file. Requests pile up in the server for the length of a
// test, so counts carry over from run to run.
class WebhookTestCliTest : public WebhookTest {
protected:
    void SetUp() override
    {
        WebhookTest::SetUp();
        WriteFile("/usr/brax/braxman/webman/texts/enu/mails", "[TestMail]\nSubject: Test message\n");
        // Both answers have a second line, so a test can see that only the first is printed.
        server_.SetHandler([](const HttpRequest &r) {
            return r.path == "/bad" ? HttpReply(404, "no such hook\nx") : HttpReply(200, "ok\nmore");
        });
    }

    Json::Value Hook(const std::string &pathAndQuery, const std::string &header)
    {
        Json::Value js = ProviderJs();
        js["template"] = server_.Url(pathAndQuery);
        js["req_method"] = "post";
        js["req_header"] = header;
        js["req_param"] = "{\"text\":\"@@TEXT@@\"}";
        js["type"] = "";
        js["prefix"] = "";
        js["sepchar"] = " ";
        return js;
    }

    HttpServer server_;
};

TEST_F(WebhookTestCliTest, EveryProviderOrTheNamedOne)
{
    CliResult r = RunBraxnotify({"test", "webhook"});
    if (!BraxnotifyBuilt())
        GTEST_SKIP() << "braxnotify not built";
    ASSERT_NE(r.status, -1) << r.failure;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no webhook providers are configured"), std::string::npos);

    Json::Value root(Json::objectValue);
    root["good"] = Hook("/good?token=T0ken-xyz", "Authorization: Bearer T0ken-abc\rX-Plain: seen");
    root["bad"] = Hook("/bad", "");
    // The path of a hook address can itself be the key.
    root["path"] = Hook("/services/T0ken-path", "");
    WriteConf(root);

    r = RunBraxnotify({"test", "webhook"});
    EXPECT_EQ(r.status, 1) << "one provider refused";
    EXPECT_EQ(server_.Requests().size(), 3u);
    bool pathSent = false;
    for (const auto &req : server_.Requests())
        pathSent = pathSent || req.path == "/services/T0ken-path";
    EXPECT_TRUE(pathSent);
    EXPECT_NE(r.out.find("POST " + server_.Url("/********") +
                         "\n  header: Content-Type: application/json\n  header: Authorization: ********\n"
                         "  header: X-Plain: seen\n  status: 200\n  answer: ok\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("POST " + server_.Url("/********") +
                         "\n  header: Content-Type: application/json\n  status: 404 (refused)\n"
                         "  answer: no such hook\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("T0ken"), std::string::npos);
    EXPECT_EQ(server_.Requests()[0].body, "{\"text\":\"Test message\"}");

    r = RunBraxnotify({"test", "webhook", "good"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(server_.Requests().size(), 4u);
    EXPECT_EQ(server_.Requests().back().path, "/good");

    r = RunBraxnotify({"test", "webhook", "nobody"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no webhook provider named 'nobody'"), std::string::npos);
    EXPECT_EQ(server_.Requests().size(), 4u);
    EXPECT_EQ(RunBraxnotify({"test", "webhook", "a", "b"}).status, 2);
}

TEST_F(WebhookTestCliTest, PeerAnswerIsShownEscaped)
{
    // Escape codes and a lone carriage return of a peer never reach the terminal.
    server_.SetHandler([](const HttpRequest &) { return HttpReply(200, "\x1B[2Jgone\rhidden\xFF\nsecond"); });
    Json::Value root(Json::objectValue);
    root["esc"] = Hook("/esc", "");
    WriteConf(root);
    CliResult r = RunBraxnotify({"test", "webhook"});
    if (!BraxnotifyBuilt())
        GTEST_SKIP() << "braxnotify not built";
    ASSERT_NE(r.status, -1) << r.failure;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  answer: \\x1B[2Jgone\\x0Dhidden\\xFF\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1B'), std::string::npos);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace brax::test
